// A seat for one task on a secondary event loop that events drive (queues
// through LoopWatch, descriptor watches) rather than a grid timer: the
// task's callbacks go through Guard, and a fault in one is answered as the
// robust runner answers a task's function: the task is closed (Abandon),
// destroyed once the callback under way has returned, and built anew from
// the factory, while the loop's other tasks run on.
//
//   auto seat = std::make_shared<Seat>(loop, "sendFaults", factory, AgentRunOptions());
//   seat->Start();  // on the loop's thread, or before the loop runs
//   keeper.Keep(seat);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "agent/runtime/robust.h"
#include "base/error.h"
#include "base/loop.h"

namespace hm::agent::runtime {

// Everything here runs on the loop's thread (or while no thread runs the
// loop), except that a seat may be made on any thread. Owned through a
// shared_ptr: what the seat posts to the loop holds it weakly.
class Seat : public std::enable_shared_from_this<Seat> {
 public:
  // Built by the seat's factory; destroyed by the seat once it has finished
  // or faulted, on the loop's thread.
  class Task {
   public:
    virtual ~Task() = default;
    // A fault ends this task: called before it is destroyed, so that it
    // closes its check-in as one that a fault ended.
    virtual void Abandon(const Fault& fault) noexcept { (void)fault; }
  };
  using Factory = std::function<std::unique_ptr<Task>(Seat& seat)>;

  // rule: the robust runner's options, under which a fault rebuilds the
  // task and faults that come too fast for too long raise the runner's
  // give-up fault out of the loop; none: a fault leaves through the loop's
  // Run, as it would leave a task's function.
  Seat(Loop& loop, std::string name, Factory factory, std::optional<robustly::RunOptions> rule);
  ~Seat();
  Seat(const Seat&) = delete;
  Seat& operator=(const Seat&) = delete;

  // Builds the first task (a fault there is the first fault). Once.
  void Start();

  // Wraps fn, a callback the task registers with the loop, so that a fault
  // it raises ends this task, and so that it is not called once the task it
  // was made for has ended. Call while the task is built or runs.
  template <typename Fn>
  auto Guard(Fn fn) {
    return [this, built = built_, fn = std::move(fn)](auto&&... args) {
      call([&] { fn(std::forward<decltype(args)>(args)...); }, built);
    };
  }
  // The task is done: no callback of it runs again, it is destroyed once the
  // callback under way has returned, and it is not rebuilt. From the task's
  // callbacks, or from the loop for a seat whose owner ends it.
  void Finish();
  // Called once the task has been destroyed for good.
  void OnFinished(std::function<void()> fn) { onFinished_ = std::move(fn); }

  const std::string& Name() const { return name_; }
  Loop& GetLoop() const { return loop_; }
  // True once the task ended for good: finished, or a fault not caught.
  bool Finished() const { return finished_; }
  int Faults() const { return faults_; }

 private:
  void build();
  void call(const std::function<void()>& fn, uint64_t built);
  void fault(const Fault& f);
  void retire();

  Loop& loop_;
  const std::string name_;
  Factory factory_;
  std::optional<robustly::RunOptions> options_;
  std::optional<robustly::FaultRate> rate_;
  std::unique_ptr<Task> task_;
  // A task that has ended, until the callback under way has returned.
  std::unique_ptr<Task> retired_;
  std::function<void()> onFinished_;
  uint64_t built_ = 0;  // which build runs now
  bool live_ = false;
  bool finished_ = false;
  int faults_ = 0;
};

}  // namespace hm::agent::runtime
