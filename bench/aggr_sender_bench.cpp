// The packet sender framing and writing samples to a real UDP listener on
// loopback: sustained samples (and observations) per second and CPU per
// sample for samples sent at once (older than the current second), and the
// cost of one paced second of an idle agent.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <atomic>
#include <string>

#include "../tests/fakes/fake_aggregator.h"
#include "aggregator/sender.h"
#include "base/thread.h"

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
  for (auto _ : state) {
    sender.OnSample(proto, Now::Read());
    sender.Flush();
  }
  Report(state, sender, state.iterations());
}
BENCHMARK(BM_PacketSenderAtOnce);

// One second of an idle agent: the status sample (176 metrics) and two
// small ones arrive in the first few milliseconds of their second and go out
// at the pacing steps that follow (clock injected, writes real). Reports the
// CPU per agent-second and the timer wakes and datagrams it takes.
void BM_PacketSenderSecond(benchmark::State& state) {
  Sink sink;
  auto client = hm::aggregator::NewClient("udp", sink.addr());
  const uint32_t first = 1'700'000'000;
  const auto t0 = std::chrono::steady_clock::now();
  const auto w0 = std::chrono::system_clock::time_point(std::chrono::seconds(first));
  auto at = [&](std::chrono::nanoseconds d) {
    return Now{t0 + d, w0 + std::chrono::duration_cast<std::chrono::system_clock::duration>(d)};
  };
  hm::aggregator::PacketSender sender(**client, "hm-redis-metrics", {}, at(0ns), 0ns);
  auto make = [](uint32_t ts, int metrics, std::string_view prefix) {
    Sample s = hm::telemetry::NewSample(123456, ts);
    for (int i = 0; i < metrics; ++i) {
      s.Add(std::string(prefix) + std::to_string(i) + ".tput", i * 1.5, i % 2 ? 'g' : 'd');
    }
    return s;
  };
  int64_t wakes = 0;
  int64_t seconds = 0;
  int64_t datagrams = 0;
  for (auto _ : state) {
    const std::chrono::nanoseconds base = std::chrono::seconds(seconds);
    const uint32_t ts = first + static_cast<uint32_t>(seconds);
    // The producers' work is not the sender's.
    state.PauseTiming();
    Sample status = make(ts, 176, "redis.status.com_command_number_");
    Sample traffic = make(ts, 4, "agents.traffic_");
    Sample ticks = make(ts, 3, "agents.ticks_");
    const int64_t writesBefore = sender.Stats().cntWrites;
    state.ResumeTiming();
    sender.OnSample(std::move(status), at(base + 2ms));
    sender.OnSample(std::move(traffic), at(base + 3ms));
    sender.OnSample(std::move(ticks), at(base + 5ms));
    while (sender.Pending() > 0) {
      sender.OnTimer(at(sender.NextWake() - t0));
      ++wakes;
    }
    // The statistics reset every ten injected minutes: count per second.
    const int64_t writes = sender.Stats().cntWrites;
    datagrams += writes >= writesBefore ? writes - writesBefore : writes;
    ++seconds;
  }
  state.SetItemsProcessed(seconds);  // agent-seconds
  state.counters["timer_wakes_per_s"] = static_cast<double>(wakes) / static_cast<double>(seconds);
  state.counters["datagrams_per_s"] = static_cast<double>(datagrams) / static_cast<double>(seconds);
  state.counters["write_errors"] = static_cast<double>(sender.Stats().cntWriteErrors);
}
BENCHMARK(BM_PacketSenderSecond);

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
