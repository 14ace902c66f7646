// The two collectors as tasks on a loop thread against real redis-servers:
// the samples, settings, events, lines and check-in words of the threaded
// collectors; a server stopped with SIGSTOP failing cycles at their deadline
// while the loop goes on, and not holding up its stop; dropped ticks; the
// refused-command rule; faults. The loop's clock is a fake one the test
// moves wherever the test is about time; every wait is for the event.
#include "redis/loop_collectors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "agent/health/checkin.h"
#include "base/fake_loop_clock.h"
#include "redis/agent_main.h"
#include "redis/loop_runner.h"
#include "redis/redis_child.h"
#include "support/log_capture.h"
#include "support/redis_server.h"

namespace hm::redis {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using namespace std::chrono_literals;
using telemetry::Sample;

// A task's word in the check-in table ("" when it has none).
std::string Word(const std::string& name) {
  auto tasks = agent::health::checkin::Snapshot().Tasks;
  if (!tasks) return "";
  for (const auto& t : *tasks) {
    if (t.Name == name) return t.Status;
  }
  return "";
}

// The names of a sample's points other than the per-command ones, which
// depend on what the server was asked before.
std::set<std::string> FieldNames(const Sample& s) {
  std::set<std::string> names;
  for (const auto& [name, point] : s.Points) {
    if (!name.starts_with("redis.status.com_")) names.insert(name);
  }
  return names;
}

client::AsyncPoolOptions PoolOn(int port) {
  client::AsyncPoolOptions o;
  o.address = "127.0.0.1:" + std::to_string(port);
  o.dial = client::DialOptions{};  // the agent's 30 s time-outs
  return o;
}

class LoopCollectorsTest : public ::testing::Test {
 protected:
  void SetUp() override { agent::health::checkin::ResetForTest(); }
  ~LoopCollectorsTest() override {
    if (server_) server_->Signal(SIGCONT);
    runner_->Stop();
    collectors_.reset();
    extra_.reset();
    agent::health::checkin::ResetForTest();
  }

  // The collectors on the loop, on a server at port.
  void Start(int port, LoopCollectorsSettings settings = {}) {
    if (settings.status.hostID == 0) settings.status.hostID = 42;
    if (settings.variables.hostID == 0) settings.variables.hostID = 42;
    runner_->On([&] {
      collectors_ = std::make_unique<LoopCollectors>(runner_->loop(), PoolOn(port), queues_, std::move(settings));
    });
  }
  // A server of the test's own on a port it keeps, so that it can be
  // stopped and continued.
  int StartServer() {
    port_ = testing::FreePort();
    server_ = testing::StartRedisOn(port_, dir_);
    return port_;
  }
  void UseFakeClock() {
    clock_ = std::make_shared<FakeLoopClock>();
    runner_ = std::make_unique<testing::LoopRunner>(clock_);
  }
  // Moves the fake clock on and wakes the loop, which fires what is due:
  // the timers of a turn run after its posts, so a second post waits for
  // them.
  void Advance(std::chrono::nanoseconds d) {
    clock_->Advance(d);
    runner_->On([] {});
    runner_->On([] {});
  }
  client::AsyncPool::Stats PoolStats() {
    return runner_->On([this] { return collectors_->Pool().GetStats(); });
  }
  // Asks until pred holds (or a minute has gone).
  template <typename Pred>
  void WaitFor(Pred pred) {
    for (int i = 0; i < 6000 && !pred(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(pred());
  }
  // One cycle of both on the server, then the next tick's batches in
  // flight to it stopped: whether both are.
  bool HangAfterAFirstCycle() {
    Advance(1s);
    NextSample();
    WaitFor([] { return Word("getStatus") == "OK" && Word("getVariables") == "OK"; });
    server_->Signal(SIGSTOP);
    Advance(1s);
    return PoolStats().in_flight == 2;
  }
  Sample NextSample() {
    auto s = queues_.samples.RecvFor(60s);
    if (!s) throw std::runtime_error("no sample");
    return std::move(*s);
  }

  testing::LogCapture logs_;
  testing::TempDir dir_;
  int port_ = 0;
  std::unique_ptr<testing::ChildProcess> server_;
  CollectorQueues queues_{Chan<Sample>(400), Chan<api::Event>(40), Chan<api::Event>(5), Chan<api::StringMap>(10)};
  std::shared_ptr<FakeLoopClock> clock_;
  std::unique_ptr<testing::LoopRunner> runner_ = std::make_unique<testing::LoopRunner>();
  std::unique_ptr<LoopCollectors> collectors_;  // loop thread
  std::unique_ptr<TaskSlot> extra_;             // loop thread
};

TEST(CycleBudgetTest, TheReadTimeOutCappedBelowThePeriod) {
  EXPECT_EQ(CycleBudget(30000ms, 1s), 900ms);
  EXPECT_EQ(CycleBudget(300ms, 1s), 300ms);
  EXPECT_EQ(CycleBudget(0ms, 1s), 900ms);
  EXPECT_EQ(CycleBudget(30000ms, 60s), 30s);
}

// On the system clock and the agent's grid, as the agent runs them.
TEST_F(LoopCollectorsTest, BothCollectorsOnALoopThreadGiveTodaysSamples) {
  testing::RedisServer server;
  auto blocking = testing::PoolFor(server.port());
  {
    auto conn = blocking->Get();
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE((*conn)->Do("SET", "k", "v"));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE((*conn)->Do("GET", "k"));
  }
  Start(server.port());
  const Sample first = NextSample();
  const Sample second = NextSample();
  EXPECT_EQ(first.Host, 42u);
  EXPECT_EQ(second.Timestamp, first.Timestamp + 1);  // one a tick, on the whole second
  EXPECT_EQ(first.Get("redis.status.com_get.tput").Value, 5);
  EXPECT_EQ(first.Get("redis.status.com_get.tput").Type, 'd');
  EXPECT_GE(second.Get("redis.status.com_info.tput").Value, 2);

  // What the threaded collector makes of the same server.
  Chan<Sample> threaded(4);
  auto state = agent::health::checkin::StartWithTimeout("threaded", 0s);
  StatusCollector reference(threaded, Chan<api::Event>(4), Chan<api::Event>(4), FromPool(blocking), state,
                            {.hostID = 42});
  reference.Cycle(polytick::TickTime{} + 1700000000s);
  auto today = threaded.TryRecv();
  ASSERT_TRUE(today.has_value());
  EXPECT_EQ(FieldNames(second), FieldNames(*today));
  state->Exit();

  auto settings = queues_.variables.RecvFor(60s);
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(settings->at("requirepass"), "***");
  EXPECT_EQ(settings->at("maxmemory-policy"), "noeviction");
  WaitFor([] { return Word("getStatus") == "OK" && Word("getVariables") == "OK"; });

  // A change shows as the threaded tracker shows it.
  {
    auto conn = blocking->Get();
    ASSERT_TRUE((*conn)->Do("CONFIG", "SET", "maxmemory-policy", "allkeys-lru"));
  }
  auto change = queues_.events.RecvFor(60s);
  ASSERT_TRUE(change.has_value());
  EXPECT_EQ(change->Type, "Database Configuration Change");
  EXPECT_EQ(change->Message, "maxmemory-policy: 'noeviction' -> 'allkeys-lru'");
  auto changed = queues_.variables.RecvFor(60s);
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(changed->at("maxmemory-policy"), "allkeys-lru");
  EXPECT_TRUE(logs_.Contains("variable maxmemory-policy 'noeviction' -> 'allkeys-lru'")) << logs_.Text();

  runner_->On([this] { collectors_.reset(); });
  EXPECT_EQ(Word("getStatus"), "ExitedOK");
  EXPECT_EQ(Word("getVariables"), "ExitedOK");
}

// A server stopped with SIGSTOP: the batches in flight hold up nothing on
// the loop (a task of 100 ms ticks on), fail at the cycle's deadline with
// the threaded collectors' lines and check-in words, and their connections
// are closed; once the server goes on, new ones serve.
TEST_F(LoopCollectorsTest, AHungServerFailsItsCyclesWhileTheLoopGoesOn) {
  UseFakeClock();
  const int port = StartServer();
  Start(port);
  int probeTicks = 0;
  struct Probe final : LoopTask {
    explicit Probe(int& n) : n_(n) {}
    void Tick(TickTime) override { ++n_; }
    int& n_;
  };
  runner_->On([&] {
    extra_ = std::make_unique<TaskSlot>(
        runner_->loop(), "probe", [&](TaskSlot&) { return std::make_unique<Probe>(probeTicks); },
        TaskSlotOptions{.period = 100ms, .offset = 0ms});
  });
  Advance(1s);
  NextSample();
  WaitFor([] { return Word("getStatus") == "OK" && Word("getVariables") == "OK"; });
  EXPECT_EQ(PoolStats().dialed, 2u);

  server_->Signal(SIGSTOP);
  Advance(1s);
  EXPECT_EQ(PoolStats().in_flight, 2u);
  const int before = runner_->On([&] { return probeTicks; });
  for (int i = 0; i < 3; ++i) Advance(100ms);
  EXPECT_EQ(runner_->On([&] { return probeTicks; }), before + 3);
  EXPECT_EQ(PoolStats().in_flight, 2u);  // the deadline, 900 ms on, has not come

  Advance(600ms);
  WaitFor([this] { return PoolStats().in_flight == 0; });
  EXPECT_EQ(Word("getStatus"), "Error");
  EXPECT_EQ(Word("getVariables"), "Error");
  const std::string timeout =
      "read tcp 127\\.0\\.0\\.1:[0-9]+->127\\.0\\.0\\.1:" + std::to_string(port) + ": i/o timeout";
  EXPECT_THAT(logs_.Text(), MatchesRegex("(.|\n)*Error retrieving Redis INFO row: " + timeout + "\n(.|\n)*"))
      << logs_.Text();
  EXPECT_THAT(logs_.Text(), MatchesRegex("(.|\n)*\\] " + timeout + "\n(.|\n)*")) << logs_.Text();
  EXPECT_EQ(PoolStats().active, 0u);
  EXPECT_EQ(queues_.samples.Size(), 0u);

  server_->Signal(SIGCONT);
  Advance(100ms);  // the next tick
  NextSample();
  WaitFor([] { return Word("getStatus") == "OK" && Word("getVariables") == "OK"; });
  EXPECT_EQ(PoolStats().dialed, 4u);
  EXPECT_TRUE(logs_.Contains("getStatus: reading Redis INFO again")) << logs_.Text();
  EXPECT_TRUE(logs_.Contains("getVariables: reading CONFIG GET * again")) << logs_.Text();
}

// A stop while the batches wait on a stopped server (whose deadline, on the
// fake clock, never comes) ends the loop's thread without them.
TEST_F(LoopCollectorsTest, TheLoopStopsWhileACommandToAStoppedServerIsInFlight) {
  UseFakeClock();
  Start(StartServer());
  ASSERT_TRUE(HangAfterAFirstCycle());
  EXPECT_TRUE(runner_->Stop(30s));
  collectors_.reset();  // no thread runs the loop now
  EXPECT_EQ(Word("getStatus"), "ExitedOK");
  EXPECT_EQ(Word("getVariables"), "ExitedOK");
}

// A cycle still waiting when the next tick comes (its tick came late, so
// its deadline lies past the next one) makes that tick a dropped one; so
// does a sample the sample queue has no room for.
TEST_F(LoopCollectorsTest, DroppedTicks) {
  UseFakeClock();
  queues_.samples = Chan<Sample>(1);
  Start(StartServer());
  Advance(1s);
  NextSample();
  WaitFor([] { return Word("getStatus") == "OK" && Word("getVariables") == "OK"; });

  server_->Signal(SIGSTOP);
  Advance(1500ms);  // the tick of 2 s fires at 2.5 s: its deadline is 3.4 s
  Advance(500ms);   // the tick of 3 s finds it waiting
  EXPECT_EQ(PoolStats().in_flight, 2u);
  auto dropped = [this] {
    return runner_->On(
        [this] { return std::pair{collectors_->Status()->Dropped(), collectors_->Variables()->Dropped()}; });
  };
  EXPECT_EQ(dropped(), std::pair(int64_t{1}, int64_t{1}));
  server_->Signal(SIGCONT);
  WaitFor([this] { return PoolStats().in_flight == 0; });
  EXPECT_EQ(Word("getStatus"), "OK");  // the late cycle was answered in time
  ASSERT_TRUE(queues_.samples.TryRecv().has_value());

  // The sample queue full: the cycle hands nothing over, and never waits.
  ASSERT_EQ(queues_.samples.TrySend(Sample{}), SendStatus::Sent);
  Advance(1s);
  WaitFor([&] { return dropped().first == 2; });
  EXPECT_EQ(Word("getStatus"), "OK");
  EXPECT_EQ(dropped().second, 1);
}

// The settings find the variables queue full: they are not lost, but go
// at a later cycle, when there is room, though nothing has changed since.
TEST_F(LoopCollectorsTest, SettingsWithNoRoomGoAtALaterCycle) {
  UseFakeClock();
  queues_.variables = Chan<api::StringMap>(1);
  ASSERT_EQ(queues_.variables.TrySend(api::StringMap{{"placeholder", ""}}), SendStatus::Sent);
  Start(StartServer());
  Advance(1s);
  WaitFor([] { return Word("getVariables") == "OK"; });
  ASSERT_TRUE(queues_.variables.TryRecv().has_value());  // the placeholder
  EXPECT_FALSE(queues_.variables.TryRecv().has_value());
  Advance(1s);
  auto settings = queues_.variables.RecvFor(60s);
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(settings->count("maxmemory-policy"), 1u);
  Advance(1s);
  WaitFor([this] { return PoolStats().in_flight == 0; });
  EXPECT_FALSE(queues_.variables.TryRecv().has_value());  // once only
}

// A user without +info: one warning and Error, then no INFO until the next
// try a minute on, as the threaded collector does; the tracker goes on.
TEST_F(LoopCollectorsTest, RefusedInfoKeepsItsRule) {
  UseFakeClock();
  const int port = StartServer();
  auto blocking = testing::PoolFor(port);
  {
    auto conn = blocking->Get();
    ASSERT_TRUE((*conn)->Do("ACL", "SETUSER", "default", "-info"));
  }
  Start(port);
  Advance(1s);
  WaitFor([] { return Word("getStatus") == "Error" && Word("getVariables") == "OK"; });
  EXPECT_EQ(testing::AclRefusals(*blocking), 2);  // INFO and INFO commandstats
  EXPECT_TRUE(logs_.Contains("getStatus: the server refuses INFO to the agent's user (NOPERM")) << logs_.Text();
  EXPECT_TRUE(logs_.Contains("Trying again in 1m0s")) << logs_.Text();
  Advance(1s);
  WaitFor([this] { return PoolStats().in_flight == 0; });
  EXPECT_EQ(testing::AclRefusals(*blocking), 2);
  EXPECT_EQ(Word("getStatus"), "Error");
  Advance(59s);
  WaitFor([&] { return testing::AclRefusals(*blocking) == 4; });
  WaitFor([this] { return logs_.Contains("getStatus: INFO still refused (NOPERM"); });
  EXPECT_EQ(queues_.samples.Size(), 0u);
}

// Nobody listens: both say so as they do today, and the tracker raises the
// connection event.
TEST_F(LoopCollectorsTest, NoServer) {
  UseFakeClock();
  const int port = testing::FreePort();
  Start(port);
  Advance(1s);
  WaitFor([] { return Word("getStatus") == "Error" && Word("getVariables") == "Error"; });
  const std::string line = "Unable to get redis connection from pool: dial tcp 127.0.0.1:" + std::to_string(port) +
                           ": connect: connection refused";
  WaitFor([&] { return testing::Occurrences(logs_.Text(), line) == 2; });
  auto event = queues_.events.RecvFor(60s);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->Type, "Database Connection Error");
  EXPECT_EQ(event->Message, "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
}

// A fault ends the task (its check-in closed as a fault's, its batch
// dropped with its connection), and the next tick builds it again.
TEST_F(LoopCollectorsTest, AFaultEndsTheTaskAndItsBatch) {
  UseFakeClock();
  Start(StartServer(),
        {.slot = {.on_fault = [](const Fault& f) { log::Println(std::string("fault: ") + f.what()); }}});
  ASSERT_TRUE(HangAfterAFirstCycle());
  runner_->On([this] { collectors_->Status()->Call([] { throw Fault("injected"); }); });
  EXPECT_EQ(Word("getStatus"), "Exited");
  EXPECT_TRUE(logs_.Contains("fault: injected"));
  EXPECT_EQ(PoolStats().in_flight, 1u);
  server_->Signal(SIGCONT);
  Advance(1s);
  NextSample();
  WaitFor([] { return Word("getStatus") == "OK"; });
}

TEST_F(LoopCollectorsTest, DisabledCollectorsStartNoTask) {
  Start(testing::FreePort(), {.status = {.info_freq = 0}, .variables = {.vars_freq = 0}});
  EXPECT_TRUE(
      runner_->On([this] { return collectors_->Status() == nullptr && collectors_->Variables() == nullptr; }));
  EXPECT_TRUE(logs_.Contains("show status sampling is disabled"));
  EXPECT_TRUE(logs_.Contains("getVariables is disabled"));
  EXPECT_EQ(Word("getStatus"), "ExitedOK");
  EXPECT_EQ(Word("getVariables"), "ExitedOK");
}

// The one call the wiring makes: the process's options and queues, the
// collectors built on the loop, their names registered with the ticker (the
// dropped-ticks metrics) from the call until the collectors are gone.
TEST_F(LoopCollectorsTest, StartLoopCollectorsTakesWhatStartCollectorsTakes) {
  testing::RedisServer server;
  Queues q = NewQueues();
  auto blocking = testing::PoolFor(server.port());
  auto ticker = polytick::Ticker::New(1h, 0s);
  std::shared_ptr<void> started =
      StartLoopCollectors(runner_->loop(), PoolOn(server.port()), q, blocking, Chan<api::Event>(5), ticker);
  EXPECT_TRUE(ticker->IsSubscribed("getStatus"));
  EXPECT_TRUE(ticker->IsSubscribed("getVariables"));
  auto sample = q.sampleQueue.RecvFor(60s);
  ASSERT_TRUE(sample.has_value());
  EXPECT_EQ(sample->Points.count("redis.status.connected_clients"), 1u);
  EXPECT_TRUE(q.variablesQueue.RecvFor(60s).has_value());
  ticker->Stop();
  EXPECT_FALSE(ticker->FinishCh().Closed());  // the collectors still hold it
  runner_->On([&] { started.reset(); });
  EXPECT_TRUE(ticker->FinishCh().WaitFor(60s));
}

}  // namespace
}  // namespace hm::redis
