// The loop's watchdog on the check-ins: a real loop whose callback blocks
// until the test lets it go, on a clock the test moves.
#include "agent/health/loop_watchdog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/health/checkin.h"
#include "agent/runtime/loop_thread.h"
#include "api/client.h"
#include "base/chan.h"
#include "base/fake_loop_clock.h"
#include "base/loop.h"
#include "core/ticker.h"
#include "core/ticker_peer.h"
#include "fakes/fake_service.h"
#include "support/log_capture.h"

namespace hm::agent::health {
namespace {

using namespace std::chrono_literals;

class LoopWatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override { checkin::ResetForTest(); }
  void TearDown() override {
    thread_.reset();  // stops the loop before the gates go
    checkin::ResetForTest();
  }

  // Runs a callback called name on the loop that holds it until Release.
  void Block(const std::string& name) {
    ASSERT_TRUE(thread_->GetLoop().Post(name, [entered = entered_, gate = gate_] {
      (void)entered.Send(1);
      (void)gate.RecvFor(60s);
    }));
    ASSERT_TRUE(entered_.RecvFor(60s).has_value());
  }
  // Lets the blocked callback return, and waits until it has.
  void Release() {
    ASSERT_TRUE(gate_.Send(1));
    Chan<int> ran(1);
    ASSERT_TRUE(thread_->GetLoop().Post("after", [ran] { (void)ran.Send(1); }));
    ASSERT_TRUE(ran.RecvFor(60s).has_value());
  }

  std::optional<api::AgentTaskStatus> Entry(const std::string& name) const {
    const api::AgentStatus status = checkin::Snapshot();
    for (const auto& t : *status.Tasks) {
      if (t.Name == name) return t;
    }
    return std::nullopt;
  }
  size_t Warnings() const {
    const std::string text = log_.Text();
    size_t n = 0;
    for (size_t at = 0; (at = text.find("loop callback stuck", at)) != std::string::npos; ++at) ++n;
    return n;
  }

  hm::testing::LogCapture log_;
  std::shared_ptr<FakeLoopClock> clock_ = std::make_shared<FakeLoopClock>();
  std::shared_ptr<runtime::LoopThread> thread_ =
      std::make_shared<runtime::LoopThread>(Loop::Create(clock_).value());
  Chan<int> entered_{1};
  Chan<int> gate_{2};
  LoopWatchdog dog_{StuckOn(thread_)};
};

TEST_F(LoopWatchdogTest, StuckCallbackGoesOnItsTasksCheckinOrElseOnTheLoops) {
  checkin::StartWithTimeout("getStatus", 0s)->Ok();
  checkin::StartWithTimeout("getVariables", 0s)->Exit();
  struct Case {
    std::string callback;
    std::string reported_on;
  };
  const Case cases[] = {
      {"getStatus", "getStatus"},        // an open check-in of that name
      {"getVariables", "loop"},          // its check-in has exited
      {"redis lookup", "loop"},          // no check-in of that name
  };
  size_t warnings = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.callback);
    const std::optional<api::AgentTaskStatus> before = Entry(c.callback);
    Block(c.callback);

    clock_->Advance(kStuckAllowance - 1s);  // not yet stuck
    dog_.Check();
    EXPECT_EQ(Entry(c.callback).has_value() ? Entry(c.callback)->Status : "", before ? before->Status : "");
    EXPECT_EQ(Warnings(), warnings);

    clock_->Advance(1s + 6s);
    dog_.Check();
    ASSERT_TRUE(Entry(c.reported_on).has_value());
    EXPECT_EQ(Entry(c.reported_on)->Status, "Timeout");
    EXPECT_EQ(Entry(c.reported_on)->Event, "stuck for 11s in " + c.callback);
    EXPECT_EQ(Warnings(), ++warnings);
    EXPECT_TRUE(log_.Contains("loop callback stuck for 11s in " + c.callback));

    // Still the same callback: the entry follows, the warning is not repeated.
    clock_->Advance(60s);
    dog_.Check();
    EXPECT_EQ(Entry(c.reported_on)->Event, "stuck for 1m11s in " + c.callback);
    EXPECT_EQ(Warnings(), warnings);

    Release();
    dog_.Check();
    if (c.reported_on == "loop") {
      EXPECT_EQ(Entry("loop")->Status, "OK");  // nobody else reports on it
    } else {
      EXPECT_FALSE(Entry("loop").has_value());  // only made when needed
      EXPECT_EQ(Entry(c.reported_on)->Status, "Timeout");  // until the task's own next report
    }
  }
}

// The check-in sender asks the watchdog before each check-in, so that the
// service hears of the stuck callback in that same check-in.
TEST_F(LoopWatchdogTest, CheckinSenderReportsTheStuckCallbackInTheCheckinItSends) {
  fakes::FakeService service;
  api::SetBaseURI(service.url());
  checkin::Setup("agent", "1", "", api::NewClient("token"));
  checkin::StartWithTimeout("getStatus", 0s)->Ok();
  Block("getStatus");
  clock_->Advance(12s);

  auto ticker = polytick::Ticker::New(24h, -1ns);  // ticks only when told
  auto dog = std::make_shared<LoopWatchdog>(StuckOn(thread_));
  checkin::GoSendLoop(ticker, "token", 7, {.before = [dog] { dog->Check(); }});
  polytick::TickerTestPeer::Tick(*ticker, std::chrono::system_clock::now());
  ASSERT_TRUE(service.WaitForRequests(1, 60s));
  ticker->Stop();
  EXPECT_TRUE(ticker->FinishCh().WaitFor(60s));
  Release();

  const auto requests = service.Requests("/v2/hosts/7/agents/agent/checkin");
  ASSERT_EQ(requests.size(), 1u);
  std::map<std::string, std::pair<std::string, std::string>> tasks;
  const nlohmann::json body = nlohmann::json::parse(requests[0].body);
  for (const auto& t : body["tasks"]) tasks[t["name"]] = {t["status"], t["event"]};
  EXPECT_EQ(tasks["getStatus"], (std::pair<std::string, std::string>{"Timeout", "stuck for 12s in getStatus"}));
  api::SetBaseURI(std::string(api::kDefaultBaseURI));
}

}  // namespace
}  // namespace hm::agent::health
