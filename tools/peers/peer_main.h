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

// Blocks SIGINT and SIGTERM in every thread started after this call.
inline void BlockTerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Returns the signal that arrived.
inline int WaitForTerminationSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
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
