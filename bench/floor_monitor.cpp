// floor_monitor: the least a monitor must do to deliver what the agent
// delivers every second, as a reference for the agent's footprint.
//
//   floor_monitor --redis HOST:PORT --aggr-unix PATH [--frame-bytes N]
//
// On one thread, pinned like the agent's tasks (the highest CPU it may use,
// batch policy), on every whole second of the wall clock:
//   - on a first connection to Redis, in one write, PING, INFO and
//     INFO commandstats, reading until the three replies are complete;
//   - on a second connection, PING and CONFIG GET *, likewise;
//   - one binary frame of about the size the agent sends per second to the
//     aggregator's unix socket, built once at start.
// The replies are only walked to find where they end: no value is parsed and
// nothing is allocated after start. A malformed reply or a closed connection
// ends it with exit code 1; SIGTERM or SIGINT with exit code 0.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "core/telemetry.h"
#include "resp_walk.h"
#include "core/wire.h"

namespace {

using hm::bench::Walk;
using hm::bench::WalkReply;

[[noreturn]] void Die(const char* what, const char* detail = nullptr) {
  if (detail) {
    std::fprintf(stderr, "floor_monitor: %s: %s\n", what, detail);
  } else {
    std::fprintf(stderr, "floor_monitor: %s\n", what);
  }
  std::exit(1);
}

// As the agent does: the highest CPU of the allowed set, batch policy.
void PinToHighestCpu() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  for (int i = CPU_SETSIZE - 1; i >= 0; --i) {
    if (!CPU_ISSET(i, &allowed)) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(i, &one);
    (void)sched_setaffinity(0, sizeof one, &one);
    break;
  }
  const sched_param batch{};
  (void)sched_setscheduler(0, SCHED_BATCH, &batch);
}

int DialTcp(const std::string& hostport) {
  const size_t colon = hostport.rfind(':');
  if (colon == std::string::npos) Die("--redis wants HOST:PORT, got", hostport.c_str());
  const std::string host = hostport.substr(0, colon), port = hostport.substr(colon + 1);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    Die("cannot resolve the Redis address", gai_strerror(rc));
  }
  int fd = -1;
  for (addrinfo* a = res; a && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(res);
  if (fd < 0) Die("cannot connect to Redis", std::strerror(errno));
  const int one = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

int DialUnix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) Die("aggregator socket path too long");
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    Die("cannot connect to the aggregator socket", std::strerror(errno));
  }
  return fd;
}

void WriteAll(int fd, std::string_view data, const char* peer) {
  while (!data.empty()) {
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Die(peer, n < 0 ? std::strerror(errno) : "write returned 0");
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// A connection to Redis and the request it sends every second.
struct RedisLink {
  int fd;
  std::string_view request;
  int replies;
  const char* name;
};

// Sends the request and reads until its replies are complete, into buf
// (the replies of one second must fit).
void RoundTrip(const RedisLink& link, std::vector<char>& buf) {
  WriteAll(link.fd, link.request, link.name);
  size_t have = 0;
  for (;;) {
    if (have == buf.size()) Die(link.name, "replies larger than the read buffer");
    const ssize_t n = recv(link.fd, buf.data() + have, buf.size() - have, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Die(link.name, n < 0 ? std::strerror(errno) : "connection closed by Redis");
    have += static_cast<size_t>(n);
    const char* p = buf.data();
    const char* end = p + have;
    int done = 0;
    Walk w = Walk::kDone;
    while (done < link.replies && (w = WalkReply(&p, end)) == Walk::kDone) ++done;
    if (w == Walk::kBad) Die(link.name, "malformed reply");
    if (done == link.replies) {
      if (p != end) Die(link.name, "more data than the replies asked for");
      return;
    }
  }
}

// One frame the aggregator accepts, of about `bytes` bytes: gauges named
// so that their records fill it.
std::string BuildFrame(size_t bytes) {
  using hm::wire::kFrameHeaderSize;
  using hm::wire::kRecordHeaderSize;
  bytes = std::min(bytes, hm::wire::kStreamFrameSize);
  std::vector<hm::telemetry::Observation> obs;
  size_t size = kFrameHeaderSize;
  const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
  for (size_t left; (left = bytes - size) > kRecordHeaderSize;) {
    char name[32];
    std::snprintf(name, sizeof name, "floor.filler.%03zu", obs.size());
    std::string n = name;
    // The last record takes up what is left (a name's length fits a byte).
    if (left < 2 * (kRecordHeaderSize + n.size())) {
      n.resize(std::min(left - kRecordHeaderSize, hm::wire::kMaxNameLength), 'x');
    }
    size += kRecordHeaderSize + n.size();
    obs.push_back({.Host = 1, .Name = std::move(n), .Value = 1, .Type = 'g', .Timestamp = now});
  }
  hm::wire::FrameBuffer frame(hm::wire::kStreamFrameSize);
  if (hm::wire::encodeObservationsBinbuf(obs, frame).count != obs.size()) Die("frame does not fit");
  const auto b = frame.bytes();
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

void OnTerminate(int) { _exit(0); }

}  // namespace

int main(int argc, char** argv) {
  std::string redis, aggr;
  size_t frame_bytes = 2100;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--redis" && i + 1 < argc) {
      redis = argv[++i];
    } else if (arg == "--aggr-unix" && i + 1 < argc) {
      aggr = argv[++i];
    } else if (arg == "--frame-bytes" && i + 1 < argc) {
      frame_bytes = std::strtoul(argv[++i], nullptr, 10);
    } else {
      redis.clear();
      break;
    }
  }
  if (redis.empty() || aggr.empty() || frame_bytes < 32) {
    std::fprintf(stderr, "usage: floor_monitor --redis HOST:PORT --aggr-unix PATH [--frame-bytes N>=32]\n");
    return 2;
  }
  struct sigaction sa{};
  sa.sa_handler = OnTerminate;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  PinToHighestCpu();

  static constexpr std::string_view kStatus =
      "*1\r\n$4\r\nPING\r\n"
      "*1\r\n$4\r\nINFO\r\n"
      "*2\r\n$4\r\nINFO\r\n$12\r\ncommandstats\r\n";
  static constexpr std::string_view kSettings =
      "*1\r\n$4\r\nPING\r\n"
      "*3\r\n$6\r\nCONFIG\r\n$3\r\nGET\r\n$1\r\n*\r\n";
  const RedisLink status{DialTcp(redis), kStatus, 3, "redis (status)"};
  const RedisLink settings{DialTcp(redis), kSettings, 2, "redis (settings)"};
  const int sink = DialUnix(aggr);
  const std::string frame = BuildFrame(frame_bytes);
  std::vector<char> buf(1 << 20);

  for (;;) {
    // The next whole second after now, as the agent's ticker sleeps.
    timespec next{};
    clock_gettime(CLOCK_REALTIME, &next);
    next.tv_sec += 1;
    next.tv_nsec = 0;
    while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &next, nullptr) == EINTR) {
    }
    RoundTrip(status, buf);
    RoundTrip(settings, buf);
    WriteAll(sink, frame, "aggregator");
  }
}
