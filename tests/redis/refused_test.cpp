/*
 * Checks how a server's refusal of a command is told from other failures, and how long the command
 * then rests before it is tried again. The first test maps error texts and kinds to a Refusal. The
 * others drive one RefusedCommand on a clock that moves only when a test sets it, so hours of
 * waiting pass at once. Failed takes each outcome, Due says whether to try now, and Answered ends
 * the refusal.
 */
#include "redis/refused.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "redis/client/resp.h"
#include "support/log_capture.h"

namespace hm::redis {
namespace {

using namespace std::chrono_literals;
using Clock = RefusedCommand::Clock;

// Gives the error the kind of a server's answer; the cases of other kinds build their Error
// directly, since the same words count only with this kind.
Error ServerError(std::string text) { return Error(std::move(text), std::string(client::kServerErrorKind)); }

TEST(RefusalOfTest, ServerAnswersOfEachVersion) {
  struct Case {
    Error error;
    Refusal want;
  };
  const Case cases[] = {
      {ServerError("NOPERM this user has no permissions to run the 'config' command or its subcommand"),
       Refusal::NoPermission},  // 6.0
      {ServerError("NOPERM this user has no permissions to run the 'config|get' command"), Refusal::NoPermission},
      {ServerError("NOPERM User monitor has no permissions to run the 'info' command"), Refusal::NoPermission},
      {ServerError("ERR unknown command 'CONFIG', with args beginning with: 'GET' '*' "), Refusal::Unknown},
      {ServerError("ERR unknown command `CONFIG`, with args beginning with: `GET`, `*`, "), Refusal::Unknown},
      {ServerError("ERR unknown subcommand 'GET'. Try CONFIG HELP."), Refusal::Unknown},
      {ServerError("LOADING Redis is loading the dataset in memory"), Refusal::None},
      {ServerError("NOAUTH Authentication required."), Refusal::None},
      // Only the server's own answer refuses: a text of another kind does not.
      {Error("NOPERM this user has no permissions", "*net.OpError"), Refusal::None},
      {Error("read tcp: unknown command", "error"), Refusal::None},
  };
  for (const Case& c : cases) EXPECT_EQ(RefusalOf(c.error), c.want) << c.error.message;
}

class RefusedCommandTest : public ::testing::Test {
 protected:
  // refused_ reads now_ through its now function, so a new value here is what it sees at its next
  // call.
  void SetSeconds(int s) { now_ = Clock::time_point{} + std::chrono::seconds(s); }
  // The seconds from s at which the command is due next, looking ahead up
  // to two hours.
  int NextDue(int s) {
    // The search moves the clock itself and leaves it at the second returned, so a Failed right
    // after it counts from there.
    for (int t = s + 1; t < s + 7200; ++t) {
      SetSeconds(t);
      if (refused_.Due()) return t;
    }
    return -1;
  }

  hm::testing::LogCapture logs_{log::kInfo};
  Clock::time_point now_{};
  RefusedCommand refused_{
      {.task = "getVariables", .command = "CONFIG GET", .grant = "+config|get", .now = [this] { return now_; }}};
  const Error noperm_ = ServerError("NOPERM this user has no permissions to run the 'config|get' command");
};

// Refusals at seconds 0, 60 and 180 give gaps of 60, 120 and 240; after 1920 the doubled 3840 is
// cut to 3600.
TEST_F(RefusedCommandTest, IntervalDoublesFromAMinuteUpToAnHour) {
  EXPECT_TRUE(refused_.Due());
  ASSERT_TRUE(refused_.Failed(noperm_));
  std::vector<int> gaps;
  int s = 0;
  for (int i = 0; i < 8; ++i) {
    const int next = NextDue(s);
    ASSERT_GT(next, 0);
    gaps.push_back(next - s);
    s = next;
    ASSERT_TRUE(refused_.Failed(noperm_));
  }
  EXPECT_EQ(gaps, (std::vector<int>{60, 120, 240, 480, 960, 1920, 3600, 3600}));
  EXPECT_TRUE(
      logs_.Contains("getVariables: CONFIG GET still refused (NOPERM this user has no permissions to run "
                     "the 'config|get' command); next try in 1h0m0s"));

  // A try that fails otherwise tells nothing: the same interval again.
  SetSeconds(s = NextDue(s));
  EXPECT_FALSE(refused_.Failed(Error("read tcp 127.0.0.1:1->127.0.0.1:2: i/o timeout", "*net.OpError")));
  EXPECT_EQ(NextDue(s) - s, 3600);

  refused_.Answered();
  EXPECT_TRUE(refused_.Due());
  EXPECT_FALSE(refused_.Refused());
  refused_.Answered();  // already back: no second line
  const std::string out = logs_.Text();
  size_t back = 0;
  for (size_t at = out.find("answers again"); at != std::string::npos; at = out.find("answers again", at + 1))
    ++back;
  EXPECT_EQ(back, 1u);

  // Refused again later: warned again, from a minute.
  SetSeconds(s += 10);
  ASSERT_TRUE(refused_.Failed(noperm_));
  EXPECT_EQ(NextDue(s) - s, 60);
}

// The text says "refused" here too, but of the connection, not the command: no wait starts and no
// line is logged.
TEST_F(RefusedCommandTest, OtherFailuresAreLeftToTheCaller) {
  EXPECT_FALSE(refused_.Failed(
      Error("dial tcp 127.0.0.1:6379: connect: connection refused", "*net.OpError", Cause::ConnectionRefused)));
  EXPECT_TRUE(refused_.Due());
  EXPECT_FALSE(refused_.Refused());
  EXPECT_EQ(logs_.Text(), "");
}

}  // namespace
}  // namespace hm::redis
