// The agent's termination handler: on the first interrupt or termination
// signal it sends the shutdown event and runs the exit cleanup side by side
// within one time budget (5.5 s), logs one line saying how far both got,
// and ends the process with code 0.
//
//   hm-redis-metrics version 1.9.178 exiting on interrupt [event:sent] [extra:clean]
//
// The cleanup status is [extra:clean] (the cleanup returned true),
// [extra:dirty] (false), [extra:panic] (it raised; logged as "EXIT CLEANUP
// PANIC: <message>\n<stack>"), [extra:timeout:<progress>] (still running
// when the budget ran out) or empty when there is no cleanup. The event
// status is [event:sent] once the request finished, successfully or not,
// else [event:timeout].
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/signal.h"

namespace hm::api {
class Client;
}

namespace hm::agent::startup {

// Where the exit cleanup notes what it is about to wait for, so that a
// stuck shutdown can say where it hangs. Thread-safe.
class ProgressSlot {
 public:
  void Set(std::string text);
  // A value whose text form is taken when the slot is read.
  void SetFormatter(std::function<std::string()> textForm);
  template <typename T>
    requires requires(const T& v) {
      { v.String() } -> std::convertible_to<std::string>;
    }
  void Set(std::shared_ptr<T> value) {
    SetFormatter([value = std::move(value)] { return std::string(value->String()); });
  }
  // The value's text form; "<nil>" while empty. Whatever the value's text
  // form raises propagates.
  std::string String() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const std::function<std::string()>> value_;  // guarded by mu_
};

// The exit cleanup: given the signal and the progress slot, returns true
// when it completed.
using ExitCleanup = std::function<bool(int signo, ProgressSlot& progress)>;

struct TerminationOptions {
  // How long the event and the cleanup may take together.
  std::chrono::nanoseconds budget = std::chrono::milliseconds(5500);
  // A watchdog ends the process (through exit) at budget + grace whatever
  // the handler is doing: a progress text or a log write that blocks cannot
  // keep the process alive.
  std::chrono::nanoseconds grace = std::chrono::milliseconds(500);
  // Ends the process after the final line; empty: std::_Exit(0). Tests
  // replace it to watch the handler without ending.
  std::function<void()> exit;
  // Ends the budget in place of its timer, given the completion signals of
  // the event and of the cleanup; empty: the timer. Tests end the budget
  // when one side is done instead of racing a short timer.
  std::function<Signal(const Signal& eventDone, const Signal& cleanupDone)> budget_over;
};

// Handles one signal as described at the top, abandoning the event and the
// cleanup if they are still running when it exits. When the budget ends as
// a task completes, the completion counts.
void HandleTermination(int signo, const std::shared_ptr<api::Client>& client, uint64_t hostID,
                       const std::string& agentName, const std::string& version, const ExitCleanup& cleanup,
                       const TerminationOptions& options = {});

// Runs the termination handler on the calling thread for ever (see
// hm::signals::HandleStandardSignals). cleanup may be empty.
[[noreturn]] void HandleStandardSignals(std::shared_ptr<api::Client> client, uint64_t hostID,
                                        std::string agentName, std::string version, ExitCleanup cleanup,
                                        TerminationOptions options = {});
// The same on a thread of its own, armed before this returns: start-up
// calls it at the point from which a signal is handled.
void StartTerminationHandler(std::shared_ptr<api::Client> client, uint64_t hostID, std::string agentName,
                             std::string version, ExitCleanup cleanup, TerminationOptions options = {});

}  // namespace hm::agent::startup
