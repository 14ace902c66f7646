#include "redis/variables.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/redis_server.h"
#include "redis/redis_child.h"

namespace hm::redis {
namespace {

using namespace std::chrono_literals;
using polytick::TickTime;

TickTime At(int64_t unix) { return TickTime{} + std::chrono::seconds(unix); }

class TrackerTest : public ::testing::Test {
 protected:
  VariablesTracker Make(ConnSource conns = nullptr) {
    return VariablesTracker(vars_, events_, std::move(conns), state_, {.hostID = 42});
  }
  hm::testing::LogCapture logs_{log::kDebug};
  Chan<api::StringMap> vars_{10};
  Chan<api::Event> events_{40};
  std::shared_ptr<checkin::State> state_ = checkin::StartWithTimeout("getVariables", 0s);
};

TEST_F(TrackerTest, ChangesRaiseEventsAndSnapshots) {
  VariablesTracker t = Make();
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

  t.Apply({"maxmemory", "100", "newopt", "x", "emptyopt", ""}, 103);  // timeout missing: stays known
  ASSERT_EQ(events_.Size(), 1u);
  EXPECT_EQ(events_.TryRecv()->Message, "newopt: '' -> 'x'");
  EXPECT_EQ(*vars_.TryRecv(), (api::StringMap{{"maxmemory", "100"}, {"newopt", "x"}, {"timeout", "300"}}));
}

TEST_F(TrackerTest, MalformedRepliesLeaveTheKnownSettings) {
  VariablesTracker t = Make();
  t.Apply({"maxmemory", "0"}, 100);
  vars_.TryRecv();
  struct Case {
    const char* name;
    std::vector<std::string> reply;
    const char* line;
  };
  const Case cases[] = {
      {"odd", {"a", "1", "b"}, "Unexpected 'CONFIG GET *' reply length: 3"},
      {"empty", {}, "Unexpected 'CONFIG GET *' reply length: 0"},
      {"only empty names", {"", "1", "", "2"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state_->Ok();
    t.Apply(c.reply, 101);
    EXPECT_EQ(state_->Get(), "Error");
    if (*c.line) {
      EXPECT_TRUE(logs_.Contains(c.line));
    }
  }
  t.Apply({"", "ignored", "maxmemory", "0"}, 102);  // an empty name is skipped
  EXPECT_EQ(state_->Get(), "OK");
  EXPECT_EQ(t.Known(), (api::StringMap{{"maxmemory", "0"}}));
  EXPECT_EQ(vars_.Size(), 0u);
  EXPECT_EQ(events_.Size(), 0u);
}

TEST_F(TrackerTest, FullEventQueueLosesTheEventButRecordsTheChange) {
  Chan<api::Event> full(1);
  ASSERT_EQ(full.TrySend(api::Event{}), SendStatus::Sent);
  VariablesTracker t(vars_, full, nullptr, state_, {});
  t.Apply({"maxmemory", "0"}, 100);
  t.Apply({"maxmemory", "1"}, 101);
  EXPECT_TRUE(logs_.Contains("unable to send event to events channel"));
  EXPECT_EQ(state_->Get(), "Error");
  EXPECT_EQ(vars_.Size(), 2u);
  EXPECT_EQ(t.Known().at("maxmemory"), "1");
}

TEST(SecretSettingsTest, Masking) {
  EXPECT_EQ(ShownValue("requirepass", "s3cret"), "****");
  EXPECT_EQ(ShownValue("masterauth", ""), "***");
  EXPECT_EQ(ShownValue("tls-key-file-pass", "x"), "****");
  EXPECT_EQ(ShownValue("tls-client-key-file-pass", ""), "***");
  EXPECT_EQ(ShownValue("maxmemory", "5"), "5");
  EXPECT_EQ(ShownValue("passive", "5"), "5");
}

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
  auto server = hm::testing::StartRedisOn(port, dir, {"--masterauth", "first-secret", "--requirepass", "pw-secret"});
  auto pool = hm::testing::PoolFor(port, "pw-secret");
  VariablesTracker t = Make(FromPool(pool));

  ASSERT_TRUE(t.Cycle(At(1700000000)));
  EXPECT_EQ(state_->Get(), "OK");
  api::StringMap first = *vars_.TryRecv();
  EXPECT_GT(first.size(), 100u);
  EXPECT_EQ(first.at("masterauth"), "****");
  EXPECT_EQ(first.at("requirepass"), "****");
  EXPECT_EQ(first.at("tls-key-file-pass"), "***");
  EXPECT_EQ(t.Known().at("masterauth"), "first-secret");

  {
    auto conn = pool->Get();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->Do("CONFIG", "SET", "maxmemory-samples", "7"));
    ASSERT_TRUE((*conn)->Do("CONFIG", "SET", "masterauth", "second-secret"));
  }
  ASSERT_TRUE(t.Cycle(At(1700000001)));
  std::map<std::string, std::string> messages;
  while (auto e = events_.TryRecv()) messages[e->Metric] = e->Message;
  EXPECT_EQ(messages, (std::map<std::string, std::string>{
                          {"masterauth", "masterauth: '****' -> '****'"},
                          {"maxmemory-samples", "maxmemory-samples: '5' -> '7'"}}));
  api::StringMap second = *vars_.TryRecv();
  EXPECT_EQ(second.at("maxmemory-samples"), "7");
  EXPECT_EQ(second.at("masterauth"), "****");
  EXPECT_TRUE(logs_.Contains("variable masterauth '****' -> '****'"));
  const std::string out = logs_.Text();
  EXPECT_EQ(out.find("secret"), std::string::npos) << out;

  ASSERT_TRUE(t.Cycle(At(1700000002)));  // unchanged
  EXPECT_EQ(vars_.Size(), 0u);
  EXPECT_EQ(events_.Size(), 0u);

  server.reset();  // refused from now on
  ASSERT_TRUE(t.Cycle(At(1700000003)));
  if (events_.Size() == 0) {
    ASSERT_TRUE(t.Cycle(At(1700000004)));  // a pooled connection may fail first
  }
  EXPECT_EQ(state_->Get(), "Error");
  ASSERT_EQ(events_.Size(), 1u);
  api::Event e = *events_.TryRecv();
  EXPECT_EQ(e.Type, "Database Connection Error");
  EXPECT_EQ(e.Level, "warn");
  EXPECT_EQ(e.Host, 42u);
  EXPECT_THAT(e.Message, ::testing::EndsWith("connection refused"));
}

// Valkey 8 answers CONFIG GET * with the replication password under a
// second name, primaryauth, beside masterauth.
TEST_F(TrackerTest, Valkey8PrimaryAuthNeverLeavesTheTracker) {
  const std::string valkey = hm::testing::SharedServerBinary("valkey-8.0.1");
  if (valkey.empty()) GTEST_SKIP() << "no valkey-8.0.1 build on this machine";
  hm::testing::RedisServer server(
      {.binary = valkey, .password = "pw-hidden", .args = {"--masterauth", "first-hidden"}});
  auto pool = hm::testing::PoolFor(server.port(), "pw-hidden");
  VariablesTracker t = Make(FromPool(pool));

  std::vector<api::StringMap> uploads;
  std::vector<api::Event> events;
  auto drain = [&] {
    while (auto v = vars_.TryRecv()) uploads.push_back(std::move(*v));
    while (auto e = events_.TryRecv()) events.push_back(std::move(*e));
  };
  ASSERT_TRUE(t.Cycle(At(1700000000)));
  ASSERT_EQ(state_->Get(), "OK");
  EXPECT_EQ(t.Known().at("primaryauth"), "first-hidden");  // the server does send it under that name
  drain();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].at("primaryauth"), "****");
  EXPECT_EQ(uploads[0].at("masterauth"), "****");
  EXPECT_EQ(uploads[0].at("primaryuser"), "");

  {
    auto conn = pool->Get();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->Do("CONFIG", "SET", "primaryauth", "second-hidden"));
  }
  ASSERT_TRUE(t.Cycle(At(1700000001)));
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

TEST_F(TrackerTest, RealServerRefusedConfigBetweenGoodCycles) {
  hm::testing::TempDir dir;
  const int port = hm::testing::FreePort();
  auto server = hm::testing::StartRedisOn(port, dir);
  auto pool = hm::testing::PoolFor(port);
  auto run = [&](auto... args) {
    auto conn = pool->Get();  // not the one the tracker holds
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->Do(args...));
  };
  VariablesTracker t = Make(FromPool(pool));
  ASSERT_TRUE(t.Cycle(At(1700000000)));
  ASSERT_EQ(vars_.Size(), 1u);
  vars_.TryRecv();

  run("ACL", "SETUSER", "default", "-config");
  ASSERT_TRUE(t.Cycle(At(1700000001)));  // refused, not unknown: the task goes on
  EXPECT_EQ(state_->Get(), "Error");
  EXPECT_TRUE(logs_.Contains("NOPERM"));

  // Read again after the error reply, the list is compared with the last
  // one applied: only the setting changed meanwhile shows.
  run("ACL", "SETUSER", "default", "+config");
  run("CONFIG", "SET", "maxmemory-samples", "9");
  ASSERT_TRUE(t.Cycle(At(1700000002)));
  EXPECT_EQ(state_->Get(), "OK");
  ASSERT_EQ(events_.Size(), 1u);
  EXPECT_EQ(events_.TryRecv()->Message, "maxmemory-samples: '5' -> '9'");
  ASSERT_EQ(vars_.Size(), 1u);
  EXPECT_EQ(vars_.TryRecv()->at("maxmemory-samples"), "9");

  ASSERT_TRUE(t.Cycle(At(1700000003)));  // unchanged
  EXPECT_EQ(vars_.Size(), 0u);
  EXPECT_EQ(events_.Size(), 0u);
}

TEST_F(TrackerTest, ServerWithoutConfigEndsTheTask) {
  hm::testing::TempDir dir;
  const int port = hm::testing::FreePort();
  auto server = hm::testing::StartRedisOn(port, dir, {"--rename-command", "CONFIG", ""});
  Chan<TickTime> ticks(1);
  ASSERT_EQ(ticks.TrySend(At(1700000000)), SendStatus::Sent);  // never closed: the task must end by itself
  getVariables(vars_, events_, ticks, FromPool(hm::testing::PoolFor(port)), state_, {});
  EXPECT_TRUE(logs_.Contains("CONFIG GET unsupported. Exiting getVariables()"));
}

TEST_F(TrackerTest, DisabledTrackerReturnsAtOnce) {
  Chan<TickTime> ticks(1);
  getVariables(vars_, events_, ticks, nullptr, state_, {.varsFreq = 0});
  EXPECT_TRUE(logs_.Contains("getVariables is disabled"));
}

}  // namespace
}  // namespace hm::redis
