#include "agent/faults/faulttracker.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent/faults/faultfile.h"
#include "agent/health/checkin.h"
#include "agent/runtime/robust.h"
#include "base/select.h"
#include "base/textform.h"
#include "core/ts.h"
#include "log/log.h"

namespace hm::agent::faults {
namespace {

std::string Errno(int err) { return std::error_code(err, std::generic_category()).message(); }

polytick::TickTime MTime(const struct stat& st) {
  return polytick::TickTime(std::chrono::duration_cast<polytick::TickClock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// The names in the directory, sorted.
Result<std::vector<std::string>> ListDir(int dirFd) {
  const int listFd = ::dup(dirFd);
  if (listFd < 0) {
    const int err = errno;
    return Fail(Errno(err), "error", ErrnoCause(err));
  }
  DIR* d = ::fdopendir(listFd);
  if (d == nullptr) {
    const int err = errno;
    ::close(listFd);
    return Fail(Errno(err), "error", ErrnoCause(err));
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* ent = ::readdir(d)) {
    const std::string_view name = ent->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(Errno(err), "error", ErrnoCause(err));
  std::sort(names.begin(), names.end());
  return names;
}

// Calls onChange from a thread of its own whenever an entry is created in or
// moved into dir; the thread sleeps in poll() otherwise, so a quiet
// directory costs no wake-up. Watching() turns false for good when the
// directory cannot be watched (missing, no inotify) or goes away (removed,
// renamed); onChange is called once more then, so the caller can fall back
// to looking on every tick.
class DirWatch {
 public:
  DirWatch(const std::string& dir, std::function<void()> onChange) : onChange_(std::move(onChange)) {
    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    stop_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (inotify_ < 0 || stop_ < 0) return;
    if (::inotify_add_watch(inotify_, dir.c_str(),
                            IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR) < 0) {
      return;
    }
    watching_ = true;
    thread_ = Thread("faultWatch", [this] { run(); });
  }
  ~DirWatch() {
    if (thread_.Joinable()) {
      const uint64_t one = 1;
      (void)!::write(stop_, &one, sizeof one);
      thread_.Join();
    }
    if (inotify_ >= 0) ::close(inotify_);
    if (stop_ >= 0) ::close(stop_);
  }
  DirWatch(const DirWatch&) = delete;
  DirWatch& operator=(const DirWatch&) = delete;

  bool Watching() const { return watching_.load(); }

 private:
  void run() {
    alignas(struct inotify_event) char buf[4096];
    for (;;) {
      pollfd fds[2] = {{inotify_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) return;
      bool gone = (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
      ssize_t n;
      while ((n = ::read(inotify_, buf, sizeof buf)) > 0) {
        for (ssize_t at = 0; at < n;) {
          const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + at);
          if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) gone = true;
          at += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
        }
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) gone = true;
      if (gone) break;
      onChange_();
    }
    watching_ = false;
    onChange_();
  }

  std::function<void()> onChange_;
  int inotify_ = -1;
  int stop_ = -1;  // an eventfd: readable once the watch is to end
  std::atomic<bool> watching_{false};
  Thread thread_;
};

}  // namespace

Tracker::Tracker(std::string notifyDir, std::chrono::nanoseconds interlude, uint64_t host, std::string agentName)
    : NotifyDir(std::move(notifyDir)),
      Interlude(interlude),
      FaultFileName(agentName + "-%s.fault"),
      Host(host),
      AgentName(std::move(agentName)) {}

Tracker::~Tracker() {
  if (recorderHandle_) recorderHandle_->Nuke();
  if (readerHandle_) readerHandle_->Nuke();
  // The threads join as members; both loops end once their queues have.
}

std::string Tracker::FileNameFor(const std::string& uuid) const {
  std::string name = FaultFileName;
  if (const size_t at = name.find("%s"); at != std::string::npos) name.replace(at, 2, uuid);
  return name;
}

void Tracker::Start(polytick::Subscription recorder, polytick::Subscription reader,
                    Chan<api::Event> faultRecordQueue, Chan<api::Event> faultNoticeQueue) {
  recorderSub_ = std::move(recorder);
  subs_ = std::move(reader);
  // Handles for cutting the other task off: each Subscription itself is
  // touched only by its own task.
  recorderHandle_ = *recorderSub_;
  readerHandle_ = *subs_;

  recorder_ = Thread("faultRecorder", [this, faultRecordQueue] {
    runtime::robustly::Run([&] {
      auto rst = health::checkin::StartWithTimeout("tracker.recordFaults", {});
      health::checkin::ExitGuard rexit(rst);
      recordFaults(recorderHandle_->C(), faultRecordQueue, *rst);
      readerHandle_->Nuke();
      recorderSub_.reset();
    });
  });
  reader_ = Thread("faultReader", [this, faultNoticeQueue] {
    runtime::robustly::Run([&] {
      auto dst = health::checkin::StartWithTimeout("tracker.detectFaults", {});
      health::checkin::ExitGuard dexit(dst);
      detectFaults(readerHandle_->C(), faultNoticeQueue, *dst);
      recorderHandle_->Nuke();
      subs_.reset();
    });
  });
}

void Tracker::recordFaults(Chan<polytick::TickTime> ticks, Chan<api::Event> faults, health::checkin::State& st) {
  polytick::TickTime lastTick{};
  bool done = false;
  // Ticks only tell the time of the latest one, which the ticker knows too:
  // no need to wake for each.
  const bool sleeps = recorderHandle_.has_value();
  if (sleeps) {
    st.Idle();
    recorderHandle_->SkipUntil(polytick::TickTime::max());
  }
  auto record = [&](const api::Event& e) {
    if (recorderHandle_) lastTick = std::max(lastTick, recorderHandle_->LastTick());
    const polytick::TickTime start = ts::Time(e.Start);
    if (start + Interlude < lastTick) {
      log::Debugf("fault is too old, ignoring: {}", EventDebugForm(e));
      return;
    }
    log::Debugf("fault is recent ({} now:{}): {}", text::FormatTime(start), text::FormatTime(lastTick),
                EventDebugForm(e));
    // The UUID names the file: one that could leave the directory is refused.
    if (e.UUID.empty() || e.UUID.find('/') != std::string::npos) {
      log::Warnf("fault has no usable UUID: {}", text::Quote(e.UUID));
      return;
    }
    auto content = EncodeFaultFile(e);
    Status written = content ? WriteFaultFile(NotifyDir, FileNameFor(e.UUID), *content)
                             : Status(std::unexpected(content.error()));
    if (!written) log::Warnln(written.error());
  };
  Select sel;
  sel.Recv(ticks,
           [&](std::optional<polytick::TickTime> t) {
             if (!t) {
               done = true;
               return;
             }
             lastTick = *t;
             // One taken before the skip began.
             if (sleeps) {
               st.Idle();
             } else {
               st.Ok();
             }
           })
      .Recv(faults, [&](std::optional<api::Event> e) {
        if (!e) {
          done = true;
          return;
        }
        record(*e);
      });
  while (!done) sel.Wait();
}

void Tracker::detectFaults(Chan<polytick::TickTime> ticks, Chan<api::Event> found, health::checkin::State& st) {
  // While the directory is quiet and no file waits for its removal, a pass
  // would find nothing new: the reader sleeps through the ticks until the
  // watch sees an entry appear, and the next tick looks again. Without a
  // watch (no subscription handle, or a directory that cannot be watched)
  // it looks on every tick.
  const polytick::Subscriber* sub = readerHandle_ ? &*readerHandle_ : nullptr;
  std::atomic<bool> changed{false};
  auto wake = [&changed, sub] {
    changed = true;
    sub->SkipUntil(polytick::TickTime::min());
  };
  // A pointer, not an optional: the optional's engaged flag misleads the
  // compiler's uninitialised-use analysis.
  std::unique_ptr<DirWatch> watch;
  while (auto t = ticks.Recv()) {
    // Watched before the pass lists the directory, so that nothing created
    // in between goes unseen; a watch made now sleeps from the next pass on.
    bool fresh = false;
    if (sub && (!watch || !watch->Watching()) && !list_failure) {
      watch.reset();
      watch = std::make_unique<DirWatch>(NotifyDir, wake);
      fresh = true;
    }
    changed = false;
    DetectOnce(*t, found, st);
    if (!fresh && watch && watch->Watching() && FaultsSeen.empty() && !retry_ && !list_failure) {
      st.Idle();
      log::Debugf("{} is quiet: fault reader waits for a change", NotifyDir);
      sub->SkipUntil(polytick::TickTime::max());
      // A change the watch reported since the pass began wakes it again.
      if (changed.exchange(false)) sub->SkipUntil(polytick::TickTime::min());
    }
  }
}

void Tracker::DetectOnce(polytick::TickTime t, const Chan<api::Event>& found, health::checkin::State& st) {
  const int dirFd = ::open(NotifyDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int openErr = errno;
  Result<std::vector<std::string>> names =
      dirFd < 0 ? Fail(fmt::format("open {}: {}", NotifyDir, Errno(openErr)), "error", ErrnoCause(openErr))
                : ListDir(dirFd);
  if (!names) {
    if (dirFd >= 0) ::close(dirFd);
    st.Error("");
    // A missing log directory (say, logging to stderr) would otherwise
    // repeat the same warning every second.
    if (names.error().cause != list_failure) {
      list_failure = names.error().cause;
      log::Warnln(names.error());
    }
    return;
  }
  list_failure.reset();
  retry_ = false;
  st.Ok();

  std::set<std::string> listed;
  for (const std::string& name : *names) {
    if (!name.ends_with(".fault") || name.find(AgentName) != std::string::npos) continue;
    listed.insert(name);
    auto seen = FaultsSeen.find(name);
    if (seen == FaultsSeen.end()) {
      FaultsSeen.emplace(name, t);
      struct stat info{};
      // Gone since the listing: another agent removed it.
      if (::fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (MTime(info) < t - Interlude) continue;  // stale
      auto content = ReadFaultFile(dirFd, name);
      if (!content) {
        log::Warnln(content.error());
        continue;
      }
      auto event = DecodeFaultEvent(*content);
      if (!event) {
        log::Warnf("Couldn't unmarshall JSON for fault file {}: {}", name, event.error());
        continue;
      }
      switch (found.TrySend(std::move(*event))) {
        case SendStatus::Sent:
          log::Println("acknowledged fault", name);
          break;
        case SendStatus::Full:
          log::Debugln("couldn't send fault notification to channel");
          FaultsSeen.erase(name);  // tried again on the next tick
          retry_ = true;
          break;
        case SendStatus::Closed:  // shutting down
          break;
      }
    } else if (t - seen->second > kFaultFileKeep) {
      if (::unlinkat(dirFd, name.c_str(), 0) != 0) {
        log::Debugf("remove {}: {}", name, Errno(errno));
      }
      FaultsSeen.erase(seen);
    }
  }
  ::close(dirFd);
  // Forget files that are gone (another agent removed them first), or the
  // map would grow with every fault of the host.
  std::erase_if(FaultsSeen, [&](const auto& kv) { return !listed.contains(kv.first); });
}

void sendFaults(Chan<polytick::TickTime> ticks, Chan<api::Event> faultNotices, runtime::AtomicBool& highAlert,
                std::chrono::nanoseconds faultDuration, health::checkin::State& st,
                const polytick::Subscriber* sub) {
  polytick::TickTime lastNotice{};
  polytick::TickTime lastTick{};
  bool noticesOpen = true;
  bool done = false;
  auto onTick = [&](std::optional<polytick::TickTime> t) {
    if (!t) {
      done = true;
      return;
    }
    lastTick = *t;
    const bool over = *t - lastNotice > faultDuration;
    if (over && highAlert.Get()) log::Println("fault high-alert period ended");
    highAlert.Set(!over);
    // Until the next notice every tick would only find the flag clear.
    if (over && sub) {
      st.Idle();
      sub->SkipUntil(polytick::TickTime::max());
    } else {
      st.Ok();
    }
  };
  Select both;
  both.Recv(ticks, onTick).Recv(faultNotices, [&](std::optional<api::Event> e) {
    if (!e) {
      noticesOpen = false;
      return;
    }
    lastNotice = lastTick;
    if (sub) {
      lastNotice = std::max(lastNotice, sub->LastTick());
      sub->SkipUntil(polytick::TickTime::min());
    }
  });
  Select ticksOnly;
  ticksOnly.Recv(ticks, onTick);
  while (!done) (noticesOpen ? both : ticksOnly).Wait();
}

void SendFaultsTask(const std::shared_ptr<polytick::Ticker>& ticker, Chan<api::Event> faultNotices,
                    std::shared_ptr<runtime::AtomicBool> highAlert, std::chrono::nanoseconds faultDuration) {
  polytick::Subscription sub(ticker->Subscribe("sendFaults"));
  auto st = health::checkin::StartWithTimeout("sendFaults", {});
  health::checkin::ExitGuard exit(st);
  sendFaults(sub->C(), std::move(faultNotices), *highAlert, faultDuration, *st, &*sub);
}

}  // namespace hm::agent::faults
