// Puts the calling thread on the CPU it runs on, with the normal or the
// batch scheduling policy, as the agent runs its tasks: every thread started
// afterwards inherits both.
#pragma once

#include <sched.h>

inline void PinToThisCpu(bool batch) {
  const sched_param param{};
  (void)sched_setscheduler(0, batch ? SCHED_BATCH : SCHED_OTHER, &param);
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(sched_getcpu(), &set);
  (void)sched_setaffinity(0, sizeof set, &set);
}
