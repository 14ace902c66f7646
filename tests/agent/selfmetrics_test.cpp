/*
 * Runs GetApiTraffic and GetMissedMultiticks on threads of their own and checks the samples they
 * put on a channel. The first test drives its task one tick at a time and waits for the matching
 * sample, so each set of counters belongs to a known tick. The second drops ticks on purpose and
 * lets the task sample on a short period. Both end the source of ticks before they join the task.
 */
#include "agent/selfmetrics.h"
#include "core/ticker_peer.h"

#include <gtest/gtest.h>

#include <atomic>

#include "agent/checkin.h"
#include "base/thread.h"

namespace hm::agent {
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
  Thread task("test-traffic", [&] {
    GetApiTraffic(samples, 42, kAgent, ticks, state, [&] { return stats; });
  });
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

  // The task reads stats by reference without a lock, so a change is made only while the task
  // waits for its next tick.
  stats = {3, 300, {{"agents", 300}}};  // written before the tick is sent
  Sample busy = tick(101);
  EXPECT_EQ(state->Get(), "OK");  // reported after the first put, before this one
  EXPECT_EQ(busy.Get("agents.all.api.total.req_count").Value, 3);
  EXPECT_EQ(busy.Get("agents.all.api.total.bytes_sent").Value, 300);
  EXPECT_EQ(busy.Get("agents.all.api.total.bytes_sent").Type, 'c');
  EXPECT_EQ(busy.Get(p + "agents.bytes_sent").Value, 300);
  EXPECT_EQ(busy.Get(p + "total.req_count").Value, 3);

  // Requests grow from 3 to 4, so the growth is 1. Bytes stay at 300 although their split changes
  // to 250 and 50, so the growth metric for bytes is left out.
  stats = {4, 300, {{"agents", 250}, {"Query-Samples", 50}}};
  Sample next = tick(102);
  EXPECT_EQ(next.Get("agents.all.api.total.req_count").Value, 1);
  EXPECT_FALSE(next.Points.contains("agents.all.api.total.bytes_sent"));
  EXPECT_EQ(next.Get(p + "query_samples.bytes_sent").Value, 50);

  // Closing the channel ends the task's loop; without it Join would wait for ever.
  ticks.Close();
  task.Join();
  state->Exit();
}

TEST(GetMissedMultiticksTest, PerSubscriberCountsOnlyWhenTheTotalChanged) {
  // With a period of an hour, the ticks that count here come from TickerTestPeer.
  auto ticker = polytick::Ticker::New(std::chrono::hours(1), -1ns);
  polytick::Subscription lazy(ticker->Subscribe("getStatus"));
  auto ch = lazy->C();
  auto tickN = [&](int n) {
    for (int i = 0; i < n; ++i) polytick::TickerTestPeer::Tick(*ticker, polytick::TickClock::now());
  };
  // Nothing reads ch, so the first tick stays in it and the other four are dropped.
  tickN(5);  // four dropped
  // With a single slot the task can be left waiting to send, so the loop at the end keeps
  // receiving until done is set.
  Chan<Sample> samples(1);
  std::atomic<bool> done{false};
  Thread task("test-missed", [&] {
    GetMissedMultiticks(samples, 7, kAgent, {ticker}, 5ms);
    done = true;
  });

  const std::string total = "agents.hm_redis_metrics.dropped_ticks";
  const std::string per = "agents.hm_redis_metrics.getstatus.dropped_ticks";
  auto s = samples.Recv();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Get(per).Value, 4);
  EXPECT_EQ(s->Get(per).Type, 'g');
  EXPECT_EQ(s->Get(total).Value, 4);
  EXPECT_EQ(s->Get(total).Type, 'c');
  EXPECT_EQ(s->GetNumMetrics(), 2u);
  s = samples.Recv();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->GetNumMetrics(), 1u);  // unchanged: the total only
  EXPECT_EQ(s->Get(total).Value, 4);

  // The unread tick still fills the subscription, so both are dropped: 4 + 2 = 6.
  tickN(2);
  // Samples taken before the new ticks may still arrive with the old total. The first one that
  // shows 6 has a changed total, so it also carries the count per subscriber.
  do {
    s = samples.Recv();
    ASSERT_TRUE(s);
  } while (s->Get(total).Value != 6);
  EXPECT_EQ(s->Get(per).Value, 6);  // cumulative, not the change

  // Once the ticker stops the task ends without waiting for a period.
  ticker->Stop();
  while (!done) (void)samples.RecvFor(10ms);
  task.Join();
}

}  // namespace
}  // namespace hm::agent
