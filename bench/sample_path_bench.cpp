// The whole sample path, from the IPC socket to a posted batch: a writer
// thread plays the capture agent and writes typical samples (300-byte text,
// the usual fields, as the real encoder writes them) into the link's socket
// at a steady rate; the link's collector decodes them and offers them to the
// sample queue without waiting; the upload task drains the queue on every
// tick, applies the filter and the text rules, and posts each batch to a
// local stand-in for the service.
//
// The queue holds 256 samples, so at 50,000 samples a second the uploader
// must come round every 5 ms: the ticks here come every 2 ms (the
// agent's own come once a second, when a few hundred samples a second is
// what the capture agent sends).
//
//   sample_path_bench [rate per second, default 50000] [samples, default 150000]
//                     [gzip level, default -1 as the agent runs]
//                     [queue capacity, default 256 as the agent runs]
//
// Prints "<name> <value>" lines: samples_per_sec (posted samples over the
// time from the first write to the last post), drops (written but never
// posted), posts, the longest gap between two posts and the number of gaps
// longer than the 5 ms the agent's queue lasts (a sign of scheduling delays
// rather than of the path's own cost), how late the writer's 1-ms sleeps
// ended at worst and how often by over 3 ms (another sign of the machine
// holding threads: the whole path needs about a quarter of one CPU here),
// cpu_us_per_sample (the whole process, service stand-in and writer
// included), the CPU time per sample of the intake (decoding, queueing) and
// of the upload task (filter, text rules, JSON, gzip, HTTP), and
// path_samples_per_cpu_sec, what one core could carry through both: on a
// machine too busy to give the path its share, that figure says whether the
// path itself is fast enough.
//
// A larger queue than the agent's shows how much of the drops come from
// the queue's span against such holds rather than from the path's pace:
// the code is the same, only the buffer between the two stages grows.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "agent/health/checkin.h"
#include "agent/samples/ipc.h"
#include "agent/samples/sampleintake.h"
#include "agent/samples/sampleupload.h"
#include "api/client.h"
#include "base/thread.h"
#include "core/ticker.h"
#include "cpu_usage.h"
#include "log/log.h"
#include "samplestream_fixture.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

// 256 queued samples last 5 ms at 50,000 a second.
constexpr auto kTick = std::chrono::milliseconds(2);
constexpr std::chrono::nanoseconds kQueueSpan = std::chrono::milliseconds(5);

int Connect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  return fd;
}

void WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) {
      std::perror("write");
      std::exit(1);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const double rate = argc > 1 ? std::atof(argv[1]) : 50000;
  const uint64_t total = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 150000;
  hm::api::ClientOptions clientOptions;
  clientOptions.compressionLevel = argc > 3 ? std::atoi(argv[3]) : -1;
  const long capacity =
      argc > 4 ? std::atol(argv[4]) : static_cast<long>(hm::agent::samples::kSampleQueueCapacity);
  if (rate <= 0 || total == 0 || capacity <= 0) {
    std::fprintf(stderr, "usage: %s [rate > 0] [samples > 0] [gzip level] [queue capacity > 0]\n", argv[0]);
    return 2;
  }
  hm::log::SetLevel(hm::log::kWarn);

  const std::string fixture = hm::testing::SampleFixture("typical.gob");
  const size_t valueAt = hm::bench::LastMessage(fixture);
  const std::string types = fixture.substr(0, valueAt);
  const std::string sample = fixture.substr(valueAt);
  // Up to a millisecond's worth of samples in one write, as a busy capture
  // agent batches them.
  std::string burst;
  for (int i = 0; i < 256; ++i) burst += sample;

  // The service: counts the samples it receives and keeps nothing. (The
  // tests' service fake records every request through a relay, which costs
  // more CPU than the path it would measure.)
  hm::testing::HttpServer service;
  std::atomic<uint64_t> posted{0}, posts{0};
  std::atomic<int64_t> lastPostNs{0};
  // Gaps between posts longer than the queue's span at 50,000 a second are
  // where drops come from. The one uploader posts one batch at a time, so
  // the handler never runs twice at once.
  std::atomic<int64_t> maxGapNs{0};
  std::atomic<uint64_t> longGaps{0};
  service.server().Post("/v2/queries/samples", [&](const httplib::Request& req, httplib::Response& res) {
    uint64_t n = 0;
    for (size_t at = req.body.find("\"query\":"); at != std::string::npos;
         at = req.body.find("\"query\":", at + 1)) {
      ++n;
    }
    posted += n;
    ++posts;
    const int64_t now = Clock::now().time_since_epoch().count();
    if (const int64_t last = lastPostNs.exchange(now); last != 0) {
      const int64_t gap = now - last;
      if (gap > maxGapNs) maxGapNs = gap;
      if (gap > kQueueSpan.count()) ++longGaps;
    }
    res.status = 200;
  });
  service.Start();
  hm::api::SetBaseURI(service.url());

  // What the agent runs with a blacklist and the texts kept.
  hm::agent::samples::Sampling sampling;
  sampling.filter = std::make_shared<hm::agent::samples::PatternFilter>(
      *hm::agent::samples::PatternFilter::New("", "(?i)^\\s*(AUTH|HELLO)\\b"));
  sampling.rules = std::make_shared<hm::agent::samples::TextRules>(
      *hm::agent::samples::TextRules::New(false, std::make_shared<hm::agent::samples::SampleTextWhitelist>(), ""));

  hm::agent::samples::SampleQueue queue(static_cast<size_t>(capacity));
  hm::testing::TempDir dir;
  const std::string endpoint = hm::agent::samples::SnifferEndpoint(dir.File("run"), "hm-redis-metrics", 42);
  // The CPU time of the two stages, each on its own thread.
  std::atomic<double> intakeCpu{0}, uploadCpu{0};
  auto link =
      hm::agent::samples::ConnectToSniffer(dir.File("run"), "hm-redis-metrics", 42,
                                           {[&, collect = hm::agent::samples::SampleCollector(queue, sampling)](
                                                hm::agent::samples::Connection& conn, const hm::Signal& stop) {
                                             const double t0 = ReadCpuUsage(RUSAGE_THREAD).Seconds();
                                             auto code = collect(conn, stop);
                                             intakeCpu = intakeCpu + ReadCpuUsage(RUSAGE_THREAD).Seconds() - t0;
                                             return code;
                                           }});
  if (!link) {
    std::fprintf(stderr, "link: %s\n", link.error().message.c_str());
    return 1;
  }

  // The agent's own ticker, at the bench's period, unaligned.
  auto ticker = hm::polytick::Ticker::New(kTick, -kTick);
  hm::polytick::Subscription sub(ticker->Subscribe("sendQuerySamplesToAPI"));
  hm::Thread uploader("uploader", [&] {
    auto state = hm::agent::health::checkin::StartWithTimeout("sendQuerySamplesToAPI", {});
    hm::agent::samples::SendQuerySamplesToAPI(queue, *sub, state, sampling,
                                              {hm::api::NewClient("tok", clientOptions), nullptr});
    uploadCpu = ReadCpuUsage(RUSAGE_THREAD).Seconds();
  });

  const double cpuStart = ReadCpuUsage().Seconds();
  const auto start = Clock::now();
  int fd = Connect(endpoint);
  WriteAll(fd, types.data(), types.size());
  uint64_t written = 0;
  Clock::duration maxLate{};
  uint64_t lates = 0;
  while (written < total) {
    const double due = std::chrono::duration<double>(Clock::now() - start).count() * rate;
    uint64_t n = due > static_cast<double>(written) ? static_cast<uint64_t>(due) - written : 0;
    n = std::min<uint64_t>({n, 256, total - written});
    if (n == 0) {
      constexpr auto kNap = std::chrono::milliseconds(1);
      const auto slept = Clock::now();
      std::this_thread::sleep_for(kNap);
      const auto late = Clock::now() - slept - kNap;
      maxLate = std::max(maxLate, late);
      if (late > std::chrono::milliseconds(3)) ++lates;
      continue;
    }
    WriteAll(fd, burst.data(), n * sample.size());
    written += n;
  }
  ::close(fd);

  // Everything is in once the posts stop growing for a second.
  uint64_t seen = posted;
  for (auto quiet = Clock::now(); posted < written && Clock::now() - quiet < std::chrono::seconds(1);) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (posted != seen) {
      seen = posted;
      quiet = Clock::now();
    }
  }
  const double cpu = ReadCpuUsage().Seconds() - cpuStart;
  ticker->Stop();
  uploader.Join();
  link->exitRequest.Close();
  link->exitCompleted.Wait();

  const double elapsed =
      std::chrono::duration<double>(Clock::time_point(Clock::duration(lastPostNs.load())) - start).count();
  std::printf("samples_per_sec %.0f\n", static_cast<double>(posted) / elapsed);
  std::printf("drops %llu\n", static_cast<unsigned long long>(written - posted));
  std::printf("posts %llu\n", static_cast<unsigned long long>(posts.load()));
  std::printf("max_post_gap_ms %.1f\n", static_cast<double>(maxGapNs.load()) / 1e6);
  std::printf("post_gaps_over_5ms %llu\n", static_cast<unsigned long long>(longGaps.load()));
  std::printf("writer_max_late_ms %.1f\n", std::chrono::duration<double, std::milli>(maxLate).count());
  std::printf("writer_lates_over_3ms %llu\n", static_cast<unsigned long long>(lates));
  std::printf("cpu_us_per_sample %.2f\n", cpu * 1e6 / static_cast<double>(written));
  const double intakeUs = intakeCpu * 1e6 / static_cast<double>(written);
  const double uploadUs = uploadCpu * 1e6 / static_cast<double>(std::max<uint64_t>(posted, 1));
  std::printf("intake_cpu_us_per_sample %.2f\n", intakeUs);
  std::printf("upload_cpu_us_per_sample %.2f\n", uploadUs);
  // What one core could carry through both stages.
  std::printf("path_samples_per_cpu_sec %.0f\n", 1e6 / (intakeUs + uploadUs));
  return 0;
}
