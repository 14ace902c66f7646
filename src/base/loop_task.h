// TaskSlot: one periodic task on the loop, with the robust runner's answer
// to faults. The slot ticks its task on the wall-clock grid; a fault in a
// cycle (an hm::Fault, or any other exception, as the runner takes them)
// ends that task, and the slot builds a new one from its factory on the next
// tick. Once faults come too fast for too long it gives up.
//
//   hm::TaskSlot slot(*loop, "getStatus", [&](hm::TaskSlot& s) {
//     return std::make_unique<StatusTask>(s);   // opens its check-in
//   }, {.on_fault = [](const hm::Fault& f) { log the fault with f.stack(); }});
//
// A task's cycle may go on after Tick returns (replies read as its socket
// becomes readable, a deadline timer): the callbacks it registers with the
// loop go through Guard, so that their faults are the task's too, and carry
// the slot's name, so that the watchdog names the task (Loop::Stuck). The
// task removes those watches and timers in its destructor.
//
// Everything here runs on the loop thread (or before the loop runs). The
// handlers must not destroy the slot; post that instead.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/loop.h"

namespace hm {

class TaskSlot;

class LoopTask {
 public:
  virtual ~LoopTask() = default;
  // One cycle for the grid point t.
  virtual void Tick(TickTime t) = 0;
  // A fault ends this task: called before it is destroyed, so that it closes
  // its check-in as one that a fault ended (the destructor then follows).
  virtual void Abandon(const Fault& fault) noexcept { (void)fault; }
};

struct TaskSlotOptions {
  // The grid the task is ticked on; the agent's ticker is 1 s and 1 s.
  std::chrono::nanoseconds period{std::chrono::seconds(1)};
  std::chrono::nanoseconds offset{std::chrono::seconds(1)};
  // The robust runner's fault-rate rule and the agent's values for it: the
  // slot gives up once the moving average of the fault rate (1 / seconds
  // since the previous fault, averaged over about rate_timeout's seconds) has
  // stayed above rate_limit faults per second for rate_timeout. Both positive.
  double rate_limit = 1.0;
  std::chrono::nanoseconds rate_timeout{std::chrono::seconds(5)};
  // Each caught fault, once its task is closed and destroyed (the agent logs
  // it with its stack). Not called for the fault that makes the slot give up.
  std::function<void(const Fault& fault)> on_fault;
  // The Fault "giving up after %d errors at %.2f/sec since %s". Empty: it is
  // raised out of the callback, and so out of Loop::Run (ending the loop's
  // thread, as the runner's give-up ends its task). Either way the slot runs
  // nothing more.
  std::function<void(const Fault& giveUp)> on_give_up;
};

class TaskSlot {
 public:
  using Factory = std::function<std::unique_ptr<LoopTask>(TaskSlot& slot)>;

  // Builds the first task at once (a fault there counts as the first fault)
  // and starts the slot's timer on the grid under name.
  TaskSlot(Loop& loop, std::string name, Factory factory, TaskSlotOptions options = {});
  // Removes the timer and destroys the task (which closes its check-in).
  ~TaskSlot();
  TaskSlot(const TaskSlot&) = delete;
  TaskSlot& operator=(const TaskSlot&) = delete;

  const std::string& Name() const { return name_; }
  Loop& GetLoop() const { return loop_; }

  // Wraps fn, a callback the task registers with the loop, so that a fault
  // it raises is a fault of this task's cycle. Call only from the loop, never
  // from inside the task's own code: the fault destroys the task.
  template <typename Fn>
  auto Guard(Fn fn) {
    return
        [this, fn = std::move(fn)](auto&&... args) { Call([&] { fn(std::forward<decltype(args)>(args)...); }); };
  }
  // Calls fn, taking what it raises as a fault of this task.
  void Call(const std::function<void()>& fn);

  // Ticks dropped: the grid points the loop skipped, and those the task
  // counted itself (a cycle still in flight, a sample the sender could not
  // take yet).
  void CountDropped(int64_t n = 1) { dropped_ += n; }
  int64_t Dropped() const { return dropped_; }
  // Faults caught so far, and whether the slot gave up.
  int Faults() const { return faults_; }
  bool GaveUp() const { return gaveUp_; }
  // The task now, or null between a fault and the next tick.
  LoopTask* Task() const { return task_.get(); }

 private:
  class FaultRate;

  void tick(TickTime due, int64_t skipped);
  void fault(const Fault& f);

  Loop& loop_;
  const std::string name_;
  Factory factory_;
  TaskSlotOptions options_;
  std::unique_ptr<FaultRate> rate_;
  std::unique_ptr<LoopTask> task_;
  TimerId timer_ = 0;
  int64_t dropped_ = 0;
  int faults_ = 0;
  bool gaveUp_ = false;
};

}  // namespace hm
