#include "base/loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace hm {

namespace {

using std::chrono::nanoseconds;

// The epoll tag of the wake-up descriptor; watches carry their serial (never
// 0) in the upper half.
constexpr uint64_t kWakeTag = 0;

int64_t ToNanos(MonoTime t) { return std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count(); }

class SystemClock final : public LoopClock {
 public:
  TickTime WallNow() const override { return std::chrono::system_clock::now(); }
  MonoTime MonoNow() const override { return std::chrono::steady_clock::now(); }
};

// The ticker's alignment: the wait from sinceEpoch to the next instant whose
// phase within period is offset (zero when on one).
nanoseconds AlignmentDelay(nanoseconds sinceEpoch, nanoseconds period, nanoseconds offset) {
  nanoseconds r = sinceEpoch % period;
  if (r < nanoseconds::zero()) r += period;
  if (r == offset) return nanoseconds::zero();
  return r < offset ? offset - r : offset + period - r;
}

// The latest grid point at or before t.
TickTime GridFloor(TickTime t, nanoseconds period, nanoseconds phase) {
  nanoseconds r = (t.time_since_epoch() - phase) % period;
  if (r < nanoseconds::zero()) r += period;
  return t - std::chrono::duration_cast<TickTime::duration>(r);
}

uint32_t EpollBits(uint32_t interest) {
  return ((interest & kReadable) ? EPOLLIN : 0u) | ((interest & kWritable) ? EPOLLOUT : 0u);
}

uint32_t ReadyBits(uint32_t events) {
  return ((events & EPOLLIN) ? kReadable : 0u) | ((events & EPOLLOUT) ? kWritable : 0u) |
         ((events & (EPOLLERR | EPOLLHUP)) ? kError : 0u);
}

struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

}  // namespace

std::shared_ptr<LoopClock> SystemLoopClock() {
  static const std::shared_ptr<LoopClock> clock = std::make_shared<SystemClock>();
  return clock;
}

struct Loop::Impl {
  struct Timer {
    TimerId id;
    const std::string* name;
    bool periodic;
    PeriodicFn periodic_fn;
    TimerFn fn;
    bool armed = false;
    bool removed = false;
    uint64_t seq = 0;  // of the armed instance in the heap
    // The grid, for periodic timers.
    nanoseconds period{0};
    nanoseconds phase{0};
    TickTime target{};  // the grid point it waits for
    TickTime last{};    // the grid point it last fired for
  };
  struct WatchEntry {
    const std::string* name;
    uint32_t serial;
    uint32_t interest;
    WatchFn fn;
  };
  struct PostItem {
    const std::string* name;
    std::function<void()> fn;
  };
  struct HeapItem {
    int64_t deadline;  // monotonic nanoseconds
    uint64_t seq;      // arming order: of equal deadlines the first armed fires first
    TimerId id;
    // std::push_heap keeps the greatest on top: make that the earliest.
    bool operator<(const HeapItem& o) const {
      return deadline != o.deadline ? deadline > o.deadline : seq > o.seq;
    }
  };

  Impl(std::shared_ptr<LoopClock> c, int ep, int wk) : clock(std::move(c)), epoll_fd(ep), wake_fd(wk) {
    post_name = intern("post");
  }

  ~Impl() {
    ::close(epoll_fd);
    ::close(wake_fd);
  }

  // Destroys what is left while the loop can still be called: a callback's
  // destructor that removes its watch or posts finds an empty loop.
  void shutdown() {
    stopped.store(true, std::memory_order_release);
    auto t = std::exchange(timers, {});
    auto w = std::exchange(watches, {});
    std::vector<PostItem> p;
    {
      std::lock_guard lock(post_mu);
      p = std::exchange(posts, {});
    }
    t.clear();
    w.clear();
    p.clear();
  }

  int64_t MonoNanos() const { return ToNanos(clock->MonoNow()); }

  const std::string* intern(std::string_view name) {
    std::lock_guard lock(names_mu);
    auto it = names.find(name);
    if (it == names.end()) it = names.emplace(name).first;
    return &*it;
  }

  void CheckThread() const {
    std::thread::id r = runner.load(std::memory_order_acquire);
    if (r != std::thread::id() && r != std::this_thread::get_id()) {
      throw Fault("loop: called from another thread while the loop runs");
    }
  }

  void wake() {
    uint64_t one = 1;
    // Fails only when the counter is saturated, and then a wake is pending.
    (void)!::write(wake_fd, &one, sizeof one);
  }

  // ---- watchdog ----

  // Marks the callback named name as running until it returns or raises.
  class Touch {
   public:
    Touch(Impl& l, const std::string* name) : l_(l) {
      l.running_since.store(l.MonoNanos(), std::memory_order_relaxed);
      l.serial.store(l.serial.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
      l.running_name.store(name, std::memory_order_release);
    }
    ~Touch() { l_.running_name.store(nullptr, std::memory_order_release); }
    Touch(const Touch&) = delete;
    Touch& operator=(const Touch&) = delete;

   private:
    Impl& l_;
  };

  // ---- turns ----

  // Claims the loop for the calling thread for one Run or RunReady.
  class Claim {
   public:
    explicit Claim(Impl& l) : l_(l) {
      std::thread::id none;
      if (!l.runner.compare_exchange_strong(none, std::this_thread::get_id(), std::memory_order_acq_rel)) {
        throw Fault("loop: already running");
      }
    }
    ~Claim() { l_.runner.store(std::thread::id(), std::memory_order_release); }
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

   private:
    Impl& l_;
  };

  bool stopping() const { return stopped.load(std::memory_order_acquire); }

  void turn(bool wait) {
    DropStaleTimers();
    const int64_t ns = wait ? WaitNanos() : 0;
    int n = WaitEvents(ns);
    if (n < 0) {
      if (errno == EINTR) return;
      throw Fault("loop: epoll_wait: " + ErrnoText(errno));
    }
    RunEvents(n);
    RunTimers();
  }

  // epoll with a timeout in nanoseconds (-1: none).
  int WaitEvents(int64_t ns) {
    const int max = static_cast<int>(events.size());
    if (!no_pwait2) {
      timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
      int n = ::epoll_pwait2(epoll_fd, events.data(), max, ns < 0 ? nullptr : &ts, nullptr);
      if (n >= 0 || errno != ENOSYS) return n;
      no_pwait2 = true;
    }
    // Whole milliseconds, rounded up so that a timer is never woken for early.
    int ms = ns < 0 ? -1 : static_cast<int>(std::min<int64_t>((ns + 999'999) / 1'000'000, INT_MAX));
    return ::epoll_wait(epoll_fd, events.data(), max, ms);
  }

  // Pops cancelled and re-armed instances off the top, so that the wait is
  // for a timer that will fire.
  void DropStaleTimers() {
    while (!heap.empty() && !live(heap.front())) {
      std::pop_heap(heap.begin(), heap.end());
      heap.pop_back();
    }
  }

  Timer* live(const HeapItem& h) {
    auto it = timers.find(h.id);
    if (it == timers.end() || !it->second->armed || it->second->seq != h.seq) return nullptr;
    return it->second.get();
  }

  int64_t WaitNanos() const {
    if (heap.empty()) return -1;
    return std::max<int64_t>(0, heap.front().deadline - MonoNanos());
  }

  void RunEvents(int n) {
    for (int i = 0; i < n && !stopping(); ++i) {
      const epoll_event& ev = events[i];
      if (ev.data.u64 == kWakeTag) {
        uint64_t count;
        (void)!::read(wake_fd, &count, sizeof count);
        RunPosts();
        continue;
      }
      const int fd = static_cast<int>(ev.data.u64 & 0xffffffffu);
      auto it = watches.find(fd);
      if (it == watches.end() || it->second->serial != ev.data.u64 >> 32) continue;
      // Held for the call: the callback may remove its own watch.
      std::shared_ptr<WatchEntry> w = it->second;
      const uint32_t ready = ReadyBits(ev.events) & (w->interest | kError);
      if (ready == 0) continue;  // interest dropped earlier in this turn
      Touch touch(*this, w->name);
      w->fn(ready);
    }
  }

  void RunPosts() {
    {
      std::lock_guard lock(post_mu);
      running.swap(posts);
    }
    // Whatever had not run when a post raised goes back to the front.
    struct Requeue {
      Impl& l;
      size_t next = 0;
      ~Requeue() {
        if (next < l.running.size()) {
          std::lock_guard lock(l.post_mu);
          l.posts.insert(l.posts.begin(), std::make_move_iterator(l.running.begin() + next),
                         std::make_move_iterator(l.running.end()));
          l.wake();
        }
        l.running.clear();
      }
    } requeue{*this};
    while (requeue.next < running.size() && !stopping()) {
      PostItem item = std::move(running[requeue.next++]);
      Touch touch(*this, item.name);
      item.fn();
    }
  }

  void RunTimers() {
    const int64_t now = MonoNanos();
    // Instances armed during this pass wait for the next turn, so a timer
    // that re-arms itself for now cannot hold the loop in one pass.
    const uint64_t passSeq = next_seq;
    while (!heap.empty() && !stopping()) {
      const HeapItem top = heap.front();
      if (top.deadline > now || top.seq >= passSeq) break;
      std::pop_heap(heap.begin(), heap.end());
      heap.pop_back();
      auto it = timers.find(top.id);
      if (it == timers.end() || !live(top)) continue;
      std::shared_ptr<Timer> t = it->second;  // may remove itself
      t->armed = false;
      if (t->periodic) {
        FireGrid(*t);
      } else {
        Touch touch(*this, t->name);
        t->fn();
      }
    }
  }

  void ArmNanos(Timer& t, int64_t deadline) {
    t.armed = true;
    t.seq = next_seq++;
    heap.push_back({deadline, t.seq, t.id});
    std::push_heap(heap.begin(), heap.end());
  }

  // Arms a grid timer for its target; the wait is measured on the
  // monotonic clock, so a step of the wall clock only moves the next one.
  void ArmGrid(Timer& t, TickTime wallNow) {
    const nanoseconds wait = std::max(nanoseconds::zero(), nanoseconds(t.target - wallNow));
    ArmNanos(t, MonoNanos() + wait.count());
  }

  void FireGrid(Timer& t) {
    const TickTime due = GridFloor(clock->WallNow(), t.period, t.phase);
    if (due == t.last) {  // woken early, or the wall clock went back
      t.target = due + t.period;
      ArmGrid(t, clock->WallNow());
      return;
    }
    const int64_t skipped = due > t.last ? (due - t.last) / t.period - 1 : 0;
    t.last = due;
    // Clamped to the grid point after the time the callback returns, also
    // when it raises.
    struct Rearm {
      Impl& l;
      Timer& t;
      ~Rearm() {
        if (t.removed) return;
        const TickTime now = l.clock->WallNow();
        t.target = GridFloor(now, t.period, t.phase) + t.period;
        l.ArmGrid(t, now);
      }
    } rearm{*this, t};
    Touch touch(*this, t.name);
    t.periodic_fn(due, skipped);
  }

  std::shared_ptr<LoopClock> clock;
  const int epoll_fd;
  const int wake_fd;
  std::atomic<bool> stopped{false};
  std::atomic<std::thread::id> runner{};
  bool no_pwait2 = false;
  std::array<epoll_event, 64> events{};

  // Loop-thread state.
  TimerId next_timer_id = 1;
  uint64_t next_seq = 1;
  uint32_t next_watch_serial = 1;
  std::unordered_map<TimerId, std::shared_ptr<Timer>> timers;
  std::vector<HeapItem> heap;  // armed instances; stale ones are skipped
  std::unordered_map<int, std::shared_ptr<WatchEntry>> watches;
  std::vector<PostItem> running;  // the batch of posts being run

  // Posts from any thread.
  std::mutex post_mu;
  std::vector<PostItem> posts;

  // Names live as long as the loop, so that the watchdog's reader may use
  // one while its callback is removed. Bounded by the distinct names the
  // program gives its callbacks.
  std::mutex names_mu;
  std::unordered_set<std::string, NameHash, std::equal_to<>> names;
  const std::string* post_name = nullptr;

  // The watchdog: the name of the callback running (null between callbacks),
  // when it started (monotonic nanoseconds), and how many have started.
  std::atomic<const std::string*> running_name{nullptr};
  std::atomic<int64_t> running_since{0};
  std::atomic<uint64_t> serial{0};
};

// ---- Loop ----

Result<std::unique_ptr<Loop>> Loop::Create(std::shared_ptr<LoopClock> clock) {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return Fail("epoll_create1: " + ErrnoText(errno));
  int wk = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wk < 0) {
    int err = errno;
    ::close(ep);
    return Fail("eventfd: " + ErrnoText(err));
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeTag;
  if (::epoll_ctl(ep, EPOLL_CTL_ADD, wk, &ev) != 0) {
    int err = errno;
    ::close(ep);
    ::close(wk);
    return Fail("epoll_ctl: " + ErrnoText(err));
  }
  return std::unique_ptr<Loop>(new Loop(std::make_unique<Impl>(std::move(clock), ep, wk)));
}

Loop::Loop(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Loop::~Loop() { impl_->shutdown(); }

void Loop::Run() {
  Impl::Claim claim(*impl_);
  while (!impl_->stopping()) impl_->turn(true);
}

void Loop::RunReady() {
  Impl::Claim claim(*impl_);
  if (!impl_->stopping()) impl_->turn(false);
}

void Loop::Stop() {
  impl_->stopped.store(true, std::memory_order_release);
  impl_->wake();
}

bool Loop::Stopped() const { return impl_->stopping(); }

bool Loop::InLoopThread() const {
  return impl_->runner.load(std::memory_order_acquire) == std::this_thread::get_id();
}

bool Loop::Post(std::function<void()> fn) { return Post("post", std::move(fn)); }

bool Loop::Post(std::string_view name, std::function<void()> fn) {
  Impl& l = *impl_;
  if (l.stopping()) return false;
  const std::string* n = name == *l.post_name ? l.post_name : l.intern(name);
  bool first;
  {
    std::lock_guard lock(l.post_mu);
    first = l.posts.empty();
    l.posts.push_back({n, std::move(fn)});
  }
  // One wake for a batch: later posts find it pending.
  if (first) l.wake();
  return true;
}

TimerId Loop::AddPeriodic(std::string_view name, nanoseconds period, nanoseconds offset, PeriodicFn fn) {
  Impl& l = *impl_;
  l.CheckThread();
  if (period <= nanoseconds::zero()) throw Fault("loop: non-positive period for timer " + std::string(name));
  auto t = std::make_shared<Impl::Timer>();
  t->id = l.next_timer_id++;
  t->name = l.intern(name);
  t->periodic = true;
  t->periodic_fn = std::move(fn);
  t->period = period;
  const TickTime now = l.clock->WallNow();
  const nanoseconds sinceEpoch = now.time_since_epoch();
  if (offset >= nanoseconds::zero()) {
    t->phase = offset % period;
    t->target = now + AlignmentDelay(sinceEpoch, period, offset);
  } else {
    t->phase = sinceEpoch % period;
    if (t->phase < nanoseconds::zero()) t->phase += period;
    t->target = now + period;
  }
  t->last = t->target - period;  // never fired for
  l.timers.emplace(t->id, t);
  l.ArmGrid(*t, now);
  return t->id;
}

TimerId Loop::AddTimer(std::string_view name, TimerFn fn) {
  Impl& l = *impl_;
  l.CheckThread();
  auto t = std::make_shared<Impl::Timer>();
  t->id = l.next_timer_id++;
  t->name = l.intern(name);
  t->periodic = false;
  t->fn = std::move(fn);
  l.timers.emplace(t->id, t);
  return t->id;
}

void Loop::ArmAt(TimerId id, MonoTime deadline) {
  Impl& l = *impl_;
  l.CheckThread();
  auto it = l.timers.find(id);
  if (it == l.timers.end()) return;
  if (it->second->periodic) throw Fault("loop: ArmAt on the periodic timer " + *it->second->name);
  l.ArmNanos(*it->second, ToNanos(deadline));
}

void Loop::ArmAfter(TimerId id, nanoseconds delay) { ArmAt(id, impl_->clock->MonoNow() + delay); }

void Loop::Disarm(TimerId id) {
  Impl& l = *impl_;
  l.CheckThread();
  auto it = l.timers.find(id);
  if (it != l.timers.end() && !it->second->periodic) it->second->armed = false;
}

bool Loop::Armed(TimerId id) const {
  impl_->CheckThread();
  auto it = impl_->timers.find(id);
  return it != impl_->timers.end() && it->second->armed;
}

void Loop::Remove(TimerId id) {
  Impl& l = *impl_;
  l.CheckThread();
  auto it = l.timers.find(id);
  if (it == l.timers.end()) return;
  it->second->removed = true;
  it->second->armed = false;
  l.timers.erase(it);
}

Status Loop::Watch(std::string_view name, int fd, uint32_t interest, WatchFn fn) {
  Impl& l = *impl_;
  l.CheckThread();
  if (l.watches.contains(fd)) throw Fault("loop: descriptor " + std::to_string(fd) + " watched twice");
  auto w = std::make_shared<Impl::WatchEntry>();
  w->name = l.intern(name);
  if (l.next_watch_serial == 0) l.next_watch_serial = 1;  // 0 would read as the wake-up tag
  w->serial = l.next_watch_serial++;
  w->interest = interest;
  w->fn = std::move(fn);
  epoll_event ev{};
  ev.events = EpollBits(interest);
  ev.data.u64 = (uint64_t{w->serial} << 32) | static_cast<uint32_t>(fd);
  if (::epoll_ctl(l.epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
    return Fail("watch descriptor " + std::to_string(fd) + ": " + ErrnoText(errno));
  }
  l.watches.emplace(fd, std::move(w));
  return {};
}

Status Loop::Modify(int fd, uint32_t interest) {
  Impl& l = *impl_;
  l.CheckThread();
  auto it = l.watches.find(fd);
  if (it == l.watches.end()) throw Fault("loop: Modify of the unwatched descriptor " + std::to_string(fd));
  Impl::WatchEntry& w = *it->second;
  if (w.interest == interest) return {};
  epoll_event ev{};
  ev.events = EpollBits(interest);
  ev.data.u64 = (uint64_t{w.serial} << 32) | static_cast<uint32_t>(fd);
  if (::epoll_ctl(l.epoll_fd, EPOLL_CTL_MOD, fd, &ev) != 0) {
    return Fail("watch descriptor " + std::to_string(fd) + ": " + ErrnoText(errno));
  }
  w.interest = interest;
  return {};
}

void Loop::Unwatch(int fd) {
  Impl& l = *impl_;
  l.CheckThread();
  auto it = l.watches.find(fd);
  if (it == l.watches.end()) return;
  (void)::epoll_ctl(l.epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
  l.watches.erase(it);
}

void Loop::Forget(int fd) {
  impl_->CheckThread();
  impl_->watches.erase(fd);
}

bool Loop::Watched(int fd) const {
  impl_->CheckThread();
  return impl_->watches.contains(fd);
}

std::optional<StuckCallback> Loop::Stuck(nanoseconds allowance) const {
  const Impl& l = *impl_;
  const std::string* name = l.running_name.load(std::memory_order_acquire);
  if (name == nullptr) return std::nullopt;
  // Read after the name: never older than its callback's start.
  const int64_t since = l.running_since.load(std::memory_order_relaxed);
  const uint64_t serial = l.serial.load(std::memory_order_relaxed);
  const nanoseconds running(l.MonoNanos() - since);
  if (running < allowance) return std::nullopt;
  return StuckCallback{*name, running, serial};
}

LoopClock& Loop::Clock() const { return *impl_->clock; }

}  // namespace hm
