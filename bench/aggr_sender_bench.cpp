// The packet sender framing and writing samples to a real UDP listener on
// loopback: sustained samples (and observations) per second and CPU per
// sample for samples sent at once (older than the current second), the cost
// of one paced second of an idle agent, and the sender's thread of before
// against its task on the event loop, in throughput and per agent-second.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "../tests/fakes/fake_aggregator.h"
#include "agent/runtime/loop_thread.h"
#include "aggregator/sender.h"
#include "aggregator/uri.h"
#include "base/chan.h"
#include "base/loop.h"
#include "base/thread.h"
#include "cpu_usage.h"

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

// The sender as it ran before, on a thread of its own: a blocking receive on
// the queue until the next timer, woken by each sample from another thread.
void RunOnThread(hm::aggregator::Sender& sender, const hm::Chan<Sample>& samples) {
  for (;;) {
    auto got = samples.RecvUntil(sender.NextWake());
    if (got) {
      for (; got; got = samples.TryRecv()) sender.OnSample(std::move(*got), Now::Read());
      sender.Flush();
    }
    if (got.error() == hm::RecvError::Closed) break;
    sender.OnTimer(Now::Read());
  }
  sender.Finish();
}

// Throughput, samples queued from another thread and sent at once: the
// sender on its own thread (as before) ...
void BM_PacketSenderThread(benchmark::State& state) {
  Sink sink;
  hm::Chan<Sample> samples(400);
  auto client = hm::aggregator::NewClient("udp", sink.addr());
  auto sender = hm::aggregator::NewSender(**client, true, "hm-redis-metrics", {}, Now::Read());
  hm::Thread thread("SendToAggr", [&] { RunOnThread(*sender, samples); });
  const Sample proto = SixtyMetrics(1'000'000'000);
  const CpuUsage before = ReadCpuUsage();
  for (auto _ : state) samples.Send(proto);
  samples.Close();
  thread.Join();
  const CpuUsage after = ReadCpuUsage();
  state.SetItemsProcessed(state.iterations());
  const auto n = static_cast<double>(state.iterations());
  state.counters["cpu_us_per_sample"] = (after.Us() - before.Us()) / n;
  state.counters["wakes_per_sample"] = static_cast<double>(after.voluntary - before.voluntary) / n;
}
BENCHMARK(BM_PacketSenderThread)->UseRealTime();

// ... and as a task on the event loop.
void BM_PacketSenderOnLoop(benchmark::State& state) {
  Sink sink;
  hm::Chan<Sample> samples(400);
  hm::Chan<int> token(1);
  (void)token.TrySend(1);
  hm::agent::runtime::LoopThread loop(hm::Loop::Create().value());
  hm::aggregator::StartSendToAggregator(loop, {sink.addr()}, true, "hm-redis-metrics", samples, token);
  const Sample proto = SixtyMetrics(1'000'000'000);
  const CpuUsage before = ReadCpuUsage();
  for (auto _ : state) samples.Send(proto);
  samples.Close();
  (void)token.Recv();
  const CpuUsage after = ReadCpuUsage();
  state.SetItemsProcessed(state.iterations());
  const auto n = static_cast<double>(state.iterations());
  state.counters["cpu_us_per_sample"] = (after.Us() - before.Us()) / n;
  state.counters["wakes_per_sample"] = static_cast<double>(after.voluntary - before.voluntary) / n;
}
BENCHMARK(BM_PacketSenderOnLoop)->UseRealTime();

// The agent's second, side by side on the real clocks: a task on the loop's
// whole-second grid queues the status sample (176 metrics) and the two
// self-metrics samples, as the collectors do, and the sender takes them
//   thread  on its thread of its own (as before), or
//   loop    as a task on that loop (pacing steps as its one-shot timers).
// Each runs HM_BENCH_SECONDS (default 10) per round, alternating for two
// rounds. Besides the table it prints
//   aggr_sender_<kind>_cpu_us_per_s  process CPU per agent-second (producer,
//                                    loop and sender; nothing reads the sink
//                                    during the window)
//   aggr_sender_<kind>_wakes_per_s   voluntary context switches per second
//   aggr_sender_loop_over_thread     loop CPU / thread CPU
struct Figures {
  double cpuUs = 0;
  double wakes = 0;
  double seconds = 0;
  void Add(const CpuUsage& before, const CpuUsage& after, double s) {
    cpuUs += after.Us() - before.Us();
    wakes += static_cast<double>(after.voluntary - before.voluntary);
    seconds += s;
  }
  double CpuPerSecond() const { return seconds > 0 ? cpuUs / seconds : -1; }
  double WakesPerSecond() const { return seconds > 0 ? wakes / seconds : -1; }
};
Figures g_thread, g_loop;

std::chrono::seconds RoundLength() {
  const char* text = std::getenv("HM_BENCH_SECONDS");
  const int n = text ? std::atoi(text) : 0;
  return std::chrono::seconds(n > 0 ? n : 10);
}

// The loop with the producer on its grid.
std::unique_ptr<hm::agent::runtime::LoopThread> ProducingLoop(const hm::Chan<Sample>& samples) {
  auto loop = hm::Loop::Create().value();
  auto make = [](int metrics, std::string_view prefix) {
    Sample s = hm::telemetry::NewSample(123456, 0);
    for (int i = 0; i < metrics; ++i) {
      s.Add(std::string(prefix) + std::to_string(i) + ".tput", i * 1.5, i % 2 ? 'g' : 'd');
    }
    return s;
  };
  loop->AddPeriodic("producer", 1s, 1s,
                    [samples, status = make(176, "redis.status.com_command_number_"),
                     traffic = make(4, "agents.traffic_"),
                     ticks = make(3, "agents.ticks_")](hm::TickTime t, int64_t) {
                      const auto ts = static_cast<uint32_t>(
                          std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
                      for (const Sample* proto : {&status, &traffic, &ticks}) {
                        Sample s = *proto;
                        s.Timestamp = ts;
                        (void)samples.TrySend(std::move(s));
                      }
                    });
  return std::make_unique<hm::agent::runtime::LoopThread>(std::move(loop));
}

void Window(Figures& f) {
  std::this_thread::sleep_for(1500ms);  // the first second's set-up
  const CpuUsage start = ReadCpuUsage();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(RoundLength());
  const CpuUsage end = ReadCpuUsage();
  f.Add(start, end, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
}

void RunThread(Figures& f) {
  hm::fakes::UdpAggregator sink;
  hm::Chan<Sample> samples(400);
  auto client = hm::aggregator::NewClient("udp", sink.Addr());
  auto sender = hm::aggregator::NewSender(**client, true, "hm-redis-metrics", {}, Now::Read());
  auto loop = ProducingLoop(samples);
  hm::Thread thread("SendToAggr", [&] { RunOnThread(*sender, samples); });
  Window(f);
  loop.reset();
  samples.Close();
}

void RunLoop(Figures& f) {
  hm::fakes::UdpAggregator sink;
  hm::Chan<Sample> samples(400);
  hm::Chan<int> token(1);
  (void)token.TrySend(1);
  auto loop = ProducingLoop(samples);
  hm::aggregator::StartSendToAggregator(*loop, {sink.Addr()}, true, "hm-redis-metrics", samples, token);
  Window(f);
  loop->Stop();
  (void)token.Recv();
}

void BM_SenderAgentSecond(benchmark::State& state) {
  for (auto _ : state) {
    for (int round = 0; round < 2; ++round) {
      RunThread(g_thread);
      RunLoop(g_loop);
    }
  }
  state.counters["thread_cpu_us_per_s"] = g_thread.CpuPerSecond();
  state.counters["loop_cpu_us_per_s"] = g_loop.CpuPerSecond();
  state.counters["thread_wakes_per_s"] = g_thread.WakesPerSecond();
  state.counters["loop_wakes_per_s"] = g_loop.WakesPerSecond();
}
BENCHMARK(BM_SenderAgentSecond)->Iterations(1)->Unit(benchmark::kSecond);

struct PrintAtExit {
  ~PrintAtExit() {
    if (g_thread.seconds == 0) return;
    std::printf("aggr_sender_thread_cpu_us_per_s %.1f\n", g_thread.CpuPerSecond());
    std::printf("aggr_sender_loop_cpu_us_per_s %.1f\n", g_loop.CpuPerSecond());
    std::printf("aggr_sender_thread_wakes_per_s %.2f\n", g_thread.WakesPerSecond());
    std::printf("aggr_sender_loop_wakes_per_s %.2f\n", g_loop.WakesPerSecond());
    std::printf("aggr_sender_loop_over_thread %.2f\n", g_loop.CpuPerSecond() / g_thread.CpuPerSecond());
  }
} g_printAtExit;

}  // namespace
