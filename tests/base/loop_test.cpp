#include "base/loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/fake_loop_clock.h"
#include "base/signal.h"
#include "base/thread.h"

namespace hm {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

struct SocketPair {
  int fd[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fd), 0); }
  ~SocketPair() {
    for (int f : fd) {
      if (f >= 0) ::close(f);
    }
  }
  void Send(int side) const { ASSERT_EQ(::write(fd[side], "x", 1), 1); }
  void Close(int side) {
    ::close(fd[side]);
    fd[side] = -1;
  }
};

// A loop on a fake clock, turned by hand with RunReady.
class FakeClockLoop : public ::testing::Test {
 protected:
  void Start(nanoseconds sinceBase) {
    clock_ = std::make_shared<FakeLoopClock>(sinceBase);
    loop_ = Loop::Create(clock_).value();
  }
  void SetUp() override { Start(300ms); }

  std::shared_ptr<FakeLoopClock> clock_;
  std::unique_ptr<Loop> loop_;
};

// ---- the grid ----

struct Firing {
  nanoseconds due;  // since kGridBase
  int64_t skipped;
  bool operator==(const Firing&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Firing& f) {
  return os << "{" << f.due.count() << "ns, skipped " << f.skipped << "}";
}

struct Step {
  nanoseconds advance;            // both clocks, before the turn
  std::vector<Firing> want;       // the firings of this turn
  nanoseconds busy = 0ns;         // how long each firing's callback runs
  nanoseconds wallStep = 0ns;     // the wall clock alone, before advance
};

struct GridCase {
  const char* name;
  nanoseconds start;  // since kGridBase
  nanoseconds period, offset;
  std::vector<Step> steps;
};

TEST_F(FakeClockLoop, GridTimerFiresOnTheGridAndNeverCatchesUp) {
  const GridCase cases[] = {
      {"the next whole second, then every second",
       300ms,
       1s,
       1s,
       {{600ms, {}}, {100ms, {{1s, 0}}}, {1s, {{2s, 0}}}, {999ms, {}}, {1ms, {{3s, 0}}}}},
      {"exactly on a second waits a full one", 0s, 1s, 1s, {{0s, {}}, {999ms, {}}, {1ms, {{1s, 0}}}}},
      {"offset 0 on the grid fires at once", 0s, 1s, 0s, {{0s, {{0s, 0}}}, {1s, {{1s, 0}}}}},
      {"every 5 s at phase 2 s", 300ms, 5s, 2s, {{1700ms, {{2s, 0}}}, {4s, {}}, {1s, {{7s, 0}}}}},
      {"no alignment: the grid runs from the start",
       300ms,
       1s,
       -1s,
       {{700ms, {}}, {300ms, {{1300ms, 0}}}, {1s, {{2300ms, 0}}}}},
      {"a late turn fires once, for the latest grid point",
       300ms,
       1s,
       1s,
       {{3200ms, {{3s, 2}}}, {500ms, {{4s, 0}}}}},
      {"a long callback is clamped to the grid point after it",
       300ms,
       1s,
       1s,
       {{700ms, {{1s, 0}}, 2500ms}, {400ms, {}}, {100ms, {{4s, 2}}}}},
      {"the wall clock stepped back fires nothing until the next point",
       300ms,
       1s,
       1s,
       {{700ms, {{1s, 0}}}, {1s, {}, 0s, -500ms}, {500ms, {{2s, 0}}}}},
      {"a forward step of the wall clock counts as skipped",
       300ms,
       1s,
       1s,
       {{700ms, {{1s, 0}}}, {1s, {{12s, 10}}, 0s, 10s}, {1s, {{13s, 0}}}}},
  };
  for (const GridCase& c : cases) {
    SCOPED_TRACE(c.name);
    Start(c.start);
    std::vector<Firing> got;
    nanoseconds busy = 0ns;
    loop_->AddPeriodic("tick", c.period, c.offset, [&](TickTime due, int64_t skipped) {
      got.push_back({due - GridWall(0s), skipped});
      clock_->Advance(busy);
    });
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << "step " << i);
      const Step& s = c.steps[i];
      busy = s.busy;
      clock_->StepWall(s.wallStep);
      clock_->Advance(s.advance);
      got.clear();
      loop_->RunReady();
      EXPECT_EQ(got, s.want);
    }
  }
}

TEST_F(FakeClockLoop, PeriodMustBePositive) {
  EXPECT_THROW(loop_->AddPeriodic("tick", 0s, 0s, [](TickTime, int64_t) {}), Fault);
}

TEST_F(FakeClockLoop, OneShotTimersFireOnceInArmingOrderAndReArm) {
  std::vector<std::string> got;
  TimerId a = loop_->AddTimer("a", [&] { got.push_back("a"); });
  TimerId b = loop_->AddTimer("b", [&] { got.push_back("b"); });
  TimerId c = loop_->AddTimer("c", [&] { got.push_back("c"); });
  EXPECT_FALSE(loop_->Armed(a));
  loop_->ArmAfter(b, 10ms);
  loop_->ArmAfter(a, 10ms);
  loop_->ArmAfter(c, 10ms);
  loop_->Disarm(c);
  loop_->RunReady();
  EXPECT_TRUE(got.empty());
  clock_->Advance(10ms);
  loop_->RunReady();
  EXPECT_EQ(got, (std::vector<std::string>{"b", "a"}));
  EXPECT_FALSE(loop_->Armed(a));
  // Re-armed (twice: the later deadline wins) on the same id.
  got.clear();
  loop_->ArmAfter(a, 5ms);
  loop_->ArmAfter(a, 20ms);
  clock_->Advance(5ms);
  loop_->RunReady();
  EXPECT_TRUE(got.empty());
  clock_->Advance(15ms);
  loop_->RunReady();
  loop_->RunReady();
  EXPECT_EQ(got, (std::vector<std::string>{"a"}));
  // Arming a periodic timer is a programming error; unknown ids are ignored.
  TimerId p = loop_->AddPeriodic("tick", 1s, 1s, [](TickTime, int64_t) {});
  EXPECT_THROW(loop_->ArmAfter(p, 1s), Fault);
  loop_->ArmAfter(999, 1s);
  EXPECT_FALSE(loop_->Armed(999));
}

TEST_F(FakeClockLoop, ATimerThatReArmsItselfForNowWaitsForTheNextTurn) {
  int fired = 0;
  TimerId t = 0;
  t = loop_->AddTimer("again", [&] {
    ++fired;
    loop_->ArmAfter(t, 0s);
  });
  loop_->ArmAfter(t, 0s);
  loop_->RunReady();
  EXPECT_EQ(fired, 1);
  loop_->RunReady();
  EXPECT_EQ(fired, 2);
}

// ---- watches ----

TEST_F(FakeClockLoop, WatchReportsWhatIsReadyForItsInterest) {
  SocketPair sp;
  std::vector<uint32_t> got;
  ASSERT_TRUE(loop_->Watch("reader", sp.fd[0], kReadable, [&](uint32_t ready) { got.push_back(ready); }));
  EXPECT_TRUE(loop_->Watched(sp.fd[0]));
  loop_->RunReady();
  EXPECT_TRUE(got.empty());  // writable, but not asked for

  sp.Send(1);
  loop_->RunReady();
  EXPECT_EQ(got, std::vector<uint32_t>{kReadable});

  ASSERT_TRUE(loop_->Modify(sp.fd[0], kReadable | kWritable));
  got.clear();
  loop_->RunReady();
  EXPECT_EQ(got, std::vector<uint32_t>{kReadable | kWritable});

  ASSERT_TRUE(loop_->Modify(sp.fd[0], kWritable));
  got.clear();
  loop_->RunReady();
  EXPECT_EQ(got, std::vector<uint32_t>{kWritable});

  // A hang-up is reported with no interest at all.
  ASSERT_TRUE(loop_->Modify(sp.fd[0], 0));
  got.clear();
  loop_->RunReady();
  EXPECT_TRUE(got.empty());
  sp.Close(1);
  loop_->RunReady();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0] & kError);

  loop_->Unwatch(sp.fd[0]);
  EXPECT_FALSE(loop_->Watched(sp.fd[0]));
  got.clear();
  loop_->RunReady();
  EXPECT_TRUE(got.empty());
  loop_->Unwatch(sp.fd[0]);  // again: ignored
}

// A watch whose descriptor was closed goes without a system call; the
// number, given to a new descriptor, is watched afresh.
TEST_F(FakeClockLoop, AClosedDescriptorsWatchIsForgotten) {
  auto first = std::make_unique<SocketPair>();
  const int number = first->fd[0];
  ASSERT_TRUE(loop_->Watch("old", number, kReadable, [](uint32_t) { FAIL() << "the old watch ran"; }));
  first->Close(0);
  loop_->Forget(number);
  EXPECT_FALSE(loop_->Watched(number));
  first.reset();
  SocketPair second;
  ASSERT_EQ(second.fd[0], number);
  std::vector<uint32_t> got;
  ASSERT_TRUE(loop_->Watch("new", number, kReadable, [&](uint32_t ready) { got.push_back(ready); }));
  second.Send(1);
  loop_->RunReady();
  EXPECT_EQ(got, std::vector<uint32_t>{kReadable});
  loop_->Unwatch(number);
}

TEST_F(FakeClockLoop, WatchMisuseAndRefusal) {
  SocketPair sp;
  ASSERT_TRUE(loop_->Watch("a", sp.fd[0], kReadable, [](uint32_t) {}));
  EXPECT_THROW((void)loop_->Watch("b", sp.fd[0], kReadable, [](uint32_t) {}), Fault);
  EXPECT_THROW((void)loop_->Modify(sp.fd[1], kReadable), Fault);
  // epoll refuses a regular file.
  int file = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  Status st = loop_->Watch("file", file, kReadable, [](uint32_t) {});
  ::close(file);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("operation not permitted"), std::string::npos) << st.error().message;
  EXPECT_FALSE(loop_->Watched(file));
}

// ---- removal inside callbacks ----

TEST_F(FakeClockLoop, ATimerRemovedInsideACallbackNeverRunsAgain) {
  // Its own: the callback still uses its captures after removing itself.
  auto calls = std::make_shared<int>(0);
  TimerId self = 0;
  self = loop_->AddPeriodic("self", 1s, 1s, [this, &self, calls](TickTime, int64_t) {
    loop_->Remove(self);
    ++*calls;
  });
  // Another one, due in the same pass, removed by the first to fire.
  int other = 0;
  TimerId later = loop_->AddTimer("later", [&] { ++other; });
  TimerId first = loop_->AddTimer("first", [&] { loop_->Remove(later); });
  loop_->ArmAfter(first, 700ms);
  loop_->ArmAfter(later, 700ms);
  // And one that a post removes before the timers of that turn run.
  int posted = 0;
  TimerId byPost = loop_->AddTimer("byPost", [&] { ++posted; });
  loop_->ArmAfter(byPost, 700ms);
  loop_->Post([&] { loop_->Remove(byPost); });

  clock_->Advance(700ms);
  loop_->RunReady();
  clock_->Advance(3s);
  loop_->RunReady();
  EXPECT_EQ(*calls, 1);
  EXPECT_EQ(other, 0);
  EXPECT_EQ(posted, 0);
  EXPECT_FALSE(loop_->Armed(self));
  loop_->Remove(self);  // again: ignored
}

TEST_F(FakeClockLoop, AWatchRemovedInsideACallbackGetsNoStaleEvent) {
  // Both ends of two pairs are readable in the same turn. Whichever callback
  // runs first removes its own watch and the other's, closes the other's
  // descriptor and watches a fresh socket, which takes the closed number: the
  // event already collected for that number belongs to the old watch.
  SocketPair p, q;
  p.Send(1);
  q.Send(1);
  int original = 0, fresh = 0;
  std::unique_ptr<SocketPair> replacement;
  auto handler = [&](int own, int other, SocketPair& otherPair) {
    return [&, own, other](uint32_t) {
      ++original;
      loop_->Unwatch(own);
      loop_->Unwatch(other);
      otherPair.Close(0);
      replacement = std::make_unique<SocketPair>();
      ASSERT_TRUE(loop_->Watch("fresh", replacement->fd[0], kReadable | kWritable, [&](uint32_t) { ++fresh; }));
    };
  };
  const int pfd = p.fd[0], qfd = q.fd[0];
  ASSERT_TRUE(loop_->Watch("p", pfd, kReadable, handler(pfd, qfd, q)));
  ASSERT_TRUE(loop_->Watch("q", qfd, kReadable, handler(qfd, pfd, p)));
  loop_->RunReady();
  EXPECT_EQ(original, 1);
  EXPECT_EQ(fresh, 0);
  EXPECT_TRUE(replacement->fd[0] == pfd || replacement->fd[0] == qfd) << "descriptor number not reused";
  loop_->RunReady();  // the fresh one is writable: its own event comes now
  EXPECT_EQ(fresh, 1);
  loop_->Unwatch(replacement->fd[0]);
}

TEST_F(FakeClockLoop, AnInterestDroppedInsideACallbackHoldsBackTheEventCollected) {
  // Both are readable in one turn; whichever runs first drops the other's
  // interest in reading.
  SocketPair p, q;
  p.Send(1);
  q.Send(1);
  int calls = 0;
  const int pfd = p.fd[0], qfd = q.fd[0];
  ASSERT_TRUE(loop_->Watch("p", pfd, kReadable, [&](uint32_t) {
    ++calls;
    ASSERT_TRUE(loop_->Modify(qfd, 0));
  }));
  ASSERT_TRUE(loop_->Watch("q", qfd, kReadable, [&](uint32_t) {
    ++calls;
    ASSERT_TRUE(loop_->Modify(pfd, 0));
  }));
  loop_->RunReady();
  EXPECT_EQ(calls, 1);
  loop_->Unwatch(pfd);
  loop_->Unwatch(qfd);
}

// ---- posts ----

TEST(LoopTest, PostsFromManyThreadsRunOnTheLoopInEachProducersOrder) {
  auto loop = Loop::Create().value();
  constexpr int kProducers = 8;
  constexpr int kPosts = 2000;
  // Touched only on the loop thread.
  std::vector<int> next(kProducers, 0);
  int outOfOrder = 0, offLoop = 0, total = 0;
  Thread runner("loop", [&] { loop->Run(); });
  {
    std::vector<Thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back("producer", [&, p] {
        for (int i = 0; i < kPosts; ++i) {
          EXPECT_TRUE(loop->Post([&, p, i] {
            if (!loop->InLoopThread()) ++offLoop;
            if (next[p] != i) ++outOfOrder;
            next[p] = i + 1;
            ++total;
          }));
        }
      });
    }
  }  // producers joined: everything they posted is queued before this
  Signal done;
  int seen = 0;
  ASSERT_TRUE(loop->Post([&] {
    seen = total;
    done.Close();
  }));
  done.Wait();
  EXPECT_EQ(seen, kProducers * kPosts);
  EXPECT_EQ(outOfOrder, 0);
  EXPECT_EQ(offLoop, 0);
  loop->Stop();
  runner.Join();
  EXPECT_FALSE(loop->Post([] {}));
}

// ---- the watchdog ----

TEST_F(FakeClockLoop, TheWatchdogNamesTheCallbackRunning) {
  std::vector<std::string> got;
  auto record = [&] {
    auto s = loop_->Stuck(0s);
    got.push_back(s ? s->name : "none");
  };
  SocketPair sp;
  sp.Send(1);
  ASSERT_TRUE(loop_->Watch("reader", sp.fd[0], kReadable, [&](uint32_t) {
    record();
    loop_->Unwatch(sp.fd[0]);
  }));
  loop_->Post("handback", record);
  loop_->Post(record);
  TimerId deadline = loop_->AddTimer("deadline", record);
  loop_->ArmAfter(deadline, 700ms);
  loop_->AddPeriodic("tick", 1s, 1s, [&](TickTime, int64_t) { record(); });
  loop_->RunReady();
  clock_->Advance(700ms);
  loop_->RunReady();
  std::sort(got.begin(), got.end() - 2);  // watch and posts in one batch, in epoll's order
  EXPECT_EQ(got, (std::vector<std::string>{"handback", "post", "reader", "deadline", "tick"}));
  EXPECT_FALSE(loop_->Stuck(0s));  // nothing runs between callbacks
}

TEST(LoopTest, TheWatchdogReportsACallbackThatHasNotReturned) {
  auto clock = std::make_shared<FakeLoopClock>();
  auto loop = Loop::Create(clock).value();
  Signal entered, release, after;
  Thread runner("loop", [&] { loop->Run(); });
  // Lets the loop go on every way out, so that a failure does not hang.
  struct Finally {
    std::function<void()> fn;
    ~Finally() { fn(); }
  } letGo{[&] {
    release.Close();
    loop->Stop();
  }};
  ASSERT_TRUE(loop->Post("getStatus", [&] {
    entered.Close();
    release.Wait();
  }));
  entered.Wait();
  EXPECT_FALSE(loop->Stuck(5s));
  clock->Advance(6s);
  std::optional<StuckCallback> stuck = loop->Stuck(5s);
  ASSERT_TRUE(stuck);
  EXPECT_EQ(stuck->name, "getStatus");
  EXPECT_EQ(stuck->running_for, 6s);
  clock->Advance(1s);
  std::optional<StuckCallback> again = loop->Stuck(5s);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->serial, stuck->serial);  // the same callback, still
  EXPECT_EQ(again->running_for, 7s);

  release.Close();
  ASSERT_TRUE(loop->Post("next", [&] { after.Close(); }));
  after.Wait();
  // Whatever runs now started after the clock moved.
  EXPECT_FALSE(loop->Stuck(5s));
}

// ---- stopping ----

TEST(LoopTest, StopFromAnotherThreadEndsASleepingRun) {
  auto loop = Loop::Create().value();
  Signal running;
  int fired = 0;
  TimerId far = loop->AddTimer("far", [&] { ++fired; });
  loop->ArmAfter(far, 1h);
  loop->AddPeriodic("hourly", 1h, -1s, [&](TickTime, int64_t) { ++fired; });
  Thread runner("loop", [&] { loop->Run(); });
  ASSERT_TRUE(loop->Post([&] { running.Close(); }));
  running.Wait();
  loop->Stop();
  runner.Join();  // returns: the test's time-out is the bound
  EXPECT_EQ(fired, 0);
  EXPECT_TRUE(loop->Stopped());
  loop->Run();  // stopped for good: returns at once
}

TEST(LoopTest, StopWhileACallbackRunsLetsItFinishAndStartsNothingMore) {
  auto loop = Loop::Create().value();
  Signal entered, release;
  bool finished = false, later = false;
  ASSERT_TRUE(loop->Post([&] {
    entered.Close();
    release.Wait();
    finished = true;
  }));
  ASSERT_TRUE(loop->Post([&] { later = true; }));
  Thread runner("loop", [&] { loop->Run(); });
  entered.Wait();
  loop->Stop();
  EXPECT_FALSE(loop->Post([&] { later = true; }));
  release.Close();
  runner.Join();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(later);
}

TEST_F(FakeClockLoop, StopInsideACallbackEndsTheTurn) {
  bool later = false;
  loop_->Post([&] { loop_->Stop(); });
  loop_->Post([&] { later = true; });
  TimerId t = loop_->AddTimer("due", [&] { later = true; });
  loop_->ArmAfter(t, 0s);
  loop_->RunReady();
  EXPECT_FALSE(later);
  loop_->Run();  // returns at once
}

// ---- faults and misuse ----

TEST_F(FakeClockLoop, ACallbackThatRaisesLeavesTheTurnAndTheRestKeepTheirTurn) {
  std::vector<std::string> got;
  loop_->Post([&] {
    got.push_back("first");
    throw std::runtime_error("boom");
  });
  loop_->Post([&] { got.push_back("second"); });
  EXPECT_THROW(loop_->RunReady(), std::runtime_error);
  EXPECT_FALSE(loop_->Stuck(0s));
  EXPECT_FALSE(loop_->InLoopThread());
  loop_->RunReady();
  EXPECT_EQ(got, (std::vector<std::string>{"first", "second"}));

  // A periodic timer that raises stays on its grid.
  int ticks = 0;
  loop_->AddPeriodic("tick", 1s, 1s, [&](TickTime, int64_t) {
    if (++ticks == 1) throw Fault("first tick");
  });
  clock_->Advance(700ms);
  EXPECT_THROW(loop_->RunReady(), Fault);
  clock_->Advance(1s);
  loop_->RunReady();
  EXPECT_EQ(ticks, 2);
}

TEST(LoopTest, LoopThreadCallsFromElsewhereAreFaults) {
  auto loop = Loop::Create().value();
  Signal running;
  std::atomic<bool> nested{false};
  Thread runner("loop", [&] { loop->Run(); });
  ASSERT_TRUE(loop->Post([&] {
    try {
      loop->RunReady();
    } catch (const Fault&) {
      nested = true;
    }
    running.Close();
  }));
  running.Wait();
  EXPECT_TRUE(nested.load());
  EXPECT_FALSE(loop->InLoopThread());
  EXPECT_THROW(loop->AddTimer("t", [] {}), Fault);
  EXPECT_THROW(loop->Run(), Fault);
  loop->Stop();
}

TEST(LoopTest, DestroyingTheLoopDestroysWhatItHolds) {
  // Each callback owns an object whose destructor calls back into the loop,
  // as a task's connection removing its watch does.
  struct CallsBack {
    Loop* loop;
    int fd;
    ~CallsBack() {
      loop->Unwatch(fd);
      loop->Remove(1);
      (void)loop->Post([] {});
    }
  };
  SocketPair sp;
  std::weak_ptr<CallsBack> w1, w2, w3, w4;
  {
    auto loop = Loop::Create().value();
    auto make = [&](std::weak_ptr<CallsBack>& w) {
      auto o = std::make_shared<CallsBack>();
      o->loop = loop.get();
      o->fd = sp.fd[0];
      w = o;
      return o;
    };
    ASSERT_TRUE(loop->Watch("w", sp.fd[0], kReadable, [o = make(w1)](uint32_t) {}));
    loop->AddPeriodic("p", 1h, 0s, [o = make(w2)](TickTime, int64_t) {});
    loop->ArmAfter(loop->AddTimer("t", [o = make(w3)] {}), 1h);
    ASSERT_TRUE(loop->Post([o = make(w4)] {}));
  }
  EXPECT_TRUE(w1.expired());
  EXPECT_TRUE(w2.expired());
  EXPECT_TRUE(w3.expired());
  EXPECT_TRUE(w4.expired());
}

}  // namespace
}  // namespace hm
