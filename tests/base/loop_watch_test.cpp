/*
 * Exercises LoopWatch, which runs a callback on a Loop when a Chan or a Signal has news. The
 * callbacks take no arguments, so each one looks at its source itself: Drain empties the queue,
 * and the stop watch asks whether its signal is closed. The first test turns the loop by hand on
 * one thread; the others run it on a thread of its own and use signals to learn how far it has
 * got.
 */
#include "base/loop_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "base/chan.h"
#include "base/fake_loop_clock.h"
#include "base/signal.h"
#include "base/thread.h"

namespace hm {
namespace {

using namespace std::chrono_literals;

// What a watch's callback took from a queue, and how often it ran.
struct Taken {
  std::vector<int> items;
  int calls = 0;
  bool closed = false;

  void Drain(const Chan<int>& q) {
    ++calls;
    for (auto v = q.TryRecv(); v; v = q.TryRecv()) items.push_back(*v);
    closed = q.Closed();
  }
};

TEST(LoopWatchTest, SendsOnTheLoopThreadAreTakenInTheSameTurnAndFoldedIntoOneCall) {
  auto loop = Loop::Create(std::make_shared<FakeLoopClock>()).value();
  Chan<int> q(8);
  q.TrySend(1);  // before the watch: not missed
  Taken got;
  LoopWatch watch(*loop, "watch", q, [&] { got.Drain(q); });
  loop->RunReady();
  EXPECT_EQ(got.items, std::vector<int>{1});

  // A producer on the loop sends three items in one callback.
  TimerId producer = loop->AddTimer("producer", [&] {
    // Three sends, yet one call is expected: the callback takes 2, 3 and 4 together, because Drain
    // loops until TryRecv comes back empty.
    for (int i = 2; i <= 4; ++i) q.TrySend(i);
  });
  loop->ArmAfter(producer, 0ns);
  // Only the increase is checked, so the number of calls made for the first item does not matter.
  const int callsBefore = got.calls;
  loop->RunReady();  // the producer
  loop->RunReady();  // the watch, due at once
  EXPECT_EQ(got.items, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(got.calls, callsBefore + 1);

  loop->RunReady();  // nothing new: no call
  EXPECT_EQ(got.calls, callsBefore + 1);
  q.Close();
  loop->RunReady();
  EXPECT_TRUE(got.closed);
}

TEST(LoopWatchTest, SendsAndACloseFromOtherThreadsWakeASleepingLoop) {
  auto loop = Loop::Create().value();
  Chan<int> q(16);
  Signal stop;
  std::mutex mu;
  Taken got;
  Signal allTaken;
  Signal stopNoted;
  constexpr int kItems = 2000;
  // The callback fills got on the loop thread while the test thread reads it at the end, hence the
  // mutex.
  LoopWatch watch(*loop, "queue", q, [&] {
    std::lock_guard lock(mu);
    got.Drain(q);
    if (got.closed) allTaken.Close();
  });
  LoopWatch onStop(*loop, "stop", stop, [&] {
    if (stop.Closed()) stopNoted.Close();
  });
  Thread runner("loop", [&] { loop->Run(); });

  {
    std::vector<Thread> senders;
    for (int t = 0; t < 2; ++t) {
      senders.emplace_back("sender", [&, t] {
        // Sender 0 sends 0 to 999 and sender 1 sends 2000 to 2999, far more than the 16 slots, so
        // the loop must keep draining while they send.
        for (int i = 0; i < kItems / 2; ++i) ASSERT_TRUE(q.Send(t * kItems + i));
      });
    }
  }
  q.Close();
  stop.Close();
  ASSERT_TRUE(allTaken.WaitFor(60s));
  ASSERT_TRUE(stopNoted.WaitFor(60s));
  loop->Stop();
  runner.Join();
  std::lock_guard lock(mu);
  EXPECT_EQ(got.items.size(), static_cast<size_t>(kItems));
}

TEST(LoopWatchTest, AWatchDestroyedWhileAnotherThreadSendsIsNeverCalledAgain) {
  auto loop = Loop::Create().value();
  Chan<int> q(4);
  std::atomic<bool> sending{true};
  Thread sender("sender", [&] {
    // Taking an item after each send keeps the four slots from staying full, so sends go on
    // succeeding throughout the rounds.
    while (sending.load()) {
      (void)q.TrySend(1);
      (void)q.TryRecv();
    }
  });
  std::atomic<int> callsAfter{0};
  Thread runner("loop", [&] { loop->Run(); });
  for (int round = 0; round < 50; ++round) {
    Signal destroyed;
    // Shared, because the watch's callback and the posts hold it beyond this scope.
    auto alive = std::make_shared<std::atomic<bool>>(true);
    (void)loop->Post([&, alive] {
      auto watch = std::make_shared<LoopWatch>(*loop, "short", q, [alive, &callsAfter] {
        if (!alive->load()) ++callsAfter;
      });
      // Destroyed in a later turn, with posts of the sender possibly queued.
      (void)loop->Post([watch, alive, destroyed]() mutable {
        // The callback that made the watch has returned, so this drops the last reference and
        // destroys it on the loop thread. A call from here on would find alive false and be
        // counted.
        watch.reset();
        alive->store(false);
        destroyed.Close();
      });
    });
    ASSERT_TRUE(destroyed.WaitFor(60s));
  }
  // Turns that run the posts left behind by the watches.
  Signal flushed;
  (void)loop->Post([&] { flushed.Close(); });
  ASSERT_TRUE(flushed.WaitFor(60s));
  sending.store(false);
  sender.Join();
  loop->Stop();
  runner.Join();
  EXPECT_EQ(callsAfter.load(), 0);
}

}  // namespace
}  // namespace hm
