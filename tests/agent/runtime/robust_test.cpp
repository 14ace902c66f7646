#include "agent/runtime/robust.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/runtime/atomic_bool.h"
#include "agent/runtime/ewma.h"
#include "agent/runtime/fatal.h"
#include "base/error.h"
#include "base/signal.h"
#include "log/log.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

// Outside any anonymous namespace, so that its name shows in captured stacks.
namespace hm::robust_test {
[[gnu::noinline]] void RaiseFaultInTask() { throw Fault("boom"); }
}  // namespace hm::robust_test

namespace hm {
namespace {

using namespace std::chrono_literals;
using ::hm::testing::ReadFile;
using ::hm::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using steady = std::chrono::steady_clock;

// ---- Moving averages ----

TEST(EwmaTest, SimpleAverageStartsWithFirstSampleThenDecaysBy2Over31) {
  agent::runtime::ewma::SimpleEWMA avg;
  EXPECT_EQ(avg.Value(), 0);
  avg.Add(5);
  EXPECT_EQ(avg.Value(), 5);
  avg.Add(10);
  EXPECT_DOUBLE_EQ(avg.Value(), 10 * (2.0 / 31) + 5 * (29.0 / 31));
  avg.Set(0);
  avg.Add(7);  // an average of exactly 0 is replaced by the sample
  EXPECT_EQ(avg.Value(), 7);
}

TEST(EwmaTest, VariableAverageReadsZeroUntilElevenSamples) {
  agent::runtime::ewma::VariableEWMA avg(0.5);
  for (int i = 1; i <= 10; ++i) {
    avg.Add(i);
    EXPECT_EQ(avg.Value(), 0) << "sample " << i;
  }
  avg.Add(20);  // seeds with the plain mean 5.5, then weighs in the sample
  EXPECT_DOUBLE_EQ(avg.Value(), 12.75);
  avg.Add(0);
  EXPECT_DOUBLE_EQ(avg.Value(), 6.375);

  agent::runtime::ewma::VariableEWMA set(0.5);
  set.Add(100);
  set.Set(3);  // ends the warm-up
  EXPECT_EQ(set.Value(), 3);
  set.Add(5);
  EXPECT_EQ(set.Value(), 4);
}

// ---- Run ----

// A monotonic clock that tasks move forward by hand.
struct FakeClock {
  steady::time_point now{};
  std::function<steady::time_point()> Fn() {
    return [this] { return now; };
  }
};

// Collects what Run logs.
struct Lines {
  std::vector<std::string> lines;
  std::function<void(const std::string&)> Fn() {
    return [this](const std::string& s) { lines.push_back(s); };
  }
};

TEST(RunTest, FunctionThatReturnsRunsOnceWithoutLogging) {
  Lines logged;
  int calls = 0;
  EXPECT_EQ(agent::runtime::robustly::Run([&] { ++calls; }, {.PrintStack = true, .Logger = logged.Fn()}), 0);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(logged.lines.empty());
}

TEST(RunTest, CaughtFaultIsLoggedWithTheStackWhereItWasRaised) {
  Lines logged;
  int calls = 0;
  int faults = agent::runtime::robustly::Run(
      [&] {
        if (++calls == 1) robust_test::RaiseFaultInTask();
      },
      {.PrintStack = true, .Logger = logged.Fn()});
  EXPECT_EQ(faults, 1);
  EXPECT_EQ(calls, 2);
  ASSERT_EQ(logged.lines.size(), 1u);
  EXPECT_THAT(logged.lines[0], StartsWith("[robustly] boom\n"));
  EXPECT_THAT(logged.lines[0], HasSubstr("RaiseFaultInTask"));
}

TEST(RunTest, OtherExceptionsCountAsFaults) {
  Lines logged;
  int calls = 0;
  int faults = agent::runtime::robustly::Run(
      [&] {
        ++calls;
        if (calls == 1) throw std::runtime_error("bad index");
        if (calls == 2) throw 42;
      },
      {.PrintStack = true, .Logger = logged.Fn()});
  EXPECT_EQ(faults, 2);
  ASSERT_EQ(logged.lines.size(), 2u);
  EXPECT_THAT(logged.lines[0], StartsWith("[robustly] bad index\n"));
  EXPECT_THAT(logged.lines[1], StartsWith("[robustly] unknown exception\n"));
}

TEST(RunTest, WithoutPrintStackNothingIsLogged) {
  Lines logged;
  int calls = 0;
  EXPECT_EQ(agent::runtime::robustly::Run(
                [&] {
                  if (++calls < 4) throw Fault("x");
                },
                {.Logger = logged.Fn()}),
            3);
  EXPECT_TRUE(logged.lines.empty());
}

// A fault storm: the task faults every step of the fake clock. Run gives up
// on the first fault at least Timeout after the average first went over the
// limit; until then every fault is caught and logged.
TEST(RunTest, GivesUpWhenTheFaultRateStaysOverTheLimitForTheTimeout) {
  struct Case {
    const char* name;
    double rateLimit;
    std::chrono::nanoseconds timeout, step;
    int wantFaults;
    const char* wantRate;
  };
  const Case cases[] = {
      // Agent defaults. The variable average reads 0 for the first 10
      // faults, goes over at the 11th (110 ms) and gives up at 5.11 s.
      {"agent defaults", 1.0, 5s, 10ms, 511, "100.00"},
      // Zero options: RateLimit 1, Timeout 1 s.
      {"zero options", 0, 0s, 10ms, 111, "100.00"},
      // 1.11 faults a second is over the limit: over at 9.9 s, out at 15.3 s.
      {"just over the limit", 1.0, 5s, 900ms, 17, "1.11"},
      // A timeout of exactly 30 s selects the fixed-decay average, which is
      // over the limit from the first fault on (0.2 s); the variable one
      // only from the 11th (2.2 s).
      {"timeout 30s", 1.0, 30s, 200ms, 151, "5.00"},
      {"timeout 29s", 1.0, 29s, 200ms, 156, "5.00"},
      {"timeout 31s", 1.0, 31s, 200ms, 166, "5.00"},
  };
  const std::regex wantMessage(R"(giving up after \d+ errors at \d+\.\d\d/sec since )"
                               R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)? [+-]\d{4} \S+)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    Lines logged;
    int calls = 0;
    std::string message;
    try {
      agent::runtime::robustly::Run(
          [&] {
            ++calls;
            clock.now += c.step;
            throw Fault("storm");
          },
          {.RateLimit = c.rateLimit,
           .Timeout = c.timeout,
           .PrintStack = true,
           .Logger = logged.Fn(),
           .Now = clock.Fn()});
    } catch (const Fault& f) {
      message = f.what();
    }
    EXPECT_EQ(calls, c.wantFaults);
    EXPECT_EQ(logged.lines.size(), static_cast<size_t>(c.wantFaults - 1));
    EXPECT_TRUE(std::regex_match(message, wantMessage)) << message;
    EXPECT_THAT(message, StartsWith("giving up after " + std::to_string(c.wantFaults) + " errors at " +
                                    c.wantRate + "/sec since "));
  }
}

TEST(RunTest, FaultsEveryTwoSecondsNeverGiveUp) {
  FakeClock clock;
  int calls = 0;
  int faults = agent::runtime::robustly::Run(
      [&] {
        if (++calls > 300) return;
        clock.now += 2s;
        throw Fault("slow");
      },
      {.RateLimit = 1.0, .Timeout = 5s, .Now = clock.Fn()});
  EXPECT_EQ(faults, 300);
}

TEST(RunTest, FaultsAtTheSameInstantLeaveTheAverageAlone) {
  // No time passes between faults: no rate can be computed, so Run keeps
  // restarting however many come.
  FakeClock clock;
  int calls = 0;
  int faults = agent::runtime::robustly::Run(
      [&] {
        if (++calls <= 100) throw Fault("same instant");
      },
      {.Timeout = 1ns, .Now = clock.Fn()});
  EXPECT_EQ(faults, 100);
}

// Lines of the process logger, captured in a file.
class RobustLogTest : public ::testing::Test {
 protected:
  hm::testing::LogCapture log_;
  std::string path_ = log_.path();
  std::string pid_ = hm::testing::LogCapture::Pid();
};

TEST_F(RobustLogTest, DefaultLoggerPrintsAnInfoLine) {
  int calls = 0;
  agent::runtime::robustly::Run(
      [&] {
        if (++calls == 1) throw Fault("boom");
      },
      {.PrintStack = true});
  EXPECT_THAT(ReadFile(path_), HasSubstr("[INFO] " + pid_ + "[robustly] boom\n"));
}

TEST_F(RobustLogTest, GoRobustRestartsTheTaskAndWarns) {
  EXPECT_EQ(agent::runtime::AgentRunOptions().RateLimit, 1.0);
  EXPECT_EQ(agent::runtime::AgentRunOptions().Timeout, 5s);
  EXPECT_TRUE(agent::runtime::AgentRunOptions().PrintStack);

  Signal done;
  auto calls = std::make_shared<std::atomic<int>>(0);
  agent::runtime::GoRobust(
      [calls, done] {
        if (calls->fetch_add(1) == 0) robust_test::RaiseFaultInTask();
        done.Close();
      },
      "robustTestTask");
  ASSERT_TRUE(done.WaitFor(60s));
  EXPECT_EQ(calls->load(), 2);
  std::string out = ReadFile(path_);
  EXPECT_THAT(out, HasSubstr("[WARN] " + pid_ + "[robustly] boom\n"));
  EXPECT_THAT(out, HasSubstr("RaiseFaultInTask"));
}

// ---- Fatal exits and the panic catcher ----

class FatalDeathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    log::detail::ResetForTest();  // standard error at INFO
  }
  void TearDown() override { log::detail::ResetForTest(); }
};

constexpr const char* kLineHead = "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} \\[FATAL\\] pid\\[[0-9]+\\] ";

TEST_F(FatalDeathTest, FatallnLogsOneLineAndExitsWithTheCode) {
  EXPECT_EXIT(agent::runtime::Fatalln(2, "can't connect:", 42, true), ::testing::ExitedWithCode(2),
              std::string(kLineHead) + "can't connect: 42 true\n$");
  // Below INFO the logger leaves the pid out; a FATAL line keeps it.
  EXPECT_EXIT(
      {
        log::SetLevel(log::kError);
        agent::runtime::Fatalf(7, "lock {} is held", "/var/lock/x");
      },
      ::testing::ExitedWithCode(7), std::string(kLineHead) + "lock /var/lock/x is held\n$");
}

TEST_F(FatalDeathTest, DisabledLoggingWritesNothingButStillExits) {
  EXPECT_EXIT(
      {
        log::SetLevel(log::kDisabled);
        agent::runtime::Fatalln(3, "x");
      },
      ::testing::ExitedWithCode(3), "^$");
}

TEST_F(FatalDeathTest, CatchPanicLogsTheFaultWithItsStackAndExits125) {
  EXPECT_EXIT(
      {
        try {
          robust_test::RaiseFaultInTask();
        } catch (...) {
          agent::runtime::CatchPanic();
        }
      },
      ::testing::ExitedWithCode(125), std::string(kLineHead) + "PANIC: boom .*RaiseFaultInTask");
}

TEST_F(FatalDeathTest, CatchPanicWithoutAFaultDoesNothing) {
  agent::runtime::CatchPanic();
  SUCCEED();
}

TEST_F(FatalDeathTest, ExceptionLeavingAThreadPanicsThroughTheHandler) {
  EXPECT_EXIT(
      {
        agent::runtime::InstallPanicHandler();
        std::thread([] { throw std::runtime_error("bad state"); }).join();
      },
      ::testing::ExitedWithCode(125), "PANIC: bad state ");
}

TEST_F(FatalDeathTest, GiveUpFaultOfARobustTaskEndsTheProcess) {
  EXPECT_EXIT(
      {
        agent::runtime::InstallPanicHandler();
        auto clock = std::make_shared<FakeClock>();
        agent::runtime::AgentRunOptions().Now = clock->Fn();
        agent::runtime::AgentRunOptions().Logger = [](const std::string&) {};
        agent::runtime::GoRobust(
            [clock] {
              clock->now += 10ms;
              throw Fault("storm");
            },
            "storm");
        Signal().Wait();
      },
      ::testing::ExitedWithCode(125), "PANIC: giving up after 511 errors at 100.00/sec since ");
}

// ---- AtomicBool ----

TEST(AtomicBoolTest, SetReturnsTheOldValue) {
  auto flag = agent::runtime::NewAtomicBool();
  EXPECT_FALSE(flag->Get());
  EXPECT_FALSE(flag->Set(true));
  EXPECT_TRUE(flag->Set(true));
  EXPECT_TRUE(flag->Get());
  EXPECT_TRUE(flag->Set(false));
  EXPECT_FALSE(flag->Get());
  EXPECT_FALSE(flag->Set(false));
}

TEST(AtomicBoolTest, ExactlyOneOfManyThreadsSetsIt) {
  for (int round = 0; round < 20; ++round) {
    auto flag = agent::runtime::NewAtomicBool();
    std::atomic<int> first{0};
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
          if (!flag->Set(true)) first.fetch_add(1);
        });
      }
    }
    EXPECT_EQ(first.load(), 1);
  }
}

}  // namespace
}  // namespace hm
