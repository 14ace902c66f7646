// Throughput of the two aggregator framings on a realistic sample: 100
// observations with names of 20 to 40 bytes.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "aggregator/wire.h"
#include "alloc_counter.h"

namespace {

using hm::telemetry::Observation;

// before must be read just ahead of the timed loop. The growth since then is divided by the
// iterations, so the figure is per pass over the whole sample, not per observation.
void ReportAllocations(benchmark::State& state, int64_t before) {
  state.counters["allocs_per_iter"] = benchmark::Counter(static_cast<double>(g_allocations.load() - before) /
                                                         static_cast<double>(state.iterations()));
}

// The fixed seed gives both benchmarks the same observations, which keeps their figures
// comparable.
std::vector<Observation> RealisticSample() {
  std::mt19937 rng(42);
  const char letters[] = {'g', 'd', 'c', 't'};
  std::vector<Observation> obs;
  for (int i = 0; i < 100; ++i) {
    // The prefix has 13 characters and the tail 7 to 27, which gives the 20 to 40 bytes.
    std::string name = "redis.status." + std::string(7 + rng() % 21, 'a' + i % 26);
    double value = (i % 3 == 0) ? static_cast<double>(rng() % 100000) : (rng() % 1000000) / 7.0;
    obs.push_back({123456, name, value, letters[i % 4], 1700000000, 0});
  }
  return obs;
}

void BM_BinaryFrames(benchmark::State& state) {
  auto obs = RealisticSample();
  hm::aggregator::FrameBuffer buf(static_cast<size_t>(state.range(0)));
  size_t bytes = 0;
  const int64_t allocations = g_allocations.load();
  for (auto _ : state) {
    size_t sent = 0;
    // One frame may take only part of the sample: if 60 observations fit, count is 60 and the next
    // call encodes from there. The loop ends only if each call takes at least one.
    while (sent < obs.size()) {
      auto r = hm::aggregator::encodeObservationsBinbuf(std::span(obs).subspan(sent), buf);
      benchmark::DoNotOptimize(buf.bytes().data());
      bytes += buf.bytes().size();
      sent += r.count;
    }
  }
  ReportAllocations(state, allocations);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * obs.size()));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_BinaryFrames)->Arg(hm::aggregator::kDatagramFrameSize)->Arg(hm::aggregator::kStreamFrameSize);

void BM_TextLines(benchmark::State& state) {
  auto obs = RealisticSample();
  hm::aggregator::TextDatagrams batch;
  size_t bytes = 0;
  auto send = [&](std::string_view d) {
    benchmark::DoNotOptimize(d.data());
    bytes += d.size();
  };
  // Read after obs and batch are built, so allocations made in setting them up stay out of the
  // result.
  const int64_t allocations = g_allocations.load();
  for (auto _ : state) {
    for (const auto& o : obs) batch.Add(o, send);
    // Finish gets the same callback as Add, so whatever it sends counts towards this pass's bytes.
    batch.Finish(send);
  }
  ReportAllocations(state, allocations);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * obs.size()));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_TextLines);

}  // namespace
