#include "agent/health/selfmetrics.h"
#include "core/ticker_peer.h"

#include <gtest/gtest.h>

#include "agent/health/checkin.h"
#include "base/fake_loop_clock.h"
#include "base/loop.h"
#include "base/thread.h"

namespace hm::agent::health {
namespace {

using namespace std::chrono_literals;
using telemetry::Sample;

constexpr std::string_view kAgent = "hm-redis-metrics";

TEST(GetApiTrafficTest, TotalsEveryTickGrowthOnlyWhenTrafficGrew) {
  checkin::ResetForTest();
  Chan<Sample> samples(10);
  Chan<polytick::TickTime> ticks(1);
  api::Stats stats;
  auto state = checkin::StartWithTimeout("GetApiTraffic", {});
  Thread task("test-traffic", [&] { GetApiTraffic(samples, 42, kAgent, ticks, state, [&] { return stats; }); });
  auto tick = [&](int64_t sec) {
    EXPECT_TRUE(ticks.Send(polytick::TickTime(std::chrono::seconds(sec))));
    auto s = samples.Recv();
    EXPECT_TRUE(s);
    return s ? *s : Sample{};
  };
  const std::string p = "agents.hm_redis_metrics.api.";

  Sample quiet = tick(100);
  EXPECT_EQ(quiet.Host, 42u);
  EXPECT_EQ(quiet.Timestamp, 100u);
  EXPECT_EQ(quiet.GetNumMetrics(), 2u);
  EXPECT_EQ(quiet.Get(p + "total.req_count").Type, 'd');
  EXPECT_EQ(quiet.Get(p + "total.bytes_sent").Value, 0);

  stats = {3, 300, {{"agents", 300}}};  // written before the tick is sent
  Sample busy = tick(101);
  EXPECT_EQ(state->Get(), "OK");  // reported after the first put, before this one
  EXPECT_EQ(busy.Get("agents.all.api.total.req_count").Value, 3);
  EXPECT_EQ(busy.Get("agents.all.api.total.bytes_sent").Value, 300);
  EXPECT_EQ(busy.Get("agents.all.api.total.bytes_sent").Type, 'c');
  EXPECT_EQ(busy.Get(p + "agents.bytes_sent").Value, 300);
  EXPECT_EQ(busy.Get(p + "total.req_count").Value, 3);

  stats = {4, 300, {{"agents", 250}, {"Query-Samples", 50}}};
  Sample next = tick(102);
  EXPECT_EQ(next.Get("agents.all.api.total.req_count").Value, 1);
  EXPECT_FALSE(next.Points.contains("agents.all.api.total.bytes_sent"));
  EXPECT_EQ(next.Get(p + "query_samples.bytes_sent").Value, 50);

  ticks.Close();
  task.Join();
  state->Exit();
}

TEST(GetMissedMultiticksTest, PerSubscriberCountsOnlyWhenTheTotalChanged) {
  auto ticker = polytick::Ticker::New(std::chrono::hours(1), -1ns);
  polytick::Subscription lazy(ticker->Subscribe("getStatus"));
  auto ch = lazy->C();
  auto tickN = [&](int n) {
    for (int i = 0; i < n; ++i) polytick::TickerTestPeer::Tick(*ticker, polytick::TickClock::now());
  };
  tickN(5);  // four dropped
  Chan<Sample> samples(1);
  Chan<polytick::TickTime> ticks(1);
  Thread task("test-missed", [&] { GetMissedMultiticks(samples, 7, kAgent, {ticker}, ticks); });
  auto tick = [&](int64_t sec) {
    EXPECT_TRUE(ticks.Send(polytick::TickTime(std::chrono::seconds(sec))));
    auto s = samples.Recv();
    EXPECT_TRUE(s);
    return s ? *s : Sample{};
  };

  const std::string total = "agents.hm_redis_metrics.dropped_ticks";
  const std::string per = "agents.hm_redis_metrics.getstatus.dropped_ticks";
  Sample s = tick(200);
  EXPECT_EQ(s.Host, 7u);
  EXPECT_EQ(s.Timestamp, 200u);  // the tick's time
  EXPECT_EQ(s.Get(per).Value, 4);
  EXPECT_EQ(s.Get(per).Type, 'g');
  EXPECT_EQ(s.Get(total).Value, 4);
  EXPECT_EQ(s.Get(total).Type, 'c');
  EXPECT_EQ(s.GetNumMetrics(), 2u);
  s = tick(201);
  EXPECT_EQ(s.GetNumMetrics(), 1u);  // unchanged: the total only
  EXPECT_EQ(s.Get(total).Value, 4);

  tickN(2);
  s = tick(202);
  EXPECT_EQ(s.Get(total).Value, 6);
  EXPECT_EQ(s.Get(per).Value, 6);  // cumulative, not the change

  // A tick that finds the ticker stopped ends the task without a sample.
  ticker->Stop();
  EXPECT_TRUE(ticks.Send(polytick::TickTime(std::chrono::seconds(203))));
  task.Join();
  EXPECT_FALSE(samples.TryRecv().has_value());
}

// One thread, both samples per tick, in the shared ticker's rhythm; the end
// of the tick queue (the ticker stopping) ends it.
TEST(GetSelfMetricsTest, TrafficThenMissedTicksOnEachTick) {
  // A one-slot queue takes the pair too: the receiver is woken for the
  // first before the task waits to put the second.
  for (size_t capacity : {size_t{10}, size_t{1}}) {
    SCOPED_TRACE(capacity);
    checkin::ResetForTest();
    auto ticker = polytick::Ticker::New(std::chrono::hours(1), -1ns);
    polytick::Subscription sub(ticker->Subscribe("GetApiTraffic"));
    polytick::Subscription lazy(ticker->Subscribe("sendEvents"));
    (void)lazy->C();
    Chan<Sample> samples(capacity);
    auto state = checkin::StartWithTimeout("GetApiTraffic", {});
    const Chan<polytick::TickTime> ticks = sub->C();  // started before the first tick
    Thread task("test-self",
                [&] { GetSelfMetrics(samples, 9, kAgent, ticks, state, {ticker}, [] { return api::Stats{}; }); });
    const auto t0 = polytick::TickClock::now();
    for (int i = 0; i < 3; ++i) {
      polytick::TickerTestPeer::Tick(*ticker, t0 + std::chrono::seconds(i));
      auto traffic = samples.Recv();
      auto missed = samples.Recv();
      ASSERT_TRUE(traffic && missed);
      EXPECT_TRUE(traffic->Points.contains("agents.hm_redis_metrics.api.total.req_count"));
      EXPECT_EQ(missed->Timestamp, traffic->Timestamp);
      // "sendEvents" never takes its ticks: one drop per tick after the first.
      EXPECT_EQ(missed->Get("agents.hm_redis_metrics.dropped_ticks").Value, i);
    }
    EXPECT_EQ(state->Get(), "OK");

    ticker->Stop();
    task.Join();
    EXPECT_FALSE(samples.TryRecv().has_value());
    state->Exit();
  }
}

// The loop's form, in a slot on a loop whose clock the test moves, with the
// shared ticker on the same loop as in the agent. A subscriber that never
// takes its ticks drops one on every tick after the first.
class SelfMetricsTaskTest : public ::testing::Test {
 protected:
  void SetUp() override { checkin::ResetForTest(); }
  void TearDown() override {
    slot_.reset();
    checkin::ResetForTest();
  }

  void Start(size_t capacity) {
    samples_ = Chan<Sample>(capacity);
    slot_ = std::make_unique<TaskSlot>(
        *loop_, "GetApiTraffic",
        [this](TaskSlot& slot) {
          return std::make_unique<SelfMetricsTask>(slot, samples_, 9, kAgent,
                                                   std::vector<std::shared_ptr<polytick::Ticker>>{ticker_},
                                                   [this] { return stats_(); });
        },
        TaskSlotOptions{.on_fault = [this](const Fault& f) { faults_.push_back(f.what()); }});
  }
  void Tick() {
    clock_->Advance(1s);
    loop_->RunReady();
  }
  std::vector<Sample> Taken() {
    std::vector<Sample> out;
    while (auto s = samples_.TryRecv()) out.push_back(std::move(*s));
    return out;
  }
  // The word a task's check-in last stored ("" without one).
  static std::string Word(const std::string& name) {
    const api::AgentStatus status = checkin::Snapshot();
    for (const auto& t : *status.Tasks) {
      if (t.Name == name) return t.Status;
    }
    return "";
  }

  std::shared_ptr<FakeLoopClock> clock_ = std::make_shared<FakeLoopClock>();
  std::unique_ptr<Loop> loop_ = Loop::Create(clock_).value();
  std::shared_ptr<polytick::Ticker> ticker_ = polytick::Ticker::OnLoop(*loop_, 1s, 1s);
  polytick::Subscription lazy_{ticker_->Subscribe("sendEvents")};
  Chan<polytick::TickTime> lazyTicks_ = lazy_->C();
  std::function<api::Stats()> stats_ = [] { return api::Stats{}; };
  Chan<Sample> samples_;
  std::unique_ptr<TaskSlot> slot_;
  std::vector<std::string> faults_;
};

TEST_F(SelfMetricsTaskTest, TrafficThenMissedTicksOnEachTickWithoutWaiting) {
  Start(10);
  EXPECT_EQ(Word("sys.GetMissedMultiticks"), "Started");
  EXPECT_EQ(Word("GetApiTraffic"), "Started");
  for (int i = 1; i <= 3; ++i) {
    Tick();
    std::vector<Sample> got = Taken();
    ASSERT_EQ(got.size(), 2u) << "tick " << i;
    EXPECT_TRUE(got[0].Points.contains("agents.hm_redis_metrics.api.total.req_count"));
    EXPECT_EQ(got[0].Timestamp, static_cast<uint64_t>(kGridBase.count() + i));  // the tick's grid point
    EXPECT_EQ(got[1].Timestamp, got[0].Timestamp);
    EXPECT_EQ(got[1].Get("agents.hm_redis_metrics.dropped_ticks").Value, i - 1);
  }
  EXPECT_EQ(Word("GetApiTraffic"), "OK");
  EXPECT_EQ(slot_->Dropped(), 0);

  // Once the ticker has stopped, the traffic sample alone.
  ticker_->Stop();
  Tick();
  EXPECT_EQ(Taken().size(), 1u);

  slot_.reset();
  EXPECT_EQ(Word("GetApiTraffic"), "ExitedOK");
  EXPECT_EQ(Word("sys.GetMissedMultiticks"), "ExitedOK");
}

// A queue without room for both samples drops the tick: counted on the
// slot, nothing measured, so the traffic's growth reaches the next sample.
TEST_F(SelfMetricsTaskTest, NoRoomForThePairDropsTheTickAndLosesNoGrowth) {
  Start(3);
  api::Stats stats;
  stats_ = [&] { return stats; };
  Tick();
  ASSERT_EQ(samples_.Size(), 2u);
  stats = {3, 300, {}};
  Tick();  // one place left: not enough
  EXPECT_EQ(slot_->Dropped(), 1);
  EXPECT_EQ(samples_.Size(), 2u);
  stats = {5, 500, {}};
  Taken();
  Tick();
  std::vector<Sample> got = Taken();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Get("agents.all.api.total.req_count").Value, 5);
  EXPECT_EQ(slot_->Dropped(), 1);
}

TEST_F(SelfMetricsTaskTest, AClosedQueueEndsTheCheckInsAndTheSends) {
  Start(10);
  Tick();
  samples_.Close();
  Tick();
  EXPECT_EQ(Word("GetApiTraffic"), "ExitedOK");
  EXPECT_EQ(Word("sys.GetMissedMultiticks"), "ExitedOK");
  Tick();  // nothing more: a report would raise on an exited check-in
  EXPECT_TRUE(faults_.empty());
  EXPECT_EQ(slot_->Dropped(), 0);
}

// A fault closes both check-ins as a fault ends them ("Error", then
// "Exited"); the next tick opens them again in a new task.
TEST_F(SelfMetricsTaskTest, AFaultClosesTheCheckInsAndTheNextTickReopensThem) {
  Start(10);
  stats_ = []() -> api::Stats { throw Fault("stats broke"); };
  Tick();
  EXPECT_EQ(faults_, std::vector<std::string>{"stats broke"});
  EXPECT_EQ(Word("GetApiTraffic"), "Exited");
  EXPECT_EQ(Word("sys.GetMissedMultiticks"), "Exited");
  stats_ = [] { return api::Stats{}; };
  Tick();
  EXPECT_EQ(Word("GetApiTraffic"), "OK");
  EXPECT_EQ(Word("sys.GetMissedMultiticks"), "Started");
  EXPECT_EQ(Taken().size(), 2u);
}

}  // namespace
}  // namespace hm::agent::health
