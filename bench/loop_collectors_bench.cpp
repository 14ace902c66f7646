// The two collectors as the agent runs them each second, against a local
// redis-server started here, side by side:
//   threads  today's wiring: a ticker thread on the whole second and one
//            thread each for getStatus and getVariables, blocking I/O on
//            one pool;
//   loop     both as tasks on one event loop thread, their batches on the
//            non-blocking pool.
// Each runs on the wall-clock grid for HM_BENCH_SECONDS (default 20) per
// round, the two alternating for two rounds, so that both see the same
// machine. Besides Google Benchmark's table it prints
//   collectors_<kind>_cpu_us_per_cycle  <process CPU per second of both
//                                        collectors; the server is not
//                                        counted>
//   collectors_<kind>_wakes_per_cycle   <voluntary context switches of the
//                                        process per second>
//   collectors_loop_over_threads        <loop CPU / threads CPU>
// A cycle is one second's INFO + INFO commandstats and CONFIG GET *; the
// samples wait in their queue, which nothing drains during a round.
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "agent/health/checkin.h"
#include "base/loop.h"
#include "base/thread.h"
#include "core/ticker.h"
#include "cpu_usage.h"
#include "log/log.h"
#include "redis/getdb.h"
#include "redis/loop_collectors.h"
#include "redis/status.h"
#include "redis/variables.h"
#include "redis_server.h"

namespace {

using namespace std::chrono_literals;

struct Figures {
  double cpuUs = 0;
  double wakes = 0;
  double cycles = 0;
  void Add(const CpuUsage& before, const CpuUsage& after, size_t samples) {
    cpuUs += after.Us() - before.Us();
    wakes += static_cast<double>(after.voluntary - before.voluntary);
    cycles += static_cast<double>(samples);
  }
  double CpuPerCycle() const { return cycles > 0 ? cpuUs / cycles : -1; }
  double WakesPerCycle() const { return cycles > 0 ? wakes / cycles : -1; }
};

Figures g_threads, g_loop;

std::chrono::seconds RoundLength() {
  const char* text = std::getenv("HM_BENCH_SECONDS");
  const int n = text ? std::atoi(text) : 0;
  return std::chrono::seconds(n > 0 ? n : 20);
}

struct Env {
  hm::testing::RedisServer server;
  hm::agent::bootstrap::Creds creds{{"host", "127.0.0.1"}, {"port", server.port_text()}};
};
Env& TheEnv() {
  static Env* env = new Env;
  return *env;
}

struct Queues {
  hm::Chan<hm::telemetry::Sample> samples{4000};
  hm::Chan<hm::api::Event> events{400};
  hm::Chan<hm::api::Event> faults{5};
  hm::Chan<hm::api::StringMap> vars{10};
};

// Today's: the ticker and a thread per collector.
void RunThreads(Figures& f) {
  auto pool = hm::redis::getDB(TheEnv().creds);
  if (!pool) throw std::runtime_error(pool.error().message);
  Queues q;
  auto ticker = hm::polytick::Ticker::New(1s, 1s);
  hm::polytick::Subscription statusSub(ticker->Subscribe("getStatus"));
  hm::polytick::Subscription varsSub(ticker->Subscribe("getVariables"));
  auto statusState = hm::agent::health::checkin::StartWithTimeout("getStatus", {});
  auto varsState = hm::agent::health::checkin::StartWithTimeout("getVariables", {});
  {
    hm::Thread status("getStatus", [&] {
      hm::redis::getStatus(q.samples, q.events, q.faults, statusSub->C(), hm::redis::FromPool(*pool), statusState,
                           {.hostID = 1});
    });
    hm::Thread vars("getVariables", [&] {
      hm::redis::getVariables(q.vars, q.events, varsSub->C(), hm::redis::FromPool(*pool), varsState,
                              {.hostID = 1});
    });
    // The first cycle of each fills the kept replies; the window starts after.
    (void)q.samples.RecvFor(10s);
    const CpuUsage start = ReadCpuUsage();
    std::this_thread::sleep_for(RoundLength());
    const CpuUsage end = ReadCpuUsage();
    f.Add(start, end, q.samples.Size());
    ticker->Stop();  // the tasks' tick queues end
  }
  statusState->Exit();
  varsState->Exit();
}

// Both on one loop thread.
void RunLoop(Figures& f) {
  Queues q;
  auto loop = hm::Loop::Create().value();
  std::unique_ptr<hm::redis::LoopCollectors> collectors;
  loop->Post([&] {
    collectors = std::make_unique<hm::redis::LoopCollectors>(
        *loop, hm::redis::AsyncPoolOptionsFor(TheEnv().creds),
        hm::redis::CollectorQueues{q.samples, q.events, q.faults, q.vars},
        hm::redis::LoopCollectorsSettings{.status = {.hostID = 1}, .variables = {.hostID = 1}});
  });
  {
    hm::Thread thread("loop", [&] { loop->Run(); });
    (void)q.samples.RecvFor(10s);
    const CpuUsage start = ReadCpuUsage();
    std::this_thread::sleep_for(RoundLength());
    const CpuUsage end = ReadCpuUsage();
    f.Add(start, end, q.samples.Size());
    loop->Stop();
  }
  collectors.reset();
}

void BM_CollectorsOneSecondGrid(benchmark::State& state) {
  for (auto _ : state) {
    for (int round = 0; round < 2; ++round) {
      RunThreads(g_threads);
      RunLoop(g_loop);
    }
  }
  state.counters["threads_us_per_cycle"] = g_threads.CpuPerCycle();
  state.counters["loop_us_per_cycle"] = g_loop.CpuPerCycle();
}
BENCHMARK(BM_CollectorsOneSecondGrid)->Iterations(1)->Unit(benchmark::kSecond);

struct PrintAtExit {
  ~PrintAtExit() {
    if (g_threads.cycles == 0) return;
    std::printf("collectors_threads_cpu_us_per_cycle %.1f\n", g_threads.CpuPerCycle());
    std::printf("collectors_loop_cpu_us_per_cycle %.1f\n", g_loop.CpuPerCycle());
    std::printf("collectors_threads_wakes_per_cycle %.2f\n", g_threads.WakesPerCycle());
    std::printf("collectors_loop_wakes_per_cycle %.2f\n", g_loop.WakesPerCycle());
    std::printf("collectors_loop_over_threads %.2f\n", g_loop.CpuPerCycle() / g_threads.CpuPerCycle());
  }
} g_printAtExit;

}  // namespace
