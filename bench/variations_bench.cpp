// Ranking the endpoint variations of one set of credentials against a binding
// of many items, as the connector does before its first connection: every
// variation is scored against the whole binding.
#include <benchmark/benchmark.h>

#include <string>

#include "agent/bootstrap/variations.h"

namespace {

// items distinct addresses, the first on the credentials' own port.
std::string Binding(int64_t items) {
  std::string binding;
  for (int64_t i = 0; i < items; ++i) {
    if (!binding.empty()) binding += ',';
    binding += "10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." +
               std::to_string(i % 256) + ":" + std::to_string(6379 + i % 7);
  }
  return binding;
}

void BM_PrioritizedEndpointVariations(benchmark::State& state) {
  const std::string binding = Binding(state.range(0));
  const hm::agent::bootstrap::Creds creds{{"host", "localhost"},
                                          {"port", "6379"},
                                          {"pass", "pw"},
                                          {"source", "environment"}};
  size_t variations = 0;
  for (auto _ : state) {
    auto list = hm::agent::bootstrap::PrioritizedEndpointVariations(creds, binding, {""}, {""});
    variations = list.size();
    benchmark::DoNotOptimize(list.data());
  }
  state.counters["variations"] = static_cast<double>(variations);
}
BENCHMARK(BM_PrioritizedEndpointVariations)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
