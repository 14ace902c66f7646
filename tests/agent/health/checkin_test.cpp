/*
 * Drives the check-in module from a task's first report to the JSON that reaches the API. The
 * tests start named states, report through them, and read the outcome from Snapshot(), from the
 * requests the fake service recorded, or from the captured log. The task entries belong to the
 * module and not to a state, so the fixture resets them around each test. Time is controlled in
 * two ways: a replaceable wall clock supplies the stamps, and a stepped clock drives the time-out
 * watch, so neither needs real waiting. Sending loops are fed from queues that are filled and
 * closed beforehand.
 */
#include "agent/health/checkin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/client.h"
#include "base/error.h"
#include "base/select.h"
#include "base/signal.h"
#include "fakes/fake_service.h"
#include "log/log.h"
#include "peers.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace hm::agent::health::checkin {
namespace {

using namespace std::chrono_literals;
using ::hm::fakes::FakeService;
using ::hm::testing::ReadFile;
using ::hm::testing::TempDir;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// A fresh check-in module, a service fake as the API and the log in a file.
class CheckinTest : public ::testing::Test {
 protected:
  // Entries left by an earlier test would otherwise turn up in Snapshot(), where some tests count
  // the tasks.
  void SetUp() override {
    ResetForTest();
    api::SetBaseURI(service_.url());
  }
  // Runs before the fixture's members are destroyed, so the base URI stops pointing at service_
  // while the fake still exists.
  void TearDown() override {
    api::SetBaseURI(std::string(api::kDefaultBaseURI));
    ResetForTest();
  }

  std::string Log() const { return ReadFile(logPath_); }

  // The task entry of one name in what the next check-in would send.
  std::optional<api::AgentTaskStatus> Entry(const std::string& name) const {
    // The snapshot stays in a local for the whole loop. Before C++23, ranging over
    // *Snapshot().Tasks directly could leave the loop reading from a destroyed temporary.
    const api::AgentStatus status = Snapshot();
    for (const auto& t : *status.Tasks) {
      if (t.Name == name) return t;
    }
    return std::nullopt;
  }

  // Must stay ahead of logPath_, whose initialiser reads the path from it; members are built in
  // the order of their declaration.
  hm::testing::LogCapture log_;
  std::string logPath_ = log_.path();
  FakeService service_;
  // Built before SetUp sets the base URI, yet its requests reach the fake, so a base URI set later
  // still applies to an existing client.
  std::shared_ptr<api::Client> client_ = api::NewClient("token");
};

// Records every stored word a state reports to its callback.
struct Words {
  // A time-out is reported by the watch and not by the test body, so the recorder and the reader
  // of seen can be on different threads.
  std::mutex mu;
  std::vector<std::string> seen;
  // The callback captures this, so a Words object has to outlive the state it is subscribed to;
  // the tests declare it before the state.
  Callback Recorder() {
    return [this](const std::string& w) {
      std::lock_guard lock(mu);
      seen.push_back(w);
    };
  }
};

// Exit folds the last stored word into one of three: Started and OK become ExitedOK, Warn becomes
// ExitedWarn, Error and Unfinished become Exited. Earlier words don't count, so Error followed by
// Ok still ends as ExitedOK.
TEST_F(CheckinTest, StoredWordOnExitFollowsTheLastReport) {
  struct Case {
    const char* name;
    std::function<void(State&)> reports;
    const char* stored;
  };
  const Case cases[] = {
      {"never", [](State&) {}, "ExitedOK"},
      {"ok", [](State& s) { s.Ok(); }, "ExitedOK"},
      {"condOk", [](State& s) { s.CondOk(true); }, "ExitedOK"},
      {"error", [](State& s) { s.Error("boom"); }, "Exited"},
      {"condFalse", [](State& s) { s.CondOk(false); }, "Exited"},
      {"unfinished", [](State& s) { s.Unfinished("no creds"); }, "Exited"},
      {"warn", [](State& s) { s.Warn("slow"); }, "ExitedWarn"},
      {"errorThenOk",
       [](State& s) {
         s.Error("x");
         s.Ok();
       },
       "ExitedOK"},
      {"okThenWarn",
       [](State& s) {
         s.Ok();
         s.Warn("w");
       },
       "ExitedWarn"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = StartWithTimeout(c.name, 0s);
    EXPECT_EQ(st->Get(), "Started");
    c.reports(*st);
    st->Exit();
    EXPECT_EQ(st->Get(), c.stored);
    // An exited task keeps its entry, so the next check-in still carries its final word.
    auto entry = Entry(c.name);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->Status, c.stored);
    EXPECT_EQ(entry->Event, "");  // Exit carries no event
    EXPECT_NE(entry->Ts, 0u);
  }
}

// A report replaces the event together with the word. Ok has no text, so it clears what Unfinished
// left behind.
TEST_F(CheckinTest, ReportsStoreTheirEventText) {
  auto st = StartWithTimeout("getStatus", 0s);
  st->Unfinished("incorrect credentials");
  EXPECT_EQ(Entry("getStatus")->Status, "Unfinished");
  EXPECT_EQ(Entry("getStatus")->Event, "incorrect credentials");
  st->Ok();
  EXPECT_EQ(Entry("getStatus")->Event, "");
}

// Ok was the last report, so a plain exit would have stored ExitedOK. The guard notices the
// exception and stores Error first, which makes the exit word Exited. Started is missing from the
// list because the recorder subscribes after the start.
TEST_F(CheckinTest, GuardLeftByAFaultStoresErrorThenExited) {
  Words words;
  auto st = StartWithTimeout("faulty", 0s);
  st->Subscribe(words.Recorder());
  try {
    // Unwinding destroys the guard before the catch body is entered, so the words are complete
    // when they are compared.
    ExitGuard guard(st);
    st->Ok();
    throw Fault("task broke");
  } catch (const Fault&) {
  }
  EXPECT_EQ(words.seen, (std::vector<std::string>{"OK", "Error", "Exited"}));
  EXPECT_EQ(Entry("faulty")->Status, "Exited");
}

// With no report in between, the guard's exit starts from Started and therefore stores ExitedOK.
TEST_F(CheckinTest, GuardLeftNormallyExits) {
  auto st = StartWithTimeout("quiet", 0s);
  {
    ExitGuard guard(st);
  }
  EXPECT_EQ(Entry("quiet")->Status, "ExitedOK");
}

// A state takes no more reports once it has exited. The fault names the refused word and the task,
// and the stored word stays as the first Exit left it.
TEST_F(CheckinTest, ReportAfterExitRaisesFault) {
  auto st = StartWithTimeout("done", 0s);
  st->Exit();
  try {
    st->Ok();
    FAIL() << "no fault";
  } catch (const Fault& f) {
    EXPECT_STREQ(f.what(), "checkin OK for exited done");
  }
  EXPECT_THROW(st->Exit(), Fault);
  EXPECT_EQ(Entry("done")->Status, "ExitedOK");
}

// The guard ends while runtime_error is in flight and finds its state already exited. A second
// exception leaving a destructor at that point would call std::terminate, so the refused exit goes
// to the log and the original exception reaches the catch.
TEST_F(CheckinTest, ExitWhileUnwindingAfterExitLogsInsteadOfRaising) {
  auto st = StartWithTimeout("twice", 0s);
  try {
    ExitGuard guard(st);
    st->Exit();
    throw std::runtime_error("late failure");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(Entry("twice")->Status, "ExitedOK");
  EXPECT_THAT(Log(), HasSubstr("checkin Exit for exited twice"));
}

// The word is kept per name, but having exited is kept per state. Get() therefore reads what the
// other state stored, while b's exit does not stop a from reporting.
TEST_F(CheckinTest, TwoStatesOfOneNameShareTheEntry) {
  auto a = StartWithTimeout("shared", 0s);
  auto b = StartWithTimeout("shared", 0s);
  a->Ok();
  b->Error("second");
  auto tasks = *Snapshot().Tasks;
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].Status, "Error");
  EXPECT_EQ(tasks[0].Event, "second");
  a->Ok();
  EXPECT_EQ(b->Get(), "OK");
  b->Exit();  // b's exit is stored by a's last word
  EXPECT_EQ(a->Get(), "ExitedOK");
  a->Ok();  // a itself is still open
}

// The sha is the text after the last blank, provided something precedes that blank: "a b" gives
// "b", but " leading", whose last blank is at index 0, gives an empty sha just as "nosha" does.
TEST_F(CheckinTest, SetupStoresProcessFactsAndShaAfterTheLastBlank) {
  struct Case {
    const char* build;
    const char* sha;
  };
  const Case cases[] = {
      {"2024-01-31T10:00:00Z go1.21.5 linux/amd64 3f2a9c1", "3f2a9c1"},
      {"a b", "b"},
      {"nosha", ""},
      {" leading", ""},
      {"trailing ", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.build);
    // Qualified because ::testing::Test has a private member named Setup, there to catch a
    // misspelt SetUp, and an unqualified call would find that one first. Calling it again replaces
    // the facts of the previous row.
    agent::health::checkin::Setup("hm-test-agent", "1.2.3", c.build, client_);
    EXPECT_EQ(Snapshot().Sha, c.sha);
  }
  auto status = Snapshot();
  EXPECT_EQ(status.Pid, ::getpid());
  EXPECT_EQ(status.Version, "1.2.3");
  EXPECT_NE(status.Started, 0u);
  EXPECT_EQ(status.Ts, status.Started);
}

TEST_F(CheckinTest, SendPostsTheStatusWithEveryTask) {
  agent::health::checkin::Setup("hm-test-agent", "1.2.3", "built 1a2b", client_);
  // The state is a temporary that dies with this statement without Exit. Its entry stays, and it
  // is sent as OK.
  StartWithTimeout("getStatus", 0s)->Ok();
  StartWithTimeout("sendEvents", 0s)->Exit();
  Send(42);
  auto requests = service_.Requests("/v2/hosts/42/agents/hm-test-agent/checkin");
  ASSERT_EQ(requests.size(), 1u);
  auto body = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(body["pid"], ::getpid());
  EXPECT_EQ(body["version"], "1.2.3");
  EXPECT_EQ(body["sha"], "1a2b");
  EXPECT_GE(body["ts"].get<uint32_t>(), body["started"].get<uint32_t>());
  // Collected into a map so that the comparison does not depend on the order of the tasks in the
  // body.
  std::map<std::string, std::string> words;
  for (const auto& t : body["tasks"]) words[t["name"]] = t["status"];
  EXPECT_EQ(words, (std::map<std::string, std::string>{{"getStatus", "OK"}, {"sendEvents", "ExitedOK"}}));
  EXPECT_THAT(Log(), ContainsRegex(R"(\[INFO\] pid\[[0-9]+\] checkin OK)"));
}

// An answered check-in that is refused is logged at INFO, one that got no answer at WARN. A 202
// counts as a failure although it is a 2xx status.
TEST_F(CheckinTest, SendLogsFailuresAndCarriesOn) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* line;  // regex of the logged line
  };
  const Case cases[] = {
      {"status 500", [&] { service_.Serve("/v2/hosts/7/agents/a/checkin", FakeService::Answer{.status = 500}); },
       R"(\[INFO\] pid\[[0-9]+\] checkin failed with http status 500 500 Internal Server Error)"},
      {"status 202", [&] { service_.Serve("/v2/hosts/7/agents/a/checkin", FakeService::Answer{.status = 202}); },
       R"(\[INFO\] pid\[[0-9]+\] checkin failed with http status 202 202 Accepted)"},
      {"nobody listening", [&] { api::SetBaseURI("http://127.0.0.1:" + std::to_string(hm::testing::FreePort())); },
       R"(\[WARN\] pid\[[0-9]+\] checkin failed: .+)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::truncate(logPath_.c_str(), 0), 0);
    // Comes before arrange, which may move the base to a port where nobody listens.
    api::SetBaseURI(service_.url());
    agent::health::checkin::Setup("a", "1", "", client_);
    c.arrange();
    Send(7);
    Send(7);  // nothing stops after a failure
    std::string log = Log();
    EXPECT_THAT(log, ContainsRegex(c.line));
    EXPECT_THAT(log, Not(HasSubstr("checkin OK")));
  }
}

// The wall clock of the check-in module, moved by the tests below.
std::atomic<ts::Ts> wallNow{1'700'000'000};
// Passed to SetClockForTest by address, so the time has to live outside the test body. It is
// atomic so that it can be read from whichever thread asks.
ts::Ts WallNow() { return wallNow.load(); }

// A task asleep by design looks alive: every check-in stamps it with its
// own time until its next report, which carries its own time again.
TEST_F(CheckinTest, IdleTaskIsStampedByEveryCheckinUntilItsNextReport) {
  const ts::Ts t0 = 1'700'000'000;
  wallNow = t0;
  // Installed before the states start and report, so that their stamps come from wallNow;
  // getStatus is expected to carry exactly t0.
  SetClockForTest(&WallNow);
  agent::health::checkin::Setup("a", "1", "", client_);
  auto sleeper = StartWithTimeout("tracker.recordFaults", 0s);
  auto worker = StartWithTimeout("getStatus", 0s);
  // Idle stores the word OK as well. What sets it apart from the worker's Ok is the stamp: the
  // check-in at t0 + 76 sends t0 + 76 for the sleeper but still t0 for the worker.
  sleeper->Idle();
  worker->Ok();
  auto sent = [&](ts::Ts at) {
    wallNow = at;
    Send(7);
    // The fake keeps earlier requests too, so the newest one is the check-in just sent.
    const auto requests = service_.Requests("/v2/hosts/7/agents/a/checkin");
    std::map<std::string, std::pair<std::string, ts::Ts>> tasks;
    const auto body = nlohmann::json::parse(requests.back().body);
    for (const auto& t : body["tasks"]) {
      tasks[t["name"]] = {t["status"], t["ts"]};
    }
    return tasks;
  };
  using Word = std::pair<std::string, ts::Ts>;
  auto tasks = sent(t0 + 76);
  EXPECT_EQ(tasks["tracker.recordFaults"], Word("OK", t0 + 76));
  EXPECT_EQ(tasks["getStatus"], Word("OK", t0));
  EXPECT_EQ(sent(t0 + 140)["tracker.recordFaults"], Word("OK", t0 + 140));

  // Failing is no longer idle: its time stays that of the report.
  wallNow = t0 + 150;
  sleeper->Error("disk full");
  EXPECT_EQ(sent(t0 + 200)["tracker.recordFaults"], Word("Error", t0 + 150));
  wallNow = t0 + 210;
  // An ordinary Ok does not bring idling back: the check-in at t0 + 300 still carries t0 + 210.
  sleeper->Ok();
  EXPECT_EQ(sent(t0 + 300)["tracker.recordFaults"], Word("OK", t0 + 210));
  // The clock stands at t0 + 300 here. Exiting ends the restamping, so the check-in at t0 + 400
  // keeps the exit's own t0 + 310.
  sleeper->Idle();
  wallNow = t0 + 310;
  sleeper->Exit();
  EXPECT_EQ(sent(t0 + 400)["tracker.recordFaults"], Word("ExitedOK", t0 + 310));
  worker->Exit();
}

TEST(CheckinScheduleTest, SeedMatchesReferenceVectors) {
  std::ifstream in(std::string(HM_TEST_DATA) + "/textforms.json");
  auto data = nlohmann::json::parse(in);
  // A missing or empty list would let the loop below pass without comparing anything.
  ASSERT_FALSE(data["checkin_seed"].empty());
  for (const auto& v : data["checkin_seed"]) {
    const std::string token = v["token"];
    const uint64_t host = std::stoull(v["host"].get<std::string>());
    EXPECT_EQ(Seed(token, host), v["seed"].get<uint32_t>()) << token << ":" << host;
  }
}

// The time is first rounded up to a whole minute, then the seed picks a second within the minute
// that starts there. 1700000001 and 1700000039 both round up to 1700000040, which is itself a
// whole minute, and 55 seconds are added to give 1700000095.
TEST(CheckinScheduleTest, NextCheckinFallsInTheNextWholeMinuteAtASecondFixedBySeed) {
  // RandomlyWithinNext(1700000040, 60, 123456789) is 1700000095 (vectors).
  EXPECT_EQ(NextCheckin(1700000040, 123456789), 1700000095u);  // a whole minute stays
  EXPECT_EQ(NextCheckin(1700000001, 123456789), 1700000095u);
  EXPECT_EQ(NextCheckin(1700000039, 123456789), 1700000095u);
  // The same token and host give the same second on every run.
  const uint32_t seed = Seed("api-token-value", 7);
  EXPECT_EQ(seed, Seed("api-token-value", 7));
  // 7 and 60 share no factor, so the 86 steps cover each second of a minute at least once.
  for (ts::Ts now = 1700000000; now < 1700000600; now += 7) {
    const ts::Ts next = NextCheckin(now, seed);
    EXPECT_GE(next, ts::Ceil(now, 60));
    EXPECT_LT(next, ts::Ceil(now, 60) + 60);
    EXPECT_EQ(next, NextCheckin(ts::Ceil(now, 60), seed));
  }
}

// The four ticks fit the queue's capacity, so they can be queued before anyone receives, and Close
// lets SendLoop return once they are drained. Ticks one and three send; two and four come before
// the due time and do nothing.
TEST_F(CheckinTest, SendLoopSendsOnTheFirstTickThenWaitsForTheScheduledSecond) {
  agent::health::checkin::Setup("a", "1", "", client_);
  const auto now = std::chrono::system_clock::now();
  Chan<polytick::TickTime> ticks(4);
  ticks.Send(now - 1h);          // first tick: at once
  ticks.Send(now - 1h + 1s);     // before the next scheduled second
  ticks.Send(now + 24h);         // long after it
  ticks.Send(now - 1h + 2s);     // before the one after that
  ticks.Close();
  std::vector<std::chrono::system_clock::time_point> sleeps;
  SendLoop("token", 3, ticks, [&](polytick::TickTime t) { sleeps.push_back(t); });
  EXPECT_EQ(service_.Requests("/v2/hosts/3/agents/a/checkin").size(), 2u);
  // After each check-in the task may sleep until the next one is due.
  ASSERT_EQ(sleeps.size(), 2u);
  // The due time follows the system clock and not the tick, or the second one would lie about 24
  // hours ahead. Rounding up adds less than a minute and the seeded second less than another,
  // hence the 2 minutes.
  for (auto t : sleeps) {
    EXPECT_GT(t, now);
    EXPECT_LE(t, std::chrono::system_clock::now() + 2min);
  }
}

// The startup message is built from name and version, while the shutdown message is sent exactly
// as the caller wrote it. Each event gets its own uuid, 32 hex digits without dashes.
TEST_F(CheckinTest, StartupAndShutdownEvents) {
  SendStartupEvent(client_, 9, "hm-test-agent", "1.2.3");
  SendShutdownEvent(client_, 9, "hm-test-agent 1.2.3 stopped: signal received (interrupt)");
  auto requests = service_.Requests("/v2/events");
  ASSERT_EQ(requests.size(), 2u);
  struct Expected {
    const char* type;
    const char* message;
  };
  const Expected expected[] = {
      {"Agent Startup", "hm-test-agent starting version 1.2.3"},
      {"Agent Shutdown", "hm-test-agent 1.2.3 stopped: signal received (interrupt)"},
  };
  for (size_t i = 0; i < 2; ++i) {
    auto e = nlohmann::json::parse(requests[i].body);
    EXPECT_EQ(e["type"], expected[i].type);
    EXPECT_EQ(e["message"], expected[i].message);
    EXPECT_EQ(e["host"], 9);
    EXPECT_EQ(e["level"], "info");
    EXPECT_THAT(e["uuid"].get<std::string>(), MatchesRegex("[0-9a-f]{32}"));
    EXPECT_NE(e["start"], 0);
  }
  EXPECT_NE(nlohmann::json::parse(requests[0].body)["uuid"], nlohmann::json::parse(requests[1].body)["uuid"]);
  std::string log = Log();
  EXPECT_THAT(log, HasSubstr("sent agent startup event to API"));
  EXPECT_THAT(log, HasSubstr("sending shutdown event"));
  EXPECT_THAT(log, Not(HasSubstr("could not")));
}

// Neither call raises when the API refuses the event; the reason ends up in the log.
TEST_F(CheckinTest, EventFailuresAreLoggedWithTheirReason) {
  service_.Serve("/v2/events", FakeService::Answer{.status = 503, .body = "busy"});
  SendStartupEvent(client_, 9, "a", "1");
  SendShutdownEvent(client_, 9, "bye");
  std::string log = Log();
  EXPECT_THAT(log, HasSubstr("could not send agent startup event to API: HTTP Status Code: 503"));
  EXPECT_THAT(log, HasSubstr("could not send shutdown event: HTTP Status Code: 503"));
  EXPECT_THAT(log, Not(HasSubstr("sent agent startup event")));

  // An error text that quotes the token shows it masked.
  ASSERT_EQ(::truncate(logPath_.c_str(), 0), 0);
  auto client = api::NewClient("s3cr3t-tok");
  // With the token in the URL path, a connection error that quotes the URL would reveal it. The
  // log has to show the mask in its place.
  api::SetBaseURI("http://127.0.0.1:" + std::to_string(hm::testing::FreePort()) + "/s3cr3t-tok");
  SendStartupEvent(client, 9, "a", "1");
  SendShutdownEvent(client, 9, "bye");
  log = Log();
  EXPECT_THAT(log, ContainsRegex(R"(could not send agent startup event to API: .*/<sensitive>/v2/events)"));
  EXPECT_THAT(log, ContainsRegex(R"(could not send shutdown event: .*/<sensitive>/v2/events)"));
  EXPECT_THAT(log, Not(HasSubstr("s3cr3t-tok")));
}

// The watch's clock, moved by the test: each Sleep tells the test how long
// the watch asked to sleep, then waits for the test to advance the clock (or
// for the state to end the watch).
class StepClock final : public WatchClock {
 public:
  std::chrono::steady_clock::time_point Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  // Returns true when the state ended and false after one Advance, even if less than d has passed.
  // The watch must therefore work out the rest itself: 10s asked and 9s advanced leads to a new
  // request for 1s.
  bool Sleep(const Signal& stop, std::chrono::nanoseconds d) override {
    (void)asked_.TrySend(d);
    bool stopped = false;
    Select()
        .OnSignal(stop, [&] { stopped = true; })
        .Recv(advance_,
              [&](std::optional<std::chrono::nanoseconds> by) {
                std::lock_guard lock(mu_);
                now_ += *by;
              })
        .Wait();
    // Gives the test something to wait for, since the watch notices the end of its state on its
    // own thread.
    if (stopped) ended.Close();
    return stopped;
  }

  // What the watch asked for in its next sleep (0 when it never asked).
  std::chrono::nanoseconds NextSleep() {
    auto d = asked_.RecvFor(60s);
    return d ? *d : 0ns;
  }
  // ASSERT_TRUE returns from this helper only; the calling test carries on.
  void Advance(std::chrono::nanoseconds by) { ASSERT_TRUE(advance_.Send(by)); }

  Signal ended;  // the watch saw its state end

 private:
  std::mutex mu_;
  std::chrono::steady_clock::time_point now_{};
  Chan<std::chrono::nanoseconds> asked_{16};
  // Room for one step lets the test move the clock without waiting for the watch to be back in
  // Sleep.
  Chan<std::chrono::nanoseconds> advance_{1};
};

// On the stepped clock, the time-out is stored at 10s and not again at 20s. Ok at 20s moves the
// limit to 30s, so at 24s the watch asks for the remaining 6s. The report itself does not wake the
// watch; it is taken into account at the next wake-up.
TEST_F(CheckinTest, TimeoutWatchRecordsTimeoutWhenNoReportComes) {
  Words words;
  auto clock = std::make_shared<StepClock>();
  auto st = StartWithTimeout("slow", 10s, clock);
  st->Subscribe(words.Recorder());
  ASSERT_EQ(clock->NextSleep(), 10s);
  clock->Advance(9s);  // still within the time-out: sleep the rest
  ASSERT_EQ(clock->NextSleep(), 1s);
  clock->Advance(1s);
  ASSERT_EQ(clock->NextSleep(), 10s);
  EXPECT_EQ(st->Get(), "Timeout");
  clock->Advance(10s);  // still no report: recorded once only
  ASSERT_EQ(clock->NextSleep(), 10s);
  st->Ok();  // a report restarts the time-out
  clock->Advance(4s);
  ASSERT_EQ(clock->NextSleep(), 6s);
  st->Exit();
  // The watch has left its last sleep by now, and the lock below covers the read of seen.
  EXPECT_TRUE(clock->ended.WaitFor(60s));
  {
    std::lock_guard lock(words.mu);
    EXPECT_EQ(words.seen, (std::vector<std::string>{"Timeout", "OK", "ExitedOK"}));
  }
  EXPECT_THAT(Log(), ContainsRegex(R"(\[WARN\] pid\[[0-9]+\] checkin timeout for slow)"));
}

TEST_F(CheckinTest, TimeoutWatchLetsGoOfADroppedStateAndSurvivesItsCallback) {
  auto clock = std::make_shared<StepClock>();
  auto st = StartWithTimeout("dropped", 10s, clock);
  // The word is stored even though the callback throws, and the fault is logged instead of ending
  // the watch.
  st->Subscribe([](const std::string&) { throw Fault("callback broke"); });
  ASSERT_EQ(clock->NextSleep(), 10s);
  clock->Advance(10s);
  ASSERT_EQ(clock->NextSleep(), 10s);  // the watch goes on after the fault
  EXPECT_EQ(st->Get(), "Timeout");
  EXPECT_THAT(Log(), HasSubstr("checkin timeout callback of dropped failed: callback broke"));

  std::weak_ptr<State> weak = st;
  st.reset();  // dropped without Exit
  // Expired straight after the reset, while the watch is still asleep: it holds no owning
  // reference, so it cannot keep a forgotten state alive.
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(clock->ended.WaitFor(60s));
}

// An exception is already in flight when this guard is made and still is when it ends. Checking
// merely whether one is in flight would store Exited here; what counts is whether a new one arose
// during the guard's life.
TEST_F(CheckinTest, GuardInADestructorDuringOtherUnwindingExitsNormally) {
  struct Task {
    std::shared_ptr<State> st;
    ~Task() {
      ExitGuard guard(st);
      st->Ok();
    }
  };
  auto st = StartWithTimeout("cleanup", 0s);
  try {
    Task task{st};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(Entry("cleanup")->Status, "ExitedOK");
}

// Destructors are noexcept by default, so a fault leaving the guard would terminate the program.
// The refused exit is logged instead, with the word Exited here and Exit when the guard ends
// through unwinding.
TEST_F(CheckinTest, GuardAfterExitLogsTheSecondExit) {
  auto st = StartWithTimeout("again", 0s);
  EXPECT_NO_THROW({
    ExitGuard guard(st);
    st->Exit();
  });
  EXPECT_EQ(Entry("again")->Status, "ExitedOK");
  EXPECT_THAT(Log(), HasSubstr("checkin Exited for exited again"));
}

}  // namespace
}  // namespace hm::agent::health::checkin
