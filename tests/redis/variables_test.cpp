/*
 * Tests the tracker that compares each CONFIG GET * reply with the settings it already knows,
 * raises an event per changed value and sends a snapshot when something changed. Apply takes a
 * reply as a flat list of names and values, Cycle fetches one first, and getVariables runs cycles
 * for as long as ticks arrive. The tracker keeps real values for comparing, while events,
 * snapshots and log lines carry secrets masked, and several tests search all that output for the
 * passwords they set. The rest covers connection errors, servers that refuse or lack the command,
 * and an outage shared with the status collector.
 */
#include "redis/variables.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "redis/redis_child.h"
#include "support/log_capture.h"
#include "support/redis_server.h"

namespace hm::redis {
namespace {

using namespace std::chrono_literals;
using polytick::TickTime;

// Needed for Cycle and the tick channel; Apply takes plain Unix seconds.
TickTime At(int64_t unix) { return TickTime{} + std::chrono::seconds(unix); }

// Owns the channels, log capture, check-in state and clock of the tracker under test. The snapshot
// channel holds ten, so longer tests have to drain it or change little.
class TrackerTest : public ::testing::Test {
 protected:
  // The tracker reads steady_ through the fixture at each call, so SetSteady takes effect on one
  // already built.
  VariablesTracker Make(ConnSource conns = nullptr) {
    return VariablesTracker(vars_, events_, std::move(conns), state_,
                            {.hostID = 42, .steady_now = [this] { return steady_; }});
  }
  // Moves the steady clock to s seconds from its start.
  void SetSteady(int s) { steady_ = std::chrono::steady_clock::time_point{} + std::chrono::seconds(s); }
  // Counts over the whole test, so lines from earlier steps are included.
  size_t LinesWith(const std::string& text) const { return hm::testing::Occurrences(logs_.Text(), text); }
  std::chrono::steady_clock::time_point steady_{};
  hm::testing::LogCapture logs_{log::kDebug};
  Chan<api::StringMap> vars_{10};
  Chan<api::Event> events_{40};
  std::shared_ptr<agent::health::checkin::State> state_ =
      agent::health::checkin::StartWithTimeout("getVariables", 0s);
};

TEST_F(TrackerTest, ChangesRaiseEventsAndSnapshots) {
  VariablesTracker t = Make();
  // The first reply has nothing to be compared with: it yields a full snapshot but no events.
  t.Apply({"maxmemory", "0", "timeout", "300"}, 100);
  EXPECT_EQ(events_.Size(), 0u);
  EXPECT_EQ(*vars_.TryRecv(), (api::StringMap{{"maxmemory", "0"}, {"timeout", "300"}}));
  EXPECT_EQ(state_->Get(), "OK");

  t.Apply({"maxmemory", "100", "timeout", "300"}, 101);
  ASSERT_EQ(events_.Size(), 1u);
  api::Event e = *events_.TryRecv();
  EXPECT_EQ(e.Type, "Database Configuration Change");
  EXPECT_EQ(e.Level, "info");
  EXPECT_EQ(e.Metric, "maxmemory");
  EXPECT_EQ(e.Message, "maxmemory: '0' -> '100'");
  EXPECT_EQ(e.Start, 101u);
  EXPECT_EQ(e.Host, 42u);
  EXPECT_TRUE(logs_.Contains("variable maxmemory '0' -> '100'"));
  EXPECT_EQ(*vars_.TryRecv(), (api::StringMap{{"maxmemory", "100"}, {"timeout", "300"}}));

  t.Apply({"maxmemory", "100", "timeout", "300"}, 102);  // nothing new
  EXPECT_EQ(events_.Size(), 0u);
  EXPECT_EQ(vars_.Size(), 0u);
  EXPECT_EQ(state_->Get(), "OK");

  // A new name with a value is a change from the empty string. A new name with an empty value
  // equals that, so emptyopt raises no event and stays out of the snapshot.
  t.Apply({"maxmemory", "100", "newopt", "x", "emptyopt", ""}, 103);  // timeout missing: stays known
  ASSERT_EQ(events_.Size(), 1u);
  EXPECT_EQ(events_.TryRecv()->Message, "newopt: '' -> 'x'");
  EXPECT_EQ(*vars_.TryRecv(), (api::StringMap{{"maxmemory", "100"}, {"newopt", "x"}, {"timeout", "300"}}));
}

TEST_F(TrackerTest, MalformedRepliesLeaveTheKnownSettings) {
  VariablesTracker t = Make();
  t.Apply({"maxmemory", "0"}, 100);
  // Takes out the first snapshot, so that the size of 0 at the end shows that the bad replies sent
  // none.
  vars_.TryRecv();
  struct Case {
    const char* name;
    std::vector<std::string> reply;
    const char* line;
  };
  // The order matters: the odd length is logged, and the empty reply after it is held back as the
  // same kind of failure with another number. The third has an even length but not one usable
  // name, which is an error as well.
  const Case cases[] = {
      {"odd", {"a", "1", "b"}, "Unexpected 'CONFIG GET *' reply length: 3"},
      // The same failure as the one before, numbers aside: counted, not logged.
      {"empty", {}, ""},
      {"only empty names", {"", "1", "", "2"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sets the state back, so that the Error below has to come from this reply and not from the
    // one before.
    state_->Ok();
    t.Apply(c.reply, 101);
    EXPECT_EQ(state_->Get(), "Error");
    if (*c.line) {
      EXPECT_TRUE(logs_.Contains(c.line));
    }
  }
  EXPECT_FALSE(logs_.Contains("reply length: 0"));
  // One usable pair is enough for a good reply. It ends the run of failures with one line, and
  // since its value is the known one there is neither an event nor a snapshot.
  t.Apply({"", "ignored", "maxmemory", "0"}, 102);  // an empty name is skipped
  EXPECT_EQ(state_->Get(), "OK");
  EXPECT_TRUE(logs_.Contains("getVariables: reading CONFIG GET * again (after 2 failures in "));
  EXPECT_EQ(t.Known(), (api::StringMap{{"maxmemory", "0"}}));
  EXPECT_EQ(vars_.Size(), 0u);
  EXPECT_EQ(events_.Size(), 0u);
}

TEST_F(TrackerTest, FullEventQueueLosesTheEventButRecordsTheChange) {
  Chan<api::Event> full(1);
  // The only slot is taken, so the event for the change below cannot be sent.
  ASSERT_EQ(full.TrySend(api::Event{}), SendStatus::Sent);
  VariablesTracker t(vars_, full, nullptr, state_, {});
  t.Apply({"maxmemory", "0"}, 100);
  t.Apply({"maxmemory", "1"}, 101);
  EXPECT_TRUE(logs_.Contains("unable to send event to events channel"));
  EXPECT_EQ(state_->Get(), "Error");
  EXPECT_EQ(vars_.Size(), 2u);
  // The new value is kept although its event was lost, so the next reply with 1 counts as
  // unchanged.
  EXPECT_EQ(t.Known().at("maxmemory"), "1");
}

// A secret that is set shows four stars and an empty one three, so a reader can tell the two apart
// without learning the value or its length.
TEST(SecretSettingsTest, Masking) {
  EXPECT_EQ(ShownValue("requirepass", "s3cret"), "****");
  EXPECT_EQ(ShownValue("masterauth", ""), "***");
  EXPECT_EQ(ShownValue("tls-key-file-pass", "x"), "****");
  EXPECT_EQ(ShownValue("tls-client-key-file-pass", ""), "***");
  EXPECT_EQ(ShownValue("maxmemory", "5"), "5");
  EXPECT_EQ(ShownValue("passive", "5"), "5");
}

// A plain search for a word or an ending cannot satisfy both lists: bypass ends just as
// requirepass does, and password-file begins with a word that makes sentinel-password secret. User
// names are shown as they are.
TEST(SecretSettingsTest, WhichNamesAreSecret) {
  for (const char* name : {"requirepass", "masterauth", "primaryauth", "auth", "tls-key-file-pass",
                           "tls-client-key-file-pass", "sentinel-password", "tls-key-file-password"}) {
    EXPECT_TRUE(IsSecretSetting(name)) << name;
  }
  for (const char* name : {"masteruser", "primaryuser", "tls-auth-clients", "passive", "password-file",
                           "requirepassx", "hide-user-data-from-log", "bypass", "passwordless", ""}) {
    EXPECT_FALSE(IsSecretSetting(name)) << name;
  }
}

TEST_F(TrackerTest, RealServerSettingsChangesAndSecrets) {
  hm::testing::TempDir dir;
  const int port = hm::testing::FreePort();
  // Both passwords, and the one set later, contain the same word, so a single search of the log
  // finds a leak of any of them.
  auto server =
      hm::testing::StartRedisOn(port, dir, {"--masterauth", "first-secret", "--requirepass", "pw-secret"});
  auto pool = hm::testing::PoolFor(port, "pw-secret");
  VariablesTracker t = Make(FromPool(pool));

  t.Cycle(At(1700000000));
  EXPECT_EQ(state_->Get(), "OK");
  api::StringMap first = *vars_.TryRecv();
  EXPECT_GT(first.size(), 100u);
  EXPECT_EQ(first.at("masterauth"), "****");
  EXPECT_EQ(first.at("requirepass"), "****");
  EXPECT_EQ(first.at("tls-key-file-pass"), "***");
  // The real value has to stay in the tracker: compared by their masks, the first and second
  // password would look the same and the change below would be missed.
  EXPECT_EQ(t.Known().at("masterauth"), "first-secret");

  {
    auto conn = pool->Get();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->Do("CONFIG", "SET", "maxmemory-samples", "7"));
    ASSERT_TRUE((*conn)->Do("CONFIG", "SET", "masterauth", "second-secret"));
  }
  t.Cycle(At(1700000001));
  // Keyed by setting, so the order of the events does not matter; two events for one setting would
  // show up as one.
  std::map<std::string, std::string> messages;
  while (auto e = events_.TryRecv()) messages[e->Metric] = e->Message;
  EXPECT_EQ(messages,
            (std::map<std::string, std::string>{{"masterauth", "masterauth: '****' -> '****'"},
                                                {"maxmemory-samples", "maxmemory-samples: '5' -> '7'"}}));
  api::StringMap second = *vars_.TryRecv();
  EXPECT_EQ(second.at("maxmemory-samples"), "7");
  EXPECT_EQ(second.at("masterauth"), "****");
  EXPECT_TRUE(logs_.Contains("variable masterauth '****' -> '****'"));
  const std::string out = logs_.Text();
  // The log is captured from debug level up, so this covers the debug lines too.
  EXPECT_EQ(out.find("secret"), std::string::npos) << out;

  t.Cycle(At(1700000002));  // unchanged
  EXPECT_EQ(vars_.Size(), 0u);
  EXPECT_EQ(events_.Size(), 0u);

  server.reset();  // refused from now on
  t.Cycle(At(1700000003));
  // Cycles again only if the first attempt gave no event, which is why exactly one is expected
  // below.
  if (events_.Size() == 0) {
    t.Cycle(At(1700000004));  // a pooled connection may fail first
  }
  EXPECT_EQ(state_->Get(), "Error");
  ASSERT_EQ(events_.Size(), 1u);
  api::Event e = *events_.TryRecv();
  EXPECT_EQ(e.Type, "Database Connection Error");
  EXPECT_EQ(e.Level, "warn");
  EXPECT_EQ(e.Host, 42u);
  EXPECT_THAT(e.Message, ::testing::EndsWith("connection refused"));
}

// A connection-error event follows the error's cause, whatever its text.
TEST_F(TrackerTest, ConnectionEventsFollowTheCauseNotTheText) {
  // The first and fourth errors have the same text and type but differ in cause, and only the one
  // with a cause raises an event. A refused connection and a failed name lookup count; a timeout
  // does not.
  const std::vector<std::pair<Error, bool>> cases = {
      {Error("dial tcp 127.0.0.1:6379: connect: connection refused", "*net.OpError", Cause::ConnectionRefused),
       true},
      {Error("the server turned the call away", "*net.OpError", Cause::ConnectionRefused), true},
      {Error("dial tcp: lookup db1: no such host", "*net.OpError", Cause::NameResolution), true},
      {Error("dial tcp 127.0.0.1:6379: connect: connection refused", "*net.OpError"), false},
      {Error("DNS error trying to connect to db1"), false},
      {Error("dial tcp 10.0.0.1:6379: i/o timeout", "*net.OpError", Cause::Timeout), false},
  };
  for (const auto& [err, event] : cases) {
    SCOPED_TRACE(err.message);
    // A new tracker for each case, so no failure remembered from the case before can affect this
    // one. The lambda refers to err, which outlives the tracker within the loop body.
    VariablesTracker t = Make([&err]() -> Result<client::PooledConn> { return std::unexpected(err); });
    t.Cycle(At(1700000000));
    // The check-in shows the failure in every case, with or without an event.
    EXPECT_EQ(state_->Get(), "Error");
    auto e = events_.TryRecv();
    ASSERT_EQ(e.has_value(), event);
    if (e) {
      EXPECT_EQ(e->Type, "Database Connection Error");
      EXPECT_EQ(e->Message, err.message);
      EXPECT_EQ(e->Start, 1700000000u);
    }
  }
}

// Valkey 8 answers CONFIG GET * with the replication password under a
// second name, primaryauth, beside masterauth.
TEST_F(TrackerTest, Valkey8PrimaryAuthNeverLeavesTheTracker) {
  const std::string valkey = hm::testing::SharedServerBinary("valkey-8.0.1");
  // Without that build the test is skipped and not failed, so a green run alone does not show that
  // it ran.
  if (valkey.empty()) GTEST_SKIP() << "no valkey-8.0.1 build on this machine";
  hm::testing::RedisServer server(
      {.binary = valkey, .password = "pw-hidden", .args = {"--masterauth", "first-hidden"}});
  auto pool = hm::testing::PoolFor(server.port(), "pw-hidden");
  VariablesTracker t = Make(FromPool(pool));

  // Everything sent is kept until the end, so that the last searches cover the first cycle as well
  // as the second.
  std::vector<api::StringMap> uploads;
  std::vector<api::Event> events;
  auto drain = [&] {
    while (auto v = vars_.TryRecv()) uploads.push_back(std::move(*v));
    while (auto e = events_.TryRecv()) events.push_back(std::move(*e));
  };
  t.Cycle(At(1700000000));
  ASSERT_EQ(state_->Get(), "OK");
  EXPECT_EQ(t.Known().at("primaryauth"), "first-hidden");  // the server does send it under that name
  drain();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].at("primaryauth"), "****");
  EXPECT_EQ(uploads[0].at("masterauth"), "****");
  // An empty setting in the first reply does appear in the snapshot, and one that is not secret
  // shows as empty and not as stars.
  EXPECT_EQ(uploads[0].at("primaryuser"), "");

  {
    auto conn = pool->Get();
    ASSERT_TRUE(conn);
    // Set under one name, the password changes under both, so two events are expected.
    ASSERT_TRUE((*conn)->Do("CONFIG", "SET", "primaryauth", "second-hidden"));
  }
  t.Cycle(At(1700000001));
  drain();
  ASSERT_EQ(uploads.size(), 2u);
  std::map<std::string, std::string> messages;
  for (const api::Event& e : events) messages[e.Metric] = e.Message;
  EXPECT_EQ(messages, (std::map<std::string, std::string>{{"masterauth", "masterauth: '****' -> '****'"},
                                                          {"primaryauth", "primaryauth: '****' -> '****'"}}));
  EXPECT_TRUE(logs_.Contains("variable primaryauth '****' -> '****'"));

  for (const api::StringMap& upload : uploads) {
    for (const auto& [name, value] : upload) EXPECT_EQ(value.find("hidden"), std::string::npos) << name;
  }
  for (const api::Event& e : events) EXPECT_EQ(e.Message.find("hidden"), std::string::npos) << e.Message;
  const std::string out = logs_.Text();
  EXPECT_EQ(out.find("hidden"), std::string::npos) << out;
}

// A user without +config|get: one warning, then one try (and one line) per
// interval, 1 min doubling; the server's ACL log shows what was sent. Once
// allowed, the next try finds it and reads what changed meanwhile.
TEST_F(TrackerTest, RealServerRefusedConfigIsTriedAgainLessOften) {
  hm::testing::TempDir dir;
  const int port = hm::testing::FreePort();
  auto server = hm::testing::StartRedisOn(port, dir);
  auto pool = hm::testing::PoolFor(port);
  // A failed ASSERT in here ends only the lambda; the test itself carries on with the failure
  // recorded.
  auto run = [&](auto... args) {
    auto conn = pool->Get();  // not the one the tracker holds
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->Do(args...));
  };
  VariablesTracker t = Make(FromPool(pool));
  int64_t tick = 1700000000;
  t.Cycle(At(tick++));
  ASSERT_EQ(vars_.Size(), 1u);
  vars_.TryRecv();

  run("ACL", "SETUSER", "default", "-config|get");
  int s = 0;
  // One command a try, so the refusals equal the tries: at seconds 0, 60 and 180, with the next
  // due at 420.
  hm::testing::RunRefusedSteps(
      s, {{59, 1, 1}, {179, 2, 2}, {419, 3, 3}}, *pool, *state_,
      [&](int second) {
        SetSteady(second);
        t.Cycle(At(tick++));
      },
      [&] { return LinesWith("getVariables:"); });
  EXPECT_EQ(LinesWith("[WARN]"), 1u);
  EXPECT_TRUE(logs_.Contains(
      "getVariables: the server refuses CONFIG GET to the agent's user (NOPERM this user has no permissions to run "
      "the 'config|get' command); grant the user +config|get, for example with ACL SETUSER <user> +config|get. "
      "Trying again in 1m0s, then less and less often, up to every 1h0m0s"))
      << logs_.Text();
  EXPECT_TRUE(logs_.Contains("getVariables: CONFIG GET still refused (NOPERM"));
  EXPECT_TRUE(logs_.Contains("); next try in 4m0s"));
  EXPECT_EQ(events_.Size(), 0u);  // a refusal is no connection error

  run("ACL", "SETUSER", "default", "+config|get");
  // Changed while the tracker is waiting, to show that the first reply after the refusals is
  // compared with the settings known from before them.
  run("CONFIG", "SET", "maxmemory-samples", "9");
  // Runs whatever seconds are left up to 419. The command is allowed again by now, but the tracker
  // cannot know that before its next try.
  for (; s < 420; ++s) {
    SetSteady(s);
    t.Cycle(At(tick++));
  }
  EXPECT_EQ(vars_.Size(), 0u);  // not tried before its time
  // Second 420, exactly when the next try is due.
  SetSteady(s++);
  t.Cycle(At(tick++));
  EXPECT_EQ(state_->Get(), "OK");
  EXPECT_EQ(LinesWith("getVariables: CONFIG GET answers again; back to every cycle"), 1u);
  ASSERT_EQ(events_.Size(), 1u);
  EXPECT_EQ(events_.TryRecv()->Message, "maxmemory-samples: '5' -> '9'");
  ASSERT_EQ(vars_.Size(), 1u);
  EXPECT_EQ(vars_.TryRecv()->at("maxmemory-samples"), "9");

  run("CONFIG", "SET", "maxmemory-samples", "10");
  SetSteady(s++);
  t.Cycle(At(tick++));  // the very next cycle reads again
  ASSERT_EQ(vars_.Size(), 1u);
  EXPECT_EQ(vars_.TryRecv()->at("maxmemory-samples"), "10");
  // One warning, two lines for the later refusals and one for the recovery; the last cycle adds
  // none.
  EXPECT_EQ(LinesWith("getVariables:"), 4u);
  EXPECT_EQ(hm::testing::AclRefusals(*pool), 3);
}

// CONFIG renamed away: the task warns once and goes on, trying again at
// growing intervals, until its ticks end.
TEST_F(TrackerTest, ServerWithoutConfigIsTriedAgainLessOften) {
  hm::testing::TempDir dir;
  const int port = hm::testing::FreePort();
  // An empty new name takes the command away altogether, so the server answers with an unknown
  // command error and not with a refusal by its access rules.
  auto server = hm::testing::StartRedisOn(port, dir, {"--rename-command", "CONFIG", ""});
  Chan<TickTime> ticks(200);
  // Queues all ticks ahead, seconds 0 to 180, and closes the channel, so getVariables works
  // through them on this thread and then returns.
  for (int s = 0; s < 181; ++s) ASSERT_EQ(ticks.TrySend(At(1700000000 + s)), SendStatus::Sent);
  ticks.Close();
  int now = 0;
  // The clock moves a second each time the tracker reads it (once a cycle
  // that tries, and once more when it is refused).
  getVariables(vars_, events_, ticks, FromPool(hm::testing::PoolFor(port)), state_, {.steady_now = [&] {
                 return std::chrono::steady_clock::time_point{} + std::chrono::seconds(now++);
               }});
  EXPECT_EQ(LinesWith("[WARN]"), 1u);
  EXPECT_TRUE(
      logs_.Contains("getVariables: the server does not know CONFIG GET: renamed or disabled (ERR unknown "
                     "command 'CONFIG'"))
      << logs_.Text();
  EXPECT_TRUE(logs_.Contains("getVariables: CONFIG GET still refused (ERR unknown command"));
  EXPECT_EQ(state_->Get(), "Error");
  EXPECT_EQ(vars_.Size(), 0u);
}

// Both collectors on one pool, as the agent runs them, through a two-minute
// outage of their server: a few lines, and one line each when it is back.
TEST_F(TrackerTest, OutageCostsAFewLinesAMinute) {
  hm::testing::RedisServer server;
  auto pool = hm::testing::PoolFor(server.port());
  // Nobody reads the samples here, so the channel needs room for all successful cycles; 400 is
  // more than the test runs.
  Chan<telemetry::Sample> samples(400);
  // The collector gets a check-in state of its own, so that each task can be judged apart from the
  // other.
  auto status = agent::health::checkin::StartWithTimeout("getStatus", 0s);
  StatusCollector collector(samples, events_, Chan<api::Event>(5), FromPool(pool), status,
                            {.hostID = 42, .steady_now = [this] { return steady_; }});
  VariablesTracker tracker = Make(FromPool(pool));
  int s = 0;
  // One call is one second of both clocks for both tasks, run one after the other on this thread.
  auto cycle = [&] {
    SetSteady(s);
    collector.Cycle(At(1700000000 + s));
    tracker.Cycle(At(1700000000 + s));
    while (events_.TryRecv()) {
    }  // the event reporter's part: connection errors wait for room
    ++s;
  };
  cycle();
  ASSERT_EQ(status->Get(), "OK");
  ASSERT_EQ(state_->Get(), "OK");
  // Marks where the outage begins in the log, so that lines from the healthy start are not
  // counted.
  const size_t before = logs_.Text().size();

  server.Stop();
  for (int i = 0; i < 120; ++i) cycle();
  EXPECT_EQ(status->Get(), "Error");
  EXPECT_EQ(state_->Get(), "Error");
  const std::string outage = logs_.Text().substr(before);
  size_t lines = 0;  // at INFO and above, as the agent logs by default
  std::istringstream in(outage);
  // Adds 1 for each line without the debug mark, as the comparison yields a bool.
  for (std::string line; std::getline(in, line);) lines += line.find("[DEBUG]") == std::string::npos;
  // Each task: its first failure (and one more should the first cycle meet
  // the connection that died rather than a refused dial), then a count once
  // a minute: one so far, the next is due as the outage ends.
  EXPECT_LE(lines, 2u * (2 + 2)) << outage;
  EXPECT_GE(lines, 2u * (1 + 1)) << outage;
  EXPECT_THAT(outage, ::testing::HasSubstr("Unable to get redis connection from pool: dial tcp 127.0.0.1:" +
                                           server.port_text() + ": connect: connection refused"));
  // One failure a second makes 60 repeats in a minute.
  EXPECT_THAT(outage, ::testing::HasSubstr("connection refused (repeated 60 times in the last minute)"));

  server.Restart();
  // Two cycles are given for the recovery, and the counts of one below show that the second adds
  // no further line.
  cycle();
  cycle();
  EXPECT_EQ(status->Get(), "OK");
  EXPECT_EQ(state_->Get(), "OK");
  const std::string after = logs_.Text().substr(before + outage.size());
  EXPECT_EQ(LinesWith("getStatus: reading Redis INFO again (after "), 1u) << after;
  EXPECT_EQ(LinesWith("getVariables: reading CONFIG GET * again (after "), 1u) << after;
  // The first failure is at second 1 and the first success at second 121, which makes 120 s.
  EXPECT_THAT(after, ::testing::HasSubstr("failures in 2m0s)"));
  status->Exit();
}

TEST_F(TrackerTest, DisabledTrackerReturnsAtOnce) {
  Chan<TickTime> ticks(1);
  // Nothing fills or closes the ticks, so a tracker that waited for one in spite of the frequency
  // of 0 would hang here.
  getVariables(vars_, events_, ticks, nullptr, state_, {.vars_freq = 0});
  EXPECT_TRUE(logs_.Contains("getVariables is disabled"));
}

}  // namespace
}  // namespace hm::redis
