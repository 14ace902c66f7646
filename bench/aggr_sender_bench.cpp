// The packet sender framing and writing samples of 60 metrics to a real UDP
// listener on loopback: sustained samples (and observations) per second and
// CPU per sample, for samples sent at once (older than the current second)
// and for samples paced because they arrive early in their second.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <atomic>
#include <string>

#include "base/thread.h"
#include "core/aggr_sender.h"
#include "../tests/fakes/fake_aggregator.h"

namespace {

using namespace std::chrono_literals;
using hm::aggregator::Now;
using hm::aggregator::Sample;

// A loopback UDP listener that drains everything on its own thread.
class Sink {
 public:
  Sink()
      : reader_("bench-sink", [this] {
          char buf[2048];
          while (!stop_) {
            if (!hm::fakes::WaitReadable(agg_.fd(), 50ms)) continue;
            while (::recv(agg_.fd(), buf, sizeof buf, MSG_DONTWAIT) > 0) {
            }
          }
        }) {}
  ~Sink() {
    stop_ = true;
    reader_.Join();
  }
  std::string addr() const { return agg_.Addr(); }

 private:
  hm::fakes::UdpAggregator agg_;
  std::atomic<bool> stop_{false};
  hm::Thread reader_;
};

Sample SixtyMetrics(uint32_t ts) {
  Sample s = hm::telemetry::NewSample(123456, ts);
  for (int i = 0; i < 60; ++i) {
    s.Add("redis.status.metric_number_" + std::to_string(i), i * 1.5, i % 2 ? 'g' : 'd');
  }
  return s;
}

void Report(benchmark::State& state, const hm::aggregator::Sender& sender, int64_t samples) {
  state.SetItemsProcessed(samples);
  state.counters["obs_per_s"] =
      benchmark::Counter(static_cast<double>(sender.Stats().cntMetrics), benchmark::Counter::kIsRate);
  state.counters["write_errors"] = static_cast<double>(sender.Stats().cntWriteErrors);
}

// Samples older than the current second: framed and written at once.
void BM_PacketSenderAtOnce(benchmark::State& state) {
  Sink sink;
  auto client = hm::aggregator::NewClient("udp", sink.addr());
  hm::aggregator::PacketSender sender(**client, "hm-redis-metrics", {}, Now::Read(), 0ns);
  const Sample proto = SixtyMetrics(1'000'000'000);
  for (auto _ : state) sender.OnSample(proto, Now::Read());
  Report(state, sender, state.iterations());
}
BENCHMARK(BM_PacketSenderAtOnce);

// Samples of the current second arriving 100 ms into it: each is queued and
// goes out at the next pacing step (clock injected, writes real).
void BM_PacketSenderPaced(benchmark::State& state) {
  Sink sink;
  auto client = hm::aggregator::NewClient("udp", sink.addr());
  const uint32_t second = 1'700'000'000;
  const auto t0 = std::chrono::steady_clock::now();
  const auto w0 = std::chrono::system_clock::time_point(std::chrono::seconds(second));
  auto at = [&](std::chrono::nanoseconds d) {
    return Now{t0 + d, w0 + std::chrono::duration_cast<std::chrono::system_clock::duration>(d)};
  };
  hm::aggregator::PacketSender sender(**client, "hm-redis-metrics", {}, at(0ns), 0ns);
  const Sample proto = SixtyMetrics(second);
  for (auto _ : state) {
    sender.OnSample(proto, at(100ms));
    sender.OnTimer(at(sender.NextWake() - t0));
  }
  Report(state, sender, state.iterations());
}
BENCHMARK(BM_PacketSenderPaced);

// The whole loop: samples through the queue to the sender's own thread.
void BM_PacketSenderLoop(benchmark::State& state) {
  Sink sink;
  hm::Chan<Sample> samples(400);
  auto client = hm::aggregator::NewClient("udp", sink.addr());
  hm::Thread loop("bench-sender", [&] {
    hm::aggregator::SendGobsToAggregator(samples, std::move(*client), "hm-redis-metrics", {});
  });
  const Sample proto = SixtyMetrics(1'000'000'000);
  for (auto _ : state) samples.Send(proto);
  samples.Close();
  loop.Join();
  state.SetItemsProcessed(state.iterations());
  state.counters["obs_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 61, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PacketSenderLoop)->UseRealTime();

}  // namespace
