#include "agent/report/tags.h"

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "agent/runtime/robust.h"
#include "api/client.h"
#include "base/textform.h"
#include "base/thread.h"
#include "log/log.h"

namespace hm::agent::report::tags {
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
  if (i + n > s.size() || b(1) < lo || b(1) > hi) return 1;
  for (size_t k = 2; k < n; ++k) {
    if (b(k) < 0x80 || b(k) > 0xBF) return 1;
  }
  return n;
}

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

class TagSyncer final : public Syncer {
 public:
  TagSyncer(uint64_t hostID, polytick::Subscription sub, std::shared_ptr<api::Client> client, std::string mode)
      : hostID_(hostID),
        handle_(*sub),
        sub_(std::move(sub)),
        client_(std::move(client)),
        mirror_(mode == kMirrorMode) {
    handle_.SetPeriod(60, 0);
    task_ = Thread("TagSyncer", [this] { runtime::robustly::Run([this] { run(); }, runtime::AgentRunOptions()); });
  }

  ~TagSyncer() override {
    handle_.Nuke();
    std::vector<Chan<api::TagsPayload>> queues;
    std::vector<Thread> sourceTasks;
    {
      std::lock_guard lock(mu_);
      queues = queues_;
      sourceTasks = std::move(sourceTasks_);
    }
    for (const auto& q : queues) q.Close();
    task_.Join();
    // Source tasks take mu_ as they end: joined outside it.
    for (Thread& t : sourceTasks) t.Join();
  }

  Chan<api::TagsPayload> AddSource(const std::string& name) override {
    std::lock_guard lock(mu_);
    if (auto it = sources_.find(name); it != sources_.end()) {
      log::Fatalln("tag source", name, "already registered:", it->second);
    }
    sources_[name] = true;
    Chan<api::TagsPayload> queue(1);
    queues_.push_back(queue);
    sourceTasks_.emplace_back("tags:" + name, [this, name, queue] { ReadSource(name, queue); });
    return queue;
  }

 private:
  void ReadSource(const std::string& name, const Chan<api::TagsPayload>& queue) {
    while (auto payload = queue.Recv()) {
      std::vector<api::Tag> cleaned = cleanupTagNameValue(payload->Additions.value_or(std::vector<api::Tag>{}));
      std::lock_guard lock(mu_);
      tags_[name] = std::move(cleaned);
    }
    std::lock_guard lock(mu_);
    if (auto it = tags_.find(name); it != tags_.end() && !it->second.empty()) {
      sources_[name] = false;
    } else {
      sources_.erase(name);
      tags_.erase(name);
    }
  }

  void run() {
    Chan<polytick::TickTime> ticks = handle_.C();
    while (ticks.Recv()) SyncOnce();
    sub_.reset();
  }

  void SyncOnce() {
    std::vector<api::Tag> all;
    {
      std::lock_guard lock(mu_);
      if (tags_.empty()) return;
      // Mirroring replaces every tag of the host: wait for every source.
      if (mirror_ && tags_.size() < sources_.size()) return;
      for (const auto& [source, list] : tags_) all.insert(all.end(), list.begin(), list.end());
    }
    std::vector<api::Tag> now = cleanupTagNameValue(all);
    if (equalTagPayload(last_, now)) return;
    std::optional<std::vector<std::string>> removals;
    if (mirror_) removals = std::vector<std::string>{"*"};
    const api::Outcome out = client_->Hosts.ModifyTags(hostID_, now, removals);
    if (out.error) {
      log::Warnln("can't update tags:", *out.error);
    } else if (out.response && out.response->status_code != 200) {
      log::Warnln("can't update tags: HTTP", out.response->status_code);
    } else {
      log::Println("updated tags to", SummarizeTags(now));
    }
    // Remembered whatever happened: an unchanged list is not sent again.
    last_ = std::move(now);
  }

  const uint64_t hostID_;
  const polytick::Subscriber handle_;
  polytick::Subscription sub_;  // the task's own
  const std::shared_ptr<api::Client> client_;
  const bool mirror_;
  std::vector<api::Tag> last_;  // the task's own

  std::mutex mu_;
  std::map<std::string, bool> sources_;                 // guarded by mu_
  std::map<std::string, std::vector<api::Tag>> tags_;  // guarded by mu_
  std::vector<Chan<api::TagsPayload>> queues_;         // guarded by mu_
  std::vector<Thread> sourceTasks_;                    // guarded by mu_
  Thread task_;
};

}  // namespace

std::shared_ptr<Syncer> NewSyncer(uint64_t hostID, polytick::Subscription sub, std::shared_ptr<api::Client> client,
                                  std::string tagsSyncMode) {
  return std::make_shared<TagSyncer>(hostID, std::move(sub), std::move(client), std::move(tagsSyncMode));
}

std::vector<api::Tag> cleanupTagNameValue(const std::vector<api::Tag>& tags) {
  std::map<std::string, std::string> byKey;
  for (const api::Tag& t : tags) {
    std::string key = Clean(t.Key);
    if (key.empty()) continue;
    std::string value = Clean(t.Value);
    auto [it, added] = byKey.try_emplace(std::move(key), value);
    if (!added && value >= it->second) it->second = std::move(value);
  }
  std::vector<api::Tag> out;
  out.reserve(byKey.size());
  for (auto& [k, v] : byKey) out.push_back(api::Tag{k, v});
  return out;
}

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
  source.Close();
}

}  // namespace hm::agent::report::tags
