// Loop: the event loop that runs the agent's once-a-second work on one
// thread. It sleeps in epoll until a watched descriptor is ready, a timer is
// due, or another thread posts work; nothing polls.
//
//   auto loop = hm::Loop::Create().value();
//   loop->AddPeriodic("tick", 1s, 1s, [](hm::TickTime t, int64_t skipped) { ... });
//   hm::Thread thread("loop", [&] { loop->Run(); });
//   ...
//   loop->Stop();  // any thread: Run returns once the callback in progress has
//
// Threads: Post, Stop, Stopped, InLoopThread and Stuck may be called from
// any thread at any time. Everything else belongs to the loop thread: call
// it from a callback, or while no thread runs the loop (wiring before Run,
// tests). Such a call from another thread while the loop runs raises a Fault.
//
// Callbacks run one at a time on the loop thread. Any callback may add or
// remove any timer or watch, its own included; a removed timer or watch is
// never called again, even for an event already collected in the same turn.
// An exception a callback raises leaves Run (or RunReady) as it is; the loop
// stays usable, and what had not run yet keeps its turn.
//
// Every callback has a name. Before each one the loop records which runs and
// since when (the watchdog), so that another thread can learn of a callback
// that has not returned within its allowance (Stuck), and whose it is.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace hm {

// A firing on the grid is stamped with the wall-clock time of its grid
// point, as the ticker's ticks are.
using TickTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;

// The loop's view of time: the wall clock places the grid, the monotonic
// clock measures waits, deadlines and the watchdog. Replaced in tests; read
// from any thread.
class LoopClock {
 public:
  virtual ~LoopClock() = default;
  virtual TickTime WallNow() const = 0;
  virtual MonoTime MonoNow() const = 0;
};

// system_clock and steady_clock.
std::shared_ptr<LoopClock> SystemLoopClock();

// What a watch is interested in, and what its callback is told is ready.
// kError (an error or hang-up on the descriptor) is reported whatever the
// interest, and keeps being reported until the watch is removed.
enum IoEvent : uint32_t {
  kReadable = 1,
  kWritable = 2,
  kError = 4,
};

// A timer's identity; never reused within one loop. 0 is no timer.
using TimerId = uint64_t;

// A callback the watchdog found running past an allowance.
struct StuckCallback {
  std::string name;
  std::chrono::nanoseconds running_for{0};
  // Counts the callbacks started so far: the same serial in two reports
  // means the same callback is still running.
  uint64_t serial = 0;
};

class Loop {
 public:
  using PeriodicFn = std::function<void(TickTime due, int64_t skipped)>;
  using TimerFn = std::function<void()>;
  using WatchFn = std::function<void(uint32_t ready)>;

  // A loop on clock; an error when the system refuses the epoll instance or
  // the wake-up descriptor.
  static Result<std::unique_ptr<Loop>> Create(std::shared_ptr<LoopClock> clock = SystemLoopClock());

  // Call only once no thread runs the loop. Callbacks and posts not run are
  // destroyed unrun; their destructors may still call the loop (those
  // calls find nothing to do).
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Runs callbacks on the calling thread until Stop; returns at once when
  // stopped. Raises a Fault when the loop already runs (from a callback, or
  // on another thread).
  void Run();
  // One turn without waiting: runs the callbacks of the descriptors ready,
  // the posts queued and the timers due now. For tests that drive an
  // injected clock, and for callers that embed the loop.
  void RunReady();
  // Ends Run: after it no callback starts; the one in progress finishes.
  // Final: a stopped loop runs nothing again.
  void Stop();
  bool Stopped() const;
  // True on the thread inside Run or RunReady.
  bool InLoopThread() const;

  // Queues fn to run on the loop thread after everything posted before it.
  // False, with fn dropped at once, when the loop is stopped; a post that
  // races with Stop may be taken and never run.
  //
  // Not capped here: the producers bound it. Each of them (the threads that
  // hand back the results of blocking work, the signal thread) posts at most
  // one item for every piece of work it took from a bounded queue, or for
  // every signal, so it never holds more than the sum of those capacities.
  bool Post(std::function<void()> fn);
  // The same, under a name of its own for the watchdog.
  bool Post(std::string_view name, std::function<void()> fn);

  // A timer on the wall-clock grid: it fires at the instants whose phase
  // within period (on the Unix-epoch clock) is offset's, with due the grid
  // point it fired for. With offset >= 0 it first fires after the ticker's
  // alignment delay (period 1 s and offset 1 s: at the next whole second, a
  // full second away when now is exactly on one; offset 0: at once then);
  // with a negative offset the grid runs from now and the first firing is one
  // period away.
  //
  // Never caught up: a firing that comes late, or a callback that runs long,
  // is followed by the next grid point after now; skipped counts the grid
  // points passed over since the previous firing (a forward step of the wall
  // clock is counted too). A wake-up that finds the wall clock still on the
  // grid point it last fired for (it was stepped back) fires nothing and
  // waits for the next one. period must be positive (else Fault).
  TimerId AddPeriodic(std::string_view name, std::chrono::nanoseconds period, std::chrono::nanoseconds offset,
                      PeriodicFn fn);
  // A one-shot timer, created disarmed. Once armed it fires once, at or after
  // its deadline on the monotonic clock, and is disarmed again; it stays until
  // removed, so a per-command deadline or a pacing step re-arms the same timer.
  TimerId AddTimer(std::string_view name, TimerFn fn);
  // (Re-)arms a one-shot timer. Unknown ids are ignored; a periodic timer
  // raises a Fault.
  void ArmAt(TimerId id, MonoTime deadline);
  void ArmAfter(TimerId id, std::chrono::nanoseconds delay);
  // Disarms a one-shot timer, which keeps its id. Unknown ids are ignored.
  void Disarm(TimerId id);
  bool Armed(TimerId id) const;
  // Removes a timer of either kind; unknown ids are ignored.
  void Remove(TimerId id);

  // Watches fd, level-triggered, for the IoEvent bits of interest; fn gets the
  // bits that are ready. A descriptor is watched once at a time (a second
  // Watch raises a Fault); remove its watch before closing it. An error when
  // epoll refuses the descriptor.
  Status Watch(std::string_view name, int fd, uint32_t interest, WatchFn fn);
  // Changes the interest of a watched descriptor (Fault when not watched).
  Status Modify(int fd, uint32_t interest);
  // Removes the watch of fd; an unwatched descriptor is ignored.
  void Unwatch(int fd);
  // The same for a descriptor closed already, whose closing ended its place
  // in epoll: no system call, so that the number, which another thread may
  // have been given since, is left alone.
  void Forget(int fd);
  bool Watched(int fd) const;

  // The callback that has run for allowance or longer, if one has: what the
  // agent reports on that task's check-in. Any thread while the loop exists.
  std::optional<StuckCallback> Stuck(std::chrono::nanoseconds allowance) const;

  LoopClock& Clock() const;

 private:
  struct Impl;
  explicit Loop(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace hm
