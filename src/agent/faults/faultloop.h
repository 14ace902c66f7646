// The fault tasks' own loop: the tracker's recorder and reader and
// "sendFaults" share one thread, "faults", off the agent's main loop (they
// write and read files, which may block). Events drive them (their queues,
// their ticker subscriptions, a directory watch), so a quiet host costs the
// thread no wake-up at all.
//
//   FaultLoop faults(ticker);
//   StartSendFaults(faults, ticker, notices, highAlert, 15s);
//   tracker.Start(faults, recorderSub, readerSub, records, notices);
//   faults.Run();  // the thread; it ends once the ticker stops
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/runtime/loop_thread.h"
#include "agent/runtime/robust.h"
#include "base/error.h"
#include "base/loop.h"
#include "base/signal.h"
#include "core/ticker.h"

namespace hm::agent::faults {

// One task on the loop, restarted after a fault as the robust runner
// restarts its function: the callbacks the task registers go through Guard;
// a fault in one closes the task's check-in as a fault does (Abandon), and
// right after that callback has returned the task is destroyed and built
// anew from the factory. Faults that come too fast for too long raise the
// runner's give-up fault out of the loop, ending its thread and so the
// process. Loop thread only (or before the loop runs).
class Seat {
 public:
  class Task {
   public:
    virtual ~Task() = default;
    // A fault ends the task: called before it is destroyed.
    virtual void Abandon() noexcept {}
  };
  using Factory = std::function<std::unique_ptr<Task>(Seat& seat)>;

  // Builds the first task at once (a fault there is the first fault).
  Seat(Loop& loop, std::string name, Factory factory, runtime::robustly::RunOptions options = {});
  ~Seat();
  Seat(const Seat&) = delete;
  Seat& operator=(const Seat&) = delete;

  Loop& GetLoop() const { return loop_; }
  const std::string& Name() const { return name_; }

  // Wraps a callback of the task so that its fault is the task's. The task
  // is never destroyed inside it; a callback of a task that a fault or
  // Finish has ended does nothing.
  template <typename Fn>
  auto Guard(Fn fn) {
    return
        [this, fn = std::move(fn)](auto&&... args) { Call([&] { fn(std::forward<decltype(args)>(args)...); }); };
  }
  void Call(const std::function<void()>& fn);
  // The task has ended by itself: it is destroyed once the callback under
  // way has returned, and not built again.
  void Finish();

  int Faults() const { return rate_.Faults(); }
  bool Finished() const { return finished_; }

 private:
  void fault(const Fault& f);
  void rebuild();

  Loop& loop_;
  const std::string name_;
  Factory factory_;
  const runtime::robustly::RunOptions options_;
  runtime::robustly::FaultRate rate_;
  std::unique_ptr<Task> task_;
  std::unique_ptr<Task> retired_;  // ended, destroyed on the timer
  TimerId timer_ = 0;
  bool broken_ = false;  // a fault ended the task; the next is not built yet
  bool finished_ = false;
};

class FaultLoop {
 public:
  // A loop whose thread (once Run) stops when ticker does. Raises a Fault
  // when the system refuses the loop.
  explicit FaultLoop(const std::shared_ptr<polytick::Ticker>& ticker);
  // Stops the thread and waits for it.
  ~FaultLoop();
  FaultLoop(const FaultLoop&) = delete;
  FaultLoop& operator=(const FaultLoop&) = delete;

  // For building tasks on, before Run.
  Loop& GetLoop() const { return *raw_; }
  // Keeps what lives on the loop until its thread has stopped; the thread
  // drops it then, the latest first. Before Run.
  void Keep(std::shared_ptr<void> owned);
  // Starts the thread "faults". Call once.
  void Run();
  // Ends the thread without waiting for the ticker (tests).
  void Stop();
  // Fired once the thread has dropped what it kept. After Run.
  Signal Done() const { return thread_->Done(); }

 private:
  std::unique_ptr<Loop> loop_;
  Loop* raw_ = nullptr;  // the loop, also once the thread owns it
  std::vector<std::shared_ptr<void>> kept_;
  std::unique_ptr<runtime::LoopThread> thread_;
};

}  // namespace hm::agent::faults
