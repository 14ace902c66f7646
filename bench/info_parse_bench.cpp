// Parsing one INFO + INFO commandstats reply of a Redis 7 server (71
// per-command lines) into a sample. Reports heap allocations per reply
// beside the sample's own: the specimens' map nodes, names and buckets.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "alloc_counter.h"
#include "redis/status.h"

namespace {

std::string Fixture() {
  std::ifstream in(HM_BENCH_DATA "/redis7_info_commandstats.txt", std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A sample's own allocations: one map node per specimen, and its key and
// name when they are too long to be kept in place.
int64_t SampleAllocations(const hm::telemetry::Sample& s) {
  int64_t n = 0;
  for (const auto& [name, sp] : s.Points) n += 1 + (name.size() > hm::telemetry::MetricName::kInline ? 2 : 0);
  return n;
}

void BM_ParseInfo(benchmark::State& state) {
  const std::string reply = Fixture();
  if (reply.empty()) {
    state.SkipWithError("fixture missing");
    return;
  }
  hm::redis::InfoParser parser;
  int64_t extra = 0;
  int64_t specimens = 0;
  for (auto _ : state) {
    hm::telemetry::Sample sample = hm::telemetry::NewSample(1, 1700000000);
    const int64_t before = g_allocations.load(std::memory_order_relaxed);
    benchmark::DoNotOptimize(parser.Parse(reply, 1700000000, sample));
    const int64_t used = g_allocations.load(std::memory_order_relaxed) - before;
    state.PauseTiming();
    // Buckets: a handful of rehashes as the map grows.
    extra += used - SampleAllocations(sample);
    specimens = static_cast<int64_t>(sample.Points.size());
    state.ResumeTiming();
  }
  state.counters["specimens"] = static_cast<double>(specimens);
  state.counters["allocs_beyond_specimens_per_reply"] =
      benchmark::Counter(static_cast<double>(extra), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ParseInfo);

}  // namespace
