// The shared ticker's fan-out as the agent runs it: one ticker task on a
// real timer waking N holders, each in its own thread taking every tick,
// all pinned to one CPU as the agent's threads are. Reports the process's
// CPU time and voluntary context switches per tick (both include the timer
// wake of the ticker task and the wake of each holder).
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/signal.h"
#include "base/thread.h"
#include "core/ticker.h"

namespace {

using namespace std::chrono_literals;

constexpr int kTicks = 300;

struct Usage {
  double cpuUs;
  long voluntary;
};

Usage Now() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto us = [](const timeval& tv) { return tv.tv_sec * 1e6 + static_cast<double>(tv.tv_usec); };
  return {us(ru.ru_utime) + us(ru.ru_stime), ru.ru_nvcsw};
}

// Every thread started afterwards inherits the calling thread's CPU.
void PinToOneCpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(sched_getcpu(), &set);
  (void)sched_setaffinity(0, sizeof set, &set);
}

void BM_TickerFanOut(benchmark::State& state) {
  PinToOneCpu();
  const int holders = static_cast<int>(state.range(0));
  double cpuUs = 0;
  long wakes = 0;
  int64_t ticks = 0;
  for (auto _ : state) {
    auto ticker = hm::polytick::Ticker::New(2ms, -1ns);
    std::atomic<int> taken{0};
    hm::Signal done;
    std::vector<hm::Thread> threads;
    std::vector<hm::Chan<hm::polytick::TickTime>> queues;
    for (int i = 0; i < holders; ++i) {
      hm::polytick::Subscriber sub = ticker->Subscribe("holder" + std::to_string(i));
      queues.push_back(sub.C());
    }
    const Usage before = Now();
    for (int i = 0; i < holders; ++i) {
      threads.emplace_back("bench-holder", [q = queues[i], i, &taken, done] {
        while (q.Recv()) {
          if (i == 0 && taken.fetch_add(1) + 1 == kTicks) done.Close();
        }
      });
    }
    done.Wait();
    const Usage after = Now();
    ticker->Stop();
    threads.clear();
    cpuUs += after.cpuUs - before.cpuUs;
    wakes += after.voluntary - before.voluntary;
    ticks += kTicks;
  }
  state.counters["cpu_us_per_tick"] = cpuUs / static_cast<double>(ticks);
  state.counters["wakes_per_tick"] = static_cast<double>(wakes) / static_cast<double>(ticks);
}
BENCHMARK(BM_TickerFanOut)->Arg(1)->Arg(3)->Arg(8)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
