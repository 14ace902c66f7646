// The agent's senders that talk to the service at a low rate (events, the
// variables upload, the host tags) share one thread, "report": an event
// loop of its own, apart from the agent's main loop, on which a request may
// block. Each sender is a task on it that reacts to its queues (LoopWatch);
// a task ends when its queues do, and a fault in one is answered as the
// robust runner answers a task's: that task is closed and built again at
// once, the others run on, and too fast a fault rate ends the process.
//
//   auto thread = hm::agent::report::NewReportThread();
//   hm::agent::report::Go(*thread, "sendEvents", [](hm::agent::report::Seat& seat) {
//     return std::make_unique<EventsTask>(seat, ...);   // watches through seat.Guard
//   });
//
// Sharing the thread means that while one task waits for the service the
// others wait too, and their ticks may be dropped meanwhile; these tasks
// send a few requests an hour at most, each under the API client's time
// limit.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/health/checkin.h"
#include "agent/runtime/loop_thread.h"
#include "agent/runtime/robust.h"
#include "base/error.h"
#include "base/loop.h"

namespace hm::agent::report {

// A task in a seat. Built by the seat's factory; destroyed by the seat once
// it has finished or faulted, on the loop's thread.
class Task {
 public:
  virtual ~Task() = default;
  // A fault ends this task: called before it is destroyed, so that it closes
  // its check-in as one that a fault ended.
  virtual void Abandon(const Fault& fault) noexcept { (void)fault; }
};

// Where one task lives on a loop. Everything here runs on the loop's thread
// (or while no thread runs the loop).
class Seat : public std::enable_shared_from_this<Seat> {
 public:
  using Factory = std::function<std::unique_ptr<Task>(Seat& seat)>;

  // rule: the robust runner's options, under which a fault rebuilds the
  // task; none: a fault leaves through the loop's Run, as it would leave a
  // task's function.
  Seat(Loop& loop, std::string name, Factory factory, std::optional<runtime::robustly::RunOptions> rule);
  ~Seat();
  Seat(const Seat&) = delete;
  Seat& operator=(const Seat&) = delete;

  // Builds the first task.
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
  std::optional<runtime::robustly::RunOptions> options_;
  std::optional<runtime::robustly::FaultRate> rate_;
  std::unique_ptr<Task> task_;
  // A task that has ended, until the callback under way has returned.
  std::unique_ptr<Task> retired_;
  std::function<void()> onFinished_;
  uint64_t built_ = 0;  // which build runs now
  bool live_ = false;
  bool finished_ = false;
  int faults_ = 0;
};

// A loop on its own thread for the report tasks, named name.
std::unique_ptr<runtime::LoopThread> NewReportThread(const std::string& name = "report");
// The process's report thread, started at the first call; it runs until the
// process ends.
runtime::LoopThread& ProcessReportThread();

// Runs factory's task in a seat on thread, with the agent's robust runner
// rule (AgentRunOptions) and its "[robustly]" log line for each fault. The
// seat is made on the loop (a post) and kept by thread. Any thread.
std::weak_ptr<Seat> Go(runtime::LoopThread& thread, std::string name, Seat::Factory factory);

// Runs factory's task on a loop of its own on the calling thread until it
// finishes. A fault leaves through the caller, as one raised by a task's
// function would.
void RunAlone(std::string_view name, Seat::Factory factory);

// Runs fn on thread's loop and waits until it has run, or until the loop
// has dropped it unrun. On the loop's own thread it runs at once.
void RunOnLoop(runtime::LoopThread& thread, std::string_view name, std::function<void()> fn);

// A task's check-in, closed once: with Exit when the task ends, with
// ExitOnFault when a fault ends it. Never throws.
class CheckinHold {
 public:
  explicit CheckinHold(std::shared_ptr<health::checkin::State> state) : state_(std::move(state)) {}
  ~CheckinHold() { Close(); }
  CheckinHold(const CheckinHold&) = delete;
  CheckinHold& operator=(const CheckinHold&) = delete;

  health::checkin::State& operator*() const { return *state_; }
  health::checkin::State* operator->() const { return state_.get(); }
  void Close() noexcept;
  void CloseOnFault() noexcept;

 private:
  std::shared_ptr<health::checkin::State> state_;
};

}  // namespace hm::agent::report
