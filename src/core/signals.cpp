#include "core/signals.h"

#include <pthread.h>
#include <signal.h>

#include <mutex>

#include "base/error.h"

namespace hm::signals {

namespace {

sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

std::mutex registrationMu;
bool registered = false;  // guarded by registrationMu

}  // namespace

void BlockTerminationSignals() {
  sigset_t set = terminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string SignalText(int signo) {
  switch (signo) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    default: return "signal " + std::to_string(signo);
  }
}

void HandleStandardSignals(const std::function<void(int signo)>& handler) {
  {
    std::lock_guard lock(registrationMu);
    if (registered) throw Fault("HandleStandardSignals called twice");
    registered = true;
  }
  const sigset_t set = terminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  for (;;) {
    int signo = 0;
    if (sigwait(&set, &signo) != 0) continue;
    handler(signo);
  }
}

}  // namespace hm::signals
