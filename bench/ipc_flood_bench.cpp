// A local process that floods the capture agent's endpoint: a child process
// connects, writes junk (or nothing, or a sample cut short) and closes, as
// fast as it can, for a number of seconds, while the agent's link and sample
// collector serve the endpoint in this process and log to a file. Then the
// real capture agent connects and sends samples: how long the first one
// takes to reach the queue is what the flood still costs a good peer.
//
//   ipc_flood_bench [seconds, default 10]
//
// Prints "<name> <value>" lines: the flooder's connections (and per second),
// the log lines and bytes written during the flood, the agent's CPU time
// (this process: the link, the collector, the logger; the flooder is a
// child and not counted) and its share of one core, and recovery_ms.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "agent/samples/ipc.h"
#include "agent/samples/sampleintake.h"
#include "cpu_usage.h"
#include "log/log.h"
#include "samplestream_fixture.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

int Connect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void WriteAll(int fd, const std::string& data) {
  for (size_t off = 0; off < data.size();) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// The flooder's loop (in a forked child: it allocates nothing); returns the
// connections it made.
uint64_t Flood(const std::string& endpoint, double seconds, const std::string (&junk)[4]) {
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  uint64_t made = 0;
  while (Clock::now() < end) {
    const int fd = Connect(endpoint);
    if (fd < 0) continue;
    WriteAll(fd, junk[made % std::size(junk)]);
    ::close(fd);
    ++made;
  }
  return made;
}

size_t CountLines(const std::string& text, const std::string& what) {
  size_t n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) n += what.empty() || line.find(what) != std::string::npos;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10;
  if (seconds <= 0) {
    std::fprintf(stderr, "usage: %s [seconds > 0]\n", argv[0]);
    return 2;
  }
  hm::testing::TempDir dir;
  const std::string logPath = dir.File("agent.log");
  if (!hm::log::UseLogfile(logPath)) return 1;
  hm::log::SetLevel(hm::log::kInfo);

  const std::string samples = hm::testing::SampleFixture("samples.gob");
  hm::agent::samples::SampleQueue queue = hm::agent::samples::NewSampleQueue();
  auto link = hm::agent::samples::ConnectToSniffer(dir.File("run"), "hm-redis-metrics", 42,
                                                   {hm::agent::samples::SampleCollector(queue, {})});
  if (!link) {
    std::fprintf(stderr, "link: %s\n", link.error().message.c_str());
    return 1;
  }
  const std::string endpoint = hm::agent::samples::SnifferEndpoint(dir.File("run"), "hm-redis-metrics", 42);

  const std::string junk[] = {
      std::string("\x05\xff\x81garbage", 10),  // a bad type definition
      std::string(),                           // connects and goes
      samples.substr(0, samples.size() / 2),   // ends inside a message
      std::string("\x03\x7f\x01\x02", 4),     // a value of an unknown type
  };
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return 1;
  const CpuUsage cpu0 = ReadCpuUsage();
  const auto start = Clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    const uint64_t made = Flood(endpoint, seconds, junk);
    [[maybe_unused]] auto n = ::write(report[1], &made, sizeof(made));
    std::_Exit(0);
  }
  ::close(report[1]);
  uint64_t made = 0;
  if (::read(report[0], &made, sizeof(made)) != sizeof(made)) return 1;
  ::waitpid(child, nullptr, 0);
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const CpuUsage cpu = ReadCpuUsage();
  const std::string logged = [&] {
    std::ifstream in(logPath);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }();

  // The capture agent after the flood.
  const auto good = Clock::now();
  const int fd = Connect(endpoint);
  if (fd < 0) return 1;
  WriteAll(fd, samples);
  const bool got = queue.RecvFor(std::chrono::seconds(60)).has_value();
  const double recoveryMs = std::chrono::duration<double, std::milli>(Clock::now() - good).count();
  ::close(fd);
  link->exitRequest.Close();
  link->exitCompleted.Wait();
  if (!got) {
    std::fprintf(stderr, "the good peer's sample never arrived\n");
    return 1;
  }

  const double cpuSec = (cpu.Us() - cpu0.Us()) / 1e6;
  std::printf("flood_seconds %.1f\n", elapsed);
  std::printf("connections %llu\n", static_cast<unsigned long long>(made));
  std::printf("connections_per_sec %.0f\n", static_cast<double>(made) / elapsed);
  std::printf("log_lines %zu\n", CountLines(logged, ""));
  std::printf("log_lines_error_reading_sample %zu\n", CountLines(logged, "error reading sample:"));
  std::printf("log_bytes %zu\n", logged.size());
  std::printf("agent_cpu_sec %.3f\n", cpuSec);
  std::printf("agent_cpu_pct_of_core %.1f\n", cpuSec / elapsed * 100);
  std::printf("recovery_ms %.1f\n", recoveryMs);
  return 0;
}
