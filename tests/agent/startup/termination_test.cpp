#include "agent/startup/termination.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/client.h"
#include "base/error.h"
#include "base/signal.h"
#include "core/signals.h"
#include "core/ticker.h"
#include "fakes/fake_service.h"
#include "log/log.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

extern char** environ;

namespace hm::agent::startup {
namespace {

using namespace std::chrono_literals;
using ::hm::fakes::FakeService;
using ::hm::testing::ReadFile;
using ::hm::testing::TempDir;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

// The "exiting on" line of a log, from the agent name on; "" when absent.
std::string FinalLine(const std::string& log) {
  std::istringstream in(log);
  std::string line;
  std::string found;
  int count = 0;
  while (std::getline(in, line)) {
    size_t at = line.find("hm-test-agent version");
    if (at != std::string::npos) {
      found = line.substr(at);
      ++count;
    }
  }
  EXPECT_LE(count, 1) << log;
  return found;
}

// ---- The handler of one signal, in this process ----

class TerminationTest : public ::testing::Test {
 protected:
  void SetUp() override { api::SetBaseURI(service_.url()); }
  void TearDown() override {
    release_.Close();  // lets stuck cleanups end
    api::SetBaseURI(std::string(api::kDefaultBaseURI));
  }

  // Handles signo; returns the final line. The exit hook only counts.
  // budgetOver, when given, ends the budget in place of the timer.
  using BudgetOver = std::function<Signal(const Signal& eventDone, const Signal& cleanupDone)>;
  std::string Handle(int signo, const ExitCleanup& cleanup, std::chrono::nanoseconds budget = 60s,
                     BudgetOver budgetOver = nullptr) {
    TerminationOptions options;
    options.budget = budget;
    options.exit = [this] { ++exits_; };
    options.budget_over = std::move(budgetOver);
    HandleTermination(signo, client_, 42, "hm-test-agent", "1.2.3", cleanup, options);
    EXPECT_EQ(exits_, 1);
    return FinalLine(ReadFile(logPath_));
  }

  // A cleanup that notes progress, closes noted, and then waits until the
  // test ends.
  ExitCleanup Stuck(std::function<void(ProgressSlot&)> note, Signal noted) {
    return [release = release_, note, noted](int, ProgressSlot& progress) {
      note(progress);
      noted.Close();
      release.Wait();
      return true;
    };
  }

  hm::testing::LogCapture log_;
  std::string logPath_ = log_.path();
  FakeService service_;
  std::shared_ptr<api::Client> client_ = api::NewClient("token");
  Signal release_;
  int exits_ = 0;
};

TEST_F(TerminationTest, QuickCleanupAndWorkingServiceExitCleanly) {
  std::atomic<int> seen{0};
  std::string line = Handle(SIGINT, [&](int signo, ProgressSlot& progress) {
    seen = signo;
    progress.Set("exitedConnectToDB");
    return true;
  });
  EXPECT_EQ(line, "hm-test-agent version 1.2.3 exiting on interrupt [event:sent] [extra:clean]");
  EXPECT_EQ(seen, SIGINT);
  auto events = service_.Requests("/v2/events");
  ASSERT_EQ(events.size(), 1u);
  auto e = nlohmann::json::parse(events[0].body);
  EXPECT_EQ(e["type"], "Agent Shutdown");
  EXPECT_EQ(e["message"], "hm-test-agent 1.2.3 stopped: signal received (interrupt)");
  EXPECT_EQ(e["host"], 42);
  EXPECT_THAT(ReadFile(logPath_), HasSubstr("sending shutdown event"));
}

TEST_F(TerminationTest, CleanupOutcomesAndTheEventStatus) {
  struct Case {
    const char* name;
    int signo;
    ExitCleanup cleanup;
    const char* ending;
  };
  const Case cases[] = {
      {"dirty", SIGTERM, [](int, ProgressSlot&) { return false; },
       "exiting on terminated [event:sent] [extra:dirty]"},
      {"fault", SIGTERM, [](int, ProgressSlot&) -> bool { throw Fault("queue gone"); },
       "exiting on terminated [event:sent] [extra:panic]"},
      {"other exception", SIGINT, [](int, ProgressSlot&) -> bool { throw std::runtime_error("x"); },
       "exiting on interrupt [event:sent] [extra:panic]"},
      {"no cleanup", SIGTERM, nullptr, "exiting on terminated [event:sent] "},
      // A failed event request still counts as sent.
      {"event refused", SIGTERM, [](int, ProgressSlot&) { return true; },
       "exiting on terminated [event:sent] [extra:clean]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::truncate(logPath_.c_str(), 0), 0);
    exits_ = 0;
    if (std::string(c.name) == "event refused") {
      service_.Serve("/v2/events", FakeService::Answer{.status = 500});
    }
    std::string line = Handle(c.signo, c.cleanup);
    EXPECT_THAT(line, EndsWith(c.ending));
  }
}

TEST_F(TerminationTest, CleanupFaultIsLoggedWithItsStack) {
  Handle(SIGTERM, [](int, ProgressSlot&) -> bool { throw Fault("queue gone"); });
  const std::string log = ReadFile(logPath_);
  size_t at = log.find("EXIT CLEANUP PANIC: queue gone\n");
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_NE(log.find("termination_test", at), std::string::npos) << "no stack frame of the raiser";
}

TEST_F(TerminationTest, StuckCleanupReportsItsLastProgress) {
  auto ticker = polytick::Ticker::New(1h, -1s);
  ticker->Subscribe("getStatus").C();
  struct Case {
    const char* name;
    std::function<void(ProgressSlot&)> note;
    std::string ending;
  };
  const std::vector<Case> cases = {
      {"text", [](ProgressSlot& p) { p.Set("sendToAggrExited"); },
       "[event:sent] [extra:timeout:sendToAggrExited]"},
      {"nothing yet", [](ProgressSlot&) {}, "[event:sent] [extra:timeout:<nil>]"},
      {"object", [ticker](ProgressSlot& p) { p.Set(ticker); },
       "[event:sent] [extra:timeout:" + ticker->String() + "]"},
      {"text form raises",
       [](ProgressSlot& p) { p.SetFormatter([]() -> std::string { throw Fault("no text"); }); },
       "[event:sent] [extra:timeout:panic]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::truncate(logPath_.c_str(), 0), 0);
    exits_ = 0;
    // The budget ends once the event is done and the cleanup has noted its
    // progress, however slow the machine.
    Signal noted;
    EXPECT_THAT(Handle(SIGTERM, Stuck(c.note, noted), 60s,
                       [noted](const Signal& eventDone, const Signal&) {
                         noted.Wait();
                         return eventDone;
                       }),
                EndsWith(c.ending));
  }
}

TEST_F(TerminationTest, UnansweredEventTimesOutEvenWhenTheCleanupFinished) {
  service_.Serve("/v2/events", FakeService::Answer{.hang = true});
  EXPECT_EQ(Handle(
                SIGINT, [](int, ProgressSlot&) { return true; }, 60s,
                [](const Signal&, const Signal& cleanupDone) { return cleanupDone; }),
            "hm-test-agent version 1.2.3 exiting on interrupt [event:timeout] [extra:clean]");
  ASSERT_EQ(::truncate(logPath_.c_str(), 0), 0);
  exits_ = 0;
  EXPECT_EQ(Handle(SIGINT, nullptr, 1s), "hm-test-agent version 1.2.3 exiting on interrupt [event:timeout] ");
}

// ---- The generic layer ----

// Registers a handler on a thread of its own (so that only it ever blocks
// the signals), which takes a pending SIGTERM, then tries to register a
// second one; says what the handler got and what the second call threw.
std::string RegisterTwice() {
  struct Stop {};
  int handled = 0;
  std::string second = "(nothing)";
  std::thread([&] {
    signals::BlockTerminationSignals();
    pthread_kill(pthread_self(), SIGTERM);  // pending until the handler waits
    try {
      signals::HandleStandardSignals([&](int signo) {
        handled = signo;
        throw Stop{};
      });
    } catch (const Stop&) {
    }
    try {
      signals::HandleStandardSignals([](int) {});
    } catch (const Fault& f) {
      second = f.what();
    }
  }).join();
  return "handled " + std::to_string(handled) + ", second: " + second + "\n";
}

// Registration is once per process: it runs in a fresh process of its own,
// so that the test holds in any order and when repeated.
TEST(StandardSignalsTest, DeliversBlockedSignalsToTheHandlerAndRegistersOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::fputs(RegisterTwice().c_str(), stderr);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "handled " + std::to_string(SIGTERM) + ", second: HandleStandardSignals called twice\n");
  EXPECT_EQ(signals::SignalText(SIGINT), "interrupt");
  EXPECT_EQ(signals::SignalText(SIGTERM), "terminated");
  EXPECT_EQ(signals::SignalText(SIGHUP), "signal 1");
}

// ---- A real agent process, ended by real signals ----

// The termination child, started with its standard input and output on
// pipes and its standard error in a file.
// With an empty errPath its standard error is a pipe that nobody reads.
class Child {
 public:
  Child(const std::string& url, const std::string& mode, const std::string& errPath, std::string budgetMs = "") {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (errPath.empty()) {
      posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    } else {
      posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::string path = HM_TERMINATION_CHILD;
    char* argv[] = {path.data(), const_cast<char*>(url.c_str()), const_cast<char*>(mode.c_str()),
                    budgetMs.empty() ? nullptr : budgetMs.data(), nullptr};
    int rc = posix_spawn(&pid_, path.c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
    errFromChild_ = err[0];
    if (rc != 0) throw std::runtime_error("posix_spawn failed");
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(toChild_);
    ::close(fromChild_);
    ::close(errFromChild_);
  }

  // The next line the child printed ("" at end of output).
  std::string ReadLine() {
    std::string line;
    char c;
    while (::read(fromChild_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  void WriteLine(const std::string& line) {
    std::string data = line + "\n";
    ASSERT_EQ(::write(toChild_, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }
  void Signal(int signo) { ASSERT_EQ(::kill(pid_, signo), 0); }

  // Waits up to limit for the child to end; its wait status, or -1.
  int Wait(std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        return status;
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int toChild_ = -1;
  int fromChild_ = -1;
  int errFromChild_ = -1;  // never read
};

class TerminationProcessTest : public ::testing::Test {
 protected:
  // The child's last log line, after its exit with code 0.
  std::string ExitLine(Child& child) {
    int status = child.Wait(20s);
    EXPECT_NE(status, -1) << "the child did not exit";
    EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::string log = ReadFile(errPath_);
    while (!log.empty() && log.back() == '\n') log.pop_back();
    return log.substr(log.rfind('\n') + 1);
  }

  TempDir dir_;
  std::string errPath_ = dir_.File("child.log");
  FakeService service_;
};

TEST_F(TerminationProcessTest, InterruptWithQuickCleanupExitsZero) {
  Child child(service_.url(), "clean", errPath_);
  ASSERT_EQ(child.ReadLine(), "ready");
  child.Signal(SIGINT);
  const std::string line = ExitLine(child);
  EXPECT_THAT(line, HasSubstr("[INFO]"));
  EXPECT_THAT(line, EndsWith("] hm-test-agent version 1.2.3 exiting on interrupt [event:sent] "
                             "[extra:clean]"));
  EXPECT_EQ(service_.Requests("/v2/events").size(), 1u);
}

TEST_F(TerminationProcessTest, StuckCleanupStillEndsTheProcess) {
  Child child(service_.url(), "stuck", errPath_);
  ASSERT_EQ(child.ReadLine(), "ready");
  child.Signal(SIGTERM);
  EXPECT_THAT(ExitLine(child), EndsWith("hm-test-agent version 1.2.3 exiting on terminated "
                                        "[event:sent] [extra:timeout:sendToAggrExited]"));
}

// The watchdog ends the process at the budget plus the grace when the
// handler itself cannot go on: a progress text that needs a lock the stuck
// cleanup holds, or a log that cannot be written.
TEST_F(TerminationProcessTest, BlockedProgressTextOrLogStillEndsWithCodeZero) {
  for (const char* mode : {"locked", "stderr-full"}) {
    SCOPED_TRACE(mode);
    const bool logToFile = std::string(mode) == "locked";
    Child child(service_.url(), mode, logToFile ? errPath_ : "", "300");
    ASSERT_EQ(child.ReadLine(), "ready");
    child.Signal(SIGTERM);
    const int status = child.Wait(60s);
    ASSERT_NE(status, -1) << "the child did not exit";
    EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    if (logToFile) {
      EXPECT_EQ(FinalLine(ReadFile(errPath_)), "");  // the handler never got there
    }
  }
}

TEST_F(TerminationProcessTest, SignalBeforeTheHandlerIsArmedHasItsDefaultAction) {
  for (int signo : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signo);
    Child child(service_.url(), "unarmed", errPath_);
    ASSERT_EQ(child.ReadLine(), "ready");
    child.Signal(signo);
    const int status = child.Wait(60s);
    ASSERT_NE(status, -1) << "the child did not end";
    EXPECT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), signo);
  }
}

TEST_F(TerminationProcessTest, SecondSignalChangesNothing) {
  Child child(service_.url(), "hold", errPath_);
  ASSERT_EQ(child.ReadLine(), "ready");
  child.Signal(SIGTERM);
  ASSERT_EQ(child.ReadLine(), "cleanup started");
  child.Signal(SIGINT);
  child.Signal(SIGTERM);
  child.WriteLine("go");
  const std::string line = ExitLine(child);
  EXPECT_THAT(line, EndsWith("exiting on terminated [event:sent] [extra:clean]"));
  EXPECT_EQ(FinalLine(ReadFile(errPath_)),
            "hm-test-agent version 1.2.3 exiting on terminated [event:sent] [extra:clean]");
  EXPECT_EQ(service_.Requests("/v2/events").size(), 1u);
}

}  // namespace
}  // namespace hm::agent::startup
