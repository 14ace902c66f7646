#include "log/repeat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace hm::log {
namespace {

using namespace std::chrono_literals;
using Clock = RepeatLog::Clock;

class RepeatLogTest : public ::testing::Test {
 protected:
  // The messages logged so far, each after its level and pid.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    std::istringstream in(logs_.Text());
    const std::string pid = hm::testing::LogCapture::Pid();
    for (std::string line; std::getline(in, line);) {
      const size_t at = line.find(pid);
      out.push_back(at == std::string::npos ? line : line.substr(at + pid.size()));
    }
    return out;
  }
  void At(int seconds) { now_ = Clock::time_point{} + std::chrono::seconds(seconds); }

  hm::testing::LogCapture logs_{kInfo};
  Clock::time_point now_{};
  RepeatLog log_{{.now = [this] { return now_; }}};
};

TEST_F(RepeatLogTest, EverySecondForTwoAndAHalfMinutesThenClear) {
  for (int s = 0; s < 150; ++s) {
    At(s);
    // A new local port on every try: still the same failure.
    log_.Failed("read tcp 127.0.0.1:" + std::to_string(40000 + s) + "->127.0.0.1:6379: connection reset by peer");
  }
  At(150);
  EXPECT_TRUE(log_.Cleared("getStatus: reading Redis INFO again"));
  EXPECT_FALSE(log_.Failing());
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "read tcp 127.0.0.1:40000->127.0.0.1:6379: connection reset by peer",
                         "read tcp 127.0.0.1:40060->127.0.0.1:6379: connection reset by peer (repeated 60 times "
                         "in the last minute)",
                         "read tcp 127.0.0.1:40120->127.0.0.1:6379: connection reset by peer (repeated 60 times "
                         "in the last minute)",
                         "getStatus: reading Redis INFO again (after 150 failures in 2m30s)",
                     }));
  At(151);
  EXPECT_FALSE(log_.Cleared("again"));  // nothing was failing
  EXPECT_EQ(Lines().size(), 4u);
}

TEST_F(RepeatLogTest, ChangeTellsTheUntoldCountThenTheNewLine) {
  At(0);
  log_.Failed("dial tcp 127.0.0.1:6379: connect: connection refused");
  At(1);
  log_.Failed("dial tcp 127.0.0.1:6379: connect: connection refused");
  At(2);
  log_.Failed("dial tcp 127.0.0.1:6379: connect: connection refused");
  At(3);
  log_.Failed("dial tcp 127.0.0.1:6379: i/o timeout");
  At(4);
  log_.Failed("dial tcp 127.0.0.1:6379: connect: connection refused");  // back: a change again, nothing untold
  At(5);
  log_.Cleared("back");
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "dial tcp 127.0.0.1:6379: connect: connection refused",
                         "dial tcp 127.0.0.1:6379: connect: connection refused (repeated 2 times in the last 3s)",
                         "dial tcp 127.0.0.1:6379: i/o timeout",
                         "dial tcp 127.0.0.1:6379: connect: connection refused",
                         "back (after 5 failures in 5s)",
                     }));
}

TEST_F(RepeatLogTest, QuietForLongerThanTheIntervalStandsAlone) {
  At(0);
  log_.Failed("x failed");
  At(90);
  log_.Failed("x failed");  // the only one since the last line
  At(91);
  log_.Failed("x failed");
  At(200);
  log_.Failed("x failed");
  EXPECT_EQ(Lines(),
            (std::vector<std::string>{"x failed", "x failed", "x failed (repeated 2 times in the last 1m50s)"}));
}

TEST_F(RepeatLogTest, FlushAndReset) {
  At(0);
  log_.Failed("kind A", "first A");
  At(1);
  log_.Failed("kind A", "second A");  // same key, another text: the latest shows
  At(30);
  log_.Flush();  // not due yet
  EXPECT_EQ(Lines().size(), 1u);
  At(61);
  log_.Flush();
  At(62);
  log_.Flush();  // nothing untold
  At(63);
  log_.Failed("kind A", "third A");
  log_.Reset();
  EXPECT_FALSE(log_.Failing());
  EXPECT_FALSE(log_.Cleared("cleared"));
  EXPECT_EQ(Lines(), (std::vector<std::string>{"first A", "second A (repeated once in the last 1m1s)",
                                               "third A (repeated once in the last 2s)"}));
}

TEST(RepeatLogLevelTest, WritesAtItsLevelOnly) {
  hm::testing::LogCapture logs{kWarn};
  Clock::time_point now{};
  RepeatLog warn({.level = kWarn, .now = [&] { return now; }});
  RepeatLog info({.level = kInfo, .now = [&] { return now; }});
  warn.Failed("error reading sample: EOF");
  info.Failed("hidden at WARN");
  EXPECT_TRUE(logs.Contains("[WARN] error reading sample: EOF"));  // no pid below INFO
  EXPECT_FALSE(logs.Contains("hidden"));
}

TEST(SameWayTest, DigitRunsReadAsOne) {
  EXPECT_EQ(SameWay("read tcp 127.0.0.1:40312->127.0.0.1:6379: i/o timeout"),
            "read tcp #.#.#.#:#->#.#.#.#:#: i/o timeout");
  EXPECT_EQ(SameWay("Unexpected 'CONFIG GET *' reply length: 3"),
            SameWay("Unexpected 'CONFIG GET *' reply length: 17"));
  EXPECT_NE(SameWay("connection refused"), SameWay("connection reset by peer"));
  EXPECT_EQ(SameWay(""), "");
}

}  // namespace
}  // namespace hm::log
