/*
 * Checks how features are registered, how reports change them and when those changes are
 * published. Reports go through a Feature handle into a registry shared by the module, which
 * Inspect, Records and Changed read back. A Publisher turns changes found there into complete
 * feature lists, for the API or for a function supplied by the test. It is given the current
 * second as an argument to Tick, so its spacing, hold and retry delay are tested with plain
 * numbers. The last test runs the whole path on a ticker, with the loop on a task of its own.
 */
#include "agent/health/features.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/health/checkin.h"
#include "api/client.h"
#include "base/error.h"
#include "core/ticker.h"
#include "core/ticker_peer.h"
#include "fakes/fake_service.h"
#include "log/log.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace hm::agent::health::features {
namespace {

using namespace std::chrono_literals;
using ::hm::fakes::FakeService;
using ::hm::testing::ReadFile;
using ::hm::testing::TempDir;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

// Host 5 and the name "agent" have to match the arguments given to Publisher, SendLoop and
// InitParams below, or the requests land on another path and the counts stay at zero.
constexpr char kPath[] = "/v2/hosts/5/agents/agent/features";

// A fresh registry, a service fake as the API and the log in a file.
class FeaturesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetForTest();
    // The unqualified call resets the features only. Check-ins have module state of their own,
    // which the mirroring test fills.
    agent::health::checkin::ResetForTest();
    api::SetBaseURI(service_.url());
  }
  // The base URI is restored while service_ still exists, as the members are destroyed after this.
  void TearDown() override {
    api::SetBaseURI(std::string(api::kDefaultBaseURI));
    agent::health::checkin::ResetForTest();
    ResetForTest();
  }

  std::string Log() const { return ReadFile(logPath_); }
  // Used where a test checks that something is absent from the log, so that lines from earlier
  // steps don't count.
  void ClearLog() { ASSERT_EQ(::truncate(logPath_.c_str(), 0), 0); }

  // Publishes whatever changed without a service, leaving the flag clear.
  static void Settle() {
    // A publisher started at 0 may first publish at 15. With no client, logging the change is
    // enough for it to count as published, and the flag is cleared.
    Publisher quiet("agent", 5, nullptr, 0);
    quiet.Tick(15);
  }

  // The feature lists the fake received, as JSON.
  std::vector<nlohmann::json> Published() const {
    std::vector<nlohmann::json> out;
    // Requests that the fake answered with an error are in this list too.
    for (const auto& r : service_.Requests(kPath)) out.push_back(nlohmann::json::parse(r.body));
    return out;
  }

  hm::testing::LogCapture log_;
  std::string logPath_ = log_.path();
  FakeService service_;
  std::shared_ptr<api::Client> client_ = api::NewClient("token");
};

// The arrays are indexed by the numeric value, so their order is that of the enums. States run
// from 1 to 9 and severities from 1 to 3; values just outside read as "?".
TEST(FeatureTextTest, StateAndSeverityTexts) {
  const char* states[] = {"?",
                          "Uninitialized",
                          "Unsupported",
                          "Disabled",
                          "Initializing",
                          "Cancelled",
                          "Ok",
                          "SetupRequired",
                          "TemporaryFailure",
                          "Failed",
                          "?"};
  for (int v = 0; v <= 10; ++v) EXPECT_EQ(StateText(ServiceState(v)), states[v]) << v;
  EXPECT_EQ(StateText(ServiceState(255)), "?");
  const char* severities[] = {"?", "info", "warn", "error", "?"};
  for (int v = 0; v <= 4; ++v) EXPECT_EQ(SeverityText(ServiceStateSeverity(v)), severities[v]);
}

TEST_F(FeaturesTest, RegisterStartsUninitializedAndCountsAsAChange) {
  Register("f", "A feature");
  EXPECT_TRUE(Changed());
  auto d = Inspect("f");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->state, kUninitialized);
  EXPECT_EQ(d->severity, kDefaultSeverity);
  EXPECT_FALSE(d->attributes);
  EXPECT_NE(d->stateStartingTs, 0u);
  auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].State, "Uninitialized");
  // No report has set a severity yet, so it is still kDefaultSeverity, which has no text of its
  // own.
  EXPECT_EQ(records[0].Severity, "?");
  EXPECT_EQ(records[0].Description, "A feature");

  // Registering a name again replaces the feature instead of adding a second one.
  auto replacement = Register("f", "Newer");
  EXPECT_EQ(Inspect("f")->description, "Newer");
  EXPECT_EQ(Records().size(), 1u);
}

TEST_F(FeaturesTest, StateReportRules) {
  struct Case {
    const char* name;
    std::function<void(Feature&)> reports;
    ServiceState state;
    ServiceStateSeverity severity;
    const char* extra;
  };
  const Case cases[] = {
      {"default severities", [](Feature& f) { f.SetState(kTemporaryFailure); }, kTemporaryFailure, kWarn, ""},
      {"failed is an error", [](Feature& f) { f.SetState(kFailed); }, kFailed, kError, ""},
      {"setup required", [](Feature& f) { f.SetStateExtra(kSetupRequired, kError, "creds"); }, kSetupRequired,
       kError, "creds"},
      {"second extra text of the same state is dropped",
       [](Feature& f) {
         // The default severity of a temporary failure is warn, so both reports have the same
         // state and severity. The second counts as a repeat and its text is not stored.
         f.SetStateExtra(kTemporaryFailure, kDefaultSeverity, "first");
         f.SetStateExtra(kTemporaryFailure, kDefaultSeverity, "second");
       },
       kTemporaryFailure, kWarn, "first"},
      {"another severity stores the extra",
       [](Feature& f) {
         // The first report resolves to warn. Error differs from that, so the second one is stored
         // whole, text included.
         f.SetStateExtra(kTemporaryFailure, kDefaultSeverity, "first");
         f.SetStateExtra(kTemporaryFailure, kError, "second");
       },
       kTemporaryFailure, kError, "second"},
      {"ok drops the extra", [](Feature& f) { f.SetStateExtra(kOk, kDefaultSeverity, "ignored"); }, kOk, kInfo,
       ""},
      {"ok replaced by initializing",
       [](Feature& f) {
         // The replacement acts on Ok reports that follow it. The severity is then the default of
         // the replacing state, here info for Initializing.
         f.OverrideOkState(kInitializing, kDefaultSeverity, "");
         f.SetState(kOk);
       },
       kInitializing, kInfo, ""},
      {"ok replaced with extra",
       [](Feature& f) {
         // Severity and text given with the replacement win over those passed along with kOk.
         f.OverrideOkState(kSetupRequired, kError, "needs setup");
         f.SetStateExtra(kOk, kInfo, "ignored");
       },
       kSetupRequired, kError, "needs setup"},
      {"replacement removed",
       [](Feature& f) {
         f.OverrideOkState(kDisabled, kDefaultSeverity, "");
         // kUninitialized takes the replacement away again, so the following Ok is stored as Ok.
         f.OverrideOkState(kUninitialized, kDefaultSeverity, "");
         f.SetState(kOk);
       },
       kOk, kInfo, ""},
      {"set if matching",
       [](Feature& f) {
         f.SetState(kInitializing);
         // The first call finds Initializing and moves the feature to Ok, so the second no longer
         // matches, returns false and leaves the state alone.
         EXPECT_TRUE(f.SetStateIf(kInitializing, kOk, kDefaultSeverity, ""));
         EXPECT_FALSE(f.SetStateIf(kInitializing, kFailed, kDefaultSeverity, ""));
       },
       kOk, kInfo, ""},
      {"set if not matching",
       [](Feature& f) {
         f.SetState(kDisabled);
         // Refused because the feature is Disabled. The next call passes since Disabled is not Ok,
         // and Failed brings its default severity, error.
         EXPECT_FALSE(f.SetStateIfNot(kDisabled, kOk, kDefaultSeverity, ""));
         EXPECT_TRUE(f.SetStateIfNot(kOk, kFailed, kDefaultSeverity, "x"));
       },
       kFailed, kError, "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs a feature without state or Ok replacement; either one left from the row
    // before would change the result.
    ResetForTest();
    auto f = Register("f", "F");
    c.reports(*f);
    auto d = Inspect("f");
    EXPECT_EQ(d->state, c.state);
    EXPECT_EQ(d->severity, c.severity);
    EXPECT_EQ(d->extra, c.extra);
  }
}

TEST_F(FeaturesTest, RepeatedReportCountsButIsNoChange) {
  auto f = Register("f", "F");
  f->SetState(kOk);
  // Clears the flag that Register and the first Ok raised, so that what follows shows the repeats
  // alone.
  Settle();
  ASSERT_FALSE(Changed());
  const auto before = *Inspect("f");
  // Report in the next second, so that a stamp left alone shows.
  const auto limit = std::chrono::steady_clock::now() + 20s;
  // Stamps are whole seconds, so a repeat within the same second would look the same whether or
  // not it was stamped. The limit keeps a clock that stands still from hanging the test.
  while (ts::Now() == before.stateLastTs && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(10ms);
  }
  f->SetState(kOk);
  // Ok drops its text, so this differs in nothing from the report before it. Both repeats raise
  // totalReports and move stateLastTs, but stateStartingTs stays.
  f->SetStateExtra(kOk, kInfo, "x");
  const auto after = *Inspect("f");
  EXPECT_FALSE(Changed());
  EXPECT_EQ(after.totalReports, before.totalReports + 2);
  EXPECT_GT(after.stateLastTs, before.stateLastTs);
  EXPECT_EQ(after.stateStartingTs, before.stateStartingTs);
  f->SetStateExtra(kOk, kWarn, "");  // another severity is a change
  EXPECT_TRUE(Changed());
}

// The checks run before anything is stored: after these calls the state is still Uninitialized and
// no report has been counted. Uninitialized itself cannot be reported, although OverrideOkState
// accepts it as the way to remove a replacement.
TEST_F(FeaturesTest, InvalidInputRaisesFaults) {
  auto f = Register("f", "F");
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* fault;
  };
  const Case cases[] = {
      {"state 1", [&] { f->SetState(kUninitialized); }, "invalid state"},
      {"state 0", [&] { f->SetState(ServiceState(0)); }, "invalid state"},
      {"state 10", [&] { f->SetState(ServiceState(10)); }, "invalid state"},
      {"severity 4", [&] { f->SetStateExtra(kOk, ServiceStateSeverity(4), ""); }, "invalid state"},
      {"ok state 0", [&] { f->OverrideOkState(ServiceState(0), kDefaultSeverity, ""); }, "invalid state"},
      {"ok state 10", [&] { f->OverrideOkState(ServiceState(10), kDefaultSeverity, ""); }, "invalid state"},
      {"ok severity 4", [&] { f->OverrideOkState(kOk, ServiceStateSeverity(4), ""); }, "invalid state"},
      {"blank key", [&] { f->SetAttribute("", "v"); }, "blank attributes not allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      ADD_FAILURE() << "no fault";
    } catch (const Fault& e) {
      EXPECT_STREQ(e.what(), c.fault);
    }
  }
  EXPECT_EQ(Inspect("f")->state, kUninitialized);
  EXPECT_EQ(Inspect("f")->totalReports, 0u);
}

// Settle clears the flag between the steps, so each check sees the effect of a single
// SetAttribute. Writing an empty value to a missing key does not even create the attribute map.
TEST_F(FeaturesTest, AttributeChangesOnlyWhenTheValueDiffers) {
  auto f = Register("f", "F");
  Settle();
  f->SetAttribute("k", "");  // a missing key reads as the empty value
  EXPECT_FALSE(Changed());
  EXPECT_FALSE(Inspect("f")->attributes);
  f->SetAttribute("k", "v");
  EXPECT_TRUE(Changed());
  Settle();
  f->SetAttribute("k", "v");
  EXPECT_FALSE(Changed());
  EXPECT_EQ(*Inspect("f")->attributes, (api::StringMap{{"k", "v"}}));
}

// A check-in handle that only keeps its callback, so that every word can be
// fed to a mirror.
class CallbackOnlyState : public agent::health::checkin::State {
 public:
  void CondOk(bool) override {}
  void Error(std::string_view) override {}
  void Exit() override {}
  void ExitOnFault() noexcept override {}
  std::string Get() const override { return ""; }
  // Returned by reference, so the name has to live in a member.
  const std::string& Name() const override { return name_; }
  void Ok() override {}
  // Keeping the callback in a member lets the test call it with words that a real state would not
  // report, such as Bogus.
  void Subscribe(agent::health::checkin::Callback cb) override { cb_ = std::move(cb); }
  void Unfinished(std::string_view) override {}
  void Warn(std::string_view) override {}

  agent::health::checkin::Callback cb_;
  std::string name_ = "fake";
};

TEST_F(FeaturesTest, MirrorCheckinMapsEveryWord) {
  struct Case {
    const char* word;
    ServiceState state;
    ServiceStateSeverity severity;
    const char* extra;
  };
  // The rows run in order on one feature, and the OK rows between them matter. Timeout and
  // Unfinished both map to a temporary failure with warn; without an OK in between, the second
  // would count as a repeat and keep the text "timeout". Bogus has to follow Exited, whose result
  // it is expected to leave in place.
  const Case cases[] = {
      {"Started", kInitializing, kInfo, ""},
      {"OK", kOk, kInfo, ""},
      {"Warn", kTemporaryFailure, kWarn, ""},
      {"ExitedOK", kCancelled, kInfo, ""},
      {"Timeout", kTemporaryFailure, kWarn, "timeout"},
      {"OK", kOk, kInfo, ""},
      {"Unfinished", kTemporaryFailure, kWarn, "incorrect or missing db credentials"},
      {"ExitedWarn", kFailed, kError, ""},
      {"OK", kOk, kInfo, ""},
      {"Error", kTemporaryFailure, kWarn, ""},
      {"Exited", kFailed, kError, ""},
      {"Bogus", kFailed, kError, ""},  // unknown: logged, nothing changes
  };
  auto f = Register("f", "F");
  auto state = std::make_shared<CallbackOnlyState>();
  f->MirrorCheckin(state);
  // Calling an empty std::function would throw, so the test stops here if the mirror never
  // subscribed.
  ASSERT_TRUE(state->cb_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    state->cb_(c.word);
    auto d = Inspect("f");
    EXPECT_EQ(d->state, c.state);
    EXPECT_EQ(d->severity, c.severity);
    EXPECT_EQ(d->extra, c.extra);
  }
  EXPECT_THAT(Log(), HasSubstr("[WARN] pid[" + std::to_string(::getpid()) +
                               "] MirrorCheckin: unknown checkin state Bogus"));
}

TEST_F(FeaturesTest, MirrorFollowsARealCheckinToItsExit) {
  auto f = Register("Query Samples", "Query samples");
  auto st = agent::health::checkin::StartWithTimeout("sendQuerySamplesToAPI", 0s);
  // Subscribing does not replay the current word, so the feature stays Uninitialized until the
  // state's next report.
  f->MirrorCheckin(st);
  EXPECT_EQ(Inspect("Query Samples")->state, kUninitialized);  // Started came before
  st->Ok();
  EXPECT_EQ(Inspect("Query Samples")->state, kOk);
  st->Exit();
  EXPECT_EQ(Inspect("Query Samples")->state, kCancelled);
}

// The form reads like a Go literal: strings are quoted and their inner quotes escaped, numbers
// stand bare, and an empty map or list still prints its type and braces.
TEST(FeatureDebugFormTest, NamesTheTypeAndEveryField) {
  api::AgentFeature a{"DB Connection", "DB Connection", "Ok", "info", "", {}, 5};
  api::AgentFeature b{"Q", "q\"s", "Disabled", "info", "x", {{"dyn", "forbidden"}}, 6};
  EXPECT_EQ(DebugForm({a, b}),
            R"([]api.AgentFeature{api.AgentFeature{Name:"DB Connection", Description:"DB Connection", )"
            R"(State:"Ok", Severity:"info", StateExtra:"", Attributes:map[string]string{}, Ts:5}, )"
            R"(api.AgentFeature{Name:"Q", Description:"q\"s", State:"Disabled", Severity:"info", )"
            R"(StateExtra:"x", Attributes:map[string]string{"dyn":"forbidden"}, Ts:6}})");
  EXPECT_EQ(DebugForm({}), "[]api.AgentFeature{}");
}

TEST_F(FeaturesTest, SendLoopPublishesEverythingAtTheFirstTickAfter15Seconds) {
  // The returned handle is dropped at once. The registry keeps the feature, as the two entries
  // published below show.
  Register("a", "A")->SetState(kOk);
  Register("b", "B")->SetStateExtra(kSetupRequired, kError, "check credentials");
  const auto now = std::chrono::system_clock::now();
  // Three ticks fit the capacity, so they can be queued before the loop runs. The loop counts its
  // 15 seconds from its own start, which is why the tick an hour back publishes nothing.
  Chan<polytick::TickTime> ticks(3);
  ticks.Send(now - 1h);       // before the first 15 s are up
  ticks.Send(now + 1h);       // publishes
  ticks.Send(now + 1h + 1s);  // too early for the next
  ticks.Close();
  SendLoop("agent", 5, client_, ticks);  // returns when the queue ends

  auto published = Published();
  ASSERT_EQ(published.size(), 1u);
  ASSERT_EQ(published[0].size(), 2u);
  EXPECT_EQ(published[0][0]["name"], "a");
  EXPECT_EQ(published[0][0]["state"], "Ok");
  EXPECT_EQ(published[0][1]["state"], "SetupRequired");
  EXPECT_EQ(published[0][1]["severity"], "error");
  EXPECT_EQ(published[0][1]["extra"], "check credentials");
  EXPECT_FALSE(Changed());
  EXPECT_THAT(
      Log(),
      ContainsRegex(
          R"(\[INFO\] pid\[[0-9]+\] features\.SendLoop: \[\]api\.AgentFeature\{api\.AgentFeature\{Name:"a", )"));
}

TEST_F(FeaturesTest, PublisherSendsOnlyRealChangesAndHoldsAfterAQuietSpell) {
  auto a = Register("a", "A");
  auto b = Register("b", "B");
  a->SetState(kOk);
  b->SetState(kOk);
  // Started at 1000, so 1015 is the first second at which it may publish; 1014 is one short.
  Publisher p("agent", 5, client_, 1000);
  p.Tick(1014);
  EXPECT_EQ(Published().size(), 0u);
  p.Tick(1015);
  ASSERT_EQ(Published().size(), 1u);

  // Ok again and A -> B -> A: nothing differs from what was published.
  ClearLog();
  // Changed() goes up along the way, but the publisher compares the outcome with the list it sent
  // last. At 1030, 15 seconds after the publication, it finds them equal, sends nothing and clears
  // the flag.
  a->SetState(kOk);
  b->SetState(kFailed);
  b->SetState(kOk);
  EXPECT_TRUE(Changed());
  p.Tick(1029);  // within 15 s of the publication
  p.Tick(1030);
  EXPECT_EQ(Published().size(), 1u);
  EXPECT_FALSE(Changed());
  EXPECT_THAT(Log(), Not(HasSubstr("features.SendLoop")));

  // Quiet at 1045; a change seen at 1046 waits until 1049.
  p.Tick(1045);
  // After a quiet spell a change is held for 3 seconds: it is seen at 1046 and sent at 1049, so
  // the ticks at 1047 and 1048 must not publish.
  b->SetAttribute("k", "v");
  p.Tick(1046);
  p.Tick(1047);
  p.Tick(1048);
  EXPECT_EQ(Published().size(), 1u);
  p.Tick(1049);
  auto published = Published();
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[1].size(), 2u);  // every feature is sent
  EXPECT_EQ(published[1][1]["attributes"], nlohmann::json({{"k", "v"}}));
  // The log names only the changed one.
  EXPECT_THAT(Log(), HasSubstr("features.SendLoop changed: []api.AgentFeature{api.AgentFeature{Name:\"b\""));
  // Holds only because ClearLog removed the first publication's line, which named both features.
  EXPECT_THAT(Log(), Not(HasSubstr("Name:\"a\"")));

  // A change right after a publication goes out 15 s later, without a hold.
  a->SetState(kFailed);
  p.Tick(1050);
  p.Tick(1063);
  EXPECT_EQ(Published().size(), 2u);
  // 1049 + 15 = 1064. A 3-second hold on top would have made it 1067.
  p.Tick(1064);
  EXPECT_EQ(Published().size(), 3u);
}

// The ticks a sleeping publisher skips are ones that would have done
// nothing: fed only the ticks it asks for, it publishes at the same seconds
// as one fed every tick, and it wakes on a change.
TEST_F(FeaturesTest, SleepingPublisherPublishesAtTheSameSecondsOnFewerTicks) {
  struct Run {
    std::vector<ts::Ts> published;
    int ticks = 0;
  };
  // Runs the same changes twice over 300 seconds: once with a tick for each second, once skipping
  // the seconds before the time the publisher last asked to sleep until.
  auto run = [&](bool sleeping) {
    ResetForTest();
    Run out;
    // The smallest time point skips nothing, so a run without SleepWith gets each tick.
    polytick::TickTime sleepUntil = polytick::TickTime::min();
    Publisher::PublishFn publish = [&](const std::vector<api::AgentFeature>&) {
      // The publish function is not told the second, so it stores a placeholder that the loop
      // overwrites after the Tick.
      out.published.push_back(0);
      return api::Outcome{};
    };
    auto a = Register("a", "A");
    Publisher p(publish, 1000);
    if (sleeping) p.SleepWith([&](polytick::TickTime t) { sleepUntil = t; });
    for (ts::Ts t = 1001; t <= 1300; ++t) {
      // Changes are made before sleepUntil is read, so a publisher woken by one can still get the
      // tick of that same second.
      if (t == 1040 || t == 1100 || t == 1101 || t == 1200) a->SetAttribute("k", std::to_string(t));
      if (t == 1150) a->SetState(kFailed);
      if (ts::Time(t) < sleepUntil) continue;
      ++out.ticks;
      const size_t before = out.published.size();
      p.Tick(t);
      if (out.published.size() > before) out.published.back() = t;
    }
    return out;
  };
  const Run every = run(false);
  const Run sleeping = run(true);
  // 1015 is the first possible second. The others come 3 seconds after a change that followed a
  // quiet spell; the change at 1101 falls into the hold begun at 1100 and goes out with it at
  // 1103.
  EXPECT_EQ(every.published, (std::vector<ts::Ts>{1015, 1043, 1103, 1153, 1203}));
  EXPECT_EQ(sleeping.published, every.published);
  EXPECT_EQ(every.ticks, 300);
  EXPECT_LT(sleeping.ticks, 30);
}

TEST_F(FeaturesTest, FailedPublicationIsRetriedEvery37Seconds) {
  // The fake gives these answers in turn: two failures, then a plain success.
  service_.Serve(kPath, std::vector<FakeService::Answer>{{.status = 500}, {.status = 503}, {}});
  Register("a", "A")->SetState(kOk);
  Publisher p("agent", 5, client_, 1000);
  std::vector<ts::Ts> attempts;
  // A tick for each second shows the exact retry times: 1015, 1015 + 37 = 1052 and 1052 + 37 =
  // 1089. After the success nothing is pending, so no further attempt comes before 1200.
  for (ts::Ts t = 1015; t <= 1200; ++t) {
    size_t before = service_.Requests(kPath).size();
    p.Tick(t);
    if (service_.Requests(kPath).size() > before) attempts.push_back(t);
  }
  EXPECT_EQ(attempts, (std::vector<ts::Ts>{1015, 1052, 1089}));
  EXPECT_FALSE(Changed());
  EXPECT_THAT(Log(), ContainsRegex(R"(\[WARN\] pid\[[0-9]+\] SendLoop error: HTTP Status Code: 500)"));
  EXPECT_THAT(Log(), HasSubstr("SendLoop error: HTTP Status Code: 503"));
}

// The flag may be cleared only once publishing has returned. If it were cleared before, a fault in
// between would lose the change, because the next publisher would find nothing to send.
TEST_F(FeaturesTest, ChangeStaysPendingWhenPublishingFaults) {
  Register("a", "A")->SetState(kOk);
  int calls = 0;
  size_t sent = 0;
  Publisher::PublishFn publish = [&](const std::vector<api::AgentFeature>& features) {
    if (++calls == 1) throw Fault("publish broke");
    sent = features.size();
    return api::Outcome{};
  };
  {
    // The scope ends the faulted publisher before its successor is made.
    Publisher p(publish, 1000);
    EXPECT_THROW(p.Tick(1015), Fault);
  }
  EXPECT_TRUE(Changed());
  Publisher restarted(publish, 1015);  // as the restarted loop makes it
  // The new publisher counts its 15 seconds from 1015, so 1030 is its first chance to send.
  restarted.Tick(1030);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(sent, 1u);
  EXPECT_FALSE(Changed());
}

// A null client is a valid setting. The change is logged and the flag cleared as if it had been
// sent, so it is not logged again as pending.
TEST_F(FeaturesTest, WithoutAClientChangesAreOnlyLogged) {
  Register("a", "A");
  Publisher p("agent", 5, nullptr, 1000);
  p.Tick(1015);
  EXPECT_FALSE(Changed());
  EXPECT_EQ(service_.RequestCount(), 0u);
  EXPECT_THAT(Log(), HasSubstr("features.SendLoop: []api.AgentFeature{api.AgentFeature{Name:\"a\""));
}

// Switching sampling off outranks switching off its text: with both set, the attribute is
// "disabled" and not "metadata". The gateway option affects only sdv, and dyn is the same in each
// row.
TEST_F(FeaturesTest, InitFeaturesFollowsTheSamplingOptions) {
  struct Case {
    bool disableSampling, disableSamplingText, gateway;
    ServiceState state;
    const char* sampling;
    const char* sdv;
  };
  const Case cases[] = {
      {true, false, false, kDisabled, "disabled", "off"},
      {true, true, true, kDisabled, "disabled", "on"},
      {false, true, false, kInitializing, "metadata", "off"},
      {false, false, true, kInitializing, "enabled", "on"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.disableSampling << c.disableSamplingText << c.gateway);
    ResetForTest();
    InitParams params;
    params.disable_sampling = c.disableSampling;
    params.disable_sampling_text = c.disableSamplingText;
    params.security_gateway = c.gateway;
    // Without a ticker both features are still registered and returned, which is enough to check
    // their starting states.
    AgentFeatures features = InitFeatures(nullptr, params);
    ASSERT_TRUE(features.db_connection && features.query_samples);
    auto db = Inspect("DB Connection");
    EXPECT_EQ(db->description, "DB Connection");
    EXPECT_EQ(db->state, kInitializing);
    EXPECT_FALSE(db->attributes);
    auto qs = Inspect("Query Samples");
    EXPECT_EQ(qs->description, "Query samples");
    EXPECT_EQ(qs->state, c.state);
    EXPECT_EQ(*qs->attributes, (api::StringMap{{"default", c.sampling}, {"dyn", "forbidden"}, {"sdv", c.sdv}}));
  }
}

TEST_F(FeaturesTest, InitFeaturesRunsTheLoopOnTheTickerUntilItStops) {
  auto ticker = polytick::Ticker::New(1h, -1s);  // ticks only when told
  InitParams params;
  params.agent_name = "agent";
  params.hostID = 5;
  params.client = client_;
  InitFeatures(ticker, params);
  EXPECT_TRUE(ticker->IsSubscribed("FeatureSendLoop"));
  // The loop takes its queue on its own task; tick until it publishes.
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (service_.RequestCount() == 0 && std::chrono::steady_clock::now() < limit) {
    // An hour ahead is well past the loop's first 15 seconds, so the first tick to reach it
    // publishes. Extra ticks do no harm, as nothing has changed by then and the count stays at
    // one.
    polytick::TickerTestPeer::Tick(*ticker, std::chrono::system_clock::now() + 1h);
    service_.WaitForRequests(1, 50ms);
  }
  ASSERT_EQ(Published().size(), 1u);
  EXPECT_EQ(Published()[0].size(), 2u);
  ticker->Stop();
  // The loop's task uses the registry and the client, so it must be finished before TearDown
  // resets the modules.
  EXPECT_TRUE(ticker->FinishCh().WaitFor(20s));  // the task unsubscribed
}

}  // namespace
}  // namespace hm::agent::health::features
