// The shared ticker's fan-out as the agent runs it: one ticker task on a
// real timer waking N holders, each in its own thread taking every tick,
// all pinned to one CPU as the agent's threads are. Reports the process's
// CPU time and voluntary context switches per tick (both include the timer
// wake of the ticker task and the wake of each holder), and the involuntary
// ones: under the normal policy a woken holder preempts the ticker task,
// under the batch policy the agent runs with it waits for the ticker task to
// sleep (second argument: 0 normal, 1 batch).
#include <benchmark/benchmark.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/signal.h"
#include "base/thread.h"
#include "core/ticker.h"
#include "cpu_usage.h"
#include "pin_cpu.h"

namespace {

using namespace std::chrono_literals;

// Ticks 100 ms apart: holders that have slept that long are placed by the
// scheduler as the agent's one-second sleepers are (at a few milliseconds
// the batch policy made no difference to preemption, at 100 ms it does).
constexpr int kTicks = 40;
constexpr auto kPeriod = std::chrono::milliseconds(100);

void BM_TickerFanOut(benchmark::State& state) {
  PinToThisCpu(state.range(1) != 0);
  const int holders = static_cast<int>(state.range(0));
  double cpuUs = 0;
  long wakes = 0;
  long preempted = 0;
  int64_t ticks = 0;
  for (auto _ : state) {
    auto ticker = hm::polytick::Ticker::New(kPeriod, -1ns);
    std::atomic<int> taken{0};
    hm::Signal done;
    std::vector<hm::Thread> threads;
    std::vector<hm::Chan<hm::polytick::TickTime>> queues;
    for (int i = 0; i < holders; ++i) {
      hm::polytick::Subscriber sub = ticker->Subscribe("holder" + std::to_string(i));
      queues.push_back(sub.C());
    }
    const CpuUsage before = ReadCpuUsage();
    for (int i = 0; i < holders; ++i) {
      threads.emplace_back("bench-holder", [q = queues[i], i, &taken, done] {
        while (q.Recv()) {
          if (i == 0 && taken.fetch_add(1) + 1 == kTicks) done.Close();
        }
      });
    }
    done.Wait();
    const CpuUsage after = ReadCpuUsage();
    ticker->Stop();
    threads.clear();
    cpuUs += after.Us() - before.Us();
    wakes += after.voluntary - before.voluntary;
    preempted += after.involuntary - before.involuntary;
    ticks += kTicks;
  }
  state.counters["cpu_us_per_tick"] = cpuUs / static_cast<double>(ticks);
  state.counters["wakes_per_tick"] = static_cast<double>(wakes) / static_cast<double>(ticks);
  state.counters["preempted_per_tick"] = static_cast<double>(preempted) / static_cast<double>(ticks);
  const sched_param param{};
  (void)sched_setscheduler(0, SCHED_OTHER, &param);
}
BENCHMARK(BM_TickerFanOut)
    ->ArgsProduct({{1, 3, 8}, {0, 1}})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
