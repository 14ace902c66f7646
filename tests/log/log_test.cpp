/*
 * Checks the logger from the caller's side: which calls print at which level, how a line is laid
 * out, and how the fatal calls end the process. The logger's settings are shared by the whole
 * process, so both fixtures reset them before and after each test. Ordinary tests send the lines
 * to a file in a temporary directory and read it back; the fatal ones run in a child process whose
 * standard error is matched.
 */
#include "log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <regex>
#include <string>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace hm::log {
namespace {

using ::hm::testing::ReadFile;
using ::hm::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// Sends the logger's lines to a file in a fresh directory.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    detail::ResetForTest();
    // Reset comes first, since it would otherwise undo the switch to the file.
    ASSERT_TRUE(UseLogfile(path_).has_value());
  }
  void TearDown() override { detail::ResetForTest(); }

  std::string Output() const { return ReadFile(path_); }

  TempDir dir_;
  // Must stay below dir_: members are initialized in order of declaration, and this one calls
  // dir_.
  std::string path_ = dir_.File("agent.log");
};

const std::string kPid = std::to_string(::getpid());

TEST(LevelNameTest, NamesLevelsZeroToSeven) {
  const char* names[] = {"DISABLED", "FATAL", "ERROR", "WARN", "INFO", "VERBOSE", "DEBUG", "SOURCE"};
  // The array index is the level number; numbers just outside the range at either end give an
  // empty name.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(LevelName(i), names[i]);
  EXPECT_EQ(LevelName(-1), "");
  EXPECT_EQ(LevelName(8), "");
}

// Runs each call at a given level and compares the line written. The pid depends on the level set,
// not on the kind of line: a warning has none at level 3 but shows it at level 4.
TEST_F(LogTest, LevelGatesCallsAndPidShowsFromInfo) {
  struct Case {
    int level;
    std::function<void()> call;
    std::string line;  // after the date and time; empty: nothing written
  };
  const std::string pid = "pid[" + kPid + "] ";
  const Case cases[] = {
      {3, [] { Printf("sending {} variables to API", 12); }, ""},
      {3, [] { Warnf("can't report config to API: {}", "timeout"); },
       "[WARN] can't report config to API: timeout\n"},
      {3, [] { Warnln("a", 1); }, "[WARN] a 1\n"},
      {4, [] { Printf("sending {} variables to API", 12); }, "[INFO] " + pid + "sending 12 variables to API\n"},
      {4, [] { Warnf("w"); }, "[WARN] " + pid + "w\n"},
      {4, [] { Println("p", true); }, "[INFO] " + pid + "p true\n"},
      {4, [] { Debugf("d"); }, ""},
      {5, [] { Debugln("d"); }, ""},
      {6, [] { Debugf("d {}", 1.5); }, "[DEBUG] " + pid + "d 1.5\n"},
      {6, [] { Debugln("d", 2); }, "[DEBUG] " + pid + "d 2\n"},
      {6, [] { Debug("d", 3); }, "[DEBUG] " + pid + "d3\n"},
      {2, [] { Warnf("w"); }, ""},
      {0, [] { Warnf("w"); }, ""},
      {0, [] { Println("p"); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "level " << c.level << " expecting " << c.line);
    // Empties the file in place, so that each case sees just its own line and the logger's file
    // stays the same one.
    ASSERT_TRUE(::truncate(path_.c_str(), 0) == 0);
    SetLevel(c.level);
    c.call();
    std::string out = Output();
    if (c.line.empty()) {
      EXPECT_EQ(out, "");
    } else {
      ASSERT_GE(out.size(), 20u);
      // Skips the date and time, which vary: "2024/01/31 " is 11 characters and "23:59:10 " is 9,
      // together 20.
      EXPECT_EQ(out.substr(20), c.line);
    }
  }
}

// Out-of-range values are pulled to the nearest end, and 7 is stored as 6 plus a source flag, so
// GetLevel does not return 7. The order of the cases matters: 4 comes right after 9 to show that
// the flag is cleared again.
TEST_F(LogTest, SetLevelClampsAndSevenMeansDebugWithSource) {
  struct Case {
    int set;
    int stored;
    bool source;
  };
  const Case cases[] = {{-2, 0, false}, {0, 0, false}, {3, 3, false}, {6, 6, false},
                        {7, 6, true},   {9, 6, true},  {4, 4, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    ASSERT_TRUE(::truncate(path_.c_str(), 0) == 0);
    SetLevel(c.set);
    EXPECT_EQ(GetLevel(), c.stored);
    Warnf("x");
    std::string out = Output();
    // Below the warning level nothing is written, so there is no line in which to look for a
    // location.
    if (c.stored < kWarn) {
      EXPECT_EQ(out, "");
    } else {
      EXPECT_EQ(out.find("log_test.cpp:") != std::string::npos, c.source) << out;
    }
  }
}

TEST_F(LogTest, LineHasLocalDateAndTimeThenMessage) {
  // A zone far from UTC, so that a UTC stamp would not pass.
  std::time_t before = 0;
  std::time_t after = 0;
  {
    // POSIX zone strings have the sign reversed: XXX-13 is 13 hours ahead of UTC. The C library
    // takes up a changed TZ through tzset, hence one call after setting it and one after the block
    // has restored it.
    hm::testing::ScopedEnv tz({}, {{"TZ", "XXX-13"}});
    ::tzset();
    // The clock is read on both sides of the call because the second may change in between; the
    // stamp has to lie within these bounds.
    before = std::time(nullptr);
    Printf("sending {} variables to API", 12);
    after = std::time(nullptr);
  }
  ::tzset();

  std::string out = Output();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(out, m,
                               std::regex(R"((\d{4})/(\d\d)/(\d\d) (\d\d):(\d\d):(\d\d) )"
                                          R"(\[INFO\] pid\[(\d+)\] sending 12 variables to API\n)")))
      << out;
  EXPECT_EQ(m[7].str(), kPid);
  std::tm tm{};
  // The tm fields count years from 1900 and months from 0, so 2024/01 becomes 124 and 0.
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  // Read back as UTC and shifted by the zone's 13 hours.
  std::time_t stamped = ::timegm(&tm) - 13 * 3600;
  EXPECT_GE(stamped, before);
  EXPECT_LE(stamped, after);
}

// "one\n" already ends its line and gets no second break, while "two" gets one. Println without
// values still writes a line, which ends in the blank after the pid.
TEST_F(LogTest, LineBreakAddedOnlyWhenMissing) {
  Printf("one\n");
  Printf("two");
  Println("three");
  Println();
  std::string out = Output();
  EXPECT_THAT(out, MatchesRegex(".*\\] one\n.*\\] two\n.*\\] three\n.*\\] \n"));
}

// Println puts a blank between all neighbours, even empty strings, so the leading "" shows up as a
// second blank after the pid. Debug puts one only between two values that are both not strings: 1
// and 2 are parted, as are 3.5 and true, but "a" and 1 are not.
TEST_F(LogTest, ValueListsJoinWithBlanks) {
  SetLevel(kDebug);
  Println("", "x", 1, 2, std::string("y"));
  Debug("a", 1, 2, "b", std::string_view("c"), 3.5, true);
  Debug(1, "");
  std::string out = Output();
  EXPECT_THAT(out, HasSubstr("] pid[" + kPid + "]  x 1 2 y\n"));
  EXPECT_THAT(out, HasSubstr("] pid[" + kPid + "] a1 2bc3.5 true\n"));
  EXPECT_THAT(out, HasSubstr("] pid[" + kPid + "] 1\n"));
}

TEST_F(LogTest, RuntimeFormat) {
  std::string format = "{} of {}";
  // fmt checks literal formats while compiling; a string known only at run time has to be wrapped
  // in fmt::runtime.
  Printf(fmt::runtime(format), 1, 2);
  EXPECT_THAT(Output(), HasSubstr("] 1 of 2\n"));
}

TEST_F(LogTest, SourceLocationOfCallerAtLevelSeven) {
  SetLevel(7);
  Logger logger;
  // clang-format off
  const int line = __LINE__;
  Printf("f");
  Println("ln", 1);
  Warnln("w");
  logger.Printf("logger {}", 2);
  logger.Warnf("logger");
  Debug("d");
  Debugln();
  // clang-format on
  std::string out = Output();
  const std::string pid = "pid[" + kPid + "] ";
  const std::string expected[] = {
      fmt::format("log_test.cpp:{}: [INFO] {}f\n", line + 1, pid),
      fmt::format("log_test.cpp:{}: [INFO] {}ln 1\n", line + 2, pid),
      fmt::format("log_test.cpp:{}: [WARN] {}w\n", line + 3, pid),
      fmt::format("log_test.cpp:{}: [INFO] {}logger 2\n", line + 4, pid),
      fmt::format("log_test.cpp:{}: [WARN] {}logger\n", line + 5, pid),
      fmt::format("log_test.cpp:{}: [DEBUG] {}d\n", line + 6, pid),
      fmt::format("log_test.cpp:{}: [DEBUG] {}\n", line + 7, pid),
  };
  // The blank in front ties the file name to the end of the time stamp, so a name printed with its
  // directory would not match.
  for (const auto& e : expected) EXPECT_THAT(out, HasSubstr(" " + e));

  // Any other level turns the location off again.
  ASSERT_TRUE(::truncate(path_.c_str(), 0) == 0);
  SetLevel(6);
  Printf("f");
  EXPECT_THAT(Output(), Not(HasSubstr("log_test.cpp")));
}

TEST_F(LogTest, UseLogfileFailureKeepsCurrentOutput) {
  // The parent directory does not exist, so the open fails. The logger has to go on with the file
  // chosen in SetUp, which the line printed afterwards proves.
  auto st = UseLogfile(dir_.File("missing/agent.log"));
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message, HasSubstr("no such file or directory"));
  Printf("still here");
  EXPECT_THAT(Output(), HasSubstr("still here"));
}

// Death tests read the dying process's standard error, where the logger
// writes before UseLogfile.
class FatalTest : public ::testing::Test {
 protected:
  void SetUp() override { detail::ResetForTest(); }
  void TearDown() override { detail::ResetForTest(); }
};

TEST_F(FatalTest, FatalCallsLogAndExitWithOne) {
  SetLevel(kInfo);
  // The dying call runs in a child process with its own pid, so kPid would not match and digits
  // are accepted instead.
  const std::string pid = "pid\\[[0-9]+\\]";
  EXPECT_EXIT(Fatalf("cannot start: {}", 7), ::testing::ExitedWithCode(1),
              "\\[FATAL\\] " + pid + " cannot start: 7\n");
  EXPECT_EXIT(Fatalln("bye", 2), ::testing::ExitedWithCode(1), "\\[FATAL\\] " + pid + " bye 2\n");
  EXPECT_EXIT(Fatal("x", 1, 2), ::testing::ExitedWithCode(1), "\\[FATAL\\] " + pid + " x1 2\n");
  EXPECT_EXIT(Logger{}.Fatalln("via logger"), ::testing::ExitedWithCode(1),
              "\\[FATAL\\] " + pid + " via logger\n");
  SetLevel(kFatal);
  // At this level the pid is left out: the last digit of the seconds, a blank and the tag stand
  // directly before the message.
  EXPECT_EXIT(Fatalf("quiet pid"), ::testing::ExitedWithCode(1), "[0-9] \\[FATAL\\] quiet pid\n");
}

// The level decides only whether the line is printed, not whether the process ends. The pattern
// "^$" demands an empty standard error along with exit code 1.
TEST_F(FatalTest, FatalExitsWithOneEvenWhenLevelSuppressesLine) {
  SetLevel(-2);
  EXPECT_EXIT(Fatalf("f"), ::testing::ExitedWithCode(1), "^$");
  EXPECT_EXIT(Fatalln("ln"), ::testing::ExitedWithCode(1), "^$");
  EXPECT_EXIT(Fatal("plain"), ::testing::ExitedWithCode(1), "^$");
  EXPECT_EXIT(Logger{}.Fatalln("logger"), ::testing::ExitedWithCode(1), "^$");
}

}  // namespace
}  // namespace hm::log
