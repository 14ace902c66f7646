// The agent's one clock: a Ticker fires every base period, and every
// periodic task takes a named Subscriber that receives the ticks on its own
// one-slot queue, optionally only every n-th base tick. The ticks come from
// a task of the ticker's own (New) or from a grid timer on an event loop
// (OnLoop); holders see no difference.
//
// The ticker never waits for a subscriber. A tick the holder has not taken
// by the time the next one is due is replaced by the newer one and counted as
// dropped, per subscriber and in total. Stopping the ticker ends every
// subscriber's queue; the finish signal fires once the ticker is stopped and
// the last subscriber has unsubscribed.
//
// Calling order of a periodic task:
//
//   hm::polytick::Subscriber sub = ticker->Subscribe("getStatus");
//   hm::Chan<hm::polytick::TickTime> ticks = sub.C();
//   while (auto t = ticks.Recv()) { ... one cycle of work ... }
//   sub.Unsubscribe();
//
// Every operation of the ticker and of its subscribers takes the ticker's
// one lock, and only for non-blocking steps; any thread may call any of them
// at any time. Holders read their queues without that lock, and a delivery
// wakes them only once it has released it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/chan.h"
#include "base/loop.h"
#include "base/signal.h"
#include "base/thread.h"

namespace hm::polytick {

// Ticks carry the wall-clock time at which they fired.
using TickClock = std::chrono::system_clock;
using TickTime = TickClock::time_point;

namespace detail {
struct Core;
struct SubscriberState;
}  // namespace detail

// How long to sleep, at Unix time sinceEpoch, until the next instant whose
// phase within the period equals offset: offset - r when r < offset, else
// offset + period - r, where r = sinceEpoch mod period; zero when r equals
// offset. With period and offset both 1 s this is the time to the next whole
// second (a full second when exactly on one). period must be positive and
// offset non-negative.
std::chrono::nanoseconds AlignmentDelay(std::chrono::nanoseconds sinceEpoch, std::chrono::nanoseconds period,
                                        std::chrono::nanoseconds offset);

// One named subscription. A handle: copies refer to the same subscription.
class Subscriber {
 public:
  // The tick queue (capacity 1). Marks the subscription started: only
  // started subscribers receive ticks. The queue ends when the subscription
  // is nuked, superseded, dry or unsubscribed, or the ticker stops.
  Chan<TickTime> C() const;
  // The name it is registered under.
  const std::string& Name() const;
  // Ends the queue; the name stays registered until Unsubscribe.
  void Nuke() const;
  // Arms the drop-rate cut-off: once 32 deliveries have been recorded, a
  // drop that brings the share of ticks taken in time below minSuccessPct
  // percent ends the queue. A run of consecutive drops counts as one failure.
  // Each call starts a fresh history; a value <= 0 disarms the cut-off.
  void NukeOnDroppedRate(int minSuccessPct) const;
  // Whether the cut-off ended the queue.
  bool NukedByDroppedRate() const;
  // Deliver every period-th base tick; period <= 0 pauses deliveries. phase
  // is the number of base ticks of the new period taken as already elapsed:
  // the next delivery comes on the (period - phase)-th base tick from now,
  // or on the very next one when phase is outside 0..period-1. A change of
  // period discards a tick still waiting in the queue (not counted as
  // dropped).
  void SetPeriod(int64_t period, int64_t phase) const;
  // Lets a holder that has nothing to do before t sleep through the ticks
  // stamped earlier: they are neither delivered, nor counted as dropped,
  // nor counted toward the period. A tick stamped before t still waiting in
  // the queue is discarded. TickTime::max() pauses until the next call;
  // TickTime::min() (the default) delivers every tick again.
  void SkipUntil(TickTime t) const;
  // The stamp of the latest base tick the ticker has delivered, to this
  // subscriber or not (zero before the first): what a holder that skipped
  // ticks would have received last.
  TickTime LastTick() const;
  // How many base ticks the ticker has delivered so far, to this subscriber
  // or not: a holder that slept through ticks counts what it missed.
  int64_t BaseTicks() const;
  // Counts n ticks that the holder dropped by its own account (a task
  // ticked by other means that could not do a cycle), in its dropped count
  // and the ticker's total, as if the ticker had found them not taken.
  void CountDropped(int64_t n) const;
  // Removes the name from the ticker (unless a newer subscription has taken
  // it over) and ends the queue. The last Unsubscribe after Stop fires the
  // finish signal.
  void Unsubscribe() const;

 private:
  friend class Ticker;
  friend class Subscription;
  // Empty handle, only for Subscription.
  Subscriber() = default;
  Subscriber(std::shared_ptr<detail::Core> core, std::shared_ptr<detail::SubscriberState> state);

  std::shared_ptr<detail::Core> core_;
  std::shared_ptr<detail::SubscriberState> state_;
};

// Owns one subscription and unsubscribes when it goes out of scope, so a
// task that faults or returns early never leaves its name registered (which
// would hold back the ticker's finish signal).
//
//   hm::polytick::Subscription sub(ticker->Subscribe("getStatus"));
//   while (auto t = sub->C().Recv()) { ... }
class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(Subscriber sub) : sub_(std::move(sub)) {}
  ~Subscription() { reset(); }
  Subscription(Subscription&& other) noexcept : sub_(std::exchange(other.sub_, Subscriber())) {}
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      reset();
      sub_ = std::exchange(other.sub_, Subscriber());
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  explicit operator bool() const { return sub_.state_ != nullptr; }
  const Subscriber& operator*() const { return sub_; }
  const Subscriber* operator->() const { return &sub_; }
  // Unsubscribes now; the handle is then empty.
  void reset() {
    // An empty Subscriber (two null pointers) rather than an optional one:
    // the optional's engaged flag misled the compiler's uninitialised-use
    // analysis in every caller's destructor.
    if (sub_.state_) std::exchange(sub_, Subscriber()).Unsubscribe();
  }

 private:
  Subscriber sub_;
};

// The ticker task's view of time. Ticks fall on a grid fixed by the wall
// clock (the offset's phase within the period); after every wake-up the task
// reads the wall clock again, so the grid survives a step of the system clock
// and a late wake-up. Replaced in tests to drive the task step by step.
class TickerClock {
 public:
  virtual ~TickerClock() = default;
  // The wall-clock time now.
  virtual TickTime Now() = 0;
  // Waits d, or until stop fires; true when stop fired.
  virtual bool Sleep(const Signal& stop, std::chrono::nanoseconds d) = 0;
};

// The system clock, with a monotonic wait.
std::shared_ptr<TickerClock> SystemTickerClock();

class Ticker {
 public:
  // Starts the ticker task. period must be positive (else Fault). offset is
  // the phase within the period, on the Unix-epoch clock, at which ticks
  // fall: the task first sleeps until such an instant, delivers a tick at
  // once, then one every period. A negative offset means no alignment and no
  // immediate tick: the first comes one period after the start.
  //
  // Each tick is stamped with its scheduled time on that grid, not with the
  // moment the task woke: a late wake-up still delivers the grid point it
  // was waiting for, and a wake-up more than a period late delivers only
  // the latest grid point (the others are skipped, as a slow holder's are).
  static std::shared_ptr<Ticker> New(std::chrono::nanoseconds period, std::chrono::nanoseconds offset,
                                     std::shared_ptr<TickerClock> clock = SystemTickerClock());
  // The same ticker with no task of its own: a grid timer on loop, named
  // "ticker", delivers the ticks on the loop's thread, with the same
  // alignment and stamps on the loop's clocks (Loop::AddPeriodic keeps the
  // ticker's grid), and grid points the loop passed over are skipped
  // uncounted, as a late task's are. Call it on the loop's thread or before
  // the loop runs. The timer removes itself at its first firing after Stop;
  // the ticker and the loop may go in either order.
  static std::shared_ptr<Ticker> OnLoop(Loop& loop, std::chrono::nanoseconds period,
                                        std::chrono::nanoseconds offset);

  // Stops the ticker and waits for its task, if it has one, to end.
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Total ticks dropped over all subscribers since creation.
  int64_t Dropped() const;
  // Every registered name with its dropped count, plus "ticker" with the
  // total (written last, so it wins over a subscriber of that name).
  std::map<std::string, int64_t> DroppedDetails() const;
  // Registers a subscription whose queue has ended from the start: it shows
  // in DroppedDetails and holds the finish signal back until unsubscribed.
  Subscriber DrySubscribe(std::string name);
  // Fired once the ticker is stopped and no subscriber is registered.
  Signal FinishCh() const;
  bool IsSubscribed(std::string_view name) const;
  // Stops ticking; every queue ends at once. Later calls do nothing.
  void Stop();
  // Fired by Stop.
  Signal StopCh() const;
  bool Stopped() const;
  // Registers a subscription under name. A subscription already registered
  // under it is superseded: its queue ends, its dropped count carries over,
  // and its later Unsubscribe leaves the new one in place. After Stop the
  // new queue has already ended.
  Subscriber Subscribe(std::string name);
  // polytick.ticker{subscribers:{a(chClosed:false),b(chClosed:true)},
  // stopChClosed:false, finishChClosed:false, dropped:0}
  std::string String() const;

 private:
  friend class TickerTestPeer;  // delivers ticks by hand in tests

  Ticker();
  Subscriber subscribe(std::string name, bool dry);
  // Delivers one base tick stamped t, exactly as the ticker task does.
  void tick(TickTime t);

  std::shared_ptr<detail::Core> core_;
  Thread task_;  // the ticker task of New; none for OnLoop
};

}  // namespace hm::polytick
