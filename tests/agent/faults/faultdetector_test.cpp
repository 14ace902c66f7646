#include "agent/faults/faultdetector.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "support/log_capture.h"

namespace hm::agent::faults {
namespace {

using namespace std::chrono_literals;

// Reports the scripted severities in turn; none once the script is used up.
class ScriptedDetector : public Detector {
 public:
  explicit ScriptedDetector(std::deque<std::optional<double>> script) : script_(std::move(script)) {}
  std::optional<Fault> Update(double, double) override {
    if (script_.empty()) return std::nullopt;
    auto s = script_.front();
    script_.pop_front();
    if (!s) return std::nullopt;
    return Fault{"scripted", 0, *s, ""};
  }

 private:
  std::deque<std::optional<double>> script_;
};

TEST(FaultDetectorTest, NoDetectorsReportNothing) {
  FaultDetector fd;
  EXPECT_FALSE(fd.AddObservation(100, 1, 2));
  EXPECT_TRUE(fd.UnrecordedFaults().empty());
  EXPECT_TRUE(fd.EndedFaults().empty());
}

TEST(FaultDetectorTest, FaultLastsThreeObservationsThenEnds) {
  FaultDetector fd;
  fd.AddDetector("stall", std::make_shared<ScriptedDetector>(std::deque<std::optional<double>>{2.0, 5.0, 3.0}));

  EXPECT_TRUE(fd.AddObservation(1000, 0, 0));
  FaultEvents started = fd.UnrecordedFaults();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]->Start, 1000u);
  EXPECT_EQ(started[0]->Duration, 1);
  EXPECT_EQ(started[0]->Score, 2.0);
  EXPECT_EQ(started[0]->Category, "stall");
  EXPECT_EQ(started[0]->UUID.size(), 32u);
  EXPECT_TRUE(fd.UnrecordedFaults().empty());  // collected once

  EXPECT_TRUE(fd.AddObservation(1001, 0, 0));
  EXPECT_TRUE(fd.AddObservation(1002, 0, 0));
  EXPECT_TRUE(fd.UnrecordedFaults().empty());  // the same fault goes on
  EXPECT_EQ(started[0]->Duration, 3);
  EXPECT_EQ(started[0]->Score, 5.0);
  EXPECT_TRUE(fd.EndedFaults().empty());

  EXPECT_FALSE(fd.AddObservation(1003, 0, 0));
  FaultEvents ended = fd.EndedFaults();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0], started[0]);
  EXPECT_EQ(ended[0]->Start, 1000u);
}

TEST(FaultDetectorTest, ListsKeepTheirNewestFifteen) {
  FaultDetector fd;
  for (int i = 0; i < 20; ++i) {
    fd.AddDetector(fmt::format("d{}", i),
                   std::make_shared<ScriptedDetector>(std::deque<std::optional<double>>{double(i)}));
  }
  EXPECT_TRUE(fd.AddObservation(1, 0, 0));
  FaultEvents started = fd.UnrecordedFaults();
  ASSERT_EQ(started.size(), FaultDetector::kMaxListed);
  EXPECT_FALSE(fd.AddObservation(2, 0, 0));
  FaultEvents ended = fd.EndedFaults();
  ASSERT_EQ(ended.size(), FaultDetector::kMaxListed);
  // Both keep the last 15 in the order the detectors were visited.
  std::vector<std::string> a, b;
  for (const auto& e : started) a.push_back(e->Category);
  for (const auto& e : ended) b.push_back(e->Category);
  EXPECT_EQ(a, b);
}

TEST(ForwardFaultsTest, DecoratesAndForwardsCopies) {
  Chan<api::Event> queue(5);
  FaultEvents events{std::make_shared<api::Event>(), std::make_shared<api::Event>()};
  events[0]->UUID = "a";
  events[1]->UUID = "b";
  EXPECT_TRUE(ForwardFaults(events, queue, "API", [](api::Event& e) { e.Type = "Redis Server Stall"; }));
  ASSERT_EQ(queue.Size(), 2u);
  EXPECT_EQ(queue.TryRecv()->UUID, "a");
  EXPECT_EQ(queue.TryRecv()->Type, "Redis Server Stall");
  EXPECT_EQ(events[0]->Type, "Redis Server Stall");  // decorated in place too
  EXPECT_TRUE(ForwardFaults({}, queue, "API", nullptr));
}

TEST(ForwardFaultsTest, FullQueueDropsEachEventWithAWarningWithinTheBudget) {
  testing::LogCapture logs{log::kDebug};
  Chan<api::Event> queue(1);
  ASSERT_EQ(queue.TrySend(api::Event{}), SendStatus::Sent);
  FaultEvents events;
  for (const char* id : {"u1", "u2", "u3", "u4"}) {
    events.push_back(std::make_shared<api::Event>());
    events.back()->UUID = id;
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ForwardFaults(events, queue, "tracker", nullptr));
  // Each event waits its share of the budget, no less.
  EXPECT_GE(std::chrono::steady_clock::now() - start, kForwardBudget);
  for (const char* id : {"u1", "u2", "u3", "u4"}) {
    EXPECT_TRUE(logs.Contains(std::string("unable to send fault event ") + id + " to tracker")) << id;
  }
}

}  // namespace
}  // namespace hm::agent::faults
