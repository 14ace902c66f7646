#include "aggregator/uri.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "aggregator/client.h"
#include "fakes/fake_aggregator.h"
#include "log/log.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace hm::aggregator {
namespace {

using ::hm::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Selection on a clock that moves only when selection sleeps.
class SelectionTest : public ::testing::Test {
 protected:
  SelectionClock Clock() {
    return {[this] { return now_; },
            [this](std::chrono::nanoseconds d) {
              now_ += d;
              ++sleeps_;
              if (onSleep_) onSleep_(sleeps_);
            }};
  }
  std::string Log() { return log_.Text(); }

  hm::testing::LogCapture log_;
  TempDir dir_;
  std::chrono::steady_clock::time_point now_{};
  int sleeps_ = 0;
  std::function<void(int)> onSleep_;
  fakes::UdpAggregator udp_;
};

TEST_F(SelectionTest, AMissingSocketIsRetriedFor4SecondsAndTheWindowIsShared) {
  const std::string first = dir_.File("first.sock"), second = dir_.File("second.sock");
  auto uri = SelectAggregatorURI({first, second, udp_.Addr()}, true, Clock());
  ASSERT_TRUE(uri.has_value());
  EXPECT_EQ(*uri, udp_.Addr());
  // Attempts at 0, 0.3, ... 4.2 s on the first; one on the second.
  EXPECT_EQ(sleeps_, 14);
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("Ignoring aggregator URI " + first + ": UnixClient.Write: cannot connect"));
  EXPECT_THAT(log, HasSubstr("Ignoring aggregator URI " + second + ": UnixClient.Write: cannot connect"));
  EXPECT_THAT(log, HasSubstr("Using aggregator URI " + udp_.Addr()));
}

TEST_F(SelectionTest, AListenerThatAppearsWithinTheWindowIsUsed) {
  fakes::UnixAggregator agg(dir_.File("agg.sock"));
  onSleep_ = [&](int n) {
    if (n == 3) agg.Listen();
  };
  auto uri = SelectAggregatorURI({agg.path(), udp_.Addr()}, true, Clock());
  ASSERT_TRUE(uri.has_value());
  EXPECT_EQ(*uri, agg.path());
  EXPECT_EQ(sleeps_, 3);
  EXPECT_THAT(Log(), Not(HasSubstr("Ignoring")));
}

TEST_F(SelectionTest, TextLinesOnAStreamSocketAreRefusedOnceWithoutRetries) {
  fakes::UnixAggregator agg(dir_.File("agg.sock"));
  agg.Listen();
  auto uri = SelectAggregatorURI({agg.path(), udp_.Addr()}, false, Clock());
  ASSERT_TRUE(uri.has_value());
  EXPECT_EQ(*uri, udp_.Addr());
  EXPECT_EQ(sleeps_, 0);
  EXPECT_THAT(Log(),
              HasSubstr("Ignoring aggregator URI " + agg.path() + ": plain over unix socket not yet supported"));
}

// Giving a URI up at once follows the error's cause, whatever its text.
TEST(RetryCannotHelpTest, FollowsTheCauseNotTheText) {
  EXPECT_TRUE(RetryCannotHelp(Error("plain over unix socket not yet supported", "error", Cause::Unsupported)));
  EXPECT_TRUE(RetryCannotHelp(Error("framing not carried here", "error", Cause::Unsupported)));
  EXPECT_TRUE(RetryCannotHelp(aggregator::ErrSocketTypeNotSupported()));
  EXPECT_FALSE(RetryCannotHelp(Error("plain over unix socket not yet supported")));
  EXPECT_FALSE(RetryCannotHelp(Error("socket type not supported by OS")));
  EXPECT_FALSE(RetryCannotHelp(Error("UnixClient.Write: cannot connect", "error", Cause::NotExist)));
}

TEST_F(SelectionTest, NoUsableURIIsAnError) {
  auto uri = SelectAggregatorURI({dir_.File("none.sock"), "no-port"}, true, Clock());
  ASSERT_FALSE(uri.has_value());
  EXPECT_EQ(uri.error().message, "No valid aggregator URIs");
}

// The sender task keeps the exit token through a restart and hands it back
// once, without waiting, when the sample queue has ended.
TEST(SendToAggregatorTest, ExitTokenComesBackOnceWhenTheQueueEnds) {
  log::detail::ResetForTest();
  log::SetLevel(log::kError);  // the restart's stack is expected
  TempDir dir;
  fakes::UnixAggregator stream(dir.File("agg.sock"));
  stream.Listen();
  fakes::UdpAggregator udp;
  Chan<telemetry::Sample> samples(400);
  Chan<int> token(1);
  ASSERT_TRUE(token.Send(1));

  StartSendToAggregator({stream.path(), udp.Addr()}, false, "hm-redis-metrics", samples, token);
  EXPECT_EQ(token.Size(), 0u);

  // A letter the text framing does not know faults the sender; the robust
  // runner restarts it, and the next sample still arrives.
  telemetry::Sample bad = telemetry::NewSample(1, 1);
  bad.Add("bad", 1, 'x');
  ASSERT_TRUE(samples.Send(std::move(bad)));
  telemetry::Sample good = telemetry::NewSample(0, 1);
  good.Add("good", 2, 'g');
  ASSERT_TRUE(samples.Send(std::move(good)));
  std::optional<std::string> got;
  while ((got = udp.Recv()) && got->find("good 2 g") == std::string::npos) {
  }
  ASSERT_TRUE(got) << "the restarted sender never delivered";
  EXPECT_EQ(token.Size(), 0u) << "the token came back before the sender ended";

  samples.Close();
  auto back = token.RecvFor(30s);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, 1);
  EXPECT_FALSE(token.RecvFor(200ms).has_value());
  log::detail::ResetForTest();
}

}  // namespace
}  // namespace hm::aggregator
