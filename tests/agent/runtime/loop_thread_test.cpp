// The agent's loop thread and its periodic tasks, on a loop whose clock the
// test moves: every step runs on the loop thread itself (a post), so the
// timers it makes due fire in the same turn, before the next step.
#include "agent/runtime/loop_thread.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/runtime/fatal.h"
#include "agent/runtime/robust.h"
#include "base/error.h"
#include "base/fake_loop_clock.h"
#include "base/signal.h"
#include "base/thread.h"
#include "log/log.h"
#include "support/log_capture.h"

namespace hm::loop_thread_test {
// Named, so that the logged stack can be told to show where it was raised.
[[gnu::noinline]] void BreakTheCycle() { throw Fault("cycle broke"); }
}  // namespace hm::loop_thread_test

namespace hm::agent::runtime {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// What the tasks of one slot did; touched on the loop thread only, read by
// the test through OnLoop.
struct Journal {
  int builds = 0;
  std::vector<int64_t> ticks;  // seconds after the fake clock's base
  std::function<void(TaskSlot&)> on_tick;
  std::atomic<int> destroyed{0};
  std::atomic<bool> destroyed_on_loop{true};
};

class JournalTask final : public LoopTask {
 public:
  JournalTask(Journal& j, TaskSlot& slot) : j_(j), slot_(slot) { ++j.builds; }
  ~JournalTask() override {
    if (CurrentThreadName() != "loop") j_.destroyed_on_loop = false;
    ++j_.destroyed;
  }
  void Tick(TickTime t) override {
    j_.ticks.push_back((t - GridWall(0s)) / 1s);
    if (j_.on_tick) j_.on_tick(slot_);
  }

 private:
  Journal& j_;
  TaskSlot& slot_;
};

class GoOnLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto loop = Loop::Create(clock_).value();
    ticker_ = polytick::Ticker::OnLoop(*loop, 1s, 1s);
    thread_ = std::make_unique<LoopThread>(std::move(loop));
  }
  void TearDown() override {
    thread_.reset();
    ticker_.reset();
  }

  void Start(const std::string& name = "probe") {
    GoOnLoop(*thread_, ticker_, name,
             [this](TaskSlot& slot) { return std::make_unique<JournalTask>(journal_, slot); });
  }
  // Runs fn on the loop thread and waits until it has.
  void OnLoop(const std::function<void()>& fn) {
    Signal done;
    ASSERT_TRUE(thread_->GetLoop().Post([&] {
      fn();
      done.Close();
    }));
    ASSERT_TRUE(done.WaitFor(60s));
  }
  // Moves the clocks on; returns once the timers that made due have fired
  // (after the post, in the same turn of the loop).
  void Advance(std::chrono::nanoseconds d) {
    OnLoop([&] { clock_->Advance(d); });
    OnLoop([] {});
  }
  std::vector<int64_t> Ticks() {
    std::vector<int64_t> out;
    OnLoop([&] { out = journal_.ticks; });
    return out;
  }

  std::shared_ptr<FakeLoopClock> clock_ = std::make_shared<FakeLoopClock>();
  std::shared_ptr<polytick::Ticker> ticker_;
  std::unique_ptr<LoopThread> thread_;
  Journal journal_;
};

// The ticks the loop passed over and those the task dropped itself reach
// the ticker under the task's name; the slot holds the ticker's finish back
// until the stopped loop's thread has let it go.
TEST_F(GoOnLoopTest, DropsReachTheTickerAndTheSlotGoesWithTheLoop) {
  Start();
  EXPECT_TRUE(ticker_->IsSubscribed("probe"));  // before the loop has made the slot
  Advance(1s);
  journal_.on_tick = [](TaskSlot& slot) { slot.CountDropped(); };
  Advance(3'500ms);  // two grid points passed over, and one dropped by the task
  EXPECT_EQ(Ticks(), (std::vector<int64_t>{1, 4}));
  EXPECT_EQ(ticker_->DroppedDetails(), (std::map<std::string, int64_t>{{"probe", 3}, {"ticker", 3}}));

  ticker_->Stop();
  EXPECT_FALSE(ticker_->FinishCh().Closed());  // the slot still lives
  thread_->Stop();
  EXPECT_TRUE(thread_->Done().WaitFor(60s));
  EXPECT_TRUE(ticker_->FinishCh().Closed());
  EXPECT_EQ(journal_.destroyed.load(), 1);
  EXPECT_TRUE(journal_.destroyed_on_loop.load());
}

// A faulting cycle is logged as the robust runner logs it, with the stack
// where it was raised, and the next tick rebuilds the task.
TEST_F(GoOnLoopTest, AFaultIsLoggedWithItsStackAndTheTaskRebuilt) {
  testing::LogCapture log;
  journal_.on_tick = [this](TaskSlot&) {
    if (journal_.builds == 1) loop_thread_test::BreakTheCycle();
  };
  Start();
  Advance(1s);
  Advance(1s);
  EXPECT_EQ(Ticks(), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(journal_.builds, 2);
  EXPECT_EQ(journal_.destroyed.load(), 1);
  const std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("[WARN] " + testing::LogCapture::Pid() + "[robustly] cycle broke\n"));
  EXPECT_THAT(text, HasSubstr("BreakTheCycle"));
}

// Once the loop's thread has let go of what it kept, whatever comes later
// is dropped at once: a task started then holds no registration.
TEST_F(GoOnLoopTest, AfterTheLoopHasEndedNothingIsKept) {
  thread_->Stop();
  ASSERT_TRUE(thread_->Done().WaitFor(60s));
  auto owned = std::make_shared<int>(1);
  std::weak_ptr<int> watch = owned;
  thread_->Keep(std::move(owned));
  EXPECT_TRUE(watch.expired());
  Start("late");
  EXPECT_FALSE(ticker_->IsSubscribed("late"));
  EXPECT_EQ(journal_.builds, 0);
}

// A slot that gives up ends the loop's thread, and with it the process, as
// a robust task's give-up does.
TEST(LoopThreadDeathTest, AGiveUpEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        log::detail::ResetForTest();  // standard error at INFO
        InstallPanicHandler();
        AgentRunOptions().RateLimit = 0.5;
        AgentRunOptions().Logger = [](const std::string&) {};
        auto clock = std::make_shared<FakeLoopClock>();
        auto loop = Loop::Create(clock).value();
        auto ticker = polytick::Ticker::OnLoop(*loop, 1s, 1s);
        LoopThread thread(std::move(loop));
        Journal journal;
        journal.on_tick = [](TaskSlot&) { throw Fault("storm"); };
        GoOnLoop(thread, ticker, "storm",
                 [&](TaskSlot& slot) { return std::make_unique<JournalTask>(journal, slot); });
        for (;;) {
          Signal stepped;
          (void)thread.GetLoop().Post([&] {
            clock->Advance(1s);
            stepped.Close();
          });
          stepped.Wait();
        }
      },
      ::testing::ExitedWithCode(125), "PANIC: giving up after 16 errors at 1.00/sec since ");
}

}  // namespace
}  // namespace hm::agent::runtime
