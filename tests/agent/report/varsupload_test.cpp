/*
 * Checks when collected variables are uploaded, how long an upload can be put off and what happens
 * after a failure. Most tests call the uploader directly on their own thread: OnVars adds a map to
 * the pending ones and arms the ticks, and each tick that gets through the subscription is handed
 * to OnTick, which may upload. Since nothing runs in parallel there, the tests can name the exact
 * base tick of an upload. The last test runs the complete loop on a thread of its own, from the
 * first map to the end of the queue.
 */
#include "agent/report/varsupload.h"
#include "core/ticker_peer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/thread.h"
#include "fakes/fake_service.h"
#include "support/log_capture.h"

namespace hm::agent::report {
namespace {

using namespace std::chrono_literals;
using polytick::TickTime;

constexpr const char* kVarsPath = "/v2/hosts/42/variables";

// Moves on by one character after each hit, so overlapping hits count as well.
size_t Count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

// An uploader driven on the test's thread by a ticker whose base ticks the
// test delivers itself.
class UploaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api::SetBaseURI(service_.url());
    ResetForTest();
    // Period 0 turns the ticks off, the state the uploader expects while it has nothing to send.
    sub_.SetPeriod(0, 0);
  }
  void TearDown() override { ResetForTest(); }

  // Delivers n base ticks, handing the uploader each one that reaches it.
  // Returns the base tick (1..n) of the last upload attempt, 0 when none.
  int Advance(int n) {
    int attempt = 0;
    for (int i = 1; i <= n; ++i) {
      // OnTick has finished its request by the time it returns, so a higher count right after it
      // means that this very tick made the attempt, whether or not the service accepted it.
      size_t before = service_.RequestCount();
      polytick::TickerTestPeer::Tick(*ticker_, now_ += 1s);
      if (ticks_.TryRecv()) {
        up_.OnTick();
        if (service_.RequestCount() > before) attempt = i;
      }
    }
    return attempt;
  }
  nlohmann::json Body(size_t i) { return nlohmann::json::parse(service_.Requests(kVarsPath).at(i).body); }

  testing::LogCapture logs_{log::kDebug};
  fakes::FakeService service_;
  std::shared_ptr<polytick::Ticker> ticker_ = polytick::Ticker::New(1h, -1ns);
  polytick::Subscriber sub_ = ticker_->Subscribe("SendVarsToAPI");
  Chan<TickTime> ticks_ = sub_.C();
  std::shared_ptr<health::checkin::State> state_ = health::checkin::StartWithTimeout("SendVarsToAPI", 0s);
  // Read through the lambda at each draw, so a test can set it after the uploader was built. It
  // must stay above up_, as must the subscription and the state, because members are built in the
  // order of declaration.
  int draw_ = 0;
  Uploader up_{HostsOf(api::NewClient("token")), 42, sub_, state_, false, [this] { return draw_; }};
  TickTime now_ = TickTime{} + std::chrono::seconds(1700000000);
};

TEST_F(UploaderTest, OneMapIsUploadedOnTheFifthTick) {
  EXPECT_EQ(Advance(10), 0);  // ticks are off while nothing is pending
  up_.OnVars({{"maxmemory", "0"}, {"timeout", "300"}});
  EXPECT_EQ(Advance(10), 5);
  ASSERT_EQ(service_.Requests(kVarsPath).size(), 1u);
  EXPECT_EQ(Body(0), nlohmann::json({{"maxmemory", "0"}, {"timeout", "300"}}));
  EXPECT_EQ(service_.Requests(kVarsPath)[0].method, "PUT");
  EXPECT_TRUE(up_.Pending().empty());
  EXPECT_EQ(state_->Get(), "OK");
  EXPECT_TRUE(logs_.Contains("sending 2 variables to API"));
  EXPECT_EQ(Advance(1000), 0);  // off again after the upload
}

TEST_F(UploaderTest, ChangesEveryTwoSecondsPostponeTheUploadTenTimesAtMost) {
  int tick = 0;
  int uploadAt = 0;
  for (int i = 0; i < 14 && uploadAt == 0; ++i) {
    up_.OnVars({{"k", std::to_string(i)}});
    // Here tick still holds the base ticks before this call, so the sum is the absolute one. Map i
    // arrives at base tick 2i: the tenth, i = 9, at 18, and its five ticks end at 23, the first
    // tick after map 11 came at 22. That is why the body holds 11, the newest value.
    if (int at = Advance(2)) uploadAt = tick + at;
    tick += 2;
  }
  // The 10th map came at base tick 18; the 11th and 12th did not re-arm.
  EXPECT_EQ(uploadAt, 23);
  EXPECT_EQ(Body(0), nlohmann::json({{"k", "11"}}));
  EXPECT_EQ(Count(logs_.Text(), "SendVarsToAPI hammered by map[k:9]"), 1u);

  // A second storm logs no second notice in this process.
  for (int i = 0; i < 12; ++i) {
    up_.OnVars({{"k", "again" + std::to_string(i)}});
    Advance(2);
  }
  EXPECT_EQ(Count(logs_.Text(), "SendVarsToAPI hammered by"), 1u);
}

TEST_F(UploaderTest, AnyStatusOtherThan200IsRetriedAfterTheLongPeriod) {
  // One answer per request, in order; the empty last one is the default, a 200. Even 204 counts as
  // a failure.
  service_.Serve(kVarsPath, std::vector<fakes::FakeService::Answer>{{.status = 204}, {.status = 500}, {}});
  draw_ = 7;  // retries every 307 ticks
  up_.OnVars({{"a", "1"}});
  EXPECT_EQ(Advance(5), 5);
  EXPECT_EQ(state_->Get(), "Error");
  EXPECT_EQ(up_.Pending().size(), 1u);
  EXPECT_TRUE(logs_.Contains("error sending variables: 204 204 No Content"));

  // The retry is due 300 ticks plus the draw of 7 after the failure, so 306 stay quiet. New
  // variables do not wait for that: they bring the next attempt forward to five ticks.
  EXPECT_EQ(Advance(306), 0);
  up_.OnVars({{"b", "2"}});  // merged, and the 5 s wait re-armed
  EXPECT_EQ(Advance(5), 5);
  EXPECT_TRUE(logs_.Contains("error sending variables:"));
  // The second failure starts the long wait afresh, and its 307th tick makes the third attempt,
  // with both variables still in it.
  EXPECT_EQ(Advance(306), 0);
  EXPECT_EQ(Advance(1), 1);
  ASSERT_EQ(service_.Requests(kVarsPath).size(), 3u);
  EXPECT_EQ(Body(2), nlohmann::json({{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(state_->Get(), "OK");
  EXPECT_TRUE(up_.Pending().empty());
}

TEST_F(UploaderTest, EndOfQueueFinishesOnceNothingIsPending) {
  EXPECT_FALSE(up_.OnQueueClosed());  // nothing pending: finish at once

  Uploader other(HostsOf(api::NewClient("token")), 42, sub_, state_, false, [] { return 0; });
  other.OnVars({{"a", "1"}});
  // True means keep going: the queue has ended but a variable is still unsent. The loop below then
  // runs until OnTick returns false, which it does once the upload is done.
  EXPECT_TRUE(other.OnQueueClosed());
  bool finished = false;
  for (int i = 0; i < 5 && !finished; ++i) {
    polytick::TickerTestPeer::Tick(*ticker_, now_ += 1s);
    if (ticks_.TryRecv()) finished = !other.OnTick();
  }
  EXPECT_TRUE(finished);
  EXPECT_EQ(service_.Requests(kVarsPath).size(), 1u);
}

TEST_F(UploaderTest, StoppedTickerWarnsAboutUnsentVariables) {
  up_.OnVars({{"a", "1"}, {"b", "2"}, {"c", "3"}});
  up_.OnTickerStopped();
  EXPECT_TRUE(logs_.Contains("exiting SendVarsToAPI with 3 unsent variables"));
}

TEST_F(UploaderTest, OnlyChangedSkipsValuesAlreadySeen) {
  Uploader changed(HostsOf(api::NewClient("token")), 42, sub_, state_, true, [] { return 0; });
  changed.OnVars({{"a", "1"}});
  changed.OnVars({{"a", "1"}});
  // The repeated map held no new value, so it did not restart the wait.
  EXPECT_EQ(changed.Rearms(), 1);
  changed.OnVars({{"a", "2"}});
  EXPECT_EQ(changed.Rearms(), 2);
  up_.OnVars({{"a", "2"}});  // without onlyChanged every value counts
  EXPECT_EQ(up_.Rearms(), 1);
}

TEST(SendVarsToAPITest, UploadsThenFinishesWhenTheQueueEnds) {
  testing::LogCapture logs{log::kDebug};
  fakes::FakeService service;
  api::SetBaseURI(service.url());
  ResetForTest();
  auto ticker = polytick::Ticker::New(1h, -1ns);
  VarsQueue queue = NewVarsCh();
  EXPECT_EQ(queue.Capacity(), 10u);
  Thread task("vars", [&] { SendVarsToAPI(queue, HostsOf(api::NewClient("t")), 42, ticker, false); });
  ASSERT_TRUE(queue.Send(api::StringMap{{"maxmemory", "0"}}));
  // Tick until the upload has happened; ticks before the map is taken are
  // simply not delivered (ticks are off).
  auto now = TickTime{} + std::chrono::seconds(1700000000);
  // The task takes the map in its own time, so the test can't know which tick will count. The
  // limit, at least 20 seconds of sleep, only keeps a failure from hanging.
  for (int i = 0; i < 200000 && service.RequestCount() == 0; ++i) {
    polytick::TickerTestPeer::Tick(*ticker, now += 1s);
    std::this_thread::sleep_for(100us);
  }
  ASSERT_EQ(service.Requests(kVarsPath).size(), 1u);
  // Nothing is pending after the upload, so the end of the queue alone ends the task, with no
  // further tick. The subscription and the check-in are looked at after the join, when the task
  // has cleaned up both.
  queue.Close();
  task.Join();
  EXPECT_FALSE(ticker->IsSubscribed("SendVarsToAPI"));
  auto tasks = health::checkin::Snapshot().Tasks.value_or(std::vector<api::AgentTaskStatus>{});
  auto it = std::find_if(tasks.begin(), tasks.end(),
                         [](const api::AgentTaskStatus& t) { return t.Name == "SendVarsToAPI"; });
  ASSERT_NE(it, tasks.end());
  EXPECT_EQ(it->Status, "ExitedOK");
  ResetForTest();
}

}  // namespace
}  // namespace hm::agent::report
