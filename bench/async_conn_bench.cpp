// The non-blocking Redis connection beside the blocking one, against a
// local redis-server started here: the same one-second cycle on each, INFO
// on one kept connection and CONFIG GET * on another, each led by the test
// PING a pool sends when it lends a connection, into Replies kept between
// cycles. The async side runs on a small epoll loop (tests/support's
// driver) as a loop task would: submit, then turn the loop until the
// completion runs. Blocks of the two alternate so that both see the same
// machine. Besides Google Benchmark's table it prints, for plain TCP and
// for TLS:
//   <kind>_blocking_cycle_cpu_ms_per_min  <CPU ms of 60 blocking cycles>
//   <kind>_async_cycle_cpu_ms_per_min     <CPU ms of 60 async cycles>
//   <kind>_async_both_cpu_ms_per_min      <the same two batches submitted
//                                          together, one loop wait for both>
//   <kind>_async_over_blocking            <async / blocking>
//   <kind>_async_cycle_allocs             <heap allocations of one async cycle>
//   <kind>_blocking_cycle_allocs          <the same for the blocking cycle>
// CPU is the whole process's; the server runs in its own process and is not
// counted. Cycles run back to back, so the figures leave out what waking
// from idle once a second adds.
#include <benchmark/benchmark.h>
#include <time.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>

#include "alloc_counter.h"
#include "redis/client/async_conn.h"
#include "redis/client/async_driver.h"
#include "redis/client/conn.h"
#include "redis/client/endpoint.h"
#include "redis_server.h"

namespace {

using hm::redis::client::AsyncConn;
using hm::redis::client::BatchResult;
using hm::redis::client::Command;
using hm::redis::client::Conn;
using hm::redis::client::DialOptions;
using hm::redis::client::Reply;
using hm::testing::RedisServer;
using hm::testing::RedisTlsCerts;
using hm::testing::TempDir;

double CpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct Env {
  TempDir dir;
  RedisTlsCerts certs = RedisTlsCerts::Make(dir);
  RedisServer plain;
  RedisServer tls{
      RedisServer::Options{.password = "", .tls_cert = certs.server_cert, .tls_key = certs.server_key}};
};
// Made at the first benchmark, gone at exit.
Env& TheEnv() {
  static Env env;
  return env;
}

const std::array<Command, 1>& Info() {
  static const std::array<Command, 1> kInfo{Command{"INFO"}};
  return kInfo;
}
const std::array<Command, 1>& ConfigGet() {
  static const std::array<Command, 1> kConfigGet{Command{"CONFIG", "GET", "*"}};
  return kConfigGet;
}

// Two kept blocking connections; each owes its test PING before its command,
// as a pooled one lent again does.
class BlockingCycle {
 public:
  BlockingCycle(const std::string& addr, const DialOptions& options) {
    for (auto& conn : conns_) {
      auto c = Conn::Dial(addr, options);
      if (c) conn = std::move(*c);
    }
  }
  bool operator()() {
    for (int i = 0; i < 2; ++i) {
      if (!conns_[i]) return false;
      conns_[i]->OweTest([]() -> hm::Result<std::unique_ptr<Conn>> { return hm::FailEof(); });
      if (!conns_[i]->DoPipeline(i == 0 ? Info() : ConfigGet(), std::span(&replies_[i], 1))) return false;
      conns_[i]->NoTestOwed();
    }
    return true;
  }

 private:
  std::unique_ptr<Conn> conns_[2];
  Reply replies_[2];
};

// The same on two non-blocking connections driven by one epoll loop.
class AsyncCycle {
 public:
  AsyncCycle(const std::string& addr, const DialOptions& options) {
    for (auto& conn : conns_) {
      auto endpoint = hm::redis::client::ResolveEndpoint(addr, std::chrono::seconds(10));
      if (!endpoint) return;
      conn = std::make_unique<AsyncConn>(std::move(*endpoint), AsyncConn::Options{options, {}});
      driver_.Add(*conn);
    }
    driver_.RunUntil([this] { return conns_[0]->Ready() && conns_[1]->Ready(); }, std::chrono::seconds(30));
  }
  ~AsyncCycle() {
    for (auto& conn : conns_) {
      if (conn) driver_.Remove(*conn);
    }
  }
  // One batch after the other, or both at once.
  bool operator()(bool together) {
    int done = 0;
    bool ok = true;
    auto submit = [&](int i) {
      conns_[i]->Submit({.commands = i == 0 ? Info() : ConfigGet(),
                         .replies = std::span(&replies_[i], 1),
                         .deadline = AsyncConn::Clock::now() + std::chrono::seconds(10),
                         .test = true},
                        [&](BatchResult& r) {
                          ok = ok && r.status.has_value();
                          ++done;
                        });
    };
    auto finished = [&](int n) { return [&done, n] { return done == n; }; };
    if (together) {
      submit(0);
      submit(1);
      return driver_.RunUntil(finished(2), std::chrono::seconds(30)) && ok;
    }
    submit(0);
    if (!driver_.RunUntil(finished(1), std::chrono::seconds(30))) return false;
    submit(1);
    return driver_.RunUntil(finished(2), std::chrono::seconds(30)) && ok;
  }

 private:
  hm::testing::AsyncDriver driver_;
  std::unique_ptr<AsyncConn> conns_[2];
  Reply replies_[2];
};

struct Figures {
  double blockingMs = -1, asyncMs = -1, bothMs = -1;
  double blockingAllocs = -1, asyncAllocs = -1;
};
Figures g_plain, g_tls;

void RunSideBySide(benchmark::State& state, const std::string& addr, const DialOptions& options, Figures& f) {
  BlockingCycle blocking(addr, options);
  AsyncCycle async(addr, options);
  // Warm: the replies take their room, the TLS sessions settle.
  for (int i = 0; i < 3; ++i) {
    if (!blocking() || !async(false) || !async(true)) {
      state.SkipWithError("a cycle failed");
      return;
    }
  }
  constexpr int kBlock = 100;
  double blockingMs = 0, asyncMs = 0, bothMs = 0;
  int64_t blockingAllocs = 0, asyncAllocs = 0;
  int64_t blocks = 0;
  for (auto _ : state) {
    int64_t a0 = g_allocations.load();
    double t0 = CpuMs();
    for (int i = 0; i < kBlock; ++i) blocking();
    double t1 = CpuMs();
    int64_t a1 = g_allocations.load();
    for (int i = 0; i < kBlock; ++i) async(false);
    double t2 = CpuMs();
    int64_t a2 = g_allocations.load();
    for (int i = 0; i < kBlock; ++i) async(true);
    double t3 = CpuMs();
    blockingMs += t1 - t0;
    asyncMs += t2 - t1;
    bothMs += t3 - t2;
    blockingAllocs += a1 - a0;
    asyncAllocs += a2 - a1;
    ++blocks;
  }
  const double n = static_cast<double>(blocks * kBlock);
  f.blockingMs = blockingMs / n * 60;
  f.asyncMs = asyncMs / n * 60;
  f.bothMs = bothMs / n * 60;
  f.blockingAllocs = static_cast<double>(blockingAllocs) / n;
  f.asyncAllocs = static_cast<double>(asyncAllocs) / n;
  state.counters["blocking_ms_per_min"] = f.blockingMs;
  state.counters["async_ms_per_min"] = f.asyncMs;
  state.counters["async_both_ms_per_min"] = f.bothMs;
}

void Print(const char* kind, const Figures& f) {
  std::printf("%s_blocking_cycle_cpu_ms_per_min %.3f\n", kind, f.blockingMs);
  std::printf("%s_async_cycle_cpu_ms_per_min %.3f\n", kind, f.asyncMs);
  std::printf("%s_async_both_cpu_ms_per_min %.3f\n", kind, f.bothMs);
  std::printf("%s_async_over_blocking %.2f\n", kind, f.blockingMs > 0 ? f.asyncMs / f.blockingMs : -1.0);
  std::printf("%s_async_cycle_allocs %.1f\n", kind, f.asyncAllocs);
  std::printf("%s_blocking_cycle_allocs %.1f\n", kind, f.blockingAllocs);
}

// The figures go out once the table is printed.
struct PrintAtExit {
  ~PrintAtExit() {
    Print("plain", g_plain);
    Print("tls", g_tls);
  }
} g_printAtExit;

void BM_PlainCycle(benchmark::State& state) {
  DialOptions options;
  RunSideBySide(state, TheEnv().plain.addr(), options, g_plain);
}
BENCHMARK(BM_PlainCycle)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_TlsCycle(benchmark::State& state) {
  DialOptions options;
  options.tls = true;
  options.ca_file = TheEnv().certs.ca;
  RunSideBySide(state, TheEnv().tls.addr(), options, g_tls);
}
BENCHMARK(BM_TlsCycle)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
