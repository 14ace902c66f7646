#include "agent/faults/faulttracker.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
#include "base/loop_watch.h"
#include "base/textform.h"
#include "core/ts.h"
#include "log/log.h"

namespace hm::agent::faults {

using runtime::Seat;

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

// Calls onChange, on the loop, whenever an entry is created in or moved
// into dir. Watching() turns false for good when the directory cannot be
// watched (missing, no inotify) or goes away (removed, renamed); onChange is
// called once more then, so the caller can fall back to looking on every
// tick.
class DirWatch {
 public:
  DirWatch(Seat& seat, const std::string& dir, std::function<void()> onChange)
      : loop_(seat.GetLoop()), onChange_(std::move(onChange)) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return;
    if (::inotify_add_watch(fd_, dir.c_str(),
                            IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR) < 0 ||
        !loop_.Watch(seat.Name(), fd_, kReadable, seat.Guard([this](uint32_t ready) { OnReady(ready); }))) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~DirWatch() { stop(); }
  DirWatch(const DirWatch&) = delete;
  DirWatch& operator=(const DirWatch&) = delete;

  bool Watching() const { return fd_ >= 0; }

 private:
  void OnReady(uint32_t ready) {
    alignas(struct inotify_event) char buf[4096];
    bool gone = (ready & kError) != 0;
    ssize_t n;
    while ((n = ::read(fd_, buf, sizeof buf)) > 0) {
      for (ssize_t at = 0; at < n;) {
        const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + at);
        if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) gone = true;
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
      }
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) gone = true;
    if (gone) stop();
    onChange_();
  }
  void stop() {
    if (fd_ < 0) return;
    loop_.Unwatch(fd_);
    ::close(fd_);
    fd_ = -1;
  }

  Loop& loop_;
  std::function<void()> onChange_;
  int fd_ = -1;  // the inotify instance
};

// A task's check-in, closed once: as one that a fault ended, or with Exit.
class CheckIn {
 public:
  explicit CheckIn(std::string name) : st_(health::checkin::StartWithTimeout(std::move(name), {})) {}
  ~CheckIn() { Close(false); }
  CheckIn(const CheckIn&) = delete;
  CheckIn& operator=(const CheckIn&) = delete;

  health::checkin::State* operator->() const { return st_.get(); }
  health::checkin::State& operator*() const { return *st_; }
  void Close(bool fault) noexcept {
    if (!open_) return;
    open_ = false;
    if (fault) {
      st_->ExitOnFault();
      return;
    }
    try {
      st_->Exit();
    } catch (const std::exception& e) {
      log::Warnln(e.what());  // "checkin Exited for exited <name>"
    }
  }

 private:
  std::shared_ptr<health::checkin::State> st_;
  bool open_ = true;
};

// Takes everything queued in q, then tells whether q has ended.
template <typename T, typename Fn>
bool Drain(const Chan<T>& q, Fn each) {
  for (;;) {
    auto item = q.TryRecv();
    if (!item) return item.error() == RecvError::Closed;
    each(std::move(*item));
  }
}

}  // namespace

struct Tracker::Subs {
  polytick::Subscription recorder;
  polytick::Subscription reader;
};

// What the recorder and the reader share: the check-in, the tick queue of
// their own subscription, and the way out, which cuts the other one off.
class Tracker::Half : public Seat::Task {
 public:
  void Abandon(const Fault&) noexcept override { st_.Close(true); }

 protected:
  Half(Tracker& t, Seat& seat, std::shared_ptr<Subs> subs, std::string checkin, const polytick::Subscriber& own)
      : t_(t), seat_(seat), subs_(std::move(subs)), st_(std::move(checkin)), ticks_(own.C()) {}
  LoopWatch WatchTicks(std::function<void()> onReady) {
    return LoopWatch(seat_.GetLoop(), seat_.Name(), ticks_, seat_.Guard(std::move(onReady)));
  }
  void End(const polytick::Subscriber& other, polytick::Subscription& own) {
    other.Nuke();
    own.reset();
    st_.Close(false);
    seat_.Finish();
  }

  Tracker& t_;
  Seat& seat_;
  std::shared_ptr<Subs> subs_;
  CheckIn st_;
  Chan<polytick::TickTime> ticks_;
};

// Ticks only tell the time of the latest one, which the ticker knows too:
// the recorder takes none, and wakes only for a fault to record.
class Tracker::Recorder final : public Half {
 public:
  Recorder(Tracker& t, Seat& seat, std::shared_ptr<Subs> subs, Chan<api::Event> faults)
      : Half(t, seat, std::move(subs), "tracker.recordFaults", *t.recorderHandle_),
        faults_(std::move(faults)),
        tickWatch_(WatchTicks([this] { OnTicks(); })),
        faultWatch_(seat.GetLoop(), seat.Name(), faults_, seat.Guard([this] { OnFaults(); })) {
    st_->Idle();
    t_.recorderHandle_->SkipUntil(polytick::TickTime::max());
  }

 private:
  void OnTicks() {
    // One taken before the skip began.
    if (Drain(ticks_, [&](polytick::TickTime tick) {
          lastTick_ = tick;
          st_->Idle();
        })) {
      End(*t_.readerHandle_, subs_->recorder);
    }
  }
  void OnFaults() {
    if (Drain(faults_, [&](const api::Event& e) {
          lastTick_ = std::max(lastTick_, t_.recorderHandle_->LastTick());
          t_.Record(e, lastTick_);
        })) {
      End(*t_.readerHandle_, subs_->recorder);
    }
  }

  polytick::TickTime lastTick_{};
  Chan<api::Event> faults_;
  LoopWatch tickWatch_;
  LoopWatch faultWatch_;
};

// While the directory is quiet and no file waits for its removal, a pass
// would find nothing new: the reader sleeps through the ticks until the
// watch sees an entry appear, and the next tick looks again. Without a watch
// (a directory that cannot be watched) it looks on every tick.
class Tracker::Reader final : public Half {
 public:
  Reader(Tracker& t, Seat& seat, std::shared_ptr<Subs> subs, Chan<api::Event> found)
      : Half(t, seat, std::move(subs), "tracker.detectFaults", *t.readerHandle_),
        found_(std::move(found)),
        tickWatch_(WatchTicks([this] { OnTicks(); })) {}

 private:
  void OnTicks() {
    if (Drain(ticks_, [&](polytick::TickTime tick) { pass(tick); })) End(*t_.recorderHandle_, subs_->reader);
  }
  void pass(polytick::TickTime tick) {
    // Watched before the pass lists the directory, so that nothing created
    // in between goes unseen (its event is read once this callback has
    // returned, and wakes the reader); a watch made now sleeps from the next
    // pass on.
    bool fresh = false;
    if ((!watch_ || !watch_->Watching()) && !t_.list_failure) {
      watch_.reset();
      watch_ = std::make_unique<DirWatch>(seat_, t_.NotifyDir,
                                          [sub = *t_.readerHandle_] { sub.SkipUntil(polytick::TickTime::min()); });
      fresh = true;
    }
    t_.DetectOnce(tick, found_, *st_);
    if (!fresh && watch_ && watch_->Watching() && t_.FaultsSeen.empty() && !t_.retry_ && !t_.list_failure) {
      st_->Idle();
      log::Debugf("{} is quiet: fault reader waits for a change", t_.NotifyDir);
      t_.readerHandle_->SkipUntil(polytick::TickTime::max());
    }
  }

  Chan<api::Event> found_;
  // A pointer, not an optional: the optional's engaged flag misleads the
  // compiler's uninitialised-use analysis.
  std::unique_ptr<DirWatch> watch_;
  LoopWatch tickWatch_;
};

Tracker::Tracker(std::string notifyDir, std::chrono::nanoseconds interlude, uint64_t host, std::string agentName)
    : NotifyDir(std::move(notifyDir)),
      Interlude(interlude),
      FaultFileName(agentName + "-%s.fault"),
      Host(host),
      AgentName(std::move(agentName)) {}

std::string Tracker::FileNameFor(const std::string& uuid) const {
  std::string name = FaultFileName;
  if (const size_t at = name.find("%s"); at != std::string::npos) name.replace(at, 2, uuid);
  return name;
}

void Tracker::Start(FaultLoop& faults, polytick::Subscription recorder, polytick::Subscription reader,
                    Chan<api::Event> faultRecordQueue, Chan<api::Event> faultNoticeQueue) {
  auto subs = std::make_shared<Subs>();
  subs->recorder = std::move(recorder);
  subs->reader = std::move(reader);
  recorderHandle_ = *subs->recorder;
  readerHandle_ = *subs->reader;
  // Kept first, so dropped last: a task gone for good unsubscribes with it.
  faults.Keep(subs);
  faults.Go("tracker.recordFaults", [this, subs, faultRecordQueue](Seat& seat) {
    return std::make_unique<Recorder>(*this, seat, subs, faultRecordQueue);
  });
  faults.Go("tracker.detectFaults", [this, subs, faultNoticeQueue](Seat& seat) {
    return std::make_unique<Reader>(*this, seat, subs, faultNoticeQueue);
  });
}

void Tracker::Record(const api::Event& e, polytick::TickTime lastTick) const {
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

namespace {

class SendFaults final : public Seat::Task {
 public:
  SendFaults(Seat& seat, const std::shared_ptr<polytick::Ticker>& ticker, Chan<api::Event> notices,
             std::shared_ptr<runtime::AtomicBool> highAlert, std::chrono::nanoseconds faultDuration)
      : seat_(seat),
        sub_(ticker->Subscribe("sendFaults")),
        st_("sendFaults"),
        highAlert_(std::move(highAlert)),
        faultDuration_(faultDuration),
        ticks_(sub_->C()),
        notices_(std::move(notices)),
        tickWatch_(seat.GetLoop(), seat.Name(), ticks_, seat.Guard([this] { OnTicks(); })),
        noticeWatch_(seat.GetLoop(), seat.Name(), notices_, seat.Guard([this] { OnNotices(); })) {}
  void Abandon(const Fault&) noexcept override { st_.Close(true); }

 private:
  void OnTicks() {
    if (Drain(ticks_, [&](polytick::TickTime t) { OnTick(t); })) end();
  }
  void OnTick(polytick::TickTime t) {
    lastTick_ = t;
    const bool over = t - lastNotice_ > faultDuration_;
    if (over && highAlert_->Get()) log::Println("fault high-alert period ended");
    highAlert_->Set(!over);
    // Until the next notice every tick would only find the flag clear.
    if (over) {
      st_->Idle();
      sub_->SkipUntil(polytick::TickTime::max());
    } else {
      st_->Ok();
    }
  }
  // The notice queue ending does not end the task; the tick queue does.
  void OnNotices() {
    Drain(notices_, [&](const api::Event&) {
      lastNotice_ = std::max(lastTick_, sub_->LastTick());
      sub_->SkipUntil(polytick::TickTime::min());
    });
  }
  void end() {
    st_.Close(false);
    sub_.reset();
    seat_.Finish();
  }

  Seat& seat_;
  polytick::Subscription sub_;
  CheckIn st_;
  std::shared_ptr<runtime::AtomicBool> highAlert_;
  const std::chrono::nanoseconds faultDuration_;
  polytick::TickTime lastNotice_{};
  polytick::TickTime lastTick_{};
  Chan<polytick::TickTime> ticks_;
  Chan<api::Event> notices_;
  LoopWatch tickWatch_;
  LoopWatch noticeWatch_;
};

}  // namespace

void StartSendFaults(FaultLoop& faults, const std::shared_ptr<polytick::Ticker>& ticker,
                     Chan<api::Event> faultNotices, std::shared_ptr<runtime::AtomicBool> highAlert,
                     std::chrono::nanoseconds faultDuration) {
  faults.Go(
      "sendFaults",
      [ticker, faultNotices, highAlert, faultDuration](Seat& seat) {
        return std::make_unique<SendFaults>(seat, ticker, faultNotices, highAlert, faultDuration);
      },
      runtime::AgentRunOptions());
}

}  // namespace hm::agent::faults
