// The two collectors' cycles as their tasks run them each second, against a
// local redis-server started here: the status collector (INFO with INFO
// commandstats, parsed into a sample handed to the sample queue) and the
// configuration tracker (CONFIG GET *, compared with the last reply), each
// on a connection borrowed from one pool. Besides Google Benchmark's table
// it prints
//   collectors_cycle_cpu_ms_per_min <CPU ms of 60 cycles of both, the whole
//                                   process's; the server is not counted>
//   collectors_cycle_allocs         <heap allocations of one cycle of both>
// Cycles run back to back; the sample queue is drained between them, as the
// aggregator sender does.
#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdio>

#include "agent/health/checkin.h"
#include "alloc_counter.h"
#include "log/log.h"
#include "redis/getdb.h"
#include "redis/status.h"
#include "redis/variables.h"
#include "redis_server.h"

namespace {

double CpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double g_cpuMsPerMin = -1, g_allocs = -1;

void BM_CollectorsCycle(benchmark::State& state) {
  hm::testing::RedisServer server;
  auto pool = hm::redis::getDB({{"host", "127.0.0.1"}, {"port", server.port_text()}});
  if (!pool) {
    state.SkipWithError(pool.error().message.c_str());
    return;
  }
  hm::Chan<hm::telemetry::Sample> samples(400);
  hm::Chan<hm::api::Event> events(40);
  hm::Chan<hm::api::StringMap> vars(10);
  auto statusState = hm::agent::health::checkin::StartWithTimeout("getStatus", {});
  auto varsState = hm::agent::health::checkin::StartWithTimeout("getVariables", {});
  hm::redis::StatusCollector status(samples, events, hm::Chan<hm::api::Event>(5), hm::redis::FromPool(*pool),
                                    statusState, {.hostID = 1});
  hm::redis::VariablesTracker tracker(vars, events, hm::redis::FromPool(*pool), varsState, {.hostID = 1});
  int64_t second = 1700000000;
  auto cycle = [&] {
    const auto t = hm::polytick::TickTime{} + std::chrono::seconds(second++);
    status.Cycle(t);
    tracker.Cycle(t);
    while (samples.TryRecv()) {
    }
    while (vars.TryRecv()) {
    }
  };
  cycle();  // the first reply of each fills the kept replies and settings
  cycle();
  const int64_t allocations = g_allocations.load();
  const double start = CpuMs();
  for (auto _ : state) cycle();
  const double n = static_cast<double>(state.iterations());
  g_cpuMsPerMin = (CpuMs() - start) / n * 60;
  g_allocs = static_cast<double>(g_allocations.load() - allocations) / n;
  state.counters["cpu_ms_per_min"] = g_cpuMsPerMin;
  state.counters["allocs"] = g_allocs;
  if (statusState->Get() != "OK" || varsState->Get() != "OK") state.SkipWithError("a cycle failed");
  statusState->Exit();
  varsState->Exit();
}
BENCHMARK(BM_CollectorsCycle)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  hm::log::SetLevel(hm::log::kWarn);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("collectors_cycle_cpu_ms_per_min %.3f\n", g_cpuMsPerMin);
  std::printf("collectors_cycle_allocs %.2f\n", g_allocs);
  return 0;
}
