// The interrupt and termination signals, taken by one thread with sigwait.
//
// main calls TakeTerminationSignals before it starts any other thread: both
// signals are then blocked in every thread, so none is ever interrupted by
// them, and one named thread takes them from the start. Until a handler is
// armed (HandleStandardSignals), a signal gets its default action: the
// process ends by that signal, exactly as it would without any of this.
#pragma once

#include <functional>
#include <string>

namespace hm::signals {

// Blocks SIGINT and SIGTERM in the calling thread (and so in every thread
// it starts afterwards).
void BlockTerminationSignals();

// Blocks both signals and starts the signal thread. Call once, first thing
// in main; later calls do nothing.
void TakeTerminationSignals();

// A signal's text form: "interrupt" (SIGINT), "terminated" (SIGTERM),
// "signal <n>" otherwise.
std::string SignalText(int signo);

// Arms handler and then, on the calling thread and for ever, calls
// handler(signo) for each signal received, one at a time. Signals that arrive
// while the handler runs wait in a queue of one; further ones are dropped.
// Without TakeTerminationSignals the calling thread takes the signals itself.
// A second call in the process raises the Fault "HandleStandardSignals
// called twice".
[[noreturn]] void HandleStandardSignals(const std::function<void(int signo)>& handler);
// As HandleStandardSignals, but the handler runs on a thread of its own
// ("termination"); it is armed before this returns, so no signal that
// arrives afterwards gets the default action.
void StartHandlingStandardSignals(std::function<void(int signo)> handler);

}  // namespace hm::signals
