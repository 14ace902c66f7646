// What the two peer programs share: time-stamped output lines and a wait
// for the interrupt or termination signal.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace hm::peers {

// The signals that end the program: SIGTERM, and SIGINT unless it came in
// ignored (as a shell's background job gets it: Ctrl-C is then meant for
// the foreground program alone, and the peers must outlive it to hear its
// last calls).
inline sigset_t TerminationSignals() {
  static const sigset_t set = [] {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGTERM);
    struct sigaction current{};
    if (sigaction(SIGINT, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) sigaddset(&s, SIGINT);
    return s;
  }();
  return set;
}

// Blocks the termination signals in every thread started after this call.
inline void BlockTerminationSignals() {
  const sigset_t set = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Returns the signal that arrived.
inline int WaitForTerminationSignal() {
  const sigset_t set = TerminationSignals();
  int sig = 0;
  sigwait(&set, &sig);
  return sig;
}

// "HH:MM:SS <who> <line>" on standard output, one whole line at a time.
inline void PrintLine(const char* who, const std::string& line) {
  static std::mutex mu;
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", &tm);
  std::lock_guard lock(mu);
  std::printf("%s %s %s\n", stamp, who, line.c_str());
  std::fflush(stdout);
}

}  // namespace hm::peers
