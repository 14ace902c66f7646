// The cost of the Redis paths the agent runs all the time, against a local
// redis-server started here: a verified TLS dial with the system store, and
// the one-second cycle on pooled connections, each borrowed with its test
// PING. Besides Google Benchmark's table it prints
//   tls_handshake_cpu_ms_redis <CPU ms of one TLS dial, store loaded>
//   redis_cycle_cpu_ms_per_min <CPU ms of 60 plain cycles: INFO, then
//                               CONFIG GET *, each on a borrowed connection,
//                               read into Replies kept between cycles>
//   redis_cycle_allocs <heap allocations of one plain cycle>
//   redis_agent_cycle_cpu_ms_per_min <CPU ms of 60 cycles as the collectors
//                               run them: INFO with INFO commandstats
//                               pipelined, then the variables' CONFIG GET *,
//                               into the replies the collectors keep>
//   redis_agent_cycle_allocs <heap allocations of one such cycle>
// CPU is the whole process's (CLOCK_PROCESS_CPUTIME_ID); the server runs in
// its own process and is not counted. Cycles run back to back, so the
// figure leaves out what waking from idle once a second adds.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <new>
#include <sstream>
#include <string>

#include "alloc_counter.h"
#include "redis/conn.h"
#include "redis/getdb.h"
#include "redis/status.h"
#include "redis/variables.h"
#include "redis_server.h"


namespace {

using hm::testing::RedisServer;
using hm::testing::RedisTlsCerts;
using hm::testing::TempDir;

double CpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The servers and the trust set-up, made once for the whole run.
struct Env {
  TempDir dir;
  RedisTlsCerts certs = RedisTlsCerts::Make(dir);
  RedisServer plain;
  RedisServer tls{RedisServer::Options{.password = "", .tls_cert = certs.server_cert, .tls_key = certs.server_key}};

  Env() {
    // The system store with the test CA added, so that a dial without a CA
    // file verifies against a store of the real size.
    std::string bundle = dir.File("system-plus-test.pem");
    std::ofstream(bundle) << Slurp("/etc/ssl/certs/ca-certificates.crt") << Slurp(certs.ca);
    setenv("SSL_CERT_FILE", bundle.c_str(), 1);
  }
};
Env* g_env = nullptr;

double g_handshakeMs = -1, g_cycleMs = -1, g_cycleAllocs = -1;

void BM_TlsDial(benchmark::State& state) {
  hm::redis::DialOptions options;
  options.tls = true;
  std::string addr = "localhost:" + g_env->tls.port_text();
  auto warm = hm::redis::Conn::Dial(addr, options);  // loads the store where it is cached
  if (!warm) {
    state.SkipWithError(warm.error().message.c_str());
    return;
  }
  double cpu = 0;
  for (auto _ : state) {
    double start = CpuMs();
    auto conn = hm::redis::Conn::Dial(addr, options);
    cpu += CpuMs() - start;
    if (!conn) {
      state.SkipWithError(conn.error().message.c_str());
      return;
    }
  }
  g_handshakeMs = cpu / static_cast<double>(state.iterations());
  state.counters["cpu_ms"] = g_handshakeMs;
}
BENCHMARK(BM_TlsDial)->Iterations(40)->Unit(benchmark::kMillisecond);

// One cycle: what it costs per minute at one a second, and its allocations.
template <typename Cycle>
void RunCycle(benchmark::State& state, Cycle cycle, double& cpuMsPerMin, double* allocs) {
  hm::agent::Creds creds = {{"host", "127.0.0.1"}, {"port", g_env->plain.port_text()}};
  auto pool = hm::redis::getDB(creds);
  if (!pool) {
    state.SkipWithError(pool.error().message.c_str());
    return;
  }
  if (!cycle(**pool)) {  // the pool holds its connection from here on
    state.SkipWithError("the cycle failed");
    return;
  }
  int64_t allocations = g_allocations.load();
  double start = CpuMs();
  for (auto _ : state) cycle(**pool);
  double n = static_cast<double>(state.iterations());
  cpuMsPerMin = (CpuMs() - start) / n * 60;
  state.counters["cpu_ms_per_min"] = cpuMsPerMin;
  double perCycle = static_cast<double>(g_allocations.load() - allocations) / n;
  state.counters["allocs"] = perCycle;
  if (allocs != nullptr) *allocs = perCycle;
}

// The commands, encoded once as the collectors keep them.
const hm::redis::Command& InfoCommand() {
  static const hm::redis::Command kInfo{"INFO"};
  return kInfo;
}
const hm::redis::Command& ConfigGetCommand() {
  static const hm::redis::Command kConfigGet{"CONFIG", "GET", "*"};
  return kConfigGet;
}

// Out of line, so that an instruction count can be limited to it
// (callgrind --toggle-collect='*PlainCycle*'). The replies are read into
// Replies the caller keeps from one cycle to the next, which a collector
// does by holding them as members: read again, they allocate nothing.
[[gnu::noinline]] bool PlainCycle(hm::redis::Pool& pool) {
  static hm::redis::Reply replies[2];
  const hm::redis::Command* commands[2] = {&InfoCommand(), &ConfigGetCommand()};
  for (int i = 0; i < 2; ++i) {
    auto conn = pool.Get();
    if (!conn || !(*conn)->Do(*commands[i], replies[i])) return false;
  }
  return true;
}

// The same with a new Reply for each answer (Conn::Do without a Reply).
[[gnu::noinline]] bool FreshRepliesCycle(hm::redis::Pool& pool) {
  bool ok = true;
  for (const auto* command : {&InfoCommand(), &ConfigGetCommand()}) {
    auto conn = pool.Get();
    if (!conn) return false;
    auto reply = (*conn)->Do(*command);
    ok = ok && reply.has_value();
    benchmark::DoNotOptimize(reply);
  }
  return ok;
}

// As the collectors run it, into the replies and text they keep as members.
[[gnu::noinline]] bool AgentCycle(hm::redis::Pool& pool) {
  static std::array<hm::redis::Reply, 2> infoReplies;
  static std::string info;
  static hm::redis::Reply config;
  bool ok = true;
  {
    auto conn = pool.Get();
    if (!conn) return false;
    ok = ok && hm::redis::fetchInfo(**conn, infoReplies, info).has_value();
    benchmark::DoNotOptimize(info);
  }
  {
    auto conn = pool.Get();
    if (!conn) return false;
    ok = ok && hm::redis::fetchConfig(**conn, config).has_value();
    benchmark::DoNotOptimize(config);
  }
  return ok;
}

double g_agentCycleMs = -1, g_agentCycleAllocs = -1, g_freshMs = -1;

void BM_RedisCycle(benchmark::State& state) { RunCycle(state, PlainCycle, g_cycleMs, &g_cycleAllocs); }
BENCHMARK(BM_RedisCycle)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_RedisCycleFreshReplies(benchmark::State& state) { RunCycle(state, FreshRepliesCycle, g_freshMs, nullptr); }
BENCHMARK(BM_RedisCycleFreshReplies)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_RedisAgentCycle(benchmark::State& state) { RunCycle(state, AgentCycle, g_agentCycleMs, &g_agentCycleAllocs); }
BENCHMARK(BM_RedisAgentCycle)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  auto env = std::make_unique<Env>();
  g_env = env.get();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("tls_handshake_cpu_ms_redis %.3f\n", g_handshakeMs);
  std::printf("redis_cycle_cpu_ms_per_min %.3f\n", g_cycleMs);
  std::printf("redis_cycle_allocs %.1f\n", g_cycleAllocs);
  std::printf("redis_agent_cycle_cpu_ms_per_min %.3f\n", g_agentCycleMs);
  std::printf("redis_agent_cycle_allocs %.1f\n", g_agentCycleAllocs);
  return 0;
}
