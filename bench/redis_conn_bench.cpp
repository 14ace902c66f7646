// The cost of the Redis paths the agent runs all the time, against a local
// redis-server started here: a verified TLS dial with the system store, and
// the one-second cycle on pooled connections, each borrowed with its test
// PING. Besides Google Benchmark's table it prints
//   tls_handshake_cpu_ms_redis <CPU ms of one TLS dial, store loaded>
//   redis_cycle_cpu_ms_per_min <CPU ms of 60 plain cycles: INFO, then
//                               CONFIG GET *, each on a borrowed connection,
//                               read into Replies kept between cycles>
//   redis_cycle_allocs <heap allocations of one plain cycle>
//   redis_cycle_cpu_ms_per_min_busy_cores <the same 60 plain cycles, while a
//                               spinner thread of the lowest priority
//                               (SCHED_IDLE) on every CPU keeps the CPUs
//                               from going idle; the cycle thread's own CPU>
//   redis_cycle_instructions <user-space instructions of one plain cycle on
//                               the cycle thread (hardware counter; -1 where
//                               the machine gives none)>
//   redis_agent_cycle_cpu_ms_per_min <CPU ms of 60 cycles as the collectors
//                               run them: INFO with INFO commandstats
//                               pipelined, then the variables' CONFIG GET *,
//                               into the replies the collectors keep>
//   redis_agent_cycle_allocs <heap allocations of one such cycle>
//   redis_agent_cycle_instructions <as redis_cycle_instructions, for it>
//   redis_cycle_floor_cpu_ms_per_min <the same exchanges done as cheaply as
//                               a client can: the same bytes written on two
//                               kept sockets, each reply read until its
//                               framing says it is whole, nothing parsed;
//                               blocks of these cycles alternate with
//                               blocks of plain cycles, so both see the
//                               same machine>
//   redis_cycle_paired_cpu_ms_per_min <the plain cycles of those blocks>
//   redis_cycle_over_floor <the paired figure over the floor: what the
//                               client adds to the round trips themselves>
// CPU is the whole process's (CLOCK_PROCESS_CPUTIME_ID), except on the
// busy-cores line; the server runs in its own process and is not counted.
// Cycles run back to back, so the figures leave out what waking from idle
// once a second adds.
//
// The two plain-cycle figures tell apart the two parts of its cost. Each
// cycle waits twice for the server; on a virtual machine a wait that lets
// the CPU go idle is charged far more than the code around it, so the
// primary figure swings with how idle the machine is. With every CPU kept
// busy by the spinners no wait idles a CPU, and what remains is mostly the
// code's own cost (with the system calls), steady from run to run. The
// spinners yield to every normal thread, the server's included. The floor
// tells the round trips' share from the client's on a quiet machine.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/perf_event.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "alloc_counter.h"
#include "cpu_usage.h"
#include "net/dial.h"
#include "redis/client/conn.h"
#include "redis/getdb.h"
#include "redis/status.h"
#include "redis/variables.h"
#include "redis_server.h"
#include "resp_walk.h"

namespace {

using hm::testing::RedisServer;
using hm::testing::RedisTlsCerts;
using hm::testing::TempDir;

double CpuMs(clockid_t clock = CLOCK_PROCESS_CPUTIME_ID) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// User-space instructions retired by the calling thread, from a hardware
// counter; Read gives -1 where the machine has none to offer.
class InstructionCounter {
 public:
  InstructionCounter() {
    perf_event_attr attr{};
    attr.size = sizeof attr;
    attr.type = PERF_TYPE_HARDWARE;
    attr.config = PERF_COUNT_HW_INSTRUCTIONS;
    attr.exclude_kernel = 1;
    attr.exclude_hv = 1;
    fd_ = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
  }
  ~InstructionCounter() {
    if (fd_ >= 0) close(fd_);
  }
  InstructionCounter(const InstructionCounter&) = delete;
  InstructionCounter& operator=(const InstructionCounter&) = delete;

  double Read() const {
    uint64_t n = 0;
    if (fd_ < 0 || read(fd_, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) return -1;
    return static_cast<double>(n);
  }

 private:
  int fd_ = -1;
};

// One thread per CPU spinning at the lowest priority while it lives, so
// that no CPU goes idle while the code measured waits.
class Spinners {
 public:
  Spinners() {
    unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) {
      threads_.emplace_back([this] {
        sched_param param{};
        if (pthread_setschedparam(pthread_self(), SCHED_IDLE, &param) != 0) {
          // Without SCHED_IDLE, the weakest nice level.
          setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
        }
        // pause: easy on a hyperthread sibling running the code measured.
        while (!stop_.load(std::memory_order_relaxed)) __builtin_ia32_pause();
      });
    }
  }
  ~Spinners() {
    stop_.store(true);
    for (auto& t : threads_) t.join();
  }
  Spinners(const Spinners&) = delete;
  Spinners& operator=(const Spinners&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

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
  RedisServer tls{
      RedisServer::Options{.password = "", .tls_cert = certs.server_cert, .tls_key = certs.server_key}};

  Env() {
    // The system store with the test CA added, so that a dial without a CA
    // file verifies against a store of the real size.
    std::string bundle = dir.File("system-plus-test.pem");
    std::ofstream(bundle) << Slurp("/etc/ssl/certs/ca-certificates.crt") << Slurp(certs.ca);
    setenv("SSL_CERT_FILE", bundle.c_str(), 1);
  }
};
Env* g_env = nullptr;

double g_handshakeMs = -1;

void BM_TlsDial(benchmark::State& state) {
  hm::redis::client::DialOptions options;
  options.tls = true;
  std::string addr = "localhost:" + g_env->tls.port_text();
  auto warm = hm::redis::client::Conn::Dial(addr, options);  // loads the store where it is cached
  if (!warm) {
    state.SkipWithError(warm.error().message.c_str());
    return;
  }
  double cpu = 0;
  for (auto _ : state) {
    double start = CpuMs();
    auto conn = hm::redis::client::Conn::Dial(addr, options);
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

// What one cycle costs.
struct Figures {
  double cpuMsPerMin = -1;
  double allocs = -1;
  double instructions = -1;
};

// One cycle: what it costs per minute at one a second, its allocations and
// its instructions. busyCores: with spinners on every CPU, counting the
// cycle thread's CPU alone.
template <typename Cycle>
void RunCycle(benchmark::State& state, Cycle cycle, Figures& figures, bool busyCores = false) {
  hm::agent::bootstrap::Creds creds = {{"host", "127.0.0.1"}, {"port", g_env->plain.port_text()}};
  auto pool = hm::redis::getDB(creds);
  if (!pool) {
    state.SkipWithError(pool.error().message.c_str());
    return;
  }
  if (!cycle(**pool)) {  // the pool holds its connection from here on
    state.SkipWithError("the cycle failed");
    return;
  }
  std::unique_ptr<Spinners> spinners;
  if (busyCores) spinners = std::make_unique<Spinners>();
  const clockid_t clock = busyCores ? CLOCK_THREAD_CPUTIME_ID : CLOCK_PROCESS_CPUTIME_ID;
  InstructionCounter counter;
  int64_t allocations = g_allocations.load();
  double instructions = counter.Read();
  const CpuUsage threadStart = ReadCpuUsage(RUSAGE_THREAD);
  double start = CpuMs(clock);
  for (auto _ : state) cycle(**pool);
  double cpu = CpuMs(clock) - start;
  double n = static_cast<double>(state.iterations());
  const CpuUsage threadEnd = ReadCpuUsage(RUSAGE_THREAD);
  // Where the cycle thread's time goes (tick-sampled, so coarse).
  state.counters["user_ms_per_min"] = (threadEnd.userUs - threadStart.userUs) / 1e3 / n * 60;
  state.counters["sys_ms_per_min"] = (threadEnd.sysUs - threadStart.sysUs) / 1e3 / n * 60;
  if (instructions >= 0) instructions = (counter.Read() - instructions) / n;
  spinners.reset();
  figures.cpuMsPerMin = cpu / n * 60;
  figures.allocs = static_cast<double>(g_allocations.load() - allocations) / n;
  figures.instructions = instructions;
  state.counters["cpu_ms_per_min"] = figures.cpuMsPerMin;
  state.counters["allocs"] = figures.allocs;
  state.counters["instructions"] = instructions;
}

// The commands, encoded once as the collectors keep them.
const hm::redis::client::Command& InfoCommand() {
  static const hm::redis::client::Command kInfo{"INFO"};
  return kInfo;
}
const hm::redis::client::Command& ConfigGetCommand() {
  static const hm::redis::client::Command kConfigGet{"CONFIG", "GET", "*"};
  return kConfigGet;
}

// Out of line, so that an instruction count can be limited to it
// (callgrind --toggle-collect='*PlainCycle*'). The replies are read into
// Replies the caller keeps from one cycle to the next, which a collector
// does by holding them as members: read again, they allocate nothing.
[[gnu::noinline]] bool PlainCycle(hm::redis::client::Pool& pool) {
  static hm::redis::client::Reply replies[2];
  const hm::redis::client::Command* commands[2] = {&InfoCommand(), &ConfigGetCommand()};
  for (int i = 0; i < 2; ++i) {
    auto conn = pool.Get();
    if (!conn || !(*conn)->Do(*commands[i], replies[i])) return false;
  }
  return true;
}

// The same with a new Reply for each answer (Conn::Do without a Reply).
[[gnu::noinline]] bool FreshRepliesCycle(hm::redis::client::Pool& pool) {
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
[[gnu::noinline]] bool AgentCycle(hm::redis::client::Pool& pool) {
  static std::array<hm::redis::client::Reply, 2> infoReplies;
  static std::string info;
  static hm::redis::client::Reply config;
  bool ok = true;
  {
    auto conn = pool.Get();
    if (!conn) return false;
    ok = ok && hm::redis::FetchInfo(**conn, infoReplies, info).has_value();
    benchmark::DoNotOptimize(info);
  }
  {
    auto conn = pool.Get();
    if (!conn) return false;
    ok = ok && hm::redis::FetchConfig(**conn, config).has_value();
    benchmark::DoNotOptimize(config);
  }
  return ok;
}

Figures g_cycle, g_busyCycle, g_freshCycle, g_agentCycle;

// Two kept connections and the plain cycle's bytes, written and read back
// with nothing else done.
class RawCycle {
 public:
  // The agent's own dialer: the same socket options as its connections,
  // but blocking, so that a reply is read with one call.
  explicit RawCycle(const std::string& address) {
    for (auto& conn : conns_) {
      auto c = hm::net::Dial(nullptr, "tcp", address, std::chrono::seconds(10));
      if (!c) continue;
      const int flags = fcntl(c->fd(), F_GETFL);
      if (flags >= 0 && fcntl(c->fd(), F_SETFL, flags & ~O_NONBLOCK) == 0) conn = std::move(*c);
    }
  }

  bool operator()() {
    static constexpr std::string_view kRequests[2] = {
        "*1\r\n$4\r\nPING\r\n*1\r\n$4\r\nINFO\r\n",
        "*1\r\n$4\r\nPING\r\n*3\r\n$6\r\nCONFIG\r\n$3\r\nGET\r\n$1\r\n*\r\n"};
    for (int i = 0; i < 2; ++i) {
      if (!conns_[i].valid() || send(conns_[i].fd(), kRequests[i].data(), kRequests[i].size(), MSG_NOSIGNAL) !=
                                    static_cast<ssize_t>(kRequests[i].size())) {
        return false;
      }
      // The PING's answer, then the command's.
      size_t have = 0, done = 0;
      for (int replies = 0; replies < 2;) {
        const char* at = buf_.data() + done;
        const hm::bench::Walk w = hm::bench::WalkReply(&at, buf_.data() + have);
        if (w == hm::bench::Walk::kBad) return false;
        if (w == hm::bench::Walk::kDone) {
          done = static_cast<size_t>(at - buf_.data());
          ++replies;
          continue;
        }
        if (have == buf_.size()) return false;
        const ssize_t got =
            recv(conns_[i].fd(), buf_.data() + have, std::min<size_t>(16384, buf_.size() - have), 0);
        if (got <= 0) return false;
        have += static_cast<size_t>(got);
      }
    }
    return true;
  }

 private:
  hm::net::Conn conns_[2];
  std::array<char, 1 << 20> buf_{};
};

double g_floorMsPerMin = -1, g_pairedMsPerMin = -1;

// Blocks of plain cycles and of raw ones, alternating, each timed alone.
void BM_RedisCycleVsFloor(benchmark::State& state) {
  hm::agent::bootstrap::Creds creds = {{"host", "127.0.0.1"}, {"port", g_env->plain.port_text()}};
  auto pool = hm::redis::getDB(creds);
  if (!pool) {
    state.SkipWithError(pool.error().message.c_str());
    return;
  }
  auto raw = std::make_unique<RawCycle>("127.0.0.1:" + g_env->plain.port_text());
  if (!PlainCycle(**pool) || !(*raw)()) {
    state.SkipWithError("the cycle failed");
    return;
  }
  constexpr int kBlock = 100;
  double plainMs = 0, rawMs = 0;
  int64_t blocks = 0;
  for (auto _ : state) {
    double start = CpuMs();
    for (int i = 0; i < kBlock; ++i) PlainCycle(**pool);
    double mid = CpuMs();
    for (int i = 0; i < kBlock; ++i) {
      if (!(*raw)()) {
        state.SkipWithError("the raw cycle failed");
        return;
      }
    }
    rawMs += CpuMs() - mid;
    plainMs += mid - start;
    ++blocks;
  }
  const double n = static_cast<double>(blocks * kBlock);
  g_pairedMsPerMin = plainMs / n * 60;
  g_floorMsPerMin = rawMs / n * 60;
  state.counters["plain_ms_per_min"] = g_pairedMsPerMin;
  state.counters["floor_ms_per_min"] = g_floorMsPerMin;
}

void BM_RedisCycle(benchmark::State& state) { RunCycle(state, PlainCycle, g_cycle); }
BENCHMARK(BM_RedisCycle)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_RedisCycleBusyCores(benchmark::State& state) { RunCycle(state, PlainCycle, g_busyCycle, true); }
BENCHMARK(BM_RedisCycleBusyCores)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_RedisCycleFreshReplies(benchmark::State& state) { RunCycle(state, FreshRepliesCycle, g_freshCycle); }
BENCHMARK(BM_RedisCycleFreshReplies)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_RedisAgentCycle(benchmark::State& state) { RunCycle(state, AgentCycle, g_agentCycle); }
BENCHMARK(BM_RedisAgentCycle)->Iterations(2000)->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_RedisCycleVsFloor)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  auto env = std::make_unique<Env>();
  g_env = env.get();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("tls_handshake_cpu_ms_redis %.3f\n", g_handshakeMs);
  std::printf("redis_cycle_cpu_ms_per_min %.3f\n", g_cycle.cpuMsPerMin);
  std::printf("redis_cycle_allocs %.1f\n", g_cycle.allocs);
  std::printf("redis_cycle_cpu_ms_per_min_busy_cores %.3f\n", g_busyCycle.cpuMsPerMin);
  std::printf("redis_cycle_instructions %.0f\n", g_cycle.instructions);
  std::printf("redis_agent_cycle_cpu_ms_per_min %.3f\n", g_agentCycle.cpuMsPerMin);
  std::printf("redis_agent_cycle_allocs %.1f\n", g_agentCycle.allocs);
  std::printf("redis_agent_cycle_instructions %.0f\n", g_agentCycle.instructions);
  std::printf("redis_cycle_floor_cpu_ms_per_min %.3f\n", g_floorMsPerMin);
  std::printf("redis_cycle_paired_cpu_ms_per_min %.3f\n", g_pairedMsPerMin);
  std::printf("redis_cycle_over_floor %.2f\n", g_floorMsPerMin > 0 ? g_pairedMsPerMin / g_floorMsPerMin : -1.0);
  return 0;
}
