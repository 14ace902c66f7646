/*
 * Exercises a bounded queue (Chan), a one-shot event (Signal) and a wait over several of both
 * (Select), first on one thread and then with threads that block and compete. Helper threads are
 * std::jthread objects, whose destructors join, so many tests put them in an inner scope and read
 * the shared results only after it closes. The blocking tests start their threads, pause in
 * LetThreadsBlock and then send or close; the checks hold even if a thread arrives late. Several
 * contention tests number their items, so that a lost, repeated or misplaced one can be told from
 * the rest.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/select.h"
#include "base/signal.h"

namespace hm {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Gives threads just started a moment to block. Only makes the blocked path
// likely; no result depends on it.
void LetThreadsBlock() { std::this_thread::sleep_for(50ms); }

// ---- Chan: single-threaded semantics ----

TEST(Chan, FifoOrderUpToCapacity) {
  Chan<int> ch(3);
  EXPECT_EQ(ch.Capacity(), 3u);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(ch.TrySend(i), SendStatus::Sent);
  EXPECT_EQ(ch.TrySend(4), SendStatus::Full);
  // Nobody receives, so the wait runs out and the value is dropped; the size of 3 below shows that
  // neither refused 4 was queued.
  EXPECT_EQ(ch.SendFor(4, 10ms), SendStatus::Full);
  EXPECT_EQ(ch.Size(), 3u);
  EXPECT_EQ(ch.TryRecv(), 1);
  EXPECT_TRUE(ch.Send(4));  // room again
  for (int want : {2, 3, 4}) EXPECT_EQ(ch.Recv(), want);
  EXPECT_EQ(ch.TryRecv(), std::unexpected(RecvError::Empty));
  EXPECT_EQ(ch.Size(), 0u);
}

TEST(Chan, TimedReceiveOnEmptyQueueReportsEmpty) {
  Chan<int> ch(1);
  EXPECT_EQ(ch.RecvFor(20ms), std::unexpected(RecvError::Empty));
  // A negative wait and a deadline already past both count as expired, so they report Empty
  // instead of blocking.
  EXPECT_EQ(ch.RecvFor(-5s), std::unexpected(RecvError::Empty));
  EXPECT_EQ(ch.RecvUntil(Clock::now() - 1s), std::unexpected(RecvError::Empty));
  EXPECT_EQ(ch.RecvUntil(Clock::now() + 20ms), std::unexpected(RecvError::Empty));
  // A floating-point duration must be accepted too, although the clock counts in whole ticks.
  EXPECT_EQ(ch.RecvFor(std::chrono::duration<double>(0.01)), std::unexpected(RecvError::Empty));
}

TEST(Chan, HugeWaitsDoNotOverflow) {
  Chan<int> ch(1);
  // Adding hours::max() to the current time would overflow a clock with a finer tick. Room or an
  // item is ready for each call here, so none of them really waits.
  EXPECT_EQ(ch.SendFor(7, std::chrono::hours::max()), SendStatus::Sent);
  EXPECT_EQ(ch.RecvFor(std::chrono::hours::max()), 7);
  EXPECT_EQ(ch.SendUntil(8, Clock::time_point::max()), SendStatus::Sent);
  EXPECT_EQ(ch.RecvUntil(Clock::time_point::max()), 8);
  Signal sig;
  sig.Close();
  EXPECT_TRUE(sig.WaitFor(std::chrono::hours::max()));
}

TEST(Chan, CloseEndsStreamAfterQueuedItems) {
  Chan<std::string> ch(4);
  ch.Send("a");
  ch.Send("b");
  EXPECT_FALSE(ch.Closed());
  // Close returns true to the call that did the closing and false afterwards, so a caller can tell
  // whether it was the first.
  EXPECT_TRUE(ch.Close());
  EXPECT_FALSE(ch.Close());  // idempotent
  EXPECT_TRUE(ch.Closed());

  EXPECT_FALSE(ch.Send("c"));
  EXPECT_EQ(ch.TrySend("c"), SendStatus::Closed);
  EXPECT_EQ(ch.SendFor("c", 10ms), SendStatus::Closed);

  EXPECT_EQ(ch.Recv(), "a");
  EXPECT_EQ(ch.TryRecv(), "b");
  // Recv reports the end as nullopt, while the non-blocking and timed forms return Closed, which
  // keeps an ended stream apart from one that is merely Empty for now.
  EXPECT_EQ(ch.Recv(), std::nullopt);
  EXPECT_EQ(ch.TryRecv(), std::unexpected(RecvError::Closed));
  EXPECT_EQ(ch.RecvFor(10ms), std::unexpected(RecvError::Closed));
  EXPECT_EQ(ch.Recv(), std::nullopt);  // stays ended
}

TEST(Chan, MoveOnlyValuesStayWithCallerWhenSendFails) {
  Chan<std::unique_ptr<int>> ch(1);
  auto first = std::make_unique<int>(1);
  EXPECT_TRUE(ch.Send(std::move(first)));
  EXPECT_EQ(first, nullptr);  // taken

  auto second = std::make_unique<int>(2);
  // std::move is only a cast: the pointer leaves second when the queue accepts it, not before.
  // That is what lets the same variable be offered again after each refusal.
  EXPECT_EQ(ch.TrySend(std::move(second)), SendStatus::Full);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(ch.SendFor(std::move(second), 5ms), SendStatus::Full);
  ASSERT_NE(second, nullptr);

  auto got = ch.Recv();
  // This must stop the test on failure, because the next line dereferences the optional and then
  // the pointer inside it.
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(**got, 1);

  ch.Close();
  EXPECT_FALSE(ch.Send(std::move(second)));
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(*second, 2);
}

TEST(Chan, CopiesShareOneQueue) {
  Chan<int> a(2);
  Chan<int> b = a;
  EXPECT_TRUE(a == b);
  // Equality means the same underlying queue, not the same contents: two empty queues of capacity
  // 2 still differ.
  EXPECT_FALSE(a == Chan<int>(2));
  a.Send(5);
  EXPECT_EQ(b.Size(), 1u);
  EXPECT_EQ(b.Recv(), 5);
  b.Close();
  EXPECT_TRUE(a.Closed());
}

TEST(Chan, ZeroCapacityAndNullHandleAreFaults) {
  EXPECT_THROW(Chan<int>(0), Fault);
  Chan<int> null;
  EXPECT_FALSE(null.Valid());
  EXPECT_TRUE(Chan<int>(1).Valid());
  EXPECT_THROW(null.Send(1), Fault);
  EXPECT_THROW(null.TryRecv(), Fault);
  // No wait is started here, so the fault has to come from adding the case itself.
  EXPECT_THROW(Select().Recv(null, [](std::optional<int>) {}), Fault);
}

// ---- Chan: blocking across threads ----

TEST(Chan, BlockedSenderProceedsWhenRoomAppears) {
  Chan<int> ch(1);
  ch.Send(1);
  // The sender is declared after ch and so is joined before ch goes away. Its value 2 fits only
  // once the 1 has been taken, and the second Recv waits for it if need be.
  std::jthread sender([&] { EXPECT_TRUE(ch.Send(2)); });
  LetThreadsBlock();
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(), 2);
}

TEST(Chan, CloseWakesBlockedSendersAndReceivers) {
  Chan<int> full(2);
  full.Send(10);
  full.Send(11);
  Chan<int> empty(2);
  // The loop starts three threads of each kind: three senders that must fail, and three plain plus
  // three timed receivers that must see the end, hence 3 and 6 below.
  std::atomic<int> senders_failed{0}, receivers_ended{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 3; ++i) {
      threads.emplace_back([&, i] {
        if (!full.Send(100 + i)) ++senders_failed;
      });
      threads.emplace_back([&] {
        if (empty.Recv() == std::nullopt) ++receivers_ended;
      });
      threads.emplace_back([&] {
        // The hour is far longer than the test, so a Closed result can only come from the close
        // and not from the wait running out.
        if (empty.RecvFor(1h) == std::unexpected(RecvError::Closed)) ++receivers_ended;
      });
    }
    LetThreadsBlock();
    // Both closes must come before the end of this scope, where the thread destructors join;
    // threads still blocked there would hang the test.
    full.Close();
    empty.Close();
  }
  EXPECT_EQ(senders_failed, 3);
  EXPECT_EQ(receivers_ended, 6);
  // What was queued before the close is still delivered.
  EXPECT_EQ(full.Recv(), 10);
  EXPECT_EQ(full.Recv(), 11);
  EXPECT_EQ(full.Recv(), std::nullopt);
}

// ---- Chan: contention ----

enum class Mode { Blocking, Timed };

// Producers send distinct values; consumers record what they get. Every value
// must arrive exactly once, and each producer's values in the order sent.
void RunProducersConsumers(Mode mode, int producers, int consumers, int per_producer, std::size_t capacity) {
  Chan<std::int64_t> ch(capacity);
  // Sized before the threads start and never resized, so each consumer can append to its own inner
  // vector without a lock.
  std::vector<std::vector<std::int64_t>> got(static_cast<std::size_t>(consumers));
  {
    std::vector<std::jthread> consumer_threads;
    for (int c = 0; c < consumers; ++c) {
      consumer_threads.emplace_back([&, c] {
        auto& mine = got[static_cast<std::size_t>(c)];
        for (;;) {
          if (mode == Mode::Blocking) {
            auto v = ch.Recv();
            if (!v) return;
            mine.push_back(*v);
          } else {
            auto v = ch.RecvFor(1ms);
            if (v) {
              mine.push_back(*v);
            } else if (v.error() == RecvError::Closed) {
              return;
            }
          }
        }
      });
    }
    {
      std::vector<std::jthread> producer_threads;
      for (int p = 0; p < producers; ++p) {
        producer_threads.emplace_back([&, p] {
          for (int i = 0; i < per_producer; ++i) {
            // The value encodes its producer: with 10000 per producer, item 5 of producer 3 is
            // 30005, and 30005 / 10000 gives 3 back in the checks. Widening p first keeps the
            // product out of int.
            std::int64_t v = std::int64_t{p} * per_producer + i;
            if (mode == Mode::Blocking) {
              ASSERT_TRUE(ch.Send(v));
            } else {
              // Full means that the value was not queued, so sending it again cannot create a
              // duplicate.
              while (ch.SendFor(v, 1ms) == SendStatus::Full) {
              }
            }
          }
        });
      }
    }
    // The scope above has joined the producers by now. Closing earlier would refuse their
    // remaining sends, and not closing would leave the consumers waiting for ever; they drain what
    // is queued and then stop.
    ch.Close();
  }
  std::vector<int> seen(static_cast<std::size_t>(producers * per_producer), 0);
  for (const auto& mine : got) {
    // Order is checked within one consumer, which may see gaps in a producer's values but never a
    // step back. Starting at -1 lets value 0 pass.
    std::vector<std::int64_t> last(static_cast<std::size_t>(producers), -1);
    for (std::int64_t v : mine) {
      ASSERT_GE(v, 0);
      ASSERT_LT(v, producers * per_producer);
      ++seen[static_cast<std::size_t>(v)];
      auto& prev = last[static_cast<std::size_t>(v / per_producer)];
      EXPECT_LT(prev, v) << "a producer's values arrived out of order";
      prev = v;
    }
  }
  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int n) { return n == 1; }))
      << "some value was lost or delivered twice";
}

TEST(ChanContention, BlockingManyProducersManyConsumers) { RunProducersConsumers(Mode::Blocking, 8, 8, 10000, 4); }

TEST(ChanContention, TimedManyProducersManyConsumers) { RunProducersConsumers(Mode::Timed, 8, 8, 5000, 2); }

// With a single slot, one send fills the queue and one receive empties it, so both sides are often
// made to wait.
TEST(ChanContention, CapacityOneSingleSlot) { RunProducersConsumers(Mode::Blocking, 4, 4, 5000, 1); }

// Closing while senders are blocked: every send that reported success is
// received, and no failed send's value shows up.
TEST(ChanContention, CloseDuringBlockedTraffic) {
  Chan<std::int64_t> ch(3);
  std::atomic<std::int64_t> accepted_sum{0}, accepted_count{0};
  std::atomic<std::int64_t> received_sum{0}, received_count{0};
  {
    std::vector<std::jthread> threads;
    for (int p = 0; p < 6; ++p) {
      threads.emplace_back([&, p] {
        for (std::int64_t i = 1;; ++i) {
          // Six producers and a stride of 8 keep the values distinct: producer 5 sends 13 first,
          // and producer 0 sends 16 second.
          std::int64_t v = i * 8 + p;
          // The loop has no bound of its own; the refusal after the close is what ends this
          // thread.
          if (!ch.Send(v)) return;
          // Counted after the send returns, so the received totals can briefly run ahead of the
          // accepted ones. They are comparable only once all threads are joined.
          accepted_sum += v;
          ++accepted_count;
        }
      });
    }
    for (int c = 0; c < 3; ++c) {
      threads.emplace_back([&] {
        while (auto v = ch.Recv()) {
          received_sum += *v;
          ++received_count;
          // Slower consumers past the threshold make it likelier that the queue is full and
          // senders are blocked when the close arrives.
          if (received_count > 20000) std::this_thread::yield();
        }
      });
    }
    while (received_count < 20000) std::this_thread::sleep_for(1ms);
    ch.Close();
  }
  EXPECT_EQ(received_count.load(), accepted_count.load());
  // Equal counts alone would miss a refused value that took the place of an accepted one; the sums
  // catch that.
  EXPECT_EQ(received_sum.load(), accepted_sum.load());
}

// ---- Signal ----

// Waiters are woken after the lock is released: a woken waiter that drops
// the last handle at once must not pull the queue out from under the waker.
TEST(ChanContention, WokenWaiterMayDropTheLastHandleAtOnce) {
  for (int i = 0; i < 200; ++i) {
    // The waiter owns both handles from here on and deletes each as soon as its wait returns,
    // possibly while Close or Send is still finishing on this thread.
    auto* sig = new Signal;
    auto* ch = new Chan<int>(1);
    std::jthread waiter([sig, ch] {
      sig->Wait();
      delete sig;
      EXPECT_EQ(ch->Recv(), 1);
      delete ch;
    });
    // Even rounds give the waiter time to fall asleep first, odd rounds let it race with the
    // close. The 100 pauses add about 5 s to the test.
    if (i % 2 == 0) LetThreadsBlock();
    sig->Close();
    // ch is still alive when this call begins, because the waiter deletes it only after receiving
    // the 1 sent here. sig may already be gone and must not be touched again.
    ch->Send(1);
  }
}

TEST(Signal, CloseIsOneShotAndWakesAllWaiters) {
  Signal sig;
  EXPECT_FALSE(sig.Closed());
  EXPECT_FALSE(sig.WaitFor(10ms));
  EXPECT_FALSE(sig.WaitUntil(Clock::now()));
  std::atomic<int> woken{0};
  {
    std::vector<std::jthread> waiters;
    for (int i = 0; i < 4; ++i) {
      waiters.emplace_back([&] {
        sig.Wait();
        ++woken;
      });
      waiters.emplace_back([&] {
        if (sig.WaitFor(1h)) ++woken;
      });
    }
    LetThreadsBlock();
    // Copies share one state, so closing the copy must release the threads that wait on sig.
    Signal copy = sig;
    EXPECT_TRUE(copy.Close());
  }
  EXPECT_EQ(woken, 8);
  EXPECT_FALSE(sig.Close());
  EXPECT_TRUE(sig.Closed());
  // The closed state counts even when there is no time to wait.
  EXPECT_TRUE(sig.WaitFor(0s));
  sig.Wait();  // returns at once
}

TEST(Signal, MovedFromSignalIsStillTheSameSignal) {
  Signal a;
  // Moving does not empty the source: a and b go on sharing one state, so closing b shows in a.
  Signal b = std::move(a);
  b.Close();
  EXPECT_TRUE(a.Closed());  // NOLINT(bugprone-use-after-move): the point of the test
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a == Signal());
}

// A callback runs once, on the closing thread, with the signal already
// closed and none of its locks held (it may use the signal itself); one
// added later runs at once; a signal never closed drops its callbacks.
TEST(Signal, OnCloseRunsOnceOnTheClosingThread) {
  Signal sig;
  // Needs no lock although another thread appends to it, because that thread is joined before this
  // one reads it again.
  std::vector<std::string> ran;
  std::thread::id ranOn;
  sig.OnClose([&] {
    ranOn = std::this_thread::get_id();
    ran.emplace_back(sig.Closed() ? "first" : "first, still open");
    // This would hang if the signal were not yet closed when its callbacks run, or if its lock
    // were still held.
    sig.Wait();
    // Since the signal is already closed, this callback runs inside the call that adds it, which
    // puts "nested" ahead of "second" in the expected order.
    sig.OnClose([&] { ran.emplace_back("nested"); });
  });
  sig.OnClose([&] { ran.emplace_back("second"); });
  EXPECT_TRUE(ran.empty());
  std::thread::id closedOn;
  std::jthread([&] {
    closedOn = std::this_thread::get_id();
    EXPECT_TRUE(sig.Close());
  }).join();
  EXPECT_EQ(ranOn, closedOn);
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "nested", "second"}));
  EXPECT_FALSE(sig.Close());
  sig.OnClose([&] { ran.emplace_back("late"); });
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "nested", "second", "late"}));

  auto held = std::make_shared<int>(0);
  {
    Signal open;
    open.OnClose([held] {});
    // One reference is held here and one by the stored callback. Destroying the unclosed signal
    // must bring the count back to 1 without leaking the callback.
    EXPECT_EQ(held.use_count(), 2);
  }
  EXPECT_EQ(held.use_count(), 1);
}

// ---- Select ----

TEST(Select, FiresTheReadyCaseAndTouchesNoOther) {
  Chan<int> a(2);
  Chan<std::string> b(2);
  Signal stop;
  b.Send("hello");
  a.Send(1);  // both ready: exactly one item may go
  std::optional<int> got_a;
  std::optional<std::string> got_b;
  bool stopped = false;
  // The result is the index of the fired case in the order added: a is 0, b is 1, stop is 2. The
  // handler has finished when Wait returns, so its results can be read at once.
  int fired = Select()
                  .Recv(a, [&](std::optional<int> v) { got_a = v; })
                  .Recv(b, [&](std::optional<std::string> v) { got_b = std::move(v); })
                  .OnSignal(stop, [&] { stopped = true; })
                  .Wait();
  ASSERT_TRUE(fired == 0 || fired == 1);
  EXPECT_FALSE(stopped);
  EXPECT_EQ(a.Size() + b.Size(), 1u);
  if (fired == 0) {
    EXPECT_EQ(got_a, 1);
    EXPECT_FALSE(got_b);
  } else {
    EXPECT_EQ(got_b, "hello");
    EXPECT_FALSE(got_a);
  }
}

TEST(Select, TimesOutWithoutRunningHandlers) {
  Chan<int> a(1);
  Signal stop;
  int calls = 0;
  // The cases stay registered after a wait, so one Select can be waited on repeatedly.
  Select sel;
  sel.Recv(a, [&](std::optional<int>) { ++calls; }).OnSignal(stop, [&] { ++calls; });
  EXPECT_EQ(sel.For(20ms), Select::kTimeout);
  EXPECT_EQ(sel.For(0s), Select::kTimeout);
  EXPECT_EQ(sel.Until(Clock::now() - 1s), Select::kTimeout);
  EXPECT_EQ(Select().For(5ms), Select::kTimeout);  // no cases: just the deadline
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(a.TrySend(1), SendStatus::Sent);  // the queue was left alone
}

TEST(Select, ReadyCaseFiresEvenPastDeadline) {
  Chan<int> a(1);
  a.Send(3);
  std::optional<int> got;
  // The cases are looked at before the deadline, so an expired deadline gives a timeout only if
  // nothing is ready.
  EXPECT_EQ(Select().Recv(a, [&](std::optional<int> v) { got = v; }).Until(Clock::now() - 1s), 0);
  EXPECT_EQ(got, 3);
}

TEST(Select, ClosedDrainedQueueDeliversEndOfStream) {
  Chan<int> a(1);
  Chan<int> b(1);
  b.Close();
  bool ended = false;
  // A closed and empty queue counts as ready and hands its handler nullopt, so the hour is not
  // waited out. Queue a is open and empty and cannot fire.
  int fired = Select()
                  .Recv(a, [](std::optional<int>) {})
                  .Recv(b, [&](std::optional<int> v) { ended = !v.has_value(); })
                  .For(1h);
  EXPECT_EQ(fired, 1);
  EXPECT_TRUE(ended);
}

TEST(Select, WakesOnSendFromAnotherThread) {
  Chan<int> a(1);
  Chan<std::unique_ptr<int>> b(1);
  std::unique_ptr<int> got;
  std::jthread sender([&] {
    LetThreadsBlock();
    b.Send(std::make_unique<int>(42));
  });
  int fired = Select()
                  .Recv(a, [](std::optional<int>) {})
                  .Recv(b, [&](std::optional<std::unique_ptr<int>> v) { got = std::move(*v); })
                  .Wait();
  EXPECT_EQ(fired, 1);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(*got, 42);
}

// A quiet send wakes nobody until WakeReceiver: a blocked receiver and a
// blocked select alike get the item then, full and closed queues refuse it.
TEST(Select, QuietSendWakesReceiversOnlyWhenAsked) {
  Chan<int> plain(1);
  Chan<int> selected(1);
  std::atomic<int> gotPlain{0};
  std::atomic<int> gotSelected{0};
  // The -1 stands for an ended queue, so it cannot be mistaken for a delivered 7 or for the
  // initial 0.
  std::jthread receiver([&] { gotPlain = plain.Recv().value_or(-1); });
  std::jthread selector(
      [&] { Select().Recv(selected, [&](std::optional<int> v) { gotSelected = v.value_or(-1); }).Wait(); });
  LetThreadsBlock();
  EXPECT_EQ(plain.TrySendQuiet(7), SendStatus::Sent);
  EXPECT_EQ(selected.TrySendQuiet(8), SendStatus::Sent);
  // Without these two calls a thread already asleep could stay so, and the joins below would hang.
  // A thread that arrives late finds the item by itself.
  plain.WakeReceiver();
  selected.WakeReceiver();
  receiver.join();
  selector.join();
  EXPECT_EQ(gotPlain, 7);
  EXPECT_EQ(gotSelected, 8);

  // The receiver has emptied plain by now, so its single slot is free for this send and full for
  // the next.
  EXPECT_EQ(plain.TrySendQuiet(1), SendStatus::Sent);
  EXPECT_EQ(plain.TrySendQuiet(2), SendStatus::Full);
  plain.Close();
  EXPECT_EQ(plain.TrySendQuiet(3), SendStatus::Closed);
  EXPECT_EQ(plain.Recv(), 1);
}

TEST(Select, WakesOnSignalAndOnClose) {
  Chan<int> a(1);
  Signal stop;
  std::jthread closer([&] {
    LetThreadsBlock();
    stop.Close();
  });
  // A signal case without a handler still fires and reports its index.
  EXPECT_EQ(Select().Recv(a, [](std::optional<int>) {}).OnSignal(stop).Wait(), 1);

  std::jthread chan_closer([&] {
    LetThreadsBlock();
    a.Close();
  });
  Signal never;
  bool ended = false;
  // The signal is added first this time, so the queue is case 1.
  EXPECT_EQ(Select().OnSignal(never).Recv(a, [&](std::optional<int> v) { ended = !v; }).For(1h), 1);
  EXPECT_TRUE(ended);
}

// With neither a case nor a deadline, nothing could ever end the wait.
TEST(Select, NoCasesAndNoDeadlineIsAFault) { EXPECT_THROW(Select().Wait(), Fault); }

TEST(Select, ChoosesFairlyAmongReadyCases) {
  Chan<int> a(1), b(1), c(1);
  int counts[3] = {0, 0, 0};
  Select sel;
  sel.Recv(a, [&](std::optional<int>) { ++counts[0]; })
      .Recv(b, [&](std::optional<int>) { ++counts[1]; })
      .Recv(c, [&](std::optional<int>) { ++counts[2]; });
  for (int i = 0; i < 3000; ++i) {
    // Only the queue picked in the last round has room; the other refuses the send and keeps its
    // old item. Both therefore hold one item before each wait, which makes the picks comparable.
    a.TrySend(0);
    b.TrySend(0);  // c stays empty: a and b must share the picks
    ASSERT_NE(sel.Wait(), 2);
  }
  EXPECT_EQ(counts[2], 0);
  // Expected 1500 each; 1000 is dozens of standard deviations away.
  EXPECT_GT(counts[0], 1000);
  EXPECT_GT(counts[1], 1000);
}

// Selecting consumers and plain receivers share two queues with many
// producers; every item is taken exactly once and the selecting consumers
// end when both queues have ended.
TEST(SelectContention, SelectorsAndReceiversShareQueues) {
  constexpr int kPerProducer = 4000;
  constexpr int kProducersPerQueue = 3;
  Chan<std::int64_t> a(2);
  Chan<std::int64_t> b(3);
  // Two queues with three producers of 4000 items each give 24000 distinct values, used below as
  // indexes into seen.
  constexpr std::int64_t kTotal = 2 * kProducersPerQueue * kPerProducer;
  std::vector<std::atomic<int>> seen(kTotal);
  std::atomic<std::int64_t> by_select{0};
  auto record = [&](std::int64_t v) {
    // A failed assertion returns from this lambda only, which keeps an out-of-range value from
    // being used as an index.
    ASSERT_GE(v, 0);
    ASSERT_LT(v, kTotal);
    seen[static_cast<std::size_t>(v)].fetch_add(1);
  };
  {
    std::vector<std::jthread> consumers;
    for (int i = 0; i < 4; ++i) {
      consumers.emplace_back([&] {
        bool a_done = false, b_done = false;
        while (!a_done || !b_done) {
          // Built anew each round so that an ended queue can be left out; it would otherwise stay
          // ready and keep firing. The loop condition leaves at least one case, without which Wait
          // would fault.
          Select sel;
          if (!a_done) {
            sel.Recv(a, [&](std::optional<std::int64_t> v) {
              if (!v) {
                a_done = true;
                return;
              }
              record(*v);
              ++by_select;
            });
          }
          if (!b_done) {
            sel.Recv(b, [&](std::optional<std::int64_t> v) {
              if (!v) {
                b_done = true;
                return;
              }
              record(*v);
              ++by_select;
            });
          }
          sel.Wait();
        }
      });
    }
    // One plain receiver per queue competes with the four selecting threads for the same items.
    for (Chan<std::int64_t>* ch : {&a, &b}) {
      consumers.emplace_back([&, ch] {
        while (auto v = ch->Recv()) record(*v);
      });
    }
    {
      std::vector<std::jthread> producers;
      for (int p = 0; p < 2 * kProducersPerQueue; ++p) {
        producers.emplace_back([&, p] {
          // Even producers feed a and odd ones b, while the numbering runs across both: producer 4
          // sends 16000 to 19999 into a.
          const Chan<std::int64_t>& ch = p % 2 == 0 ? a : b;
          for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(ch.Send(std::int64_t{p} * kPerProducer + i));
        });
      }
    }
    // The producers are joined by now, so no send is refused. Each close lets that queue's
    // consumers drain it and then see its end.
    a.Close();
    b.Close();
  }
  for (std::int64_t v = 0; v < kTotal; ++v) {
    ASSERT_EQ(seen[static_cast<std::size_t>(v)].load(), 1) << "value " << v;
  }
  EXPECT_GT(by_select.load(), 0);
}

// Two threads pass one token back and forth, each waiting only in a select:
// a wake-up lost between a select's poll and its sleep stalls the exchange.
TEST(SelectContention, PingPongLosesNoWakeUp) {
  constexpr int kRounds = 20000;
  Chan<int> ping(1), pong(1);
  Signal never;
  // Receives one value in a select; 30 s means a stall, not a slow machine.
  auto receive = [&never](const Chan<int>& in) {
    std::optional<int> got;
    int fired = Select().OnSignal(never).Recv(in, [&](std::optional<int> v) { got = v; }).For(30s);
    // The queue is case 1 because the signal was added first. A timeout becomes nullopt, which
    // fails the comparison with the round number.
    return fired == 1 ? got : std::nullopt;
  };
  // A failed assertion in here ends only this thread; the main loop then gets no reply and fails
  // after its own 30 s.
  std::jthread echo([&] {
    for (int i = 0; i < kRounds; ++i) {
      auto v = receive(ping);
      ASSERT_EQ(v, i);
      ASSERT_TRUE(pong.Send(*v));
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    // Only one token is in play, so the single slot is free again by the time of each send.
    ASSERT_TRUE(ping.Send(i));
    ASSERT_EQ(receive(pong), i) << "round " << i;
  }
}

// Selectors blocked on quiet queues all leave through the stop signal.
TEST(SelectContention, StopSignalReleasesAllSelectors) {
  Chan<int> a(1), b(1);
  Signal stop;
  std::atomic<int> stopped{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 6; ++i) {
      threads.emplace_back([&] {
        int fired = Select()
                        .Recv(a, [](std::optional<int>) {})
                        .Recv(b, [](std::optional<int>) {})
                        .OnSignal(stop, [&] { ++stopped; })
                        .Wait();
        EXPECT_EQ(fired, 2);
      });
    }
    LetThreadsBlock();
    // A closed signal stays ready for everyone, so one close releases all six threads, whereas a
    // queued item would release just one.
    stop.Close();
  }
  EXPECT_EQ(stopped, 6);
}

}  // namespace
}  // namespace hm
