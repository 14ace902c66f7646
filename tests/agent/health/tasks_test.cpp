// Periodic tasks as the agent runs them: the robust runner, the shared
// ticker, check-ins and named threads working together.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/health/checkin.h"
#include "agent/health/features.h"
#include "agent/runtime/robust.h"
#include "base/chan.h"
#include "base/error.h"
#include "base/thread.h"
#include "core/ticker.h"
#include "core/ticker_peer.h"
#include "log/log.h"

namespace hm::agent::health {
namespace {

using namespace std::chrono_literals;
using polytick::TickerTestPeer;
using polytick::TickTime;

TickTime At(int64_t second) { return TickTime(std::chrono::seconds(second)); }

// Every stored word of the states it is given, in order.
struct Words {
  std::mutex mu;
  std::vector<std::string> seen;
  void Record(const std::string& w) {
    std::lock_guard lock(mu);
    seen.push_back(w);
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu);
    return seen;
  }
};

class TasksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    checkin::ResetForTest();
    features::ResetForTest();
    log::detail::ResetForTest();
    log::SetLevel(log::kDisabled);  // the runner's warnings are not under test
  }
  void TearDown() override {
    log::detail::ResetForTest();
    features::ResetForTest();
    checkin::ResetForTest();
  }
};

// A task faults on its first tick: its check-in records Error then Exited,
// the runner restarts it on a new subscription, ticks reach the new run, and
// after Stop the finish signal fires once the task has let go.
TEST_F(TasksTest, FaultedTaskRestartsOnANewSubscriptionAndFinishesAfterStop) {
  auto ticker = polytick::Ticker::New(24h, -1ns);  // ticks only when told
  auto words = std::make_shared<Words>();
  Chan<int> started(8);
  Chan<int64_t> ticks(8);
  auto runs = std::make_shared<std::atomic<int>>(0);
  runtime::GoTicking(ticker, "worker", [=](const polytick::Subscriber& sub) {
    const int run = runs->fetch_add(1) + 1;
    auto st = checkin::StartWithTimeout("worker", 0s);
    st->Subscribe([words](const std::string& w) { words->Record(w); });
    checkin::ExitGuard guard(st);
    Chan<TickTime> ch = sub.C();
    (void)started.Send(run);
    while (auto t = ch.Recv()) {
      st->Ok();
      (void)ticks.Send(std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count());
      if (run == 1) throw Fault("worker broke");
    }
  });
  EXPECT_TRUE(ticker->IsSubscribed("worker"));  // taken before GoTicking returned

  ASSERT_EQ(started.RecvFor(60s).value_or(0), 1);
  TickerTestPeer::Tick(*ticker, At(1));
  ASSERT_EQ(ticks.RecvFor(60s).value_or(0), 1);
  ASSERT_EQ(started.RecvFor(60s).value_or(0), 2);  // restarted
  EXPECT_EQ(words->Get(), (std::vector<std::string>{"OK", "Error", "Exited"}));
  EXPECT_TRUE(ticker->IsSubscribed("worker"));

  TickerTestPeer::Tick(*ticker, At(2));
  ASSERT_EQ(ticks.RecvFor(60s).value_or(0), 2);  // the new run gets the ticks

  ticker->Stop();
  EXPECT_TRUE(ticker->FinishCh().WaitFor(60s));
  EXPECT_EQ(words->Get(), (std::vector<std::string>{"OK", "Error", "Exited", "OK", "ExitedOK"}));
  EXPECT_EQ(runs->load(), 2);
}

// The names of the threads of this process, by thread id.
std::map<std::string, std::string> ThreadNames() {
  std::map<std::string, std::string> names;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return names;
  while (dirent* e = ::readdir(dir)) {
    std::string tid = e->d_name;
    if (tid == "." || tid == "..") continue;
    std::ifstream comm("/proc/self/task/" + tid + "/comm");
    std::string name;
    std::getline(comm, name);
    names[tid] = name;
  }
  ::closedir(dir);
  return names;
}

TEST_F(TasksTest, EveryThreadTheAgentStartsHasItsOwnName) {
  const auto before = ThreadNames();
  const std::string mainName = before.at(std::to_string(::getpid()));

  auto ticker = polytick::Ticker::New(24h, -1ns);
  Chan<int> running(8);
  runtime::GoTicking(ticker, "worker", [running](const polytick::Subscriber& sub) {
    Chan<TickTime> ch = sub.C();
    (void)running.Send(1);
    while (ch.Recv()) {
    }
  });
  checkin::GoSendLoop(ticker, "token", 5);
  features::InitParams params;
  params.agent_name = "agent";
  features::InitFeatures(ticker, params);
  auto watched = checkin::StartWithTimeout("watched", 1h);
  ASSERT_TRUE(running.RecvFor(60s).has_value());

  // Each thread names itself as it starts: wait for the names to settle.
  // The check-in and feature senders share one thread.
  const std::multiset<std::string> want{"checkinWatch", "checkins", "ticker", "worker"};
  std::multiset<std::string> started;
  const auto limit = std::chrono::steady_clock::now() + 60s;
  do {
    started.clear();
    for (const auto& [tid, name] : ThreadNames()) {
      if (!before.contains(tid)) started.insert(name);
    }
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer starts a background thread of its own, which keeps the
    // process name.
    if (auto it = started.find(mainName); it != started.end()) started.erase(it);
#endif
  } while (started != want && std::chrono::steady_clock::now() < limit &&
           (std::this_thread::sleep_for(10ms), true));
  EXPECT_EQ(started, want);
  EXPECT_EQ(started.count(mainName), 0u);

  watched->Exit();
  ticker->Stop();
  EXPECT_TRUE(ticker->FinishCh().WaitFor(60s));

  // The finish signal fires as the last subscriber returns, before its
  // thread has ended. Wait for the tick-driven threads to be gone, so that
  // none is still releasing its per-thread library state while the process
  // exits.
  const std::set<std::string> tickDriven{"checkins", "ticker", "worker"};
  auto anyLeft = [&] {
    for (const auto& [tid, name] : ThreadNames()) {
      if (!before.contains(tid) && tickDriven.contains(name)) return true;
    }
    return false;
  };
  const auto gone = std::chrono::steady_clock::now() + 60s;
  while (anyLeft() && std::chrono::steady_clock::now() < gone) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(anyLeft());
}

}  // namespace
}  // namespace hm::agent::health
