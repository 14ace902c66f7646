// How long this machine holds a thread that wants to run: a probe of the
// host, not of the agent. The sample path's queue spans 5 ms at 50,000
// samples a second, so any hold of a few milliseconds on the wrong thread
// costs samples, whatever the path's own pace.
//
// One thread per CPU, pinned there, in two phases of the given length:
//   spin:  reads the monotonic clock in a loop; a gap between two readings
//          is time the thread did not run although it never gave up its
//          CPU (another thread, a kernel thread or the hypervisor took it);
//   sleep: sleeps 1 ms at a time; the time past the 1 ms is how late a
//          wake-up came (the agent's threads all wait like this).
//
//   cpu_stall_bench [seconds per phase, default 30]
//
// Prints "<phase>_cpu<N>_<name> <value>" lines: holds of over 1, 3 and 5 ms
// per minute and the longest in ms.
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

int64_t NowNs() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

struct Holds {
  uint64_t over1 = 0, over3 = 0, over5 = 0;
  int64_t longest = 0;
  void Add(int64_t ns) {
    over1 += ns > 1'000'000;
    over3 += ns > 3'000'000;
    over5 += ns > 5'000'000;
    longest = std::max(longest, ns);
  }
};

// Runs probe on each CPU this process may use, each on its own pinned thread.
template <typename Probe>
std::vector<std::pair<int, Holds>> OnEveryCpu(int64_t untilNs, Probe probe) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
    std::perror("sched_getaffinity");
    std::exit(1);
  }
  std::vector<std::pair<int, Holds>> out;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) out.push_back({cpu, {}});
  }
  std::vector<std::thread> threads;
  for (auto& [cpu, holds] : out) {
    threads.emplace_back([&, cpu = cpu, h = &holds] {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      (void)::sched_setaffinity(0, sizeof one, &one);
      probe(untilNs, *h);
    });
  }
  for (auto& t : threads) t.join();
  return out;
}

void Print(const char* phase, double seconds, const std::vector<std::pair<int, Holds>>& all) {
  const double perMin = 60.0 / seconds;
  for (const auto& [cpu, h] : all) {
    std::printf("%s_cpu%d_holds_over_1ms_per_min %.1f\n", phase, cpu, static_cast<double>(h.over1) * perMin);
    std::printf("%s_cpu%d_holds_over_3ms_per_min %.1f\n", phase, cpu, static_cast<double>(h.over3) * perMin);
    std::printf("%s_cpu%d_holds_over_5ms_per_min %.1f\n", phase, cpu, static_cast<double>(h.over5) * perMin);
    std::printf("%s_cpu%d_longest_hold_ms %.1f\n", phase, cpu, static_cast<double>(h.longest) / 1e6);
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 30;
  if (!(seconds > 0) || seconds > 3600) {
    std::fprintf(stderr, "usage: %s [seconds per phase, 0 < s <= 3600]\n", argv[0]);
    return 2;
  }
  const auto span = static_cast<int64_t>(seconds * 1e9);

  Print("spin", seconds, OnEveryCpu(NowNs() + span, [](int64_t until, Holds& h) {
          for (int64_t last = NowNs(); last < until;) {
            const int64_t now = NowNs();
            h.Add(now - last);
            last = now;
          }
        }));

  Print("sleep", seconds, OnEveryCpu(NowNs() + span, [](int64_t until, Holds& h) {
          constexpr int64_t kNap = 1'000'000;
          for (int64_t last = NowNs(); last < until;) {
            const timespec nap{0, kNap};
            ::clock_nanosleep(CLOCK_MONOTONIC, 0, &nap, nullptr);
            const int64_t now = NowNs();
            h.Add(now - last - kNap);
            last = now;
          }
        }));
  return 0;
}
