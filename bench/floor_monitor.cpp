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
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "aggregator/client.h"
#include "aggregator/wire.h"
#include "core/telemetry.h"
#include "net/dial.h"
#include "resp_walk.h"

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

// A Redis connection through the agent's own dialer (TCP_NODELAY and
// keep-alive set as for the agent's connections), made blocking: a reply is
// then read with one call instead of a wait and a read.
hm::net::Conn DialRedis(const std::string& hostport) {
  auto conn = hm::net::Dial(nullptr, "tcp", hostport, std::chrono::seconds(10));
  if (!conn) Die("cannot connect to Redis", conn.error().message.c_str());
  const int flags = fcntl(conn->fd(), F_GETFL);
  if (flags < 0 || fcntl(conn->fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) Die("fcntl", std::strerror(errno));
  return std::move(*conn);
}

// A connection to Redis and the request it sends every second.
struct RedisLink {
  hm::net::Conn conn;
  std::string_view request;
  int replies;
  const char* name;
};

// Sends the request and reads until its replies are complete, into buf
// (the replies of one second must fit).
void RoundTrip(RedisLink& link, std::vector<char>& buf) {
  // One send, as the agent's connections write (a blocking socket takes a
  // request this small whole).
  const ssize_t sent = send(link.conn.fd(), link.request.data(), link.request.size(), MSG_NOSIGNAL);
  if (sent != static_cast<ssize_t>(link.request.size()))
    Die(link.name, sent < 0 ? std::strerror(errno) : "short write");
  size_t have = 0;
  for (;;) {
    if (have == buf.size()) Die(link.name, "replies larger than the read buffer");
    const ssize_t n = recv(link.conn.fd(), buf.data() + have, buf.size() - have, 0);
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
  using hm::aggregator::kFrameHeaderSize;
  using hm::aggregator::kRecordHeaderSize;
  bytes = std::min(bytes, hm::aggregator::kStreamFrameSize);
  std::vector<hm::telemetry::Observation> obs;
  size_t size = kFrameHeaderSize;
  const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
  for (size_t left; (left = bytes - size) > kRecordHeaderSize;) {
    char name[32];
    std::snprintf(name, sizeof name, "floor.filler.%03zu", obs.size());
    std::string n = name;
    // The last record takes up what is left (a name's length fits a byte).
    if (left < 2 * (kRecordHeaderSize + n.size())) {
      n.resize(std::min(left - kRecordHeaderSize, hm::aggregator::kMaxNameLength), 'x');
    }
    size += kRecordHeaderSize + n.size();
    obs.push_back({.Host = 1, .Name = std::move(n), .Value = 1, .Type = 'g', .Timestamp = now});
  }
  hm::aggregator::FrameBuffer frame(hm::aggregator::kStreamFrameSize);
  if (hm::aggregator::encodeObservationsBinbuf(obs, frame).count != obs.size()) Die("frame does not fit");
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
  RedisLink status{DialRedis(redis), kStatus, 3, "redis (status)"};
  RedisLink settings{DialRedis(redis), kSettings, 2, "redis (settings)"};
  // The agent's own stream client; it connects on the first write.
  const std::unique_ptr<hm::aggregator::Client> sink = hm::aggregator::UnixClient(aggr);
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
    const hm::aggregator::WriteResult w = sink->Write(frame);
    if (w.err) Die("aggregator", w.err->message.c_str());
    if (w.n != frame.size()) Die("aggregator", "short write");
  }
}
