/*
 * Merges the tag lists of several sources and sends the result to the service, on one loop thread.
 * A list arriving on a source's queue wakes a watch, ReadSource stores it cleaned in the shared
 * core, and each tick makes SyncOnce merge what is stored and send it if it changed. The maps and
 * queues of the core are guarded by mu; its other changing state belongs to the loop thread.
 * Destruction first closes the queues, then waits for the loop to drop its watches.
 */
#include "agent/report/tags.h"

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "agent/report/report_thread.h"
#include "api/client.h"
#include "base/loop_watch.h"
#include "base/textform.h"
#include "log/log.h"

namespace hm::agent::report::tags {

using runtime::Seat;

namespace {

bool Allowed(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == ',' ||
         c == ':' || c == '_' || c == '#' || c == '-';
}

// Length of the valid UTF-8 sequence at s[i], or 1 for a byte that starts
// none (it then stands for one character of its own).
size_t CharLen(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  // The length is tested first, so that b(1) and the loop below stay inside s. A sequence cut
  // short at the end, such as E2 82, yields 1 for each of its bytes and so becomes two
  // underscores.
  if (i + n > s.size() || b(1) < lo || b(1) > hi) return 1;
  for (size_t k = 2; k < n; ++k) {
    if (b(k) < 0x80 || b(k) > 0xBF) return 1;
  }
  return n;
}

// "a é" becomes "a__": the space is one byte and the é two, each replaced by one underscore.
std::string Clean(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (Allowed(static_cast<unsigned char>(s[i]))) {
      out += s[i++];
    } else {
      out += '_';
      i += CharLen(s, i);
    }
  }
  return out;
}

// What the syncer's task, its sources' watches and its callers share.
struct SyncerCore {
  // handle is declared before sub, so it is copied from *s before s is moved away; swapping the
  // two members would read an emptied s.
  SyncerCore(uint64_t id, polytick::Subscription s, std::shared_ptr<api::Client> c, bool m)
      : hostID(id), handle(*s), sub(std::move(s)), client(std::move(c)), mirror(m) {}

  void ReadSource(const std::string& name, const Chan<api::TagsPayload>& queue) {
    for (;;) {
      auto payload = queue.TryRecv();
      if (!payload) {
        if (payload.error() == RecvError::Closed) EndSource(name);
        return;
      }
      std::vector<api::Tag> cleaned = cleanupTagNameValue(payload->Additions.value_or(std::vector<api::Tag>{}));
      std::lock_guard lock(mu);
      // The new list replaces the source's former one. An empty list is stored too and counts as
      // delivered in SyncOnce's mirror check.
      tags[name] = std::move(cleaned);
    }
  }

  // A source that ends with tags keeps both entries, so its name stays taken. One that ends with
  // none is forgotten: with two sources and one list stored, mirror mode waits (1 < 2), and goes
  // on once the silent source has closed (1 against 1).
  void EndSource(const std::string& name) {
    std::lock_guard lock(mu);
    if (auto it = tags.find(name); it != tags.end() && !it->second.empty()) {
      sources[name] = false;
    } else {
      sources.erase(name);
      tags.erase(name);
    }
  }

  void SyncOnce() {
    std::vector<api::Tag> all;
    {
      std::lock_guard lock(mu);
      if (tags.empty()) return;
      // Mirroring replaces every tag of the host: wait for every source.
      if (mirror && tags.size() < sources.size()) return;
      // Copied out, so that mu is free during the request below and AddSource on another thread
      // need not wait for it.
      for (const auto& [source, list] : tags) all.insert(all.end(), list.begin(), list.end());
    }
    // Each list was cleaned alone; this pass settles keys that two sources share.
    std::vector<api::Tag> now = cleanupTagNameValue(all);
    if (equalTagPayload(last, now)) return;
    std::optional<std::vector<std::string>> removals;
    if (mirror) removals = std::vector<std::string>{"*"};
    const api::Outcome out = client->Hosts.ModifyTags(hostID, now, removals);
    if (out.error) {
      log::Warnln("can't update tags:", *out.error);
    } else if (out.response && out.response->status_code != 200) {
      log::Warnln("can't update tags: HTTP", out.response->status_code);
    } else {
      log::Println("updated tags to", SummarizeTags(now));
    }
    // Remembered whatever happened: an unchanged list is not sent again.
    last = std::move(now);
  }

  const uint64_t hostID;
  const polytick::Subscriber handle;
  polytick::Subscription sub;  // loop thread
  const std::shared_ptr<api::Client> client;
  const bool mirror;
  std::vector<api::Tag> last;                    // loop thread
  std::vector<std::unique_ptr<LoopWatch>> watches;  // loop thread: the sources'

  std::mutex mu;
  std::map<std::string, bool> sources;                 // guarded by mu
  std::map<std::string, std::vector<api::Tag>> tags;  // guarded by mu
  std::vector<Chan<api::TagsPayload>> queues;         // guarded by mu
};

// The syncer's task: a sync on every tick of the subscription, until its
// queue ends.
class SyncTask final : public Seat::Task {
 public:
  // A task built anew after a fault gets the same core, so the stored tags and last survive it.
  SyncTask(Seat& seat, std::shared_ptr<SyncerCore> core)
      : seat_(seat), core_(std::move(core)), ticks_(core_->handle.C()) {
    watch_.emplace(seat.GetLoop(), seat.Name(), ticks_, seat.Guard([this] { OnTicks(); }));
  }

 private:
  void OnTicks() {
    for (;;) {
      auto t = ticks_.TryRecv();
      if (t) {
        core_->SyncOnce();
        continue;
      }
      if (t.error() == RecvError::Closed) {
        core_->sub.reset();
        seat_.Finish();
      }
      return;
    }
  }

  Seat& seat_;
  const std::shared_ptr<SyncerCore> core_;
  Chan<polytick::TickTime> ticks_;
  // Last member, so destroyed first: its callback uses the members above.
  std::optional<LoopWatch> watch_;
};

class TagSyncer final : public Syncer {
 public:
  TagSyncer(runtime::LoopThread& thread, uint64_t hostID, polytick::Subscription sub,
            std::shared_ptr<api::Client> client, std::string_view mode)
      : thread_(thread),
        core_(std::make_shared<SyncerCore>(hostID, std::move(sub), std::move(client), mode == kMirrorMode)) {
    core_->handle.SetPeriod(60, 0);
    seat_ = Go(thread, "TagSyncer", [core = core_](Seat& seat) { return std::make_unique<SyncTask>(seat, core); });
  }

  ~TagSyncer() override {
    core_->handle.Nuke();
    std::vector<Chan<api::TagsPayload>> queues;
    {
      std::lock_guard lock(core_->mu);
      queues = core_->queues;
    }
    for (const auto& q : queues) q.Close();
    // The watches and sub belong to the loop, so they are released there. The seat may be gone
    // already if the tick queue ended first.
    RunOnLoop(thread_, "TagSyncer", [core = core_, seat = seat_] {
      if (std::shared_ptr<Seat> s = seat.lock()) s->Finish();
      core->sub.reset();
      core->watches.clear();
    });
  }

  Chan<api::TagsPayload> AddSource(const std::string& name) override {
    Chan<api::TagsPayload> queue(1);
    {
      std::lock_guard lock(core_->mu);
      if (auto it = core_->sources.find(name); it != core_->sources.end()) {
        log::Fatalln("tag source", name, "already registered:", it->second);
      }
      core_->sources[name] = true;
      core_->queues.push_back(queue);
    }
    Loop& loop = thread_.GetLoop();
    (void)loop.Post("tags:" + name, [&loop, weak = std::weak_ptr<SyncerCore>(core_), name, queue] {
      std::shared_ptr<SyncerCore> core = weak.lock();
      if (!core) return;
      // The callback holds a raw pointer: the core owns the watch, and a shared pointer would form
      // a cycle that keeps both alive.
      core->watches.push_back(
          std::make_unique<LoopWatch>(loop, "tags:" + name, queue,
                                      [c = core.get(), name, queue] { c->ReadSource(name, queue); }));
    });
    return queue;
  }

 private:
  runtime::LoopThread& thread_;
  const std::shared_ptr<SyncerCore> core_;
  std::weak_ptr<Seat> seat_;
};

}  // namespace

std::shared_ptr<Syncer> NewSyncer(runtime::LoopThread& thread, uint64_t hostID, polytick::Subscription sub,
                                  std::shared_ptr<api::Client> client, std::string_view tagsSyncMode) {
  return std::make_shared<TagSyncer>(thread, hostID, std::move(sub), std::move(client), tagsSyncMode);
}

std::shared_ptr<Syncer> NewSyncer(uint64_t hostID, polytick::Subscription sub, std::shared_ptr<api::Client> client,
                                  std::string tagsSyncMode) {
  return NewSyncer(ProcessReportThread(), hostID, std::move(sub), std::move(client), tagsSyncMode);
}

std::vector<api::Tag> cleanupTagNameValue(const std::vector<api::Tag>& tags) {
  std::map<std::string, std::string> byKey;
  for (const api::Tag& t : tags) {
    std::string key = Clean(t.Key);
    if (key.empty()) continue;
    std::string value = Clean(t.Value);
    auto [it, added] = byKey.try_emplace(std::move(key), value);
    // Keys meet after cleaning: "a b" with value 1 and "a_b" with value 2 both become a_b, where 2
    // wins whichever came first.
    if (!added && value >= it->second) it->second = std::move(value);
  }
  std::vector<api::Tag> out;
  out.reserve(byKey.size());
  for (auto& [k, v] : byKey) out.push_back(api::Tag{k, v});
  return out;
}

// Equal size plus one-way containment means equality only when last repeats no pair, which holds
// for the cleaned lists SyncOnce passes. Order does not matter.
bool equalTagPayload(const std::vector<api::Tag>& last, const std::vector<api::Tag>& now) {
  if (last.size() != now.size()) return false;
  return std::all_of(last.begin(), last.end(),
                     [&](const api::Tag& t) { return std::find(now.begin(), now.end(), t) != now.end(); });
}

std::string FormatTags(const std::vector<api::Tag>& tags) {
  return SummarizeTags(tags, std::numeric_limits<size_t>::max());
}

std::string SummarizeTags(const std::vector<api::Tag>& tags, size_t maxBytes) {
  std::string out = "[";
  for (size_t i = 0; i < tags.size(); ++i) {
    // Three bytes for the braces and inner space, one for the gap between tags. Tags a=1 and b=2
    // come to 1 + 5 + 6 + 1 = 13 bytes; with maxBytes 12 the result is "[{a 1} ...] (2 in all)",
    // whose ending is not counted against maxBytes.
    const size_t piece = (i > 0 ? 1 : 0) + tags[i].Key.size() + tags[i].Value.size() + 3;
    // The closing bracket must fit too.
    if (out.size() + piece + 1 > maxBytes) {
      return fmt::format("{}{}...] ({} in all)", out, i > 0 ? " " : "", tags.size());
    }
    if (i > 0) out += ' ';
    out += '{' + tags[i].Key + ' ' + tags[i].Value + '}';
  }
  return out + "]";
}

void AddHostTags(Syncer& syncer, const std::vector<std::string>& entries) {
  std::vector<api::Tag> added;
  added.reserve(std::min(entries.size(), kMaxHostTags));
  size_t bytes = 0;
  for (const std::string& entry : entries) {
    if (added.size() == kMaxHostTags) break;
    // bytes never passes the bound, so the subtraction cannot wrap. At 65000 bytes 536 are left:
    // an entry of 600 is skipped, a later one of 500 still goes in.
    if (entry.size() > kMaxHostTagBytes - bytes) continue;
    bytes += entry.size();
    added.push_back({entry, ""});
  }
  if (added.size() < entries.size()) {
    log::Warnf("host-tags: {} of {} tags kept (at most {} tags of {} bytes in all), the rest dropped",
               added.size(), entries.size(), kMaxHostTags, kMaxHostTagBytes);
  }
  log::Println("Host tagged as:", SummarizeTags(added));
  auto source = syncer.AddSource("HostTags");
  source.Send(api::TagsPayload{.Additions = std::move(added), .Removals = std::nullopt});
  // Ends the source at once; with no entries it is then forgotten, so mirror mode does not wait
  // for it.
  source.Close();
}

}  // namespace hm::agent::report::tags
