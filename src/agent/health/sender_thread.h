// SenderThread: the periodic senders that act only now and then (the
// check-in schedule, the feature publisher) share one thread instead of one
// each. Every task keeps what it had on a thread of its own: its named
// subscription of the ticker (so its dropped ticks are its own), its ticks
// one at a time, and the robust runner's answer to a fault: the fault is
// logged with its stack, the task is dropped, a new subscription replaces
// the old one and a new task is built at once; the fault rate that makes the
// runner give up ends the process. A fault in one task leaves the others
// running.
//
//   hm::agent::health::CheckinThread().Go(ticker, "SendLoop", [](const hm::polytick::Subscriber& sub) {
//     return std::make_unique<MyTask>(sub);
//   });
//
// While one task handles a tick the others wait: a tick one of them misses
// meanwhile is counted as dropped on its own subscription, as for a task
// busy on a thread of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/runtime/robust.h"
#include "base/chan.h"
#include "core/ticker.h"

namespace hm::agent::health {

class TickTask {
 public:
  // Runs on the thread, when the queue ends (a normal end) or after a fault.
  virtual ~TickTask() = default;
  // One tick of the task's subscription.
  virtual void Tick(polytick::TickTime t) = 0;
};

class SenderThread : public std::enable_shared_from_this<SenderThread> {
 public:
  // Builds the task for a subscription (the first, or the one after a
  // fault), on the thread. The subscriber is the task's to steer (SkipUntil).
  using Factory = std::function<std::unique_ptr<TickTask>(const polytick::Subscriber& sub)>;

  // A thread called threadName, started by the first Go and ended once
  // every task has ended; options are the robust runner's (RetryDelay aside:
  // a restart never waits, so that it holds up no other task).
  static std::shared_ptr<SenderThread> Create(std::string threadName, runtime::robustly::RunOptions options);

  // Runs a task on the thread under name: the first subscription of ticker
  // is taken before Go returns. The task ends when its queue ends (the
  // ticker stopped, the subscription superseded), and unsubscribes then.
  // Any thread.
  void Go(const std::shared_ptr<polytick::Ticker>& ticker, std::string name, Factory factory);

 private:
  struct Seat;
  SenderThread(std::string threadName, runtime::robustly::RunOptions options);

  void run();
  void handle(const std::shared_ptr<Seat>& seat, std::optional<polytick::TickTime> tick);
  void restart(Seat& seat, const Fault& fault);
  void build(Seat& seat);

  const std::string threadName_;
  const runtime::robustly::RunOptions options_;
  Chan<int> wake_{1};  // a task was added
  std::mutex mu_;
  std::vector<std::shared_ptr<Seat>> seats_;  // guarded by mu_
  uint64_t generation_ = 0;                   // guarded by mu_: counts changes of seats_
  bool running_ = false;                      // guarded by mu_
};

// The agent's sender thread "checkins", on the robust runner's options
// (AgentRunOptions as start-up has filled them by the first call).
SenderThread& CheckinThread();

}  // namespace hm::agent::health
