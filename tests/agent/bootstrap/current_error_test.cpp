#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "agent/bootstrap/current_error.h"
#include "log/log.h"
#include "log_capture.h"
#include "peers.h"

namespace hm::agent::bootstrap {
namespace {

class CurrentErrorTest : public ::testing::Test {
 protected:
  std::string Logged() { return log_.Text(); }
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  }
  hm::testing::LogCapture log_;
};

TEST_F(CurrentErrorTest, RepeatsAreRateLimitedPerCode) {
  auto t = currentError::Clock::time_point{} + std::chrono::hours(1);
  currentError ce("ConnectToDB: ", std::chrono::minutes(10), true, [&] { return t; });
  EXPECT_TRUE(ce.Update(Error("HTTP 500 can't get credentials: boom")));
  t += std::chrono::minutes(5);
  EXPECT_FALSE(ce.Update(Error("HTTP 500 can't get credentials: boom")));
  EXPECT_EQ(Count(Logged(), "ConnectToDB: HTTP 500"), 1u);

  // A different code in between is logged, and so is the old one again.
  EXPECT_TRUE(ce.Update(Error("timeout")));
  EXPECT_TRUE(ce.Update(Error("HTTP 500 can't get credentials: boom")));
  EXPECT_EQ(Count(Logged(), "ConnectToDB: HTTP 500"), 2u);

  // Sticky: no error keeps the code, so a repeat after it is no new error.
  EXPECT_FALSE(ce.Update(std::nullopt));
  EXPECT_FALSE(ce.Update(Error("HTTP 500 can't get credentials: boom")));
  t += std::chrono::minutes(10);
  EXPECT_FALSE(ce.Update(Error("HTTP 500 can't get credentials: boom")));
  EXPECT_EQ(Count(Logged(), "ConnectToDB: HTTP 500"), 3u);
}

TEST_F(CurrentErrorTest, NonStickyForgetsOnSuccessAndZeroIntervalLogsAtDebug) {
  currentError ce("x: ", {}, false);
  EXPECT_TRUE(ce.Update(Error("e1")));
  EXPECT_FALSE(ce.Update(Error("e1")));  // debug line only, not shown at INFO
  EXPECT_EQ(Count(Logged(), "x: e1"), 1u);
  EXPECT_FALSE(ce.Update(std::nullopt));
  EXPECT_TRUE(ce.Update(Error("e1")));
  EXPECT_EQ(getErrorCode(std::nullopt), "");
}

TEST(WellKnownQueries, MatchReference) {
  std::ifstream in(HM_TEST_DATA "/textforms.json");
  auto cases = nlohmann::json::parse(in).at("well_known_query_ids");
  ASSERT_EQ(cases.size(), 4u);
  for (const auto& c : cases) {
    EXPECT_EQ(std::to_string(QueryIdOfText(c[0].get<std::string>())), c[1].get<std::string>());
  }
  EXPECT_EQ(WellKnownQueries().login, QueryIdOfText("login"));
  EXPECT_EQ(WellKnownQueries().empty, QueryIdOfText(""));
}

}  // namespace
}  // namespace hm::agent::bootstrap
