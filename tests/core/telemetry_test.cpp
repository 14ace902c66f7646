/*
 * Pins down the value types and small helpers that telemetry is built from: samples keyed by
 * metric name, 32-bit timestamps, random hex ids and name scrubbing. The tests share no state and
 * can run in any order. Expected values are written inline, except that one timestamp test reads
 * its cases from a JSON file under HM_TEST_DATA and so needs that directory at run time.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "core/telemetry.h"
#include "core/ts.h"

namespace hm {
namespace {

using telemetry::Sample;

TEST(Sample, AddReplacesAndGetDefaultsToZero) {
  Sample s = telemetry::NewSample(42, 1700000000);
  s.Add("redis.status.connected_clients", 3, 'g');
  // Same name again: 4 replaces 3 instead of adding a point, so three Adds leave two metrics.
  s.Add("redis.status.connected_clients", 4, 'g');
  s.Add("redis.status.total_commands_processed", 1000, 'd');
  EXPECT_EQ(s.GetNumMetrics(), 2u);
  EXPECT_EQ(s.Get("redis.status.connected_clients").Value, 4);
  // A miss returns a blank point whose Name is empty, which tells it apart from a stored metric
  // with value 0.
  auto missing = s.Get("redis.status.nope");
  EXPECT_EQ(missing.Value, 0);
  EXPECT_EQ(missing.Type, 0);
  EXPECT_EQ(missing.Name, "");

  auto obs = s.GetObservations();
  ASSERT_EQ(obs.size(), 2u);
  // The loop alone would pass if one metric came back twice; two distinct names rule that out. No
  // order is assumed.
  std::set<std::string> names;
  for (const auto& o : obs) {
    EXPECT_EQ(o.Host, 42u);
    EXPECT_EQ(o.Timestamp, 1700000000u);
    EXPECT_EQ(o.Rate, 0);
    EXPECT_EQ(o.Value, s.Get(o.Name).Value);
    EXPECT_EQ(o.Type, s.Get(o.Name).Type);
    names.insert(o.Name);
  }
  EXPECT_EQ(names.size(), 2u);
}

TEST(MetricName, KeepsItsTextAcrossCopiesMovesAndTheInlineLimit) {
  using telemetry::MetricName;
  const std::string shortName = "redis.status.used_memory";
  const std::string atLimit(MetricName::kInline, 'a');
  const std::string longName = "redis.status.com_" + std::string(80, 'x') + ".time_us";
  for (const std::string& text : {std::string(), shortName, atLimit, atLimit + "b", longName}) {
    SCOPED_TRACE(text.size());
    MetricName name(text);
    EXPECT_EQ(name.view(), text);
    EXPECT_EQ(name.data()[name.size()], '\0');
    MetricName copy(name);
    EXPECT_EQ(copy, name);
    MetricName moved(std::move(copy));
    EXPECT_EQ(moved.view(), text);
    // Reading the moved-from name is deliberate: it must be empty, not merely valid.
    EXPECT_TRUE(copy.empty());
    // Every change of size across the limit, both ways.
    for (const std::string& other : {shortName, longName, std::string("x")}) {
      MetricName target(other);
      target = name;
      EXPECT_EQ(target.view(), text);
      MetricName source(other);
      // The target holds text at this point, so this replaces it with other, the reverse of the
      // size change above.
      target = std::move(source);
      EXPECT_EQ(target.view(), other);
      EXPECT_TRUE(source.empty());
    }
    // Self-assignment must not release or overwrite the text before copying it.
    name = name;
    EXPECT_EQ(name.view(), text);
    std::string back = name;
    EXPECT_EQ(back, text);
  }
  EXPECT_LT(MetricName("a.b"), MetricName("a.c"));

  // Long and short names alike as keys of a sample.
  Sample s = telemetry::NewSample(1, 1);
  s.Add(longName, 1, 'g');
  s.Add(shortName, 2, 'g');
  s.Add(longName, 3, 'g');
  EXPECT_EQ(s.GetNumMetrics(), 2u);
  EXPECT_EQ(s.Get(longName).Value, 3);
  EXPECT_EQ(s.Get(longName).Name, longName);
  EXPECT_TRUE(s.Points.contains(shortName));
}

TEST(Ts, FloorCeilAndTime) {
  EXPECT_EQ(ts::Floor(125, 60), 120u);
  EXPECT_EQ(ts::Floor(120, 60), 120u);
  EXPECT_EQ(ts::Ceil(121, 60), 180u);
  EXPECT_EQ(ts::Ceil(120, 60), 120u);
  EXPECT_EQ(ts::Time(0), ts::Clock::time_point{});
  EXPECT_EQ(ts::FromTime(ts::Time(1700000000)), 1700000000u);
  // After 2106 the 32-bit seconds wrap.
  auto late = ts::Clock::time_point(std::chrono::seconds((int64_t{1} << 32) + 5));
  // 2^32 + 5 seconds keeps only its low 32 bits, 5.
  EXPECT_EQ(ts::FromTime(late), 5u);
  auto before = ts::Now();
  EXPECT_GT(before, 1700000000u);
}

TEST(Ts, RandomlyWithinNextMatchesReference) {
  std::ifstream in(HM_TEST_DATA "/textforms.json");
  auto vectors = nlohmann::json::parse(in);
  const auto& cases = vectors.at("randomly_within_next");
  // With no cases the loop would pass without checking anything.
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    std::optional<uint32_t> seed;
    if (c.at("has_seed").get<bool>()) seed = c.at("seed").get<uint32_t>();
    EXPECT_EQ(ts::RandomlyWithinNext(c.at("t"), c.at("n"), seed), c.at("result").get<uint32_t>()) << c.dump();
  }
  // A window of one second leaves offset 0 as the only choice.
  EXPECT_EQ(ts::RandomlyWithinNext(1234, 1), 1234u);
  for (uint32_t t : {0u, 59u, 4294967295u}) {
    auto r = ts::RandomlyWithinNext(t, 60, 7);
    EXPECT_EQ(r, ts::RandomlyWithinNext(t, 60, 7));
    // Unsigned subtraction undoes a wrap: from t = 4294967295, a result of 9 is 10 seconds later.
    EXPECT_LT(static_cast<uint32_t>(r - t), 60u);
  }
  EXPECT_THROW(ts::RandomlyWithinNext(1, 0), Fault);
}

TEST(Rand, LowercaseHexOfRequestedLength) {
  auto a = telemetry::Rand();
  auto b = telemetry::Rand();
  // Each byte gives two digits, so the default is 16 bytes and Rand(4) gives 8 characters.
  EXPECT_THAT(a, ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_NE(a, b);
  EXPECT_THAT(telemetry::Rand(4), ::testing::MatchesRegex("[0-9a-f]{8}"));
  EXPECT_EQ(telemetry::Rand(0), "");
}

TEST(ScrubMetricNameComponent, Cases) {
  // A run of replaced characters becomes one underscore, dropped at the start but kept at the end:
  // "--Foo..Bar--" gives "foo_bar_". The two UTF-8 bytes in "M\xc3\xbcller" likewise give one,
  // while '?' passes through.
  const std::pair<std::string, std::string> cases[] = {
      {"hm-redis-metrics", "hm_redis_metrics"},
      {"--Foo..Bar--", "foo_bar_"},
      {"a?b", "a?b"},
      {"", ""},
      {"M\xc3\xbcller", "m_ller"},
      {"/api/v2/agents/checkin", "api_v2_agents_checkin"},
      {"___", ""},
      {"ABC123", "abc123"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(telemetry::ScrubMetricNameComponent(in), want) << in;
  }
}

}  // namespace
}  // namespace hm
