#include "core/ticker.h"

#include <pthread.h>

#include <algorithm>
#include <bit>
#include <utility>
#include <vector>

#include "base/error.h"

namespace hm::polytick {

namespace detail {

// Success history of the drop-rate cut-off: the last 32 deliveries as bits,
// newest in bit 0, 1 for a tick taken in time.
struct MovingAverage {
  uint32_t val = 0;
  uint32_t samples = 0;  // saturates at 31

  // Records one delivery; true when the window was already full.
  bool addSample(bool success) {
    bool full = samples == 31;
    val = (val << 1) | (success ? 1u : 0u);
    if (samples < 31) ++samples;
    return full;
  }
  int percentSuccess() const { return std::popcount(val) * 100 / 32; }
};

// Every field is guarded by the owning ticker's lock.
struct SubscriberState {
  explicit SubscriberState(std::string n) : name(std::move(n)) {}

  void CloseQueue() {
    if (chClosed) return;
    ch.Close();
    chClosed = true;
  }

  Chan<TickTime> ch{1};
  const std::string name;
  bool started = false;
  bool chClosed = false;
  bool unsubscribed = false;
  bool nukedByLostTicks = false;
  bool lastTickLost = false;
  int64_t dropped = 0;
  int64_t period = 1;       // 0: paused
  int64_t ticksToSkip = 0;  // -1 and below: paused
  TickTime skip_until = TickTime::min();
  int minSuccessPct = 0;    // 0: cut-off disarmed
  MovingAverage successPct;
};

struct Core {
  // Fires the finish signal once stopped with nobody registered.
  void MaybeFinishLocked() {
    if (!stopChClosed || finishChClosed || !subscribers.empty()) return;
    finishChClosed = true;
    finishCh.Close();
  }

  void CloseAllLocked() {
    for (auto& [name, s] : subscribers) s->CloseQueue();
  }

  // Fills toWake with the queues it put a tick into.
  void DeliverLocked(TickTime t, std::vector<Chan<TickTime>>& toWake) {
    last_tick = t;
    ++ticks;
    for (auto& [name, s] : subscribers) {
      if (!s->started || s->chClosed || t < s->skip_until) continue;
      if (s->ticksToSkip != 0) {
        --s->ticksToSkip;
        continue;
      }
      s->ticksToSkip = s->period - 1;
      // The slot is still full: the holder missed that tick.
      bool lost = s->ch.TryRecv().has_value();
      if (lost) {
        ++s->dropped;
        ++dropped;
        if (s->minSuccessPct > 0 && !s->lastTickLost) {
          s->lastTickLost = true;
          if (s->successPct.addSample(false) && s->successPct.percentSuccess() < s->minSuccessPct) {
            s->nukedByLostTicks = true;
            s->CloseQueue();
            continue;
          }
        }
      } else if (s->minSuccessPct > 0) {
        s->lastTickLost = false;
        s->successPct.addSample(true);
      }
      // Fits: the slot was just emptied. The holder is woken once the lock
      // is released (deliver), so that a holder that asks the
      // ticker something at once does not block on it.
      if (s->ch.TrySendQuiet(t) == SendStatus::Sent) toWake.push_back(s->ch);
    }
  }

  // Delivers one base tick stamped t and wakes the holders; false once
  // stopped. toWake is the caller's scratch list, kept between calls so
  // that a delivery does not allocate.
  bool deliver(TickTime t, std::vector<Chan<TickTime>>& toWake) {
    {
      std::lock_guard lock(mu);
      if (stopChClosed) return false;
      DeliverLocked(t, toWake);
    }
    for (const Chan<TickTime>& ch : toWake) ch.WakeReceiver();
    toWake.clear();
    return true;
  }

  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<SubscriberState>> subscribers;
  Signal stopCh;
  Signal finishCh;
  bool stopChClosed = false;
  bool finishChClosed = false;
  int64_t dropped = 0;
  TickTime last_tick{};
  int64_t ticks = 0;  // base ticks delivered
};

}  // namespace detail

namespace {

using std::chrono::nanoseconds;

class SystemClock final : public TickerClock {
 public:
  TickTime Now() override { return TickClock::now(); }
  bool Sleep(const Signal& stop, nanoseconds d) override { return stop.WaitFor(d); }
};

// The latest instant at or before t whose phase within the period is phase.
TickTime GridFloor(TickTime t, nanoseconds period, nanoseconds phase) {
  nanoseconds r = (t.time_since_epoch() - phase) % period;
  if (r < nanoseconds::zero()) r += period;
  return t - std::chrono::duration_cast<TickClock::duration>(r);
}

// The ticker task: sleep to the next grid point, deliver the grid point the
// wall clock has reached, repeat until stopped (Stop ends the queues). A
// wake-up that finds the wall clock still before the next grid point (an
// early wake, or the clock stepped back within a period) delivers nothing
// and sleeps again, so no second is delivered twice in a row.
void RunTicker(detail::Core& core, nanoseconds period, nanoseconds offset, TickerClock& clock) {
  const TickTime start = clock.Now();
  const nanoseconds sinceEpoch = start.time_since_epoch();
  nanoseconds phase;
  TickTime target;
  if (offset >= nanoseconds::zero()) {
    phase = offset % period;
    target = start + AlignmentDelay(sinceEpoch, period, offset);
  } else {
    // No alignment: the grid runs from the start, without an immediate tick.
    phase = sinceEpoch % period;
    target = start + period;
  }
  TickTime last = target - period;  // the grid point before the first; never delivered
  std::vector<Chan<TickTime>> toWake;
  while (!clock.Sleep(core.stopCh, std::max(nanoseconds::zero(), target - clock.Now()))) {
    const TickTime due = GridFloor(clock.Now(), period, phase);
    if (due != last) {
      if (!core.deliver(due, toWake)) break;
      last = due;
    }
    target = due + period;
  }
}

}  // namespace

std::shared_ptr<TickerClock> SystemTickerClock() {
  static const std::shared_ptr<TickerClock> clock = std::make_shared<SystemClock>();
  return clock;
}

nanoseconds AlignmentDelay(nanoseconds sinceEpoch, nanoseconds period, nanoseconds offset) {
  nanoseconds r = sinceEpoch % period;
  if (r < nanoseconds::zero()) r += period;  // before 1970
  if (r == offset) return nanoseconds::zero();
  return r < offset ? offset - r : offset + period - r;
}

// ---- Subscriber ----

Subscriber::Subscriber(std::shared_ptr<detail::Core> core, std::shared_ptr<detail::SubscriberState> state)
    : core_(std::move(core)), state_(std::move(state)) {}

Chan<TickTime> Subscriber::C() const {
  std::lock_guard lock(core_->mu);
  state_->started = true;
  return state_->ch;
}

const std::string& Subscriber::Name() const { return state_->name; }

void Subscriber::Nuke() const {
  std::lock_guard lock(core_->mu);
  state_->CloseQueue();
}

void Subscriber::NukeOnDroppedRate(int minSuccessPct) const {
  std::lock_guard lock(core_->mu);
  state_->minSuccessPct = std::max(minSuccessPct, 0);
  state_->successPct = {};
  state_->lastTickLost = false;
}

bool Subscriber::NukedByDroppedRate() const {
  std::lock_guard lock(core_->mu);
  return state_->nukedByLostTicks;
}

void Subscriber::SetPeriod(int64_t period, int64_t phase) const {
  std::lock_guard lock(core_->mu);
  detail::SubscriberState& s = *state_;
  bool changed = true;
  if (period <= 0) {
    s.period = 0;
    s.ticksToSkip = -1;
  } else {
    changed = period != s.period;
    s.period = period;
    s.ticksToSkip = (phase >= 0 && phase < period) ? period - phase - 1 : 0;
  }
  // A tick of the old rhythm still waiting would fire the new one early.
  if (changed && s.started && !s.chClosed && s.ch.TryRecv().has_value() && s.ticksToSkip > 0) {
    --s.ticksToSkip;
  }
}

void Subscriber::SkipUntil(TickTime t) const {
  std::lock_guard lock(core_->mu);
  detail::SubscriberState& s = *state_;
  s.skip_until = t;
  if (!s.started || s.chClosed || t == TickTime::min()) return;
  // A later tick that was taken out is put back before any delivery can
  // come (they take the same lock); the holder only ever takes.
  if (auto waiting = s.ch.TryRecv(); waiting && *waiting >= t) (void)s.ch.TrySend(*waiting);
}

void Subscriber::CountDropped(int64_t n) const {
  if (n <= 0) return;
  std::lock_guard lock(core_->mu);
  state_->dropped += n;
  core_->dropped += n;
}

TickTime Subscriber::LastTick() const {
  std::lock_guard lock(core_->mu);
  return core_->last_tick;
}

int64_t Subscriber::BaseTicks() const {
  std::lock_guard lock(core_->mu);
  return core_->ticks;
}

void Subscriber::Unsubscribe() const {
  std::lock_guard lock(core_->mu);
  detail::SubscriberState& s = *state_;
  if (!s.unsubscribed) {
    s.unsubscribed = true;
    auto it = core_->subscribers.find(s.name);
    if (it != core_->subscribers.end() && it->second == state_) core_->subscribers.erase(it);
  }
  s.CloseQueue();
  core_->MaybeFinishLocked();
}

// ---- Ticker ----

std::shared_ptr<Ticker> Ticker::New(nanoseconds period, nanoseconds offset, std::shared_ptr<TickerClock> clock) {
  if (period <= nanoseconds::zero()) throw Fault("non-positive interval for polytick.New");
  std::shared_ptr<Ticker> ticker(new Ticker());
  ticker->task_ = Thread("ticker", [core = ticker->core_, period, offset, clock = std::move(clock)] {
    RunTicker(*core, period, offset, *clock);
  });
  return ticker;
}

std::shared_ptr<Ticker> Ticker::OnLoop(Loop& loop, nanoseconds period, nanoseconds offset) {
  if (period <= nanoseconds::zero()) throw Fault("non-positive interval for polytick.New");
  std::shared_ptr<Ticker> ticker(new Ticker());
  // The timer holds the core, not the ticker: a ticker dropped while the
  // loop still runs is stopped, and its timer then goes by itself.
  struct Timer {
    TimerId id = 0;
    std::vector<Chan<TickTime>> to_wake;
  };
  auto timer = std::make_shared<Timer>();
  timer->id =
      loop.AddPeriodic("ticker", period, offset, [&loop, core = ticker->core_, timer](TickTime due, int64_t) {
        if (!core->deliver(due, timer->to_wake)) loop.Remove(timer->id);
      });
  return ticker;
}

Ticker::Ticker() : core_(std::make_shared<detail::Core>()) {}

Ticker::~Ticker() { Stop(); }  // task_ joins

int64_t Ticker::Dropped() const {
  std::lock_guard lock(core_->mu);
  return core_->dropped;
}

std::map<std::string, int64_t> Ticker::DroppedDetails() const {
  std::lock_guard lock(core_->mu);
  std::map<std::string, int64_t> out;
  for (const auto& [name, s] : core_->subscribers) out[name] = s->dropped;
  out["ticker"] = core_->dropped;
  return out;
}

Subscriber Ticker::Subscribe(std::string name) { return subscribe(std::move(name), false); }

Subscriber Ticker::DrySubscribe(std::string name) { return subscribe(std::move(name), true); }

Subscriber Ticker::subscribe(std::string name, bool dry) {
  std::lock_guard lock(core_->mu);
  auto state = std::make_shared<detail::SubscriberState>(name);
  auto it = core_->subscribers.find(name);
  if (it != core_->subscribers.end()) {
    // The superseded holder keeps running until it sees its queue end; its
    // Unsubscribe must not remove the new entry, whether or not its queue
    // had already ended.
    detail::SubscriberState& old = *it->second;
    state->dropped = old.dropped;
    old.CloseQueue();
    old.unsubscribed = true;
  }
  if (core_->stopChClosed || dry) state->CloseQueue();
  core_->subscribers[std::move(name)] = state;
  return Subscriber(core_, std::move(state));
}

Signal Ticker::FinishCh() const {
  std::lock_guard lock(core_->mu);
  return core_->finishCh;
}

bool Ticker::IsSubscribed(std::string_view name) const {
  std::lock_guard lock(core_->mu);
  return core_->subscribers.find(std::string(name)) != core_->subscribers.end();
}

void Ticker::Stop() {
  std::lock_guard lock(core_->mu);
  if (core_->stopChClosed) return;
  core_->stopChClosed = true;
  core_->stopCh.Close();
  core_->CloseAllLocked();
  core_->MaybeFinishLocked();
}

Signal Ticker::StopCh() const {
  std::lock_guard lock(core_->mu);
  return core_->stopCh;
}

bool Ticker::Stopped() const {
  std::lock_guard lock(core_->mu);
  return core_->stopChClosed;
}

std::string Ticker::String() const {
  std::lock_guard lock(core_->mu);
  std::vector<std::string> items;
  items.reserve(core_->subscribers.size());
  for (const auto& [name, s] : core_->subscribers) {
    items.push_back(name + (s->chClosed ? "(chClosed:true)" : "(chClosed:false)"));
  }
  std::sort(items.begin(), items.end());
  std::string list;
  for (const std::string& item : items) {
    if (!list.empty()) list += ',';
    list += item;
  }
  auto b = [](bool v) { return v ? "true" : "false"; };
  return "polytick.ticker{subscribers:{" + list + "}, stopChClosed:" + b(core_->stopChClosed) +
         ", finishChClosed:" + b(core_->finishChClosed) + ", dropped:" + std::to_string(core_->dropped) + "}";
}

void Ticker::tick(TickTime t) {
  std::vector<Chan<TickTime>> toWake;
  (void)core_->deliver(t, toWake);
}

}  // namespace hm::polytick
