/*
 * Checks the task that takes query samples from a queue and posts them to the service in batches,
 * one tick at a time, against a fake service and a fake gateway. Some tests call the uploader's
 * passes directly and so run in step with it; others run the whole task and deliver ticks by hand.
 * Results are read from the recorded requests, the check-in state, the captured log and the
 * gateway loss counters. With a gateway, texts and plans go there first and the service receives
 * markers in their place.
 */
#include "agent/samples/sampleupload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/thread.h"
#include "core/ticker_peer.h"
#include "fakes/fake_gateway.h"
#include "fakes/fake_service.h"
#include "support/log_capture.h"

namespace hm::agent::samples {
namespace {

using ::hm::fakes::FakeGateway;
using ::hm::fakes::FakeService;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kPath = "/v2/queries/samples";

// Fills in just the id and the text. The result is a shared pointer, so a test can set more fields
// before queueing it.
SamplePtr Sample(uint64_t query, std::string text) {
  auto s = std::make_shared<api::QuerySample>();
  s->Query = query;
  s->Text = std::move(text);
  return s;
}

// GoogleTest builds a new fixture object for each test, so queue, state, log and fakes start
// afresh. The base URIs sit outside the object, which is why TearDown restores them.
class SampleUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api::SetBaseURI(service_.url());
    api::secgw::SetBaseURI(gw_.url());
  }
  void TearDown() override {
    api::SetBaseURI(std::string(api::kDefaultBaseURI));
    api::secgw::SetBaseURI(std::string(api::secgw::kDefaultBaseURI));
  }

  // Gives the task `ticks` ticks, the samples of waves[i] queued just
  // before tick i, and then the end of the tick queue.
  void Run(std::vector<std::vector<SamplePtr>> waves, int ticks, bool withGateway = false) {
    // Without a gateway the client pointer is null, and texts go straight to the service.
    SampleUploader up(queue_, state_, sampling_,
                      {api::NewClient("tok"), withGateway ? api::secgw::NewClient("") : nullptr});
    for (int i = 0; i < ticks; ++i) {
      // Ticks beyond the end of waves run with nothing newly queued, so waves may be shorter than
      // ticks.
      if (static_cast<size_t>(i) < waves.size()) {
        for (auto& s : waves[static_cast<size_t>(i)]) ASSERT_EQ(queue_.TrySend(s), SendStatus::Sent);
      }
      // A true result means the task would go on to the next tick.
      ASSERT_TRUE(up.Pass(false));
    }
    // The final pass stands for the end of the tick queue. It returns false and logs the summary
    // still owed, which lets tests shorter than a minute check that line.
    EXPECT_FALSE(up.Pass(true));
  }

  // The samples of each post, as the service received them.
  std::vector<nlohmann::json> Posts() {
    // Each request body is one JSON array of samples. A body that is not JSON makes parse throw,
    // which fails the test.
    std::vector<nlohmann::json> out;
    for (const auto& r : service_.Requests(kPath)) out.push_back(nlohmann::json::parse(r.body));
    return out;
  }

  testing::LogCapture log_;
  FakeService service_;
  FakeGateway gw_;
  SampleQueue queue_ = NewSampleQueue();
  Sampling sampling_;
  std::shared_ptr<health::checkin::State> state_ = health::checkin::StartWithTimeout("sendQuerySamplesToAPI", {});
  // Never ticks by itself: the tests deliver every tick.
  std::shared_ptr<polytick::Ticker> ticker_ =
      polytick::Ticker::New(std::chrono::hours(1), std::chrono::nanoseconds(-1));

  // Gives distinct, rising tick times one second apart.
  static polytick::TickTime Second(int64_t s) {
    return polytick::TickTime{} + std::chrono::seconds(1700000000 + s);
  }
};

TEST_F(SampleUploadTest, PostsOnceAndAppliesTextRules) {
  auto wl = std::make_shared<SampleTextWhitelist>();
  wl->Set(7, true);
  sampling_.rules = std::make_shared<TextRules>(*TextRules::New(true, wl, ""));
  sampling_.filter = std::make_shared<PatternFilter>(*PatternFilter::New("", "DROP"));
  // Sample 7 is on the whitelist and keeps its text. Sample 8 is not, so it is posted with an
  // empty text and a reason. Sample 9 matches the filter and is left out of the post and of the
  // summary's count.
  Run({{Sample(7, "select 1"), Sample(8, "select 2"), Sample(9, "DROP me")}}, 1);

  auto posts = Posts();
  ASSERT_EQ(posts.size(), 1u);
  ASSERT_EQ(posts[0].size(), 2u);
  EXPECT_EQ(posts[0][0]["text"], api::Base64("select 1"));
  EXPECT_EQ(posts[0][1]["text"], "");
  EXPECT_EQ(posts[0][1]["textEmptyReason"], "text-disabled");
  EXPECT_EQ(state_->Get(), "OK");
  EXPECT_TRUE(log_.Contains("sent 2 query samples (1 bundles) to API"));
}

TEST_F(SampleUploadTest, EmptyTicksPostNothingAndSummaryComesEverySixtyTicks) {
  // Index 0 is tick 1, so the samples go out on ticks 1, 31 and 61. The summary after tick 60
  // covers the first two, and the end of the run reports the third.
  std::vector<std::vector<SamplePtr>> waves(61);
  waves[0] = {Sample(1, "a")};
  waves[30] = {Sample(2, "b")};
  waves[60] = {Sample(3, "c")};
  Run(waves, 61);
  EXPECT_EQ(Posts().size(), 3u);
  const std::string text = log_.Text();
  // Ticks 1..60 make the first minute (two posts); the last tick the second.
  EXPECT_THAT(text, HasSubstr("sent 2 query samples (2 bundles) to API"));
  EXPECT_THAT(text, HasSubstr("sent 1 query samples (1 bundles) to API"));

  service_.ClearRequests();
  // A fresh state shows that ticks without samples leave it at "Started"; the state used above has
  // already been changed by posts.
  auto quiet = health::checkin::StartWithTimeout("quiet", {});
  state_ = quiet;
  Run({}, 3);
  EXPECT_EQ(Posts().size(), 0u);
  EXPECT_EQ(quiet->Get(), "Started");
}

TEST_F(SampleUploadTest, FailedPostIsAnErrorAndNotSummarised) {
  service_.Serve(kPath, FakeService::Answer{.status = 500, .body = "no"});
  Run({{Sample(1, "a")}}, 1);
  EXPECT_EQ(state_->Get(), "Error");
  EXPECT_TRUE(log_.Contains("error sending 1 samples to API: HTTP Status Code: 500"));
  // This fragment is common to the summary lines, so its absence shows that none was written, not
  // even at the end of the run.
  EXPECT_FALSE(log_.Contains("query samples ("));
}

TEST_F(SampleUploadTest, ClosedSampleQueueEndsTheTask) {
  // The sample is queued before the close, and it must still be posted before the task ends.
  ASSERT_EQ(queue_.TrySend(Sample(1, "a")), SendStatus::Sent);
  queue_.Close();
  polytick::Subscription sub(ticker_->Subscribe("sendQuerySamplesToAPI"));
  // Taking the channel before the tick makes the tick wait there for the task, which starts
  // afterwards on this same thread.
  Chan<polytick::TickTime> ticks = sub->C();
  polytick::TickerTestPeer::Tick(*ticker_, Second(1));  // the ticker goes on: the queue ends the task
  SendQuerySamplesToAPI(queue_, *sub, state_, sampling_, {api::NewClient("tok"), nullptr});
  EXPECT_EQ(Posts().size(), 1u);
  EXPECT_TRUE(log_.Contains("Samples channel closed, exiting SendQuerySamplesToAPI"));
  EXPECT_TRUE(log_.Contains("sent 1 query samples (1 bundles) to API"));
}

TEST_F(SampleUploadTest, TicksSleptThroughWhileQuietKeepTheSummaryRhythm) {
  SampleUploader up(queue_, state_, sampling_, {api::NewClient("tok"), nullptr});
  ASSERT_TRUE(up.Pass(false));  // tick 1
  ASSERT_TRUE(up.Quiet());
  // One pass plus 57 skipped ticks make 58, so the next two passes are ticks 59 and 60. Skipped
  // ticks must count, or the summary would come late.
  up.SkipTicks(57);  // ticks 2..58
  // Hands the sample to the uploader directly, not through the queue, to go out with the next
  // pass.
  up.Hold(Sample(1, "a"));
  ASSERT_TRUE(up.Pass(false));  // tick 59 sends the held sample
  EXPECT_EQ(Posts().size(), 1u);
  // The post is done, but its summary is still owed, so the uploader is not quiet until tick 60
  // has logged it.
  EXPECT_FALSE(up.Quiet());
  EXPECT_FALSE(log_.Contains("query samples ("));
  ASSERT_TRUE(up.Pass(false));  // tick 60 ends the minute
  EXPECT_TRUE(log_.Contains("sent 1 query samples (1 bundles) to API"));
  EXPECT_TRUE(up.Quiet());
}

TEST_F(SampleUploadTest, QuietTaskSendsASampleOnTheTickAfterItCame) {
  sampling_.filter = std::make_shared<PatternFilter>(*PatternFilter::New("", "DROP"));
  polytick::Subscription sub(ticker_->Subscribe("sendQuerySamplesToAPI"));
  (void)sub->C();
  Thread task("uploader",
              [&] { SendQuerySamplesToAPI(queue_, *sub, state_, sampling_, {api::NewClient("tok"), nullptr}); });
  int64_t second = 0;
  for (; second < 3; ++second) polytick::TickerTestPeer::Tick(*ticker_, Second(second));
  // The first sample wakes the task, which holds it for the next tick.
  ASSERT_TRUE(queue_.Send(Sample(2, "select 2")));
  // The filter drops this one, so it must appear in neither the post nor the count.
  ASSERT_TRUE(queue_.Send(Sample(1, "DROP me")));
  // A tick that reaches the task before it resumed them is skipped: tick on.
  for (int i = 0; Posts().empty() && i < 2000; ++i) {
    // Ticks until the post shows up, at most 2000 times with 5 ms between, so about 10 seconds
    // pass before the checks below fail.
    polytick::TickerTestPeer::Tick(*ticker_, Second(second++));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Stopping the ticker ends the task. Joining it before the checks ensures that the summary
  // written at its end is in the log.
  ticker_->Stop();
  task.Join();
  auto posts = Posts();
  ASSERT_EQ(posts.size(), 1u);
  ASSERT_EQ(posts[0].size(), 1u);
  EXPECT_EQ(posts[0][0]["text"], api::Base64("select 2"));
  EXPECT_TRUE(log_.Contains("sent 1 query samples (1 bundles) to API"));
}

TEST_F(SampleUploadTest, QuietTaskEndsWithEitherQueue) {
  // The log is kept across both rounds, so the stopped ticker must come first: once the closing
  // message has been logged, the check for its absence could not hold.
  for (bool closeSamples : {false, true}) {
    SCOPED_TRACE(closeSamples ? "sample queue closed" : "ticker stopped");
    // Each round ends its queue or its ticker for good, so both are made anew here instead of
    // using the fixture's.
    SampleQueue queue = NewSampleQueue();
    auto ticker = polytick::Ticker::New(std::chrono::hours(1), std::chrono::nanoseconds(-1));
    polytick::Subscription sub(ticker->Subscribe("sendQuerySamplesToAPI"));
    (void)sub->C();  // started now: the tick below reaches the task
    Thread task("uploader",
                [&] { SendQuerySamplesToAPI(queue, *sub, state_, sampling_, {api::NewClient("tok"), nullptr}); });
    polytick::TickerTestPeer::Tick(*ticker, Second(1));
    if (closeSamples) {
      queue.Close();
    } else {
      ticker->Stop();
    }
    task.Join();  // a task that slept on, deaf to the end, would hang here
    EXPECT_EQ(log_.Contains("Samples channel closed, exiting SendQuerySamplesToAPI"), closeSamples);
  }
  EXPECT_EQ(Posts().size(), 0u);
}

TEST_F(SampleUploadTest, GatewayKeepsTextsPlansAndErrors) {
  auto withPlan = Sample(1, "select <1>");
  withPlan->Plan = api::JsonValue(R"({"steps": [1, 2]})");
  auto onlyErr = Sample(2, "");
  onlyErr->ExplainError = api::ExplainError{3, "E3", "cannot explain"};
  // Has no text, plan or explain error, so it is not sent to the gateway and uses up no id. That
  // is why samples 1, 2 and 4 get sg1, sg2 and sg3.
  auto nothing = Sample(3, "");
  nothing->TextEmptyReason = "text-disabled";
  auto badPlan = Sample(4, "select 4");
  badPlan->Plan = api::JsonValue("{not json");
  // The loss counters carry over from one test to the next, so tests compare differences and not
  // totals.
  const auto before = GatewayLossesSoFar();
  Run({{withPlan, onlyErr, nothing, badPlan}}, 1, true);

  auto batches = gw_.Batches();
  ASSERT_EQ(batches.size(), 1u);
  // The gateway gets the text as it is, not in Base64, and the plan as parsed JSON. The plan that
  // does not parse is sent as null and counted as invalid, while its text still goes through.
  EXPECT_EQ(batches[0].dump(), R"([{"plan":{"steps":[1,2]},"planErrMsg":"","text":"select <1>"},)"
                               R"({"plan":null,"planErrMsg":"cannot explain","text":""},)"
                               R"({"plan":null,"planErrMsg":"","text":"select 4"}])");
  EXPECT_EQ(GatewayLossesSoFar().invalid_plans, before.invalid_plans + 1);

  auto posts = Posts();
  ASSERT_EQ(posts.size(), 1u);
  const auto& p = posts[0];
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[0]["text"], api::Base64("HMSG:sg1"));
  EXPECT_EQ(p[1]["text"], api::Base64("HMSG:sg2"));
  EXPECT_EQ(p[2]["text"], "");
  EXPECT_EQ(p[3]["text"], api::Base64("HMSG:sg3"));
  for (const auto& s : p) {
    EXPECT_FALSE(s.contains("plan")) << s.dump();
    EXPECT_FALSE(s.contains("explainError")) << s.dump();
  }
}

// A null or empty plan holds nothing for the gateway: it is not sent there
// and stays with its sample.
TEST_F(SampleUploadTest, NullOrEmptyPlanStaysWithTheSample) {
  // Plan is set in both samples, once to an empty string and once to null, which differs from a
  // plan left unset.
  auto emptyPlan = Sample(1, "");
  emptyPlan->Plan = api::JsonValue("");
  auto nullPlan = Sample(2, "select 2");
  nullPlan->Plan = api::JsonValue(nullptr);
  Run({{emptyPlan, nullPlan}}, 1, true);

  auto batches = gw_.Batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].dump(), R"([{"plan":null,"planErrMsg":"","text":"select 2"}])");
  auto posts = Posts();
  ASSERT_EQ(posts.size(), 1u);
  ASSERT_EQ(posts[0].size(), 2u);
  EXPECT_EQ(posts[0][0]["plan"], "");
  EXPECT_EQ(posts[0][0]["text"], "");
  // This check must come first: indexing a non-const JSON object with a missing key inserts a
  // null, so the next line would pass even without a plan.
  ASSERT_TRUE(posts[0][1].contains("plan"));
  EXPECT_TRUE(posts[0][1]["plan"].is_null());
  EXPECT_EQ(posts[0][1]["text"], api::Base64("HMSG:sg1"));
}

TEST_F(SampleUploadTest, FailedGatewayLosesTextsNeverLeaksThem) {
  struct Case {
    int status;
    size_t shortBy;
    std::string warning;
  };
  // In the first case the gateway answers with one id for two texts, in the second with an error
  // and no ids. The warning shows the number sent and the number returned.
  for (const Case& c : {Case{200, 1, "SG SaveSamples failed [2/1]: <nil>"},
                        Case{500, 0, "SG SaveSamples failed [2/0]: HTTP Status Code: 500"}}) {
    SCOPED_TRACE(c.warning);
    // The fakes live through both rounds, so old requests are cleared for the checks to see one
    // post per case.
    service_.ClearRequests();
    gw_.status = c.status;
    gw_.shortBy = c.shortBy;
    auto withPlan = Sample(1, "secret one");
    withPlan->Plan = api::JsonValue(R"({"a":1})");
    const auto before = GatewayLossesSoFar();
    Run({{withPlan, Sample(2, "secret two")}}, 1, true);

    auto posts = Posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_THAT(service_.Requests(kPath)[0].body, Not(HasSubstr("secret")));
    for (const auto& s : posts[0]) {
      // Both texts come out empty even in the first case, where one id did come back: a short
      // answer counts as a failure of the whole batch.
      EXPECT_EQ(s["text"], "");
      EXPECT_FALSE(s.contains("plan"));
    }
    EXPECT_TRUE(log_.Contains(c.warning));
    const auto after = GatewayLossesSoFar();
    EXPECT_EQ(after.failed_calls, before.failed_calls + 1);
    // Both samples had a text and one had a plan, so each case adds two lost texts and one lost
    // plan to a single failed call.
    EXPECT_EQ(after.texts_lost, before.texts_lost + 2);
    EXPECT_EQ(after.plans_lost, before.plans_lost + 1);
  }
}

}  // namespace
}  // namespace hm::agent::samples
