#include "base/loop_task.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/chan.h"
#include "base/error.h"
#include "base/fake_loop_clock.h"
#include "base/textform.h"
#include "base/thread.h"

namespace hm {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// What the tasks of one slot did, in order.
struct Journal {
  int builds = 0;
  std::vector<std::string> events;
  // Called on every tick with the build number and the tick's stamp.
  std::function<void(int build, TickTime t)> onTick;
};

class ProbeTask final : public LoopTask {
 public:
  ProbeTask(Journal& j) : j_(j), build_(++j.builds) { j_.events.push_back("build " + std::to_string(build_)); }
  ~ProbeTask() override { j_.events.push_back("destroy " + std::to_string(build_)); }
  void Tick(TickTime t) override {
    j_.events.push_back("tick " + std::to_string(build_));
    if (j_.onTick) j_.onTick(build_, t);
  }
  void Abandon(const Fault& f) noexcept override {
    j_.events.push_back("abandon " + std::to_string(build_) + ": " + f.what());
  }

 private:
  Journal& j_;
  int build_;
};

// A slot on a fake clock that starts on a grid point; each Tick moves both
// clocks one period on and turns the loop.
class TaskSlotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<FakeLoopClock>();
    loop_ = Loop::Create(clock_).value();
  }
  std::unique_ptr<TaskSlot> Slot(TaskSlotOptions o = {}) {
    period_ = o.period;
    if (!o.on_fault)
      o.on_fault = [this](const Fault& f) { journal_.events.push_back(std::string("on_fault: ") + f.what()); };
    return std::make_unique<TaskSlot>(
        *loop_, "getStatus", [this](TaskSlot&) { return std::make_unique<ProbeTask>(journal_); }, o);
  }
  void Tick() {
    clock_->Advance(period_);
    loop_->RunReady();
  }

  std::shared_ptr<FakeLoopClock> clock_;
  std::unique_ptr<Loop> loop_;
  Journal journal_;
  nanoseconds period_{1s};
};

TEST_F(TaskSlotTest, AFaultEndsTheTaskAndTheNextTickRebuildsIt) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    std::string message;
  };
  const Case cases[] = {
      {"fault", [] { throw Fault("report on an exited check-in"); }, "report on an exited check-in"},
      {"standard exception", [] { throw std::out_of_range("index 7"); }, "index 7"},
      {"anything else", [] { throw 42; }, "unknown exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    journal_ = {};
    std::vector<TickTime> ticks;
    journal_.onTick = [&](int build, TickTime t) {
      ticks.push_back(t);
      if (build == 1 && ticks.size() == 2) c.raise();
    };
    std::optional<Fault> caught;
    auto slot = Slot({.on_fault = [&](const Fault& f) {
      journal_.events.push_back("on_fault");
      caught = f;
    }});
    EXPECT_NE(slot->Task(), nullptr);
    Tick();
    Tick();
    EXPECT_EQ(slot->Task(), nullptr);
    EXPECT_EQ(slot->Faults(), 1);
    Tick();
    EXPECT_EQ(journal_.events, (std::vector<std::string>{"build 1", "tick 1", "tick 1", "abandon 1: " + c.message,
                                                         "destroy 1", "on_fault", "build 2", "tick 2"}));
    ASSERT_TRUE(caught);
    EXPECT_EQ(caught->what(), c.message);
    EXPECT_FALSE(caught->stack().empty());
    // The rebuilt task gets the tick it was rebuilt on.
    EXPECT_EQ(ticks, (std::vector<TickTime>{GridWall(1s), GridWall(2s), GridWall(3s)}));
    slot.reset();
    EXPECT_EQ(journal_.events.back(), "destroy 2");
  }
}

// A task whose cycle goes on in a timer of its own, registered through the
// slot's guard and removed by its destructor.
class DeadlineTask final : public LoopTask {
 public:
  DeadlineTask(TaskSlot& slot, int& built, int& expired) : loop_(slot.GetLoop()), expired_(expired) {
    ++built;
    deadline_ = loop_.AddTimer("getStatus", slot.Guard([this] {
      ++expired_;
      throw Fault("deadline passed");
    }));
  }
  ~DeadlineTask() override { loop_.Remove(deadline_); }
  void Tick(TickTime) override { loop_.ArmAfter(deadline_, 100ms); }

 private:
  Loop& loop_;
  int& expired_;
  TimerId deadline_;
};

TEST_F(TaskSlotTest, AFaultInAGuardedCallbackIsTheTasksFault) {
  int built = 0, expired = 0;
  std::vector<std::string> faults;
  TaskSlot slot(*loop_, "getStatus",
                [&](TaskSlot& s) { return std::make_unique<DeadlineTask>(s, built, expired); },
                {.on_fault = [&](const Fault& f) { faults.push_back(f.what()); }});
  clock_->Advance(1s);
  loop_->RunReady();  // tick: the deadline is armed
  clock_->Advance(100ms);
  loop_->RunReady();  // it passes: the task is destroyed from inside its own timer
  EXPECT_EQ(faults, std::vector<std::string>{"deadline passed"});
  EXPECT_EQ(slot.Task(), nullptr);
  clock_->Advance(900ms);
  loop_->RunReady();
  EXPECT_EQ(built, 2);
  EXPECT_EQ(expired, 1);
}

TEST_F(TaskSlotTest, AFactoryThatFaultsIsRetriedOnTheNextTick) {
  int attempts = 0;
  std::vector<std::string> faults;
  TaskSlot slot(*loop_, "getVariables",
                [&](TaskSlot&) -> std::unique_ptr<LoopTask> {
                  ++attempts;
                  if (attempts == 1) throw Fault("no pool yet");
                  if (attempts == 2) return nullptr;
                  return std::make_unique<ProbeTask>(journal_);
                },
                {.on_fault = [&](const Fault& f) { faults.push_back(f.what()); }});
  EXPECT_EQ(slot.Task(), nullptr);
  Tick();
  EXPECT_EQ(slot.Task(), nullptr);
  Tick();
  EXPECT_NE(slot.Task(), nullptr);
  EXPECT_EQ(faults,
            (std::vector<std::string>{"no pool yet", "task slot getVariables: the factory built no task"}));
  EXPECT_EQ(journal_.events, (std::vector<std::string>{"build 1", "tick 1"}));
}

TEST_F(TaskSlotTest, GivesUpAtTheRobustRunnersFaultRate) {
  struct Case {
    const char* name;
    nanoseconds period;
    double limit;
    nanoseconds timeout;
    int giveUpAt;  // the fault that gives up; 0: none within 100
    const char* rate;
  };
  // Faults come one a tick, every period apart. The variable average reads
  // nothing before its 11th sample; the fault rate then stays above the
  // limit, and the first fault a timeout after that gives up.
  const Case cases[] = {
      {"ten a second, the agent's values", 100ms, 1.0, 5s, 11 + 50, "10.00"},
      {"one a second over a lower limit", 1s, 0.5, 5s, 11 + 5, "1.00"},
      {"a 29 s timeout averages like any other", 1s, 0.5, 29s, 11 + 29, "1.00"},
      // Exactly 30 s selects the runner's fixed average, which counts from
      // the first sample.
      {"a 30 s timeout takes the fixed average", 1s, 0.5, 30s, 1 + 30, "1.00"},
      {"one every 2 s stays below the agent's limit", 2s, 1.0, 5s, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    journal_ = {};
    journal_.onTick = [](int, TickTime) { throw Fault("cycle broke"); };
    std::vector<std::string> gaveUp;
    std::optional<std::string> overSince;
    int faults = 0;
    auto slot = Slot({.period = c.period,
                      .offset = c.period,
                      .rate_limit = c.limit,
                      .rate_timeout = c.timeout,
                      .on_fault =
                          [&](const Fault&) {
                        // The fault rate first goes over the limit here.
                            if (++faults == (c.timeout == 30s ? 1 : 11))
                              overSince = text::FormatTime(clock_->WallNow());
                          },
                      .on_give_up = [&](const Fault& f) { gaveUp.push_back(f.what()); }});
    for (int i = 0; i < 100 && gaveUp.empty(); ++i) Tick();
    if (c.giveUpAt == 0) {
      EXPECT_TRUE(gaveUp.empty());
      EXPECT_EQ(slot->Faults(), 100);
      continue;
    }
    ASSERT_EQ(gaveUp.size(), 1u);
    ASSERT_TRUE(overSince);
    EXPECT_EQ(gaveUp[0],
              fmt::format("giving up after {} errors at {}/sec since {}", c.giveUpAt, c.rate, *overSince));
    EXPECT_EQ(slot->Faults(), c.giveUpAt);
    EXPECT_EQ(faults, c.giveUpAt - 1);  // not for the last one
    EXPECT_TRUE(slot->GaveUp());
    const int builds = journal_.builds;
    Tick();
    Tick();
    EXPECT_EQ(journal_.builds, builds);  // the slot runs nothing more
  }
}

TEST_F(TaskSlotTest, WithoutAGiveUpHandlerTheGiveUpLeavesTheLoop) {
  journal_.onTick = [](int, TickTime) { throw Fault("cycle broke"); };
  auto slot = Slot({.period = 100ms, .offset = 100ms});
  for (int i = 0; i < 60; ++i) Tick();
  clock_->Advance(100ms);
  try {
    loop_->RunReady();
    ADD_FAILURE() << "no give-up";
  } catch (const Fault& f) {
    EXPECT_EQ(std::string(f.what()).rfind("giving up after 61 errors at 10.00/sec since ", 0), 0u) << f.what();
  }
  EXPECT_TRUE(slot->GaveUp());
}

TEST_F(TaskSlotTest, CountsTheSkippedTicksAndTheTasksOwnDrops) {
  auto slot = Slot();
  journal_.onTick = [&](int, TickTime) { slot->CountDropped(); };
  Tick();
  clock_->Advance(3500ms);  // the loop was held up: two grid points passed
  loop_->RunReady();
  EXPECT_EQ(slot->Dropped(), 2 + 2);
}

TEST(TaskSlotRealLoopTest, RestartsOnARunningLoop) {
  auto loop = Loop::Create().value();
  Journal journal;
  Chan<int> faults(16);
  journal.onTick = [](int, TickTime) { throw Fault("cycle broke"); };
  std::unique_ptr<TaskSlot> slot;
  // Made on the loop thread; destroyed once the loop has stopped.
  ASSERT_TRUE(loop->Post([&] {
    slot = std::make_unique<TaskSlot>(
        *loop, "getStatus", [&](TaskSlot&) { return std::make_unique<ProbeTask>(journal); },
        // A limit never reached: the test stops it after three faults.
        TaskSlotOptions{.period = 10ms, .offset = 10ms, .rate_limit = 1e9, .on_fault = [&](const Fault&) {
                          (void)faults.TrySend(journal.builds);
                        }});
  }));
  {
    Thread runner("loop", [&] { loop->Run(); });
    struct StopOnExit {
      Loop& loop;
      ~StopOnExit() { loop.Stop(); }
    } stop{*loop};
    // A bound only so that a slot that never rebuilds fails instead of hanging.
    for (int want = 1; want <= 3; ++want) {
      auto built = faults.RecvFor(60s);
      ASSERT_TRUE(built) << "fault " << want << " never came";
      EXPECT_EQ(*built, want);
    }
  }  // stopped and joined
  slot.reset();
  EXPECT_EQ(journal.events.back(), "destroy " + std::to_string(journal.builds));
}

}  // namespace
}  // namespace hm
