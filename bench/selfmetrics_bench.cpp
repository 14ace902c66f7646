// The agent's self-metrics task on a real ticker, with a consumer that reads
// the sample queue the way the aggregator sender does (wait for one, then
// take what else is queued): on a thread of its own with the ticker's own
// task (as the agent ran it), and on the loop that drives the ticker (as it
// runs now). All threads share one CPU and the batch policy, as in the
// agent. Reports per tick the process's CPU time and wakes (voluntary
// context switches, of every thread), the consumer's wakes and the samples. (Alone on its CPU the consumer here is
// not seen to run between the task's two puts, as the agent's sender was, so one wake per tick is expected with or
// without the paired put.)
#include <benchmark/benchmark.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "agent/health/checkin.h"
#include "agent/health/selfmetrics.h"
#include "base/loop.h"
#include "base/loop_task.h"
#include "base/thread.h"
#include "core/ticker.h"
#include "cpu_usage.h"
#include "pin_cpu.h"

namespace {

using namespace std::chrono_literals;

constexpr int kTicks = 40;
constexpr auto kPeriod = std::chrono::milliseconds(100);

void BM_SelfMetricsTick(benchmark::State& state) {
  PinToThisCpu(true);

  double cpuUs = 0;
  long processWakes = 0;
  int64_t wakes = 0;
  int64_t samples = 0;
  int64_t ticks = 0;
  for (auto _ : state) {
    auto ticker = hm::polytick::Ticker::New(kPeriod, -1ns);
    hm::polytick::Subscription sub(ticker->Subscribe("GetApiTraffic"));
    const hm::Chan<hm::polytick::TickTime> tickQueue = sub->C();
    hm::Chan<hm::telemetry::Sample> queue(1000);
    auto checkin = hm::agent::health::checkin::StartWithTimeout("GetApiTraffic", {});
    std::atomic<int64_t> received{0};
    std::atomic<int64_t> consumerWakes{0};
    hm::Thread consumer("bench-consumer", [&] {
      while (auto got = queue.Recv()) {
        ++consumerWakes;
        ++received;
        while (queue.TryRecv()) ++received;
      }
    });
    const CpuUsage before = ReadCpuUsage();
    hm::Thread task("bench-self", [&] {
      hm::agent::health::GetSelfMetrics(queue, 1, "bench", tickQueue, checkin, {ticker},
                                        [] { return hm::api::Stats{}; });
    });
    while (received.load() < 2 * kTicks) std::this_thread::sleep_for(kPeriod);
    const CpuUsage after = ReadCpuUsage();
    ticker->Stop();
    task.Join();
    queue.Close();
    consumer.Join();
    checkin->Exit();
    cpuUs += after.Us() - before.Us();
    processWakes += after.voluntary - before.voluntary;
    wakes += consumerWakes.load();
    samples += received.load();
    ticks += kTicks;
  }
  const double n = static_cast<double>(ticks);
  state.counters["cpu_us_per_tick"] = cpuUs / n;
  state.counters["wakes_per_tick"] = static_cast<double>(processWakes) / n;
  state.counters["consumer_wakes_per_tick"] = static_cast<double>(wakes) / n;
  state.counters["samples_per_tick"] = static_cast<double>(samples) / n;
}
BENCHMARK(BM_SelfMetricsTick)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SelfMetricsOnLoop(benchmark::State& state) {
  PinToThisCpu(true);

  double cpuUs = 0;
  long processWakes = 0;
  int64_t wakes = 0;
  int64_t samples = 0;
  int64_t ticks = 0;
  for (auto _ : state) {
    auto loop = hm::Loop::Create().value();
    // Both timers on one grid, as the agent's are on whole seconds.
    auto ticker = hm::polytick::Ticker::OnLoop(*loop, kPeriod, kPeriod);
    hm::Chan<hm::telemetry::Sample> queue(1000);
    std::atomic<int64_t> received{0};
    std::atomic<int64_t> consumerWakes{0};
    hm::Thread consumer("bench-consumer", [&] {
      while (auto got = queue.Recv()) {
        ++consumerWakes;
        ++received;
        while (queue.TryRecv()) ++received;
      }
    });
    hm::TaskSlot slot(*loop, "GetApiTraffic",
                      [&](hm::TaskSlot& s) {
                        return std::make_unique<hm::agent::health::SelfMetricsTask>(
                            s, queue, 1, "bench", std::vector<std::shared_ptr<hm::polytick::Ticker>>{ticker},
                            [] { return hm::api::Stats{}; });
                      },
                      {.period = kPeriod, .offset = kPeriod});
    const CpuUsage before = ReadCpuUsage();
    hm::Thread runner("bench-loop", [&] { loop->Run(); });
    while (received.load() < 2 * kTicks) std::this_thread::sleep_for(kPeriod);
    const CpuUsage after = ReadCpuUsage();
    loop->Stop();
    runner.Join();
    queue.Close();
    consumer.Join();
    cpuUs += after.Us() - before.Us();
    processWakes += after.voluntary - before.voluntary;
    wakes += consumerWakes.load();
    samples += received.load();
    ticks += kTicks;
  }
  const double n = static_cast<double>(ticks);
  state.counters["cpu_us_per_tick"] = cpuUs / n;
  state.counters["wakes_per_tick"] = static_cast<double>(processWakes) / n;
  state.counters["consumer_wakes_per_tick"] = static_cast<double>(wakes) / n;
  state.counters["samples_per_tick"] = static_cast<double>(samples) / n;
}
BENCHMARK(BM_SelfMetricsOnLoop)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
