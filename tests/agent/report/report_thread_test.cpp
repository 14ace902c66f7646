#include "agent/report/report_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "agent/report/eventreporter.h"
#include "agent/report/tags.h"
#include "agent/report/varsupload.h"
#include "base/thread.h"
#include "core/ticker_peer.h"
#include "fakes/fake_service.h"
#include "support/log_capture.h"

namespace hm::agent::report {
namespace {

using namespace std::chrono_literals;
using polytick::TickTime;

std::string CheckinWord(const std::string& name) {
  for (const auto& t : health::checkin::Snapshot().Tasks.value_or(std::vector<api::AgentTaskStatus>{})) {
    if (t.Name == name) return t.Status;
  }
  return "";
}

api::Event Plain(std::string message) {
  api::Event e;
  e.Type = "Agent Startup";
  e.UUID = message;
  e.Message = std::move(message);
  return e;
}

// The agent's three senders on one report thread, against the service fake,
// on a ticker the test drives.
class ReportThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api::SetBaseURI(service_.url());
    eventreporter::ResetThrottlesForTest();
    ResetForTest();
  }
  void TearDown() override {
    syncer_.reset();
    ResetForTest();
    api::SetBaseURI(std::string(api::kDefaultBaseURI));
  }

  // The thread each client call ran on.
  void Saw() {
    std::lock_guard lock(mu_);
    threads_.insert(CurrentThreadName());
  }
  // Delivers base ticks until path has n requests (a bound only).
  bool TickUntil(const std::string& path, size_t n) {
    for (int i = 0; i < 3000; ++i) {
      if (service_.Requests(path).size() >= n) return true;
      polytick::TickerTestPeer::Tick(*ticker_, now_ += 1s);
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  testing::LogCapture logs_{log::kDebug};
  fakes::FakeService service_;
  std::shared_ptr<api::Client> client_ = api::NewClient("token");
  std::unique_ptr<runtime::LoopThread> thread_ = NewReportThread();
  std::shared_ptr<polytick::Ticker> ticker_ = polytick::Ticker::New(1h, -1ns);
  TickTime now_ = TickTime{} + std::chrono::seconds(1700000000);
  std::shared_ptr<tags::Syncer> syncer_;
  std::mutex mu_;
  std::set<std::string> threads_;
};

TEST_F(ReportThreadTest, AFaultRestartsOnlyItsTaskAndAllEndWithTheTicker) {
  Chan<api::Event> events(40);
  VarsQueue vars = NewVarsCh();
  eventreporter::EventClient send = eventreporter::EventsOf(client_);
  eventreporter::GoReportEvents(
      *thread_, ticker_,
      [&, send](api::Event& e) {
        Saw();
        if (e.Message == "boom") throw Fault("boom in Create");
        return send(e);
      },
      events, 1h);
  VarsClient upload = HostsOf(client_);
  GoSendVarsToAPI(
      *thread_, vars,
      [&, upload](uint64_t host, const api::StringMap& v) {
        Saw();
        return upload(host, v);
      },
      42, ticker_, false);
  polytick::Subscriber tagSub = ticker_->Subscribe("TagSyncer");
  syncer_ = tags::NewSyncer(*thread_, 42, polytick::Subscription(tagSub), client_, "merge");
  auto source = syncer_->AddSource("A");
  ASSERT_TRUE(source.Send(api::TagsPayload{.Additions = std::vector<api::Tag>{{"env", "prod"}}, .Removals = {}}));

  // The fault ends the events task, which is closed as a faulted one and
  // built again at once: the next event is sent by its successor.
  ASSERT_TRUE(events.Send(Plain("boom")));
  ASSERT_TRUE(events.Send(Plain("after")));
  ASSERT_TRUE(service_.WaitForRequests(1, 30s));
  EXPECT_EQ(nlohmann::json::parse(service_.Requests("/v2/events").at(0).body).at("message"), "after");
  EXPECT_TRUE(logs_.Contains("[robustly] boom in Create")) << logs_.Text();

  // The others ran on: the variables are uploaded five ticks after they
  // came, the tags on the minute.
  ASSERT_TRUE(vars.Send(api::StringMap{{"maxmemory", "0"}}));
  EXPECT_TRUE(TickUntil("/v2/hosts/42/variables", 1));
  EXPECT_TRUE(TickUntil("/v2/hosts/42/tags", 1));
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(threads_, std::set<std::string>{"report"});
  }

  // Stopping the ticker ends all three: their subscriptions go, which
  // releases the ticker's finish, and their check-ins are closed.
  ticker_->Stop();
  ASSERT_TRUE(ticker_->FinishCh().WaitFor(30s));
  EXPECT_EQ(CheckinWord("sendEvents"), "ExitedOK");
  EXPECT_EQ(CheckinWord("SendVarsToAPI"), "ExitedOK");
}

// Faults that keep coming too fast for too long end the process, as the
// robust runner's give-up does.
TEST(ReportThreadDeathTest, AFaultStormEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        // Each fault a tenth of a second after the one before.
        std::atomic<int64_t> calls{0};
        runtime::AgentRunOptions().Now = [&calls] {
          return std::chrono::steady_clock::time_point{} + calls.fetch_add(1) * 100ms;
        };
        runtime::AgentRunOptions().Logger = [](const std::string&) {};
        auto thread = NewReportThread();
        auto ticker = polytick::Ticker::New(1h, -1ns);
        Chan<api::Event> events(40);
        eventreporter::GoReportEvents(
            *thread, ticker, [](api::Event&) -> api::Outcome { throw Fault("always"); }, events, 1h);
        // Far more faults than the give-up takes; then a generous bound.
        for (int i = 0; i < 1000; ++i) (void)events.SendFor(Plain("x"), 10ms);
        std::this_thread::sleep_for(30s);
      },
      "giving up after");
}

}  // namespace
}  // namespace hm::agent::report
