// The event loop's costs: one timer round (arm a deadline, turn, run it) with
// a few or many other timers armed, one post round on the loop's own thread
// and across threads (post, wake, run, answer), and the wakes of an idle loop
// that has one 1-second grid timer: its thread's voluntary context switches,
// read from /proc, per second of wall time (it should wake once a second),
// and its CPU time per tick.
#include <benchmark/benchmark.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>

#include "base/loop.h"
#include "base/signal.h"
#include "base/thread.h"

namespace {

using namespace std::chrono_literals;

// A timer armed for now, run by the next turn; range(0) other timers stay
// armed an hour away, as per-command deadlines and pacing steps would.
void BM_TimerRound(benchmark::State& state) {
  auto loop = hm::Loop::Create().value();
  for (int64_t i = 0; i < state.range(0); ++i) {
    loop->ArmAfter(loop->AddTimer("idle", [] {}), 1h);
  }
  int64_t fired = 0;
  hm::TimerId t = loop->AddTimer("round", [&] { ++fired; });
  for (auto _ : state) {
    loop->ArmAfter(t, 0s);
    loop->RunReady();
  }
  if (fired != state.iterations()) state.SkipWithError("a round did not fire");
}
BENCHMARK(BM_TimerRound)->Arg(1)->Arg(64);

// Post and run on the same thread: the queue, the eventfd write and read.
void BM_PostRoundSameThread(benchmark::State& state) {
  auto loop = hm::Loop::Create().value();
  int64_t ran = 0;
  for (auto _ : state) {
    loop->Post([&] { ++ran; });
    loop->RunReady();
  }
  if (ran != state.iterations()) state.SkipWithError("a post did not run");
}
BENCHMARK(BM_PostRoundSameThread);

// Post from this thread to a sleeping loop thread, which answers through an
// atomic this thread waits on: two wakes a round.
void BM_PostRoundTrip(benchmark::State& state) {
  auto loop = hm::Loop::Create().value();
  hm::Thread runner("loop", [&] { loop->Run(); });
  std::atomic<int64_t> answered{0};
  int64_t sent = 0;
  for (auto _ : state) {
    ++sent;
    loop->Post([&answered] {
      answered.fetch_add(1, std::memory_order_release);
      answered.notify_one();
    });
    for (int64_t seen = answered.load(std::memory_order_acquire); seen != sent;
         seen = answered.load(std::memory_order_acquire)) {
      answered.wait(seen, std::memory_order_acquire);
    }
  }
  loop->Stop();
}
BENCHMARK(BM_PostRoundTrip)->UseRealTime();

double threadCpuUs() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

long voluntarySwitches(long tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  }
  return -1;
}

// An idle loop with one grid timer of 1 s: HM_LOOP_BENCH_SECONDS (default 5)
// seconds of it, counting its thread's wakes.
void BM_IdleLoopWakes(benchmark::State& state) {
  const char* env = std::getenv("HM_LOOP_BENCH_SECONDS");
  const int seconds = env ? std::atoi(env) : 5;
  for (auto _ : state) {
    auto loop = hm::Loop::Create().value();
    std::atomic<long> tid{0};
    std::atomic<int> fired{0};
    hm::Signal done;
    // The loop thread's CPU time between the first tick and the last.
    double cpuFirst = 0, cpuLast = 0;
    loop->AddPeriodic("tick", 1s, 1s, [&](hm::TickTime, int64_t) {
      const int n = fired.load() + 1;
      if (n == 1) cpuFirst = threadCpuUs();
      if (n == seconds + 1) cpuLast = threadCpuUs();
      fired.store(n);
      if (n == seconds + 1) done.Close();
    });
    hm::Thread runner("loop", [&] {
      tid = static_cast<long>(::syscall(SYS_gettid));
      loop->Run();
    });
    // Measured from the first tick, so the start-up and the alignment sleep
    // are left out.
    while (fired.load() == 0) std::this_thread::sleep_for(10ms);
    const long before = voluntarySwitches(tid.load());
    const auto start = std::chrono::steady_clock::now();
    done.Wait();
    const long after = voluntarySwitches(tid.load());
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    loop->Stop();
    runner.Join();
    state.counters["ticks"] = seconds;
    state.counters["cpu_us_per_tick"] = (cpuLast - cpuFirst) / seconds;
    state.counters["wakes"] = static_cast<double>(after - before);
    state.counters["wakes_per_s"] = static_cast<double>(after - before) / elapsed;
  }
}
BENCHMARK(BM_IdleLoopWakes)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
