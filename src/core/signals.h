// The interrupt and termination signals, taken by one thread with sigwait.
//
// main calls BlockTerminationSignals before it starts any thread, so that
// every thread inherits a mask that blocks both signals; then no thread is
// ever interrupted by them, and HandleStandardSignals, running on a task of
// its own, receives them one at a time. A signal that arrives before the
// handler runs stays pending and is handled once it does.
#pragma once

#include <functional>
#include <string>

namespace hm::signals {

// Blocks SIGINT and SIGTERM in the calling thread (and so in every thread
// it starts afterwards).
void BlockTerminationSignals();

// A signal's text form: "interrupt" (SIGINT), "terminated" (SIGTERM),
// "signal <n>" otherwise.
std::string SignalText(int signo);

// Blocks SIGINT and SIGTERM in the calling thread too, then, for ever, waits
// for one of them and calls handler(signo). Signals that arrive while the
// handler runs wait (at most one of each kind) until it returns. A second
// call in the process raises the Fault "HandleStandardSignals called twice".
[[noreturn]] void HandleStandardSignals(const std::function<void(int signo)>& handler);

}  // namespace hm::signals
