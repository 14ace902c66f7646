// The agent's senders that talk to the service at a low rate (events, the
// variables upload, the host tags) share one thread, "report": an event
// loop of its own, apart from the agent's main loop, on which a request may
// block. Each sender is a task on it that reacts to its queues (LoopWatch);
// a task ends when its queues do, and a fault in one is answered as the
// robust runner answers a task's: that task is closed and built again at
// once, the others run on, and too fast a fault rate ends the process.
//
//   auto thread = hm::agent::report::NewReportThread();
//   hm::agent::report::Go(*thread, "sendEvents", [](hm::agent::runtime::Seat& seat) {
//     return std::make_unique<EventsTask>(seat, ...);   // watches through seat.Guard
//   });
//
// Sharing the thread means that while one task waits for the service the
// others wait too, and their ticks may be dropped meanwhile; these tasks
// send a few requests an hour at most, each under the API client's time
// limit.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/health/checkin.h"
#include "agent/runtime/loop_thread.h"
#include "agent/runtime/seat.h"
#include "base/error.h"
#include "base/loop.h"

namespace hm::agent::report {

// A loop on its own thread for the report tasks, named name.
std::unique_ptr<runtime::LoopThread> NewReportThread(const std::string& name = "report");
// The process's report thread, started at the first call; it runs until the
// process ends.
runtime::LoopThread& ProcessReportThread();

// Runs factory's task in a seat on thread, with the agent's robust runner
// rule (AgentRunOptions) and its "[robustly]" log line for each fault. The
// seat is made on the loop (a post) and kept by thread. Any thread.
std::weak_ptr<runtime::Seat> Go(runtime::LoopThread& thread, std::string name, runtime::Seat::Factory factory);

// Runs factory's task on a loop of its own on the calling thread until it
// finishes. A fault leaves through the caller, as one raised by a task's
// function would.
void RunAlone(std::string_view name, runtime::Seat::Factory factory);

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
