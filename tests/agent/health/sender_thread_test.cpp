// Tasks sharing one sender thread: each on its own subscription, restarted
// alone after a fault.
#include "agent/health/sender_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/chan.h"
#include "base/error.h"
#include "base/thread.h"
#include "core/ticker.h"
#include "core/ticker_peer.h"

namespace hm::agent::health {
namespace {

using namespace std::chrono_literals;
using polytick::TickerTestPeer;
using polytick::TickTime;

TickTime At(int64_t second) { return TickTime(std::chrono::seconds(second)); }
int64_t SecondOf(TickTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// What the tasks did, as lines "<task>:<second>@<thread>", "built <task>",
// "gone <task>", in the order they happened.
struct Journal {
  Chan<std::string> lines{64};
  void Add(std::string line) { (void)lines.TrySend(std::move(line)); }
  // The next n lines, in any order.
  std::multiset<std::string> Next(size_t n) {
    std::multiset<std::string> got;
    while (got.size() < n) {
      auto line = lines.RecvFor(60s);
      if (!line) break;
      got.insert(*line);
    }
    return got;
  }
};

// Logs its ticks; blocks on a gate when given one; faults on the ticks
// listed in failOn, pausing its subscription first when given it (what a
// restart on the same subscription would then inherit).
class JournalTask final : public TickTask {
 public:
  JournalTask(std::shared_ptr<Journal> journal, std::string name, std::set<int64_t> failOn, Chan<int> gate = {},
              std::optional<polytick::Subscriber> pauseOnFault = std::nullopt)
      : journal_(std::move(journal)),
        name_(std::move(name)),
        failOn_(std::move(failOn)),
        gate_(gate),
        pauseOnFault_(std::move(pauseOnFault)) {
    journal_->Add("built " + name_);
  }
  ~JournalTask() override { journal_->Add("gone " + name_); }
  void Tick(TickTime t) override {
    journal_->Add(fmt::format("{}:{}@{}", name_, SecondOf(t), CurrentThreadName()));
    if (gate_.Valid()) (void)gate_.RecvFor(60s);
    if (!failOn_.contains(SecondOf(t))) return;
    if (pauseOnFault_) pauseOnFault_->SkipUntil(TickTime::max());
    throw Fault(name_ + " broke");
  }

 private:
  std::shared_ptr<Journal> journal_;
  std::string name_;
  std::set<int64_t> failOn_;
  Chan<int> gate_;
  std::optional<polytick::Subscriber> pauseOnFault_;
};

struct Logged {
  std::mutex mu;
  std::vector<std::string> lines;
  runtime::robustly::RunOptions Options() {
    return {.RateLimit = 1.0, .Timeout = 5s, .PrintStack = true, .Logger = [this](const std::string& text) {
              std::lock_guard lock(mu);
              lines.push_back(text);
            }};
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu);
    return lines;
  }
};

TEST(SenderThreadTest, AFaultRestartsOnlyItsTaskOnANewSubscription) {
  auto logged = std::make_shared<Logged>();
  auto thread = SenderThread::Create("senders", logged->Options());
  auto ticker = polytick::Ticker::New(24h, -1ns);  // ticks only when told
  auto journal = std::make_shared<Journal>();
  auto builds = std::make_shared<std::atomic<int>>(0);
  thread->Go(ticker, "flaky", [=](const polytick::Subscriber& sub) {
    // Only the first build faults, on its first tick.
    if (builds->fetch_add(1) == 0)
      return std::make_unique<JournalTask>(journal, "flaky", std::set<int64_t>{1}, Chan<int>(), sub);
    return std::make_unique<JournalTask>(journal, "flaky", std::set<int64_t>{});
  });
  EXPECT_EQ(journal->Next(1), (std::multiset<std::string>{"built flaky"}));
  // Added while the thread waits for ticks.
  thread->Go(ticker, "steady", [=](const polytick::Subscriber&) {
    return std::make_unique<JournalTask>(journal, "steady", std::set<int64_t>{});
  });
  EXPECT_TRUE(ticker->IsSubscribed("flaky"));  // taken before Go returned
  EXPECT_TRUE(ticker->IsSubscribed("steady"));
  EXPECT_EQ(journal->Next(1), (std::multiset<std::string>{"built steady"}));

  TickerTestPeer::Tick(*ticker, At(1));
  EXPECT_EQ(journal->Next(4),
            (std::multiset<std::string>{"flaky:1@senders", "steady:1@senders", "gone flaky", "built flaky"}));
  const std::vector<std::string> lines = logged->Get();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[robustly] flaky broke\n", 0), 0u) << lines[0];
  EXPECT_TRUE(ticker->IsSubscribed("flaky"));

  // The new subscription gets the ticks (the old one was paused); the other
  // task never stopped.
  TickerTestPeer::Tick(*ticker, At(2));
  EXPECT_EQ(journal->Next(2), (std::multiset<std::string>{"flaky:2@senders", "steady:2@senders"}));

  // Stopping the ticker ends both tasks, and their subscriptions with them.
  ticker->Stop();
  EXPECT_EQ(journal->Next(2), (std::multiset<std::string>{"gone flaky", "gone steady"}));
  EXPECT_TRUE(ticker->FinishCh().WaitFor(60s));

  // The thread ended with its last task; a later task starts it again.
  auto later = polytick::Ticker::New(24h, -1ns);
  thread->Go(later, "later", [=](const polytick::Subscriber&) {
    return std::make_unique<JournalTask>(journal, "later", std::set<int64_t>{});
  });
  EXPECT_EQ(journal->Next(1), (std::multiset<std::string>{"built later"}));
  TickerTestPeer::Tick(*later, At(3));
  EXPECT_EQ(journal->Next(1), (std::multiset<std::string>{"later:3@senders"}));
  later->Stop();
  EXPECT_EQ(journal->Next(1), (std::multiset<std::string>{"gone later"}));
  EXPECT_TRUE(later->FinishCh().WaitFor(60s));
  EXPECT_EQ(builds->load(), 2);
}

// A task added while another is busy is served once that one returns; the
// ticks it missed meanwhile are dropped on its own subscription.
TEST(SenderThreadTest, TicksMissedWhileAnotherTaskIsBusyAreDroppedUnderTheirOwnName) {
  auto logged = std::make_shared<Logged>();
  auto thread = SenderThread::Create("senders", logged->Options());
  auto ticker = polytick::Ticker::New(24h, -1ns);
  auto journal = std::make_shared<Journal>();
  Chan<int> gate(1);
  thread->Go(ticker, "busy", [=](const polytick::Subscriber&) {
    return std::make_unique<JournalTask>(journal, "busy", std::set<int64_t>{}, gate);
  });
  EXPECT_EQ(journal->Next(1), (std::multiset<std::string>{"built busy"}));
  TickerTestPeer::Tick(*ticker, At(1));
  EXPECT_EQ(journal->Next(1), (std::multiset<std::string>{"busy:1@senders"}));  // now held at the gate

  thread->Go(ticker, "waiting", [=](const polytick::Subscriber&) {
    return std::make_unique<JournalTask>(journal, "waiting", std::set<int64_t>{});
  });
  TickerTestPeer::Tick(*ticker, At(2));
  TickerTestPeer::Tick(*ticker, At(3));  // takes the place of 2, which "waiting" has not taken
  ASSERT_TRUE(gate.Send(1));
  ASSERT_TRUE(gate.Send(1));  // for its next tick
  EXPECT_EQ(journal->Next(3),
            (std::multiset<std::string>{"built waiting", "waiting:3@senders", "busy:3@senders"}));
  EXPECT_EQ(ticker->DroppedDetails().at("waiting"), 1);

  ticker->Stop();
  EXPECT_EQ(journal->Next(2), (std::multiset<std::string>{"gone busy", "gone waiting"}));
  EXPECT_TRUE(ticker->FinishCh().WaitFor(60s));
  EXPECT_TRUE(logged->Get().empty());
}

}  // namespace
}  // namespace hm::agent::health
