// CPU time and context switches from getrusage, for the benches that count
// them: of the whole process (RUSAGE_SELF) or of the calling thread
// (RUSAGE_THREAD).
#pragma once

#include <sys/resource.h>

struct CpuUsage {
  double userUs = 0;
  double sysUs = 0;
  long voluntary = 0;    // context switches by waiting
  long involuntary = 0;  // and by preemption
  double Us() const { return userUs + sysUs; }
  double Seconds() const { return Us() / 1e6; }
};

inline CpuUsage ReadCpuUsage(int who = RUSAGE_SELF) {
  rusage ru{};
  (void)::getrusage(who, &ru);
  auto us = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) * 1e6 + static_cast<double>(tv.tv_usec);
  };
  return {us(ru.ru_utime), us(ru.ru_stime), ru.ru_nvcsw, ru.ru_nivcsw};
}
