#include "agent/report/eventreporter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/report/report_thread.h"
#include "base/thread.h"
#include "core/ticker_peer.h"
#include "fakes/fake_service.h"
#include "support/log_capture.h"

namespace hm::agent::report::eventreporter {
namespace {

using namespace std::chrono_literals;
using polytick::TickTime;

constexpr const char* kThrottled = "Database Connection Error";
constexpr const char* kEventsPath = "/v2/events";

api::Event MakeEvent(std::string type, std::string message) {
  api::Event e;
  e.Type = std::move(type);
  e.UUID = message;
  e.Message = std::move(message);
  return e;
}

std::string CheckinWord(const std::string& name) {
  for (const auto& t : health::checkin::Snapshot().Tasks.value_or(std::vector<api::AgentTaskStatus>{})) {
    if (t.Name == name) return t.Status;
  }
  return "";
}

// A reporter on its own thread, with an hour's resend period, fed by the test
// through its event and tick queues.
class EventReporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api::SetBaseURI(service_.url());
    ResetThrottlesForTest();
    RegisterThrottle(kThrottled);
    reporter_ = Thread("reporter", [this] { ReportEvents(EventsOf(client_), events_, ticks_, 1h, done_); });
  }
  void TearDown() override {
    ticks_.Close();
    if (reporter_.Joinable()) reporter_.Join();
    EXPECT_TRUE(done_.Closed());
    ResetThrottlesForTest();
  }

  // Puts the events and waits until the reporter has taken them all, so that
  // a tick sent afterwards is seen after them.
  void Put(std::initializer_list<api::Event> events) {
    for (const auto& e : events) ASSERT_TRUE(events_.Send(e));
    while (events_.Size() > 0) std::this_thread::sleep_for(1ms);
  }
  void Tick(TickTime t) {
    ASSERT_TRUE(ticks_.Send(t));
    while (ticks_.Size() > 0) std::this_thread::sleep_for(1ms);
  }
  // The messages the service has received, waiting for at least n.
  std::vector<std::string> Sent(size_t n) {
    EXPECT_TRUE(service_.WaitForRequests(n, 30s));
    std::vector<std::string> out;
    for (const auto& r : service_.Requests(kEventsPath)) {
      out.push_back(nlohmann::json::parse(r.body).at("message").get<std::string>());
    }
    return out;
  }
  // A plain event sent after everything before it has been handled: once it
  // has arrived, nothing earlier is still on its way.
  std::vector<std::string> SentAfterMarker(const std::string& marker) {
    size_t before = service_.RequestCount();
    Put({MakeEvent("Agent Startup", marker)});
    return Sent(before + 1);
  }

  fakes::FakeService service_;
  std::shared_ptr<api::Client> client_ = api::NewClient("token");
  Chan<api::Event> events_{40};
  Chan<TickTime> ticks_{1};
  Signal done_;
  Thread reporter_;
  TickTime t0_ = TickTime{} + std::chrono::seconds(1700000000);
};

TEST_F(EventReporterTest, ThrottledTypeSendsTheNewestOncePerPeriod) {
  Put({MakeEvent(kThrottled, "first"), MakeEvent(kThrottled, "second"), MakeEvent(kThrottled, "third")});
  EXPECT_THAT(SentAfterMarker("m1"), ::testing::ElementsAre("m1"));  // nothing before the tick
  Tick(t0_);
  EXPECT_THAT(Sent(2), ::testing::ElementsAre("m1", "third"));

  // Ten minutes later: within the period, discarded at the next tick.
  Put({MakeEvent(kThrottled, "ten minutes")});
  Tick(t0_ + 10min);
  Tick(t0_ + 10min + 1s);
  EXPECT_THAT(SentAfterMarker("m2"), ::testing::ElementsAre("m1", "third", "m2"));

  // 61 minutes after the send: sent.
  Put({MakeEvent(kThrottled, "later")});
  Tick(t0_ + 61min);
  EXPECT_THAT(Sent(4), ::testing::ElementsAre("m1", "third", "m2", "later"));
}

TEST_F(EventReporterTest, EndOfEventsKeepsTicksServed) {
  Put({MakeEvent(kThrottled, "pending")});
  events_.Close();
  Tick(t0_);
  EXPECT_THAT(Sent(1), ::testing::ElementsAre("pending"));
}

TEST_F(EventReporterTest, EndOfTicksFlushesPendingEventsWithinThePeriod) {
  Put({MakeEvent(kThrottled, "sent")});
  Tick(t0_);
  ASSERT_EQ(Sent(1).size(), 1u);
  Put({MakeEvent(kThrottled, "flushed")});
  ticks_.Close();
  reporter_.Join();
  EXPECT_TRUE(done_.Closed());
  EXPECT_THAT(Sent(2), ::testing::ElementsAre("sent", "flushed"));
}

TEST_F(EventReporterTest, FailedSendIsLoggedOnceAndStartsThePeriod) {
  testing::LogCapture logs{log::kDebug};
  service_.Serve(kEventsPath, std::vector<fakes::FakeService::Answer>{{.status = 503, .body = "{}"}, {}});
  Put({MakeEvent(kThrottled, "fails")});
  Tick(t0_);
  ASSERT_TRUE(service_.WaitForRequests(1, 30s));
  Put({MakeEvent(kThrottled, "too soon")});
  Tick(t0_ + 30min);
  EXPECT_THAT(SentAfterMarker("m"), ::testing::ElementsAre("fails", "m"));  // no retry, nothing else
  const std::string out = logs.Text();
  const std::string warning = "error sending event to API: HTTP Status Code: 503";
  ASSERT_NE(out.find(warning), std::string::npos);
  EXPECT_EQ(out.find(warning, out.find(warning) + 1), std::string::npos);
}

// The "sendEvents" task on a report thread pauses its subscription's ticks
// while idle: a throttled event must bring them back, every time, or it is
// never sent. When the ticker stops, the task closes its check-in and lets
// go of its subscription, which releases the ticker's finish.
TEST(GoReportEventsTest, ThrottledEventsResumeThePausedTicksAndTheTaskEndsWithTheTicker) {
  fakes::FakeService service;
  api::SetBaseURI(service.url());
  ResetThrottlesForTest();
  RegisterThrottle(kThrottled);
  auto thread = NewReportThread();
  // Never ticks by itself: ticks come from the test.
  auto ticker = polytick::Ticker::New(1h, -1ns);
  Chan<api::Event> events(4);
  GoReportEvents(*thread, ticker, EventsOf(api::NewClient("token")), events, 1h);
  EXPECT_TRUE(ticker->IsSubscribed("sendEvents"));

  TickTime t = TickTime{} + std::chrono::seconds(1700000000);
  // Ticks until the n-th event has reached the service (the reporter may
  // not have resumed its ticks yet when the first ones come).
  auto tickUntilSent = [&](size_t n) {
    for (int i = 0; i < 3000 && !service.WaitForRequests(n, 10ms); ++i) {
      t += 1s;
      polytick::TickerTestPeer::Tick(*ticker, t);
    }
    return service.RequestCount();
  };
  ASSERT_TRUE(events.Send(MakeEvent(kThrottled, "first")));
  EXPECT_EQ(tickUntilSent(1), 1u);
  t += 2h;
  ASSERT_TRUE(events.Send(MakeEvent(kThrottled, "second")));
  EXPECT_EQ(tickUntilSent(2), 2u);

  ticker->Stop();
  EXPECT_TRUE(ticker->FinishCh().WaitFor(30s));
  EXPECT_EQ(CheckinWord("sendEvents"), "ExitedOK");
  ResetThrottlesForTest();
}

TEST(SendEventToAPITest, FillsTheGroupAndLogsTheCreatedEvent) {
  testing::LogCapture logs{log::kDebug};
  fakes::FakeService service;
  api::SetBaseURI(service.url());
  api::Event e = MakeEvent("Database Server Restart", "abc");
  e.Start = 7;
  EXPECT_TRUE(sendEventToAPI(EventsOf(api::NewClient("t")), e));
  EXPECT_EQ(e.Group, "system");
  EXPECT_TRUE(logs.Contains("created event abc/7 (Database Server Restart)")) << logs.Text();
}

}  // namespace
}  // namespace hm::agent::report::eventreporter
