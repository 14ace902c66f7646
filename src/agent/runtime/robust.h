// The fault-catching task runner: a task's function is restarted after every
// fault it raises, until faults come too fast for too long.
//
// A fault is an hm::Fault (logged with the stack where it was raised). Run
// treats any other exception the same way: a std::exception becomes a fault
// with its what() text, anything else a fault "unknown exception"; their
// stack is the one where Run caught them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/runtime/ewma.h"
#include "base/error.h"
#include "core/ticker.h"

namespace hm::agent::runtime::robustly {

struct RunOptions {
  // Faults per second that may be exceeded only briefly; 0 means 1.0.
  double RateLimit = 0;
  // How long the fault rate may stay above RateLimit before Run gives up;
  // 0 means 1 s.
  std::chrono::nanoseconds Timeout{0};
  // Sleep after a caught fault before restarting; 0: none.
  std::chrono::nanoseconds RetryDelay{0};
  // Log every caught fault with its stack through Logger.
  bool PrintStack = false;
  // Writes one text as one log line; empty means log::Println.
  std::function<void(const std::string&)> Logger;
  // The monotonic clock Run measures fault rates on; empty means
  // steady_clock::now. Tests set it to run long fault storms in no time.
  std::function<std::chrono::steady_clock::time_point()> Now;
};

// Runs fn until it returns normally, restarting it after each fault, and
// returns the number of faults caught. Once the moving average of the fault
// rate (1 / seconds since the previous fault) has stayed above RateLimit for
// Timeout, the next fault is not caught: Run raises a Fault
// "giving up after %d errors at %.2f/sec since %s" instead, which ends the
// task and, unless something above catches it, the process. With each caught
// fault and PrintStack set, Logger gets "[robustly] <message>\n<stack>".
int Run(const std::function<void()>& fn, const RunOptions& options = {});

// Calls fn; the fault it raised, if any, taken as Run takes it.
std::optional<Fault> CallCatching(const std::function<void()>& fn);

// Run's count of faults and its give-up rule, for a task that something
// else restarts (a task on an event loop): Caught takes in one fault and
// logs it as Run does, or raises the give-up Fault when it is one too many.
class FaultRule {
 public:
  explicit FaultRule(const RunOptions& options = {});
  ~FaultRule();
  FaultRule(const FaultRule&) = delete;
  FaultRule& operator=(const FaultRule&) = delete;

  void Caught(const Fault& fault);
  int Faults() const { return faults_; }
  std::chrono::nanoseconds RetryDelay() const { return options_.RetryDelay; }

 private:
  RunOptions options_;
  std::unique_ptr<ewma::MovingAverage> rate_;
  std::chrono::steady_clock::time_point last_;
  int faults_ = 0;
  bool belowLimit_ = true;
  bool withinTimeout_ = true;
  std::chrono::steady_clock::time_point overSince_;
  std::chrono::system_clock::time_point overSinceWall_;  // the same moment, for the message
};

}  // namespace hm::agent::runtime::robustly

namespace hm::agent::runtime {

// The options of every task the agent starts with GoRobust: RateLimit 1.0,
// Timeout 5 s, PrintStack on, the logger's warning line. Start-up fills
// RateLimit and Timeout from the options before it starts any task; the
// record is only read afterwards.
robustly::RunOptions& AgentRunOptions();

// Starts a detached thread called name (required: it tells the tasks apart
// in `top -H`; the kernel keeps 15 bytes) that runs
// robustly::Run(fn, AgentRunOptions()). Returns at once. A give-up fault ends
// the process through std::terminate (see InstallPanicHandler).
void GoRobust(std::function<void()> fn, std::string_view name);

// A periodic task under GoRobust, called name: the first run gets a
// subscription of ticker under name taken before GoTicking returns, each
// restart after a fault a new one (superseding the one before). The
// subscription ends on every way out of fn, so that a faulting task never
// holds back the ticker's finish signal.
void GoTicking(std::shared_ptr<polytick::Ticker> ticker, std::string name,
               std::function<void(const polytick::Subscriber&)> fn);

}  // namespace hm::agent::runtime
