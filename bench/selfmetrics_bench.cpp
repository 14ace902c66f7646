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

using Samples = hm::Chan<hm::telemetry::Sample>;

// The task as the agent ran it: on a thread of its own, ticked by the
// ticker's own task.
class OnItsThread {
 public:
  explicit OnItsThread(const Samples& queue) : queue_(queue) {}
  void Start() {
    task_ = hm::Thread("bench-self", [this] {
      hm::agent::health::GetSelfMetrics(queue_, 1, "bench", ticks_, checkin_, {ticker_},
                                        [] { return hm::api::Stats{}; });
    });
  }
  void Stop() {
    ticker_->Stop();
    task_.Join();
    checkin_->Exit();
  }

 private:
  Samples queue_;
  std::shared_ptr<hm::polytick::Ticker> ticker_ = hm::polytick::Ticker::New(kPeriod, -1ns);
  hm::polytick::Subscription sub_{ticker_->Subscribe("GetApiTraffic")};
  hm::Chan<hm::polytick::TickTime> ticks_ = sub_->C();
  std::shared_ptr<hm::agent::health::checkin::State> checkin_ =
      hm::agent::health::checkin::StartWithTimeout("GetApiTraffic", {});
  hm::Thread task_;
};

// The task as the agent runs it now: in a slot on the loop that drives the
// ticker, both timers on one grid as the agent's are on whole seconds.
class OnTheLoop {
 public:
  explicit OnTheLoop(const Samples& queue)
      : slot_(*loop_, "GetApiTraffic",
              [this, queue](hm::TaskSlot& s) {
                return std::make_unique<hm::agent::health::SelfMetricsTask>(
                    s, queue, 1, "bench", std::vector<std::shared_ptr<hm::polytick::Ticker>>{ticker_},
                    [] { return hm::api::Stats{}; });
              },
              {.period = kPeriod, .offset = kPeriod}) {}
  void Start() {
    runner_ = hm::Thread("bench-loop", [this] { loop_->Run(); });
  }
  void Stop() {
    loop_->Stop();
    runner_.Join();
  }

 private:
  std::unique_ptr<hm::Loop> loop_ = hm::Loop::Create().value();
  std::shared_ptr<hm::polytick::Ticker> ticker_ = hm::polytick::Ticker::OnLoop(*loop_, kPeriod, kPeriod);
  hm::TaskSlot slot_;
  hm::Thread runner_;
};

template <typename Task>
void MeasureTicks(benchmark::State& state) {
  PinToThisCpu(true);

  double cpuUs = 0;
  long processWakes = 0;
  int64_t wakes = 0;
  int64_t samples = 0;
  int64_t ticks = 0;
  for (auto _ : state) {
    Samples queue(1000);
    std::atomic<int64_t> received{0};
    std::atomic<int64_t> consumerWakes{0};
    hm::Thread consumer("bench-consumer", [&] {
      while (auto got = queue.Recv()) {
        ++consumerWakes;
        ++received;
        while (queue.TryRecv()) ++received;
      }
    });
    Task task(queue);
    const CpuUsage before = ReadCpuUsage();
    task.Start();
    while (received.load() < 2 * kTicks) std::this_thread::sleep_for(kPeriod);
    const CpuUsage after = ReadCpuUsage();
    task.Stop();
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

void BM_SelfMetricsTick(benchmark::State& state) { MeasureTicks<OnItsThread>(state); }
BENCHMARK(BM_SelfMetricsTick)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SelfMetricsOnLoop(benchmark::State& state) { MeasureTicks<OnTheLoop>(state); }
BENCHMARK(BM_SelfMetricsOnLoop)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
