#include "core/ticker.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/fake_loop_clock.h"
#include "base/loop.h"
#include "core/ticker_peer.h"

namespace hm::polytick {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Tick i carries the time i seconds after the epoch, so a received tick
// tells which base tick it was.
TickTime At(int64_t i) { return TickTime(std::chrono::seconds(i)); }
int64_t IndexOf(TickTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
// The index of the tick waiting in ch, taking it; nullopt when none waits.
std::optional<int64_t> TakeIndex(const Chan<TickTime>& ch) {
  auto t = ch.TryRecv();
  if (!t) return std::nullopt;
  return IndexOf(*t);
}

// A ticker whose own task never delivers (long period, no alignment): the
// test drives every base tick through TickerTestPeer::Tick.
class TickerTest : public ::testing::Test {
 protected:
  std::shared_ptr<Ticker> ticker_ = Ticker::New(24h, -1ns);
  int64_t next_ = 1;

  // Delivers n base ticks; after each, takes the waiting tick of every queue
  // in readers and records its index.
  void Run(int n, std::vector<std::pair<Chan<TickTime>, std::vector<int64_t>*>> readers = {}) {
    for (int i = 0; i < n; ++i) {
      TickerTestPeer::Tick(*ticker_, At(next_++));
      for (auto& [ch, got] : readers) {
        if (auto t = ch.TryRecv()) got->push_back(IndexOf(*t));
      }
    }
  }
};

TEST(AlignmentDelayTest, SleepsToTheOffsetWithinThePeriod) {
  struct Case {
    nanoseconds now, period, offset, want;
  };
  const Case cases[] = {
      // The agent's ticker: to the next whole second, a full one when on it.
      {1'700'000'000'123'456'789ns, 1s, 1s, 876'543'211ns},
      {1'700'000'000s, 1s, 1s, 1s},
      {1'700'000'000'999'999'999ns, 1s, 1s, 1ns},
      // r < offset, r == offset, r > offset.
      {1'000'000'001s, 10s, 3s, 2s},
      {1'000'000'003s, 10s, 3s, 0s},
      {1'000'000'005s, 10s, 3s, 8s},
      {1'000'000'000s, 10s, 0s, 0s},
      {1'000'000'007'500ms, 10s, 0s, 2'500ms},
      // Before the epoch the phase still counts forward.
      {-2'250ms, 1s, 0s, 250ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.now.count() << " " << c.period.count() << " " << c.offset.count());
    EXPECT_EQ(AlignmentDelay(c.now, c.period, c.offset), c.want);
  }
}

// Drives the ticker task: each Sleep advances the wall clock by the time
// asked for plus the step's skew (a late or early wake-up, or a step of the
// system clock while asleep), records what was asked, and collects the ticks
// delivered since the previous Sleep. Once the script is done it reports
// stop.
class ScriptedClock final : public TickerClock {
 public:
  ScriptedClock(nanoseconds start, std::vector<nanoseconds> skews) : now_(start), skews_(std::move(skews)) {}

  TickTime Now() override { return TickTime(now_); }
  bool Sleep(const Signal&, nanoseconds d) override {
    ready.Wait();
    while (auto t = ticks.TryRecv()) stamps.push_back(t->time_since_epoch());
    if (step_ == skews_.size()) {
      done.Close();
      return true;
    }
    sleeps.push_back(d);
    now_ += d + skews_[step_++];
    return false;
  }

  Chan<TickTime> ticks{1};  // set before ready fires
  Signal ready;
  Signal done;
  // Read after done.
  std::vector<nanoseconds> sleeps;
  std::vector<nanoseconds> stamps;

 private:
  nanoseconds now_;
  std::vector<nanoseconds> skews_;
  size_t step_ = 0;
};

TEST(TickerClockTest, TicksFallOnTheWallClockGridAndCarryTheirScheduledTime) {
  struct Case {
    const char* name;
    nanoseconds start, offset;
    std::vector<nanoseconds> skews;
    std::vector<nanoseconds> sleeps, stamps;
  };
  const nanoseconds s0 = 1'000s;
  const Case cases[] = {
      {"aligns to the next whole second and ticks there",
       s0 + 300ms,
       1s,
       {0ns, 0ns, 0ns},
       {700ms, 1s, 1s},
       {s0 + 1s, s0 + 2s, s0 + 3s}},
      {"on the offset's phase the first tick comes at once", s0, 0s, {0ns, 0ns}, {0ns, 1s}, {s0, s0 + 1s}},
      {"a late wake-up carries the scheduled time",
       s0 + 300ms,
       1s,
       {0ns, 40ms, 0ns},
       {700ms, 1s, 960ms},
       {s0 + 1s, s0 + 2s, s0 + 3s}},
      {"a wake-up periods late delivers the latest grid point",
       s0 + 300ms,
       1s,
       {0ns, 2'500ms, 0ns},
       {700ms, 1s, 500ms},
       {s0 + 1s, s0 + 4s, s0 + 5s}},
      {"an early wake-up does not tick early", s0 + 300ms, 1s, {-1ms, 0ns}, {700ms, 1ms}, {s0 + 1s}},
      {"clock stepped back within a period: no second twice",
       s0 + 300ms,
       1s,
       {0ns, -300ms, 0ns},
       {700ms, 1s, 300ms},
       {s0 + 1s, s0 + 2s}},
      {"clock stepped forward by a fraction: back on whole seconds",
       s0 + 300ms,
       1s,
       {0ns, 400ms, 0ns},
       {700ms, 1s, 600ms},
       {s0 + 1s, s0 + 2s, s0 + 3s}},
      {"clock stepped back by ten seconds: the grid goes on from there",
       s0 + 300ms,
       1s,
       {0ns, -10s, 0ns},
       {700ms, 1s, 1s},
       {s0 + 1s, s0 - 8s, s0 - 7s}},
      {"no alignment: the first tick a period after the start",
       s0 + 300ms,
       -1ns,
       {0ns, 5ms, 0ns},
       {1s, 1s, 995ms},
       {s0 + 1'300ms, s0 + 2'300ms, s0 + 3'300ms}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<ScriptedClock>(c.start, c.skews);
    auto ticker = Ticker::New(1s, c.offset, clock);
    Subscriber sub = ticker->Subscribe("s");
    clock->ticks = sub.C();
    clock->ready.Close();
    ASSERT_TRUE(clock->done.WaitFor(60s));
    ticker.reset();  // joins the task
    EXPECT_EQ(clock->sleeps, c.sleeps);
    EXPECT_EQ(clock->stamps, c.stamps);
  }
}

TEST(TickerNewTest, RejectsNonPositivePeriod) {
  EXPECT_THROW(Ticker::New(0ns, 0ns), Fault);
  EXPECT_THROW(Ticker::New(-1s, -1ns), Fault);
}

// The one test on the real one-second clock: ticks are stamped with whole
// seconds.
TEST(TickerNewTest, OneSecondTickerTicksOnWholeSeconds) {
  auto ticker = Ticker::New(1s, 1s);
  Subscriber sub = ticker->Subscribe("whole");
  Chan<TickTime> ch = sub.C();
  for (int i = 0; i < 2; ++i) {
    std::optional<TickTime> t = ch.Recv();
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->time_since_epoch() % 1s, 0ns) << "tick " << i;
  }
  ticker->Stop();
  EXPECT_EQ(ch.Recv(), std::nullopt);
  sub.Unsubscribe();
  EXPECT_TRUE(ticker->FinishCh().WaitFor(30s));
}

TEST(TickerNewTest, ShortPeriodTaskDeliversUntilStopped) {
  for (nanoseconds offset : {-1ns, 0ns}) {
    auto ticker = Ticker::New(2ms, offset);
    Subscriber sub = ticker->Subscribe("fast");
    Chan<TickTime> ch = sub.C();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(ch.Recv().has_value()) << "tick " << i;
    ticker->Stop();
    while (ch.Recv()) {
    }  // at most one tick still waits, then the queue ends
    EXPECT_TRUE(ch.Closed());
    EXPECT_FALSE(ticker->FinishCh().Closed());  // still registered
    sub.Unsubscribe();
    EXPECT_TRUE(ticker->FinishCh().Closed());
  }
}

TEST_F(TickerTest, SubscriberThatNeverStartsGetsNothingAndDropsNothing) {
  Subscriber idle = ticker_->Subscribe("idle");
  Run(3);
  EXPECT_EQ(ticker_->Dropped(), 0);
  EXPECT_EQ(ticker_->DroppedDetails(), (std::map<std::string, int64_t>{{"idle", 0}, {"ticker", 0}}));
  EXPECT_EQ(idle.C().TryRecv(), std::unexpected(RecvError::Empty));
}

TEST_F(TickerTest, SlowReaderKeepsOnlyTheNewestTickAndCountsEachDrop) {
  Subscriber reader = ticker_->Subscribe("reader");
  Subscriber slow = ticker_->Subscribe("slow");
  std::vector<int64_t> got;
  Chan<TickTime> slowCh = slow.C();
  Run(4, {{reader.C(), &got}});
  EXPECT_EQ(got, (std::vector<int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(slowCh.Size(), 1u);
  EXPECT_EQ(TakeIndex(slowCh), 4);
  EXPECT_EQ(ticker_->DroppedDetails(),
            (std::map<std::string, int64_t>{{"reader", 0}, {"slow", 3}, {"ticker", 3}}));

  // Taking the tick in time between deliveries stops the count.
  Run(2, {{slowCh, &got}, {reader.C(), &got}});
  EXPECT_EQ(ticker_->Dropped(), 3);
}

TEST_F(TickerTest, SetPeriodChoosesTheDeliveringBaseTicks) {
  struct Case {
    const char* name;
    int64_t period, phase;
    int ticks;
    std::vector<int64_t> want;  // base tick indexes, counted from 1
  };
  const int64_t r = 417;  // the uploader's random spread
  const Case cases[] = {
      {"every 60", 60, 0, 130, {60, 120}},
      {"spread upload", 300 + r, 295 + r, 800, {5, 5 + 300 + r}},
      {"phase at end of period", 4, 3, 9, {1, 5, 9}},
      {"phase beyond the period", 3, 7, 7, {1, 4, 7}},
      {"negative phase", 3, -1, 7, {1, 4, 7}},
      {"every base tick", 1, 0, 3, {1, 2, 3}},
      {"paused", 0, 5, 50, {}},
      {"paused by negative period", -3, 0, 50, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    next_ = 1;
    Subscriber sub = ticker_->Subscribe(c.name);
    Chan<TickTime> ch = sub.C();
    sub.SetPeriod(c.period, c.phase);
    std::vector<int64_t> got;
    Run(c.ticks, {{ch, &got}});
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(ticker_->DroppedDetails()[c.name], 0);
    sub.Unsubscribe();
  }
}

TEST_F(TickerTest, PausedSubscriberResumesWithPositivePeriod) {
  Subscriber sub = ticker_->Subscribe("vars");
  Chan<TickTime> ch = sub.C();
  sub.SetPeriod(0, 0);
  std::vector<int64_t> got;
  Run(10, {{ch, &got}});
  EXPECT_TRUE(got.empty());
  sub.SetPeriod(3, 1);  // next delivery on the 2nd base tick from now
  Run(5, {{ch, &got}});
  EXPECT_EQ(got, (std::vector<int64_t>{12, 15}));
}

TEST_F(TickerTest, PeriodChangeDiscardsWaitingTickWithoutCountingIt) {
  Subscriber sub = ticker_->Subscribe("p");
  Chan<TickTime> ch = sub.C();
  Run(1);
  ASSERT_EQ(ch.Size(), 1u);

  sub.SetPeriod(1, 0);  // same period: not a change, the tick stays
  EXPECT_EQ(ch.Size(), 1u);

  // A change discards it and counts it against the skip: with period 4 and
  // phase 0 the next delivery would be 4 ticks away, after the discard 3.
  sub.SetPeriod(4, 0);
  EXPECT_EQ(ch.Size(), 0u);
  std::vector<int64_t> got;
  Run(4, {{ch, &got}});
  EXPECT_EQ(got, (std::vector<int64_t>{4}));

  // Pausing always counts as a change.
  Run(4);
  ASSERT_EQ(ch.Size(), 1u);
  sub.SetPeriod(0, 0);
  EXPECT_EQ(ch.Size(), 0u);
  EXPECT_EQ(ticker_->Dropped(), 0);
}

TEST_F(TickerTest, SkipUntilSleepsThroughEarlierTicksWithoutDroppingThem) {
  Subscriber sub = ticker_->Subscribe("lazy");
  Chan<TickTime> ch = sub.C();
  std::vector<int64_t> got;
  Run(1);  // tick 1 waits
  sub.SkipUntil(At(4));
  EXPECT_EQ(ch.Size(), 0u);  // stamped before 4: discarded
  Run(4, {{ch, &got}});
  EXPECT_EQ(got, (std::vector<int64_t>{4, 5}));

  // A waiting tick at or after the new limit stays.
  Run(1);
  sub.SkipUntil(At(6));
  EXPECT_EQ(TakeIndex(ch), 6);

  // Paused until resumed; the ticker still knows the latest tick.
  sub.SkipUntil(TickTime::max());
  Run(3, {{ch, &got}});
  EXPECT_EQ(IndexOf(sub.LastTick()), 9);
  EXPECT_EQ(sub.BaseTicks(), 9);  // every base tick, skipped or not
  sub.SkipUntil(TickTime::min());
  Run(1, {{ch, &got}});
  EXPECT_EQ(got, (std::vector<int64_t>{4, 5, 10}));
  EXPECT_EQ(ticker_->DroppedDetails()["lazy"], 0);
}

TEST_F(TickerTest, SubscribeAfterStopGivesAnEndedQueue) {
  ticker_->Stop();
  EXPECT_TRUE(ticker_->Stopped());
  Subscriber late = ticker_->Subscribe("late");
  EXPECT_EQ(late.C().TryRecv(), std::unexpected(RecvError::Closed));
  EXPECT_TRUE(ticker_->IsSubscribed("late"));
  late.Unsubscribe();
  EXPECT_FALSE(ticker_->IsSubscribed("late"));
  EXPECT_TRUE(ticker_->FinishCh().Closed());
}

TEST_F(TickerTest, DrySubscriptionHoldsTheFinishSignalBack) {
  Subscriber dry = ticker_->DrySubscribe("GetMissedMultiticks");
  Chan<TickTime> ch = dry.C();
  Run(2);
  EXPECT_EQ(ch.TryRecv(), std::unexpected(RecvError::Closed));
  EXPECT_EQ(ticker_->DroppedDetails(),
            (std::map<std::string, int64_t>{{"GetMissedMultiticks", 0}, {"ticker", 0}}));
  ticker_->Stop();
  EXPECT_FALSE(ticker_->FinishCh().Closed());
  dry.Unsubscribe();
  EXPECT_TRUE(ticker_->FinishCh().Closed());
}

TEST_F(TickerTest, StopWithoutSubscribersFinishesAtOnceAndStopTwiceDoesNothing) {
  EXPECT_FALSE(ticker_->StopCh().Closed());
  ticker_->Stop();
  EXPECT_TRUE(ticker_->StopCh().Closed());
  EXPECT_TRUE(ticker_->FinishCh().Closed());
  std::string before = ticker_->String();
  ticker_->Stop();
  EXPECT_EQ(ticker_->String(), before);
  EXPECT_EQ(before, "polytick.ticker{subscribers:{}, stopChClosed:true, finishChClosed:true, dropped:0}");
}

TEST(TickerStopTest, StopDuringAlignmentEndsEveryQueueWithoutTicking) {
  // The alignment sleep lasts most of an hour unless Stop cuts it short.
  const nanoseconds period = 1h;
  nanoseconds phase = TickClock::now().time_since_epoch() % period;
  auto ticker = Ticker::New(period, (phase + 30min) % period);
  Subscriber a = ticker->Subscribe("a");
  Subscriber b = ticker->Subscribe("b");
  Chan<TickTime> ach = a.C();
  ticker->Stop();
  EXPECT_EQ(ach.RecvFor(60s), std::unexpected(RecvError::Closed));
  EXPECT_EQ(b.C().RecvFor(60s), std::unexpected(RecvError::Closed));
  a.Unsubscribe();
  EXPECT_FALSE(ticker->FinishCh().Closed());
  b.Unsubscribe();
  EXPECT_TRUE(ticker->FinishCh().Closed());
}

TEST_F(TickerTest, SubscribingAgainSupersedesTheOldHolder) {
  Subscriber old = ticker_->Subscribe("getStatus");
  Chan<TickTime> oldCh = old.C();
  Run(3);  // two drops
  Subscriber fresh = ticker_->Subscribe("getStatus");

  // The old queue ends after its waiting tick; the count carries over.
  EXPECT_EQ(TakeIndex(oldCh), 3);
  EXPECT_EQ(oldCh.TryRecv(), std::unexpected(RecvError::Closed));
  Chan<TickTime> freshCh = fresh.C();
  Run(2);
  EXPECT_EQ(ticker_->DroppedDetails()["getStatus"], 3);

  // The old holder's Unsubscribe leaves the new one registered and ticking.
  old.Unsubscribe();
  EXPECT_TRUE(ticker_->IsSubscribed("getStatus"));
  EXPECT_EQ(TakeIndex(freshCh), 5);

  // Also when the old queue had already ended (nuked) before the takeover.
  fresh.Nuke();
  Subscriber third = ticker_->Subscribe("getStatus");
  fresh.Unsubscribe();
  EXPECT_TRUE(ticker_->IsSubscribed("getStatus"));
  third.Unsubscribe();
  EXPECT_FALSE(ticker_->IsSubscribed("getStatus"));
}

TEST_F(TickerTest, SubscriptionUnsubscribesOnEveryWayOut) {
  auto task = [&](bool fault) {
    Subscription sub(ticker_->Subscribe("task"));
    EXPECT_TRUE(ticker_->IsSubscribed("task"));
    if (fault) throw Fault("boom");
  };
  task(false);
  EXPECT_FALSE(ticker_->IsSubscribed("task"));
  EXPECT_THROW(task(true), Fault);
  EXPECT_FALSE(ticker_->IsSubscribed("task"));

  // A moved-from handle does not unsubscribe; the new owner does.
  Subscription outer;
  {
    Subscription inner(ticker_->Subscribe("moved"));
    outer = std::move(inner);
  }
  EXPECT_TRUE(ticker_->IsSubscribed("moved"));
  ticker_->Stop();
  EXPECT_FALSE(ticker_->FinishCh().Closed());
  outer.reset();
  EXPECT_FALSE(ticker_->IsSubscribed("moved"));
  EXPECT_TRUE(ticker_->FinishCh().Closed());
}

TEST_F(TickerTest, NukeEndsTheQueueButKeepsTheName) {
  Subscriber sub = ticker_->Subscribe("n");
  Chan<TickTime> ch = sub.C();
  sub.Nuke();
  Run(2);
  EXPECT_EQ(ch.TryRecv(), std::unexpected(RecvError::Closed));
  EXPECT_TRUE(ticker_->IsSubscribed("n"));
  EXPECT_FALSE(sub.NukedByDroppedRate());
  ticker_->Stop();
  EXPECT_FALSE(ticker_->FinishCh().Closed());
  sub.Unsubscribe();
  EXPECT_TRUE(ticker_->FinishCh().Closed());
}

TEST_F(TickerTest, DroppedDetailsAndString) {
  Subscriber a = ticker_->Subscribe("a");
  Subscriber b = ticker_->Subscribe("b");
  Chan<TickTime> ach = a.C();
  std::vector<int64_t> got;
  Run(3, {{b.C(), &got}});
  EXPECT_EQ(ticker_->DroppedDetails(), (std::map<std::string, int64_t>{{"a", 2}, {"b", 0}, {"ticker", 2}}));

  // "ticker" is the total even when a subscriber carries that name.
  Subscriber named = ticker_->Subscribe("ticker");
  EXPECT_EQ(ticker_->DroppedDetails()["ticker"], 2);

  b.Nuke();
  EXPECT_EQ(ticker_->String(),
            "polytick.ticker{subscribers:{a(chClosed:false),b(chClosed:true),"
            "ticker(chClosed:false)}, stopChClosed:false, finishChClosed:false, dropped:2}");
  ticker_->Stop();
  for (Subscriber* s : {&a, &b, &named}) s->Unsubscribe();
  EXPECT_EQ(ticker_->String(),
            "polytick.ticker{subscribers:{}, stopChClosed:true, finishChClosed:true, dropped:2}");
}

TEST_F(TickerTest, DropRateCutOffEndsQueueOnceWindowIsFullAndRateTooLow) {
  // Taking every other tick: deliveries alternate success and failure, 50%.
  Subscriber half = ticker_->Subscribe("half");
  Chan<TickTime> halfCh = half.C();
  half.NukeOnDroppedRate(60);
  // Missing every tick: one failure sample per run of drops, so the window
  // never fills and the cut-off never fires.
  Subscriber never = ticker_->Subscribe("never");
  Chan<TickTime> neverCh = never.C();
  never.NukeOnDroppedRate(60);
  // Every tick in time, held to 100%: successes never fire the cut-off.
  Subscriber always = ticker_->Subscribe("always");
  Chan<TickTime> alwaysCh = always.C();
  always.NukeOnDroppedRate(100);

  int deliveries = 0;
  while (!halfCh.Closed() && deliveries < 100) {
    TickerTestPeer::Tick(*ticker_, At(++deliveries));
    (void)alwaysCh.TryRecv();
    if (deliveries % 2 == 0) (void)halfCh.TryRecv();
  }
  // Samples S,F,S,F,...: the 32nd (a failure) fills the window at 50%.
  EXPECT_EQ(deliveries, 32);
  EXPECT_TRUE(half.NukedByDroppedRate());
  EXPECT_EQ(ticker_->DroppedDetails()["half"], 16);

  std::vector<int64_t> taken;
  Run(100, {{alwaysCh, &taken}});
  EXPECT_FALSE(never.NukedByDroppedRate());
  EXPECT_FALSE(neverCh.Closed());
  EXPECT_FALSE(always.NukedByDroppedRate());
  EXPECT_FALSE(alwaysCh.Closed());

  // Disarmed, the same pattern only counts.
  Subscriber disarmed = ticker_->Subscribe("half");
  Chan<TickTime> disarmedCh = disarmed.C();
  disarmed.NukeOnDroppedRate(0);
  for (int i = 1; i <= 64; ++i) {
    TickerTestPeer::Tick(*ticker_, At(i));
    if (i % 2 == 0) (void)disarmedCh.TryRecv();
  }
  EXPECT_FALSE(disarmedCh.Closed());
  EXPECT_EQ(ticker_->DroppedDetails()["half"], 16 + 32);
}

// Holders in their own threads, as the agent runs them: ticks, period
// changes and subscriptions race with deliveries; Stop ends every loop and
// the last Unsubscribe fires the finish signal.
TEST(TickerConcurrencyTest, HoldersEndOnStopAndTheLastOneFinishes) {
  auto ticker = Ticker::New(1ms, -1ns);
  std::atomic<int64_t> received{0};
  std::vector<std::jthread> holders;
  for (int i = 0; i < 4; ++i) {
    holders.emplace_back([&ticker, &received, i] {
      for (int round = 0; round < 3; ++round) {
        // A restarted task subscribes again under its name.
        Subscriber sub = ticker->Subscribe("task" + std::to_string(i));
        Chan<TickTime> ch = sub.C();
        int n = 0;
        while (auto t = ch.Recv()) {
          received.fetch_add(1);
          if (++n % 7 == 0) sub.SetPeriod((n / 7) % 2 + 1, 1);
          if (round < 2 && n == 20) break;
        }
        sub.Unsubscribe();
        if (round == 2) return;
      }
    });
  }
  std::jthread driver([&ticker] {
    for (int i = 0; !ticker->Stopped(); ++i) {
      TickerTestPeer::Tick(*ticker, At(i));
      (void)ticker->DroppedDetails();
      (void)ticker->String();
      std::this_thread::yield();
    }
  });
  while (received.load() < 200) std::this_thread::sleep_for(1ms);
  ticker->Stop();
  holders.clear();  // every loop ends because its queue ends
  EXPECT_TRUE(ticker->FinishCh().WaitFor(60s));
  EXPECT_EQ(ticker->DroppedDetails().size(), 1u);
}

// ---- The ticker on a loop ----

// The ticker's timer on a loop whose clock moves only when told: each step
// moves both clocks (a late turn of the loop) and then the wall clock alone
// (a step of the system clock), turns the loop once, and notes the stamps
// of the ticks delivered, relative to the fake clock's base.
TEST(TickerOnLoopTest, TicksFallOnTheWallClockGridAndCarryTheirScheduledTime) {
  struct Step {
    nanoseconds advance, stepWall;
    std::vector<nanoseconds> stamps;
  };
  struct Case {
    const char* name;
    nanoseconds start, offset;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"aligns to the next whole second and ticks there",
       300ms,
       1s,
       {{699ms, 0ns, {}}, {1ms, 0ns, {1s}}, {1s, 0ns, {2s}}, {1s, 0ns, {3s}}}},
      {"on a whole second the first tick is a full second away",
       0s,
       1s,
       {{0ns, 0ns, {}}, {999ms, 0ns, {}}, {1ms, 0ns, {1s}}}},
      {"on the offset's phase the first tick comes at once",
       0s,
       0s,
       {{0ns, 0ns, {0s}}, {999ms, 0ns, {}}, {1ms, 0ns, {1s}}}},
      {"a late turn carries the scheduled time", 300ms, 1s, {{740ms, 0ns, {1s}}, {960ms, 0ns, {2s}}}},
      {"a turn periods late delivers the latest grid point",
       300ms,
       1s,
       {{700ms, 0ns, {1s}}, {3'500ms, 0ns, {4s}}, {500ms, 0ns, {5s}}}},
      {"clock stepped back within a period: no second twice",
       300ms,
       1s,
       {{700ms, 0ns, {1s}}, {1s, -300ms, {}}, {300ms, 0ns, {2s}}}},
      {"clock stepped forward by a fraction: back on whole seconds",
       300ms,
       1s,
       {{700ms, 0ns, {1s}}, {1s, 400ms, {2s}}, {600ms, 0ns, {3s}}}},
      {"clock stepped back by ten seconds: the grid goes on from there",
       300ms,
       1s,
       {{700ms, 0ns, {1s}}, {1s, -10s, {-8s}}, {1s, 0ns, {-7s}}}},
      {"no alignment: the first tick a period after the start",
       300ms,
       -1ns,
       {{999ms, 0ns, {}}, {1ms, 0ns, {1'300ms}}, {1s, 0ns, {2'300ms}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<FakeLoopClock>(c.start);
    auto loop = Loop::Create(clock).value();
    auto ticker = Ticker::OnLoop(*loop, 1s, c.offset);
    Subscriber sub = ticker->Subscribe("s");
    Chan<TickTime> ch = sub.C();
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      clock->Advance(step.advance);
      clock->StepWall(step.stepWall);
      loop->RunReady();
      std::vector<nanoseconds> stamps;
      while (auto t = ch.TryRecv()) stamps.push_back(*t - GridWall(0s));
      EXPECT_EQ(stamps, step.stamps) << "step " << i;
    }
    EXPECT_EQ(ticker->Dropped(), 0);  // grid points the loop passed over are no holder's drops
  }
}

// The names of this process's threads.
std::multiset<std::string> ThreadNames() {
  std::multiset<std::string> names;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return names;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    names.insert(name);
  }
  ::closedir(dir);
  return names;
}

// Holders see the ticker they always saw: a slow one's drops are counted,
// Stop ends every queue at once (no ticker task has to notice it), the last
// Unsubscribe finishes. No thread of its own ever runs.
TEST(TickerOnLoopTest, HoldersAndStopAreAsOnTheTickersOwnTask) {
  auto clock = std::make_shared<FakeLoopClock>();
  auto loop = Loop::Create(clock).value();
  auto ticker = Ticker::OnLoop(*loop, 1s, 1s);
  EXPECT_EQ(ThreadNames().count("ticker"), 0u);
  Subscriber reader = ticker->Subscribe("reader");
  Subscriber slow = ticker->Subscribe("slow");
  Chan<TickTime> readerCh = reader.C();
  Chan<TickTime> slowCh = slow.C();
  std::vector<int64_t> got;
  for (int i = 0; i < 3; ++i) {
    clock->Advance(1s);
    loop->RunReady();
    if (auto t = readerCh.TryRecv()) got.push_back((*t - GridWall(0s)) / 1s);
  }
  EXPECT_EQ(got, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(ticker->DroppedDetails(), (std::map<std::string, int64_t>{{"reader", 0}, {"slow", 2}, {"ticker", 2}}));

  ticker->Stop();
  EXPECT_EQ(readerCh.TryRecv(), std::unexpected(RecvError::Closed));
  EXPECT_EQ(slowCh.TryRecv().value() - GridWall(0s), 3s);  // the newest still waits, then the end
  EXPECT_EQ(slowCh.TryRecv(), std::unexpected(RecvError::Closed));
  clock->Advance(1s);
  loop->RunReady();  // the timer finds the ticker stopped and goes
  EXPECT_EQ(reader.BaseTicks(), 3);
  reader.Unsubscribe();
  EXPECT_FALSE(ticker->FinishCh().Closed());
  slow.Unsubscribe();
  EXPECT_TRUE(ticker->FinishCh().Closed());
}

// Either may go first: a ticker dropped while its loop runs leaves a timer
// that ends by itself, and a loop gone first leaves a ticker that is only
// stopped.
TEST(TickerOnLoopTest, TickerAndLoopGoInEitherOrder) {
  for (bool tickerFirst : {true, false}) {
    SCOPED_TRACE(tickerFirst ? "ticker first" : "loop first");
    auto clock = std::make_shared<FakeLoopClock>();
    auto loop = Loop::Create(clock).value();
    auto ticker = Ticker::OnLoop(*loop, 1s, 1s);
    Subscriber sub = ticker->Subscribe("s");
    Chan<TickTime> ch = sub.C();
    clock->Advance(1s);
    loop->RunReady();
    EXPECT_TRUE(ch.TryRecv().has_value());
    if (tickerFirst) {
      ticker.reset();
      EXPECT_EQ(ch.TryRecv(), std::unexpected(RecvError::Closed));
      clock->Advance(1s);
      loop->RunReady();
      loop.reset();
    } else {
      loop.reset();
      EXPECT_FALSE(ticker->Stopped());
      ticker.reset();
      EXPECT_EQ(ch.TryRecv(), std::unexpected(RecvError::Closed));
    }
    sub.Unsubscribe();
  }
}

// The agent's loop thread, as it runs the ticker: holders on their own
// threads receive whole-second ticks from the real clocks, and Stop ends
// them.
TEST(TickerOnLoopTest, OnARunningLoopTicksOnWholeSeconds) {
  auto loop = Loop::Create().value();
  auto ticker = Ticker::OnLoop(*loop, 1s, 1s);
  Subscriber sub = ticker->Subscribe("whole");
  Chan<TickTime> ch = sub.C();
  Thread runner("loop", [&] { loop->Run(); });
  for (int i = 0; i < 2; ++i) {
    std::optional<TickTime> t = ch.Recv();
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->time_since_epoch() % 1s, 0ns) << "tick " << i;
  }
  ticker->Stop();
  while (ch.Recv()) {
  }  // at most one tick still waits, then the queue ends
  EXPECT_TRUE(ch.Closed());
  loop->Stop();
  runner.Join();
  sub.Unsubscribe();
  EXPECT_TRUE(ticker->FinishCh().Closed());
}

TEST(TickerOnLoopTest, RejectsNonPositivePeriod) {
  auto loop = Loop::Create().value();
  EXPECT_THROW(Ticker::OnLoop(*loop, 0ns, 0ns), Fault);
}

}  // namespace
}  // namespace hm::polytick
