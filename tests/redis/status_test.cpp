/*
 * Tests the parser of Redis INFO replies and the status collector built on it, first on fixed
 * texts and then against servers started by the tests. A reply becomes a sample of named, typed
 * points; the collector stamps it with the tick, compares the uptime with the one before to raise
 * restart events, and feeds the command rate to a fault detector. Process takes a reply as text,
 * while Cycle fetches one through a connection source first. Results are read from the channels
 * for samples, events and faults, from the captured log and from the check-in state. The channels
 * and the log last for a whole test, so counts include what earlier steps left there.
 */
#include "redis/status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "redis/redis_child.h"
#include "support/log_capture.h"

namespace hm::redis {
namespace {

using namespace std::chrono_literals;
using polytick::TickTime;
using telemetry::Sample;

// The collector turns ticks back into Unix seconds: At(1700000000) has to come out as Timestamp
// 1700000000 in a sample.
TickTime At(int64_t unix) { return TickTime{} + std::chrono::seconds(unix); }

// Flattens a sample so that one comparison also finds missing and extra points. The Name inside
// each point is dropped here, which is why the callers compare it with the map key on their own.
// Values are compared exactly, so no case can expect a NaN, which never equals itself.
std::map<std::string, std::pair<double, char>> Points(const Sample& s) {
  std::map<std::string, std::pair<double, char>> out;
  for (const auto& [name, sp] : s.Points) out[name] = {sp.Value, sp.Type};
  return out;
}

TEST(InfoParserTest, Cases) {
  struct Case {
    const char* name;
    std::string reply;
    std::map<std::string, std::pair<double, char>> want;
    const char* debugLine;  // expected in the log, "" for none
  };
  // A cmdstat line gives two points: calls becomes com_get.tput and usec becomes com_get.time_us,
  // and the bar of a subcommand turns into an underscore (config|get, com_config_get). The last
  // save time is reported as an age: 1700000123 - 1700000100 = 23, and a time of 0 gives the full
  // 1700000123. 5000000000 does not fit in 32 bits, and 9007199254740992 is 2^53, up to which a
  // double holds every integer exactly. A bad value loses its own point only, except the uptime,
  // which is then reported as 0.
  const Case cases[] = {
      {"two fields, one bad value",
       "# Server\r\nuptime_in_seconds:100\r\nconnected_clients:3\r\n\r\nused_memory:abc\r\n",
       {{"redis.status.uptime_in_seconds", {100, 'd'}}, {"redis.status.connected_clients", {3, 'g'}}},
       "variable used_memory parsing \"abc\": invalid syntax"},
      {"command stats",
       "cmdstat_get:calls=10,usec=25,usec_per_call=2.50\r\n",
       {{"redis.status.com_get.tput", {10, 'd'}}, {"redis.status.com_get.time_us", {25, 'd'}}},
       ""},
      {"command stats cut short", "cmdstat_set:calls=10\r\n", {}, "variable cmdstat_set unexpected EOF"},
      {"command stats of another form",
       "cmdstat_set:usec=1,calls=2\r\n",
       {},
       "variable cmdstat_set input does not match"},
      {"64-bit counters",
       "cmdstat_get:calls=5000000000,usec=9007199254740992\r\n",
       {{"redis.status.com_get.tput", {5000000000.0, 'd'}},
        {"redis.status.com_get.time_us", {9007199254740992.0, 'd'}}},
       ""},
      {"subcommand",
       "cmdstat_config|get:calls=3,usec=38,usec_per_call=12.67\r\n",
       {{"redis.status.com_config_get.tput", {3, 'd'}}, {"redis.status.com_config_get.time_us", {38, 'd'}}},
       ""},
      {"last save time 0 is now",
       "rdb_last_save_time:0\r\n",
       {{"redis.status.rdb_secs_since_last_save", {1700000123, 'g'}}},
       ""},
      {"last save time",
       "rdb_last_save_time:1700000100\r\n",
       {{"redis.status.rdb_secs_since_last_save", {23, 'g'}}},
       ""},
      {"outside the table, no colon, short cmdstat", "role:master\r\nnocolon\r\ncmdstat:x\r\n:\r\n", {}, ""},
      {"last value wins, no final line end",
       "blocked_clients:1\r\nblocked_clients:2",
       {{"redis.status.blocked_clients", {2, 'g'}}},
       ""},
      // Floats read as everywhere else in the agent: too small is zero, and
      // nan takes no payload.
      {"float forms",
       "mem_fragmentation_ratio:1e-400\r\nused_memory:+1.5\r\nused_memory_rss:nan(1)\r\n",
       {{"redis.status.mem_fragmentation_ratio", {0, 'g'}}, {"redis.status.used_memory", {1.5, 'g'}}},
       "variable used_memory_rss parsing \"nan(1)\": invalid syntax"},
      {"float too large",
       "used_memory:1e400\r\nused_memory_rss:+-1\r\n",
       {},
       "variable used_memory parsing \"1e400\": value out of range"},
      {"plain numbers",
       "used_memory:123456789012345678901\r\nused_memory_rss:007\r\nused_memory_peak:.5\r\n"
       "used_memory_lua:1.2.3\r\n",
       {{"redis.status.used_memory", {123456789012345678901.0, 'g'}},
        {"redis.status.used_memory_rss", {7, 'g'}},
        {"redis.status.used_memory_peak", {0.5, 'g'}}},
       "variable used_memory_lua parsing \"1.2.3\": invalid syntax"},
      {"uptime not a number",
       "uptime_in_seconds:x\r\nmem_fragmentation_ratio:1.25\r\n",
       {{"redis.status.uptime_in_seconds", {0, 'd'}}, {"redis.status.mem_fragmentation_ratio", {1.25, 'g'}}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Captures from debug level up, since the parser's complaints are wanted here, and anew for
    // each case, so a line logged by an earlier case cannot satisfy this one.
    hm::testing::LogCapture logs{log::kDebug};
    InfoParser parser;
    Sample s;
    // The second argument is the current time in Unix seconds; fixing it makes the age of the last
    // save exact.
    parser.Parse(c.reply, 1700000123, s);
    EXPECT_EQ(Points(s), c.want);
    for (const auto& [name, sp] : s.Points) EXPECT_EQ(sp.Name, name);
    // An empty debugLine skips the check; it does not assert that nothing was logged.
    if (*c.debugLine) {
      EXPECT_TRUE(logs.Contains(c.debugLine)) << logs.Text();
    }
  }
}

TEST(InfoParserTest, CapturedRedis7Reply) {
  const std::string reply = hm::testing::ReadFile(std::string(HM_TEST_DATA) + "/redis7_info_commandstats.txt");
  // An empty capture would make the checks below fail for a reason that has nothing to do with the
  // parser.
  ASSERT_FALSE(reply.empty());
  InfoParser parser;
  Sample s;
  // Besides filling the sample, Parse returns the uptime it read.
  EXPECT_GT(parser.Parse(reply, 1700000000, s), 0);
  // 71 commands of the capture, two metrics each, and the table fields a
  // Redis 7 server without AOF and not loading sends.
  size_t commands = 0;
  for (const auto& [name, sp] : s.Points) {
    if (name.starts_with("redis.status.com_")) ++commands;
    EXPECT_EQ(name.find('|'), std::string::npos) << name;
  }
  // This number and the exact values below belong to this one capture: 71 * 2 = 142. Replacing the
  // data file means working them out again.
  EXPECT_EQ(commands, 142u);
  EXPECT_EQ(s.Get("redis.status.com_get.tput").Value, 3);
  EXPECT_EQ(s.Get("redis.status.com_client_setname.tput").Value, 3);
  EXPECT_GT(s.Get("redis.status.total_commands_processed").Value, 200);
  EXPECT_EQ(s.Get("redis.status.used_cpu_sys").Type, 'd');
  // The raw save time must not appear beside the age computed from it.
  EXPECT_EQ(s.Points.count("redis.status.rdb_last_save_time"), 0u);
  EXPECT_EQ(s.Points.count("redis.status.rdb_secs_since_last_save"), 1u);
}

// A parser that has read one reply reads the next as a fresh one would,
// whatever moved: keys changed in place (a field becoming a command or a
// key outside the table, also one of the same length), lines lost at the end or added, values that no
// longer parse.
TEST(InfoParserTest, LaterRepliesReadAsFresh) {
  const std::string captured = hm::testing::ReadFile(std::string(HM_TEST_DATA) + "/redis7_info_commandstats.txt");
  ASSERT_FALSE(captured.empty());
  // The order matters, as each reply disturbs what the one before may have left in the parser. In
  // the third, cmdstat_get stands where used_memory stood, both 11 characters long, and in the
  // fourth they swap back. The half capture may end in the middle of a line, and the full one
  // after it has to bring back all that was cut.
  const std::string replies[] = {
      "uptime_in_seconds:100\r\nconnected_clients:3\r\nused_memory:10\r\ncmdstat_get:calls=1,usec=2\r\n",
      "uptime_in_seconds:101\r\nconnected_clients:4\r\nused_memory:11\r\ncmdstat_get:calls=2,usec=3\r\n",
      "uptime_in_seconds:102\r\ncmdstat_set:calls=1,usec=1\r\ncmdstat_get:calls=3,usec=4\r\nrole:master\r\n",
      "uptime_in_seconds:x\r\ncmdstat_set:calls=2\r\nused_memory:abc\r\n",
      "uptime_in_seconds:103\r\n",
      "used_memory:12\r\nrdb_last_save_time:1700000100\r\nblocked_clients:1.5\r\nrejected_connections:7\r\n",
      captured,
      captured.substr(0, captured.size() / 2),
      captured,
  };
  // Has to live outside the loop: the test is about state carried from one reply to the next.
  InfoParser reused;
  for (size_t i = 0; i < std::size(replies); ++i) {
    SCOPED_TRACE(i);
    InfoParser fresh;
    Sample want, got;
    // The fresh parser supplies the expected result, so this test shows only that the two agree;
    // the right values themselves are pinned by the cases above.
    const int64_t wantUptime = fresh.Parse(replies[i], 1700000123, want);
    EXPECT_EQ(reused.Parse(replies[i], 1700000123, got), wantUptime);
    EXPECT_EQ(Points(got), Points(want));
    for (const auto& [name, sp] : got.Points) EXPECT_EQ(sp.Name, name);
  }
}

// Records what the collector feeds its fault detector.
struct RecordingDetector : agent::faults::Detector {
  // The pairs in order of arrival: the command rate as x, the server's own operations per second
  // as y.
  std::vector<std::pair<double, double>> seen;
  std::vector<bool> faulty;  // reports a fault on these observations
  std::optional<agent::faults::Fault> Update(double x, double y) override {
    seen.emplace_back(x, y);
    // The observation is stored first, so seen.size() - 1 is its index. Observations past the end
    // of faulty count as healthy, and an empty list never reports a fault. The 2.5 comes back as
    // the severity in the event messages.
    if (seen.size() <= faulty.size() && faulty[seen.size() - 1]) return agent::faults::Fault{"stall", 0, 2.5, ""};
    return std::nullopt;
  }
};

// Owns the channels, log capture, check-in state and clock that the collectors under test work
// with. The channels are bounded, so a test that lets results pile up has to stay within their
// capacity.
class CollectorTest : public ::testing::Test {
 protected:
  // The steady clock is read through this fixture at each call, so SetSteady also moves collectors
  // that are already built. The wall clock stands still. Without a connection source only Process
  // is used; tests that call Cycle pass one.
  StatusCollector Make(ConnSource conns = nullptr) {
    return StatusCollector(samples_, events_, faults_, std::move(conns), state_,
                           {.hostID = 42,
                            .now_unix = [] { return int64_t{1700000500}; },
                            .steady_now = [this] { return steady_; }});
  }
  // Moves the steady clock to s seconds from its start.
  void SetSteady(int s) { steady_ = std::chrono::steady_clock::time_point{} + std::chrono::seconds(s); }
  // Searches all that was logged since the test began, so an expected count has to include the
  // lines of earlier steps.
  size_t LinesWith(const std::string& text) const { return hm::testing::Occurrences(logs_.Text(), text); }
  std::chrono::steady_clock::time_point steady_{};
  hm::testing::LogCapture logs_{log::kDebug};
  Chan<Sample> samples_{400};
  Chan<api::Event> events_{40};
  Chan<api::Event> faults_{5};
  std::shared_ptr<agent::health::checkin::State> state_ =
      agent::health::checkin::StartWithTimeout("getStatus", 0s);
};

// 500 to 3 is a drop and raises the event; 3 to 4 is not. Were 500 still kept after the restart,
// the third reply would look like a second one.
TEST_F(CollectorTest, RestartRaisesOneEventAndTheNextCycleComparesAgainstTheNewUptime) {
  StatusCollector c = Make();
  c.Process("uptime_in_seconds:500\r\n", At(1700000000));
  c.Process("uptime_in_seconds:3\r\n", At(1700000001));
  c.Process("uptime_in_seconds:4\r\n", At(1700000002));
  ASSERT_EQ(events_.Size(), 1u);
  api::Event e = *events_.TryRecv();
  EXPECT_EQ(e.Type, "Database Server Restart");
  EXPECT_EQ(e.Message, "uptime 500 -> 3");
  EXPECT_EQ(e.Metric, "redis.status.uptime_in_seconds");
  EXPECT_EQ(e.Level, "warn");
  // The event starts at the tick that noticed the drop, not at the time the server came up.
  EXPECT_EQ(e.Start, 1700000001u);
  EXPECT_EQ(e.Host, 42u);
  EXPECT_EQ(e.UUID.size(), 32u);
  EXPECT_EQ(samples_.Size(), 3u);
  Sample first = *samples_.TryRecv();
  EXPECT_EQ(first.Timestamp, 1700000000u);
  EXPECT_EQ(first.Host, 42u);
  EXPECT_EQ(state_->Get(), "OK");
}

TEST_F(CollectorTest, FullEventQueueLosesTheRestartEventButNotTheSample) {
  Chan<api::Event> full(1);
  // Takes the only slot, so the restart event below finds no room.
  ASSERT_EQ(full.TrySend(api::Event{}), SendStatus::Sent);
  StatusCollector c(samples_, full, faults_, nullptr, state_, {.hostID = 42});
  c.Process("uptime_in_seconds:500\r\n", At(1700000000));
  c.Process("uptime_in_seconds:3\r\n", At(1700000001));
  EXPECT_TRUE(logs_.Contains("unable to send event to events channel"));
  EXPECT_EQ(state_->Get(), "Error");
  EXPECT_EQ(samples_.Size(), 2u);
}

// The rate is the growth of the counter over the seconds between ticks: (160 - 100) / (1002 -
// 1000) = 30. The first reply has nothing to compare with and gives 0, and a missing operations
// field is fed as 0 too.
TEST_F(CollectorTest, FeedsTheCommandRateAndForwardsDecoratedStalls) {
  StatusCollector c = Make();
  auto detector = std::make_shared<RecordingDetector>();
  // The second observation starts the stall, the third continues it and the fourth ends it.
  detector->faulty = {false, true, true, false};
  // The test keeps its own shared pointer, so it can still read what the detector saw.
  c.Detector().AddDetector("stall", detector);
  c.Process("total_commands_processed:100\r\ninstantaneous_ops_per_sec:7\r\n", At(1000));
  c.Process("total_commands_processed:160\r\ninstantaneous_ops_per_sec:8\r\n", At(1002));
  c.Process("total_commands_processed:150\r\n", At(1003));  // counter went back: rate 0
  c.Process("total_commands_processed:250\r\n", At(1003));  // same second: rate 0
  EXPECT_EQ(detector->seen, (std::vector<std::pair<double, double>>{{0, 7}, {30, 8}, {0, 0}, {0, 0}}));
  EXPECT_TRUE(logs_.Contains("fault in progress"));

  ASSERT_EQ(faults_.Size(), 1u);  // started, to the tracker
  api::Event started = *faults_.TryRecv();
  EXPECT_EQ(started.Type, "Redis Server Stall");
  EXPECT_EQ(started.Metric, "redis.status.total_commands_processed");
  EXPECT_EQ(started.Level, "warn");
  EXPECT_EQ(started.Host, 42u);
  EXPECT_EQ(started.Category, "stall");
  EXPECT_EQ(started.Message, "Redis Server Stall - Duration 1.000000, Severity 2.500000");

  ASSERT_EQ(events_.Size(), 1u);  // ended, to the service
  EXPECT_EQ(events_.TryRecv()->Message, "Redis Server Stall - Duration 2.000000, Severity 2.500000");
  std::vector<Sample> samples;
  while (auto s = samples_.TryRecv()) samples.push_back(std::move(*s));
  ASSERT_EQ(samples.size(), 4u);
  // The fault is counted in the sample of the cycle in which it ended, the fourth, and not while
  // it was in progress.
  EXPECT_EQ(samples[3].Get("redis.status.halcyonmesh_faults").Value, 1);
  EXPECT_EQ(samples[3].Get("redis.status.halcyonmesh_faults").Type, 'c');
  EXPECT_EQ(samples[2].Points.count("redis.status.halcyonmesh_faults"), 0u);
}

TEST_F(CollectorTest, RealServerOneSamplePerTickWithCommandStats) {
  hm::testing::TempDir dir;
  const int port = hm::testing::FreePort();
  auto server = hm::testing::StartRedisOn(port, dir);
  auto pool = hm::testing::PoolFor(port);
  {
    auto conn = pool->Get();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->Do("SET", "k", "v"));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE((*conn)->Do("GET", "k"));
  }
  StatusCollector c = Make(FromPool(pool));
  c.Cycle(At(1700000000));
  c.Cycle(At(1700000001));
  ASSERT_EQ(samples_.Size(), 2u);
  Sample s = *samples_.TryRecv();
  EXPECT_EQ(s.Timestamp, 1700000000u);
  // The server was started for this test, so its running count is exactly the five GETs above.
  EXPECT_EQ(s.Get("redis.status.com_get.tput").Value, 5);
  EXPECT_EQ(s.Get("redis.status.com_get.tput").Type, 'd');
  EXPECT_GE(s.Get("redis.status.com_get.time_us").Value, 0);
  // The time spent cannot be foretold, so only its sign and its presence are checked.
  EXPECT_EQ(s.Points.count("redis.status.com_get.time_us"), 1u);
  EXPECT_EQ(s.Points.count("redis.status.connected_clients"), 1u);
  EXPECT_EQ(state_->Get(), "OK");
  // The second cycle saw the first one's INFO commands.
  EXPECT_GE(samples_.TryRecv()->Get("redis.status.com_info.tput").Value, 2);
}

TEST_F(CollectorTest, RealServerRestartOnTheSamePortAndOutage) {
  hm::testing::TempDir dir;
  const int port = hm::testing::FreePort();
  auto server = hm::testing::StartRedisOn(port, dir);
  auto pool = hm::testing::PoolFor(port);
  StatusCollector c = Make(FromPool(pool));
  // Let the uptime pass 1 s so that a fresh server reads lower.
  int64_t t = 1700000000;
  // At most 300 tries 100 ms apart, about 30 s. Each sample is taken out at once, so the channel
  // is empty when the outage begins.
  for (int i = 0; i < 300; ++i) {
    c.Cycle(At(t++));
    auto s = samples_.TryRecv();
    ASSERT_TRUE(s);
    if (s->Get("redis.status.uptime_in_seconds").Value >= 2) break;
    std::this_thread::sleep_for(100ms);
  }
  server.reset();
  c.Cycle(At(t++));
  EXPECT_EQ(state_->Get(), "Error");
  EXPECT_EQ(samples_.Size(), 0u);  // no sample for a failed cycle
  // Which line appears depends on whether the pool hands out a connection that has just died or
  // has to dial a new one.
  EXPECT_TRUE(logs_.Contains("Unable to get redis connection from pool") ||
              logs_.Contains("Error retrieving Redis INFO row:"));

  server = hm::testing::StartRedisOn(port, dir);
  c.Cycle(At(t++));
  if (state_->Get() == "Error") c.Cycle(At(t++));  // the first try may take a connection that died
  EXPECT_EQ(state_->Get(), "OK");
  // The uptime from before the outage is still the one compared with: the failed cycle in between
  // must not clear it.
  ASSERT_EQ(events_.Size(), 1u);
  EXPECT_THAT(events_.TryRecv()->Message, ::testing::MatchesRegex("uptime [0-9]+ -> [01]"));
}

// A user without +info: one warning, then one try (and one line) per
// interval, 1 min doubling; the server's ACL log shows what was sent.
TEST_F(CollectorTest, RealServerRefusedInfoIsTriedAgainLessOften) {
  hm::testing::TempDir dir;
  const int port = hm::testing::FreePort();
  auto server = hm::testing::StartRedisOn(port, dir);
  auto pool = hm::testing::PoolFor(port);
  // A failed ASSERT in here leaves only the lambda; it is recorded as a failure, but the test goes
  // on.
  auto acl = [&](const char* rule) {
    auto conn = pool->Get();  // not the one the collector holds
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->Do("ACL", "SETUSER", "default", rule));
  };
  StatusCollector c = Make(FromPool(pool));
  int64_t tick = 1700000000;
  c.Cycle(At(tick++));
  ASSERT_EQ(samples_.Size(), 1u);
  const Sample first = *samples_.TryRecv();

  acl("-info");
  // Each step: the seconds to run, the refusals the server has seen after
  // them (two a try: INFO and INFO commandstats go together), and the lines
  // of the task logged by then.
  int s = 0;
  // Tries fall at seconds 0, 60 and 180 and the next is due at 420, after waits of 1, 2 and 4
  // minutes. Up to second 59 that is one try with two refusals and one line, up to 179 two tries,
  // up to 419 three.
  hm::testing::RunRefusedSteps(
      s, {{59, 2, 1}, {179, 4, 2}, {419, 6, 3}}, *pool, *state_,
      [&](int second) {
        SetSteady(second);
        c.Cycle(At(tick++));
      },
      [&] { return LinesWith("getStatus:"); });
  EXPECT_EQ(samples_.Size(), 0u);
  EXPECT_EQ(LinesWith("[WARN]"), 1u);
  EXPECT_TRUE(logs_.Contains(
      "getStatus: the server refuses INFO to the agent's user (NOPERM this user has no permissions to run the "
      "'info' command); grant the user +info, for example with ACL SETUSER <user> +info. Trying again in 1m0s"))
      << logs_.Text();
  EXPECT_TRUE(logs_.Contains("getStatus: INFO still refused (NOPERM"));
  EXPECT_TRUE(logs_.Contains("); next try in 2m0s"));
  EXPECT_TRUE(logs_.Contains("); next try in 4m0s"));

  // Allowed again: found at the next try, and from there every cycle.
  acl("+info");
  // Second 420 is when the next try is due, so each of the 180 cycles from there yields a sample.
  for (; s < 420 + 180; ++s) {
    SetSteady(s);
    c.Cycle(At(tick++));
  }
  EXPECT_EQ(hm::testing::AclRefusals(*pool), 6);
  EXPECT_EQ(state_->Get(), "OK");
  EXPECT_EQ(samples_.Size(), 180u);  // from the try at 7 min on
  EXPECT_EQ(LinesWith("getStatus: INFO answers again; back to every cycle"), 1u);
  // One warning, two lines for the later refusals and one for the recovery.
  EXPECT_EQ(LinesWith("getStatus:"), 4u);
  Sample again;
  while (auto next = samples_.TryRecv()) again = std::move(*next);
  EXPECT_EQ(again.Points.count("redis.status.connected_clients"), 1u);
  EXPECT_GE(again.Get("redis.status.uptime_in_seconds").Value, first.Get("redis.status.uptime_in_seconds").Value);
  EXPECT_EQ(events_.Size(), 0u);
}

TEST_F(CollectorTest, DisabledCollectorReturnsAtOnce) {
  Chan<TickTime> ticks(1);  // never closed: the collector must not read it
  // A frequency of 0 turns the task off. If it read the ticks all the same, the test would hang
  // rather than fail.
  getStatus(samples_, events_, faults_, ticks, nullptr, state_, {.info_freq = 0});
  EXPECT_TRUE(logs_.Contains("show status sampling is disabled"));
}

}  // namespace
}  // namespace hm::redis
