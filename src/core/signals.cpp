#include "core/signals.h"

#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <mutex>
#include <optional>

#include "base/chan.h"
#include "base/error.h"
#include "base/thread.h"

namespace hm::signals {

namespace {

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

struct Registry {
  std::mutex mu;
  bool taking = false;               // the signal thread runs
  bool registered = false;           // HandleStandardSignals was called
  std::optional<Chan<int>> armed;    // the handler's queue, once armed
};

Registry& registry() {
  static Registry* r = new Registry;  // the signal thread outlives static destruction
  return *r;
}

// The platform's default action, as if nothing had blocked the signal.
[[noreturn]] void DefaultAction(int signo) {
  ::signal(signo, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signo);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(signo);
  std::_Exit(128 + signo);  // only if the signal did not end the process
}

void TakeSignals() {
  const sigset_t set = TerminationSignals();
  Registry& r = registry();
  for (;;) {
    int signo = 0;
    if (sigwait(&set, &signo) != 0) continue;
    std::unique_lock lock(r.mu);
    if (!r.armed) DefaultAction(signo);
    (void)r.armed->TrySend(signo);
  }
}

}  // namespace

void BlockTerminationSignals() {
  sigset_t set = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void TakeTerminationSignals() {
  BlockTerminationSignals();
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (r.taking) return;
  Go("signals", TakeSignals);
  r.taking = true;
}

std::string SignalText(int signo) {
  switch (signo) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal " + std::to_string(signo);
  }
}

namespace {

// Registers the one handler; the queue it is to read when the signal thread
// takes the signals, nothing when the caller must take them itself.
std::optional<Chan<int>> arm() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (r.registered) throw Fault("HandleStandardSignals called twice");
  r.registered = true;
  if (!r.taking) return std::nullopt;
  r.armed.emplace(1);
  return r.armed;
}

[[noreturn]] void serve(const std::optional<Chan<int>>& queue, const std::function<void(int signo)>& handler) {
  if (queue) {
    for (;;) {
      if (auto signo = queue->Recv()) handler(*signo);
    }
  }
  const sigset_t set = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  for (;;) {
    int signo = 0;
    if (sigwait(&set, &signo) != 0) continue;
    handler(signo);
  }
}

}  // namespace

void HandleStandardSignals(const std::function<void(int signo)>& handler) { serve(arm(), handler); }

void StartHandlingStandardSignals(std::function<void(int signo)> handler) {
  auto queue = arm();
  Go("termination", [queue, handler = std::move(handler)] { serve(queue, handler); });
}

}  // namespace hm::signals
