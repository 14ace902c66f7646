/*
 * Receives metrics on one background thread that polls a wake-up pipe, the optional UDP and unix
 * listeners and the open stream connections. Datagrams go through DecodeDatagram and stream bytes
 * through ReadStream, which buffers what is incomplete; both hand their results to Add, which
 * prints them, stores them and wakes WaitFor. Connections and their buffers belong to that thread
 * alone, while metrics_ is shared with callers under mu_. The destructor ends the thread through
 * the pipe.
 */
#include "sink.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <list>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

namespace hm::peers {
namespace {

// A frame's length field fits 7735 bytes and more: its first byte is never
// a printable character, which every text line starts with.
bool LooksBinary(unsigned char first) { return first < 0x20; }

// High byte first: 0x01 0x2C gives 256 + 44 = 300. The uint8_t casts keep bytes from 0x80 up from
// turning negative. b must hold two bytes.
size_t FrameLength(const std::string& b) {
  return (static_cast<size_t>(static_cast<uint8_t>(b[0])) << 8) | static_cast<uint8_t>(b[1]);
}

std::vector<ReceivedMetric> FromFrame(const std::string& frame, const std::string& transport) {
  const fakes::DecodedFrame d = fakes::DecodeFrame(frame);  // throws on a malformed frame
  std::vector<ReceivedMetric> out;
  for (const telemetry::Specimen& s : d.records) {
    out.push_back({transport, "binary", d.host, d.timestamp, s.Name, fmt::format("{}", s.Value), s.Type});
  }
  return out;
}

// One line: "[host ]name value type".
bool FromLine(const std::string& line, const std::string& transport, ReceivedMetric& m) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  if (words.size() != 3 && words.size() != 4) return false;
  // Three words give at 0 and no host; four give at 1, with the host in words[0].
  const size_t at = words.size() - 3;
  if (words[at + 2].size() != 1) return false;
  m = {transport, "text", 0, 0, words[at], words[at + 1], words[at + 2][0]};
  if (at == 1) {
    char* end = nullptr;
    m.host = std::strtoull(words[0].c_str(), &end, 10);
    // Rejects a host with anything after its digits, such as "12ab"; m is then already filled in,
    // but FromText drops it.
    if (*end != '\0') return false;
  }
  return true;
}

void FromText(const std::string& text, const std::string& transport, std::vector<ReceivedMetric>& out,
              std::string* error) {
  std::istringstream in(text);
  // getline also yields a last line without a newline, so a datagram need not end in one.
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    ReceivedMetric m;
    if (FromLine(line, transport, m)) {
      out.push_back(std::move(m));
    } else if (error) {
      *error = fmt::format("{} text: malformed line \"{}\"", transport, line.substr(0, 80));
    }
  }
}

}  // namespace

std::string Describe(const ReceivedMetric& m) {
  return fmt::format("{} {} host {} ts {} {} {} {}", m.transport, m.framing, m.host, m.timestamp, m.name, m.value,
                     m.type);
}

std::vector<ReceivedMetric> DecodeDatagram(const std::string& data, std::string* error) {
  std::vector<ReceivedMetric> out;
  if (data.empty()) return out;
  if (LooksBinary(static_cast<unsigned char>(data[0]))) {
    try {
      // The first byte has already chosen the binary framing: a wrong length is reported as an
      // error, not tried again as text.
      if (data.size() < 16 || FrameLength(data) != data.size()) throw std::runtime_error("length field");
      return FromFrame(data, "udp");
    } catch (const std::exception&) {
      if (error) *error = fmt::format("udp binary: malformed frame of {} bytes", data.size());
      return out;
    }
  }
  FromText(data, "udp", out, error);
  return out;
}

AggregatorSink::AggregatorSink(Options options) : options_(std::move(options)) {
  if (options_.udp_port) udp_ = std::make_unique<fakes::UdpAggregator>(*options_.udp_port);
  if (!options_.unix_path.empty()) {
    unix_ = std::make_unique<fakes::UnixAggregator>(options_.unix_path);
    unix_->Listen();
  }
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  thread_ = std::thread([this] { Run(); });
}

AggregatorSink::~AggregatorSink() {
  (void)!::write(wake_[1], "x", 1);
  // Join before closing the pipe: the thread may still be polling it.
  thread_.join();
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::vector<ReceivedMetric> AggregatorSink::Metrics() const {
  std::lock_guard lock(mu_);
  return metrics_;
}

bool AggregatorSink::WaitFor(const std::function<bool(const std::vector<ReceivedMetric>&)>& pred,
                             std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // pred runs with mu_ held, so it must not call Metrics. With keep off nothing is stored and it
  // sees an empty list.
  return cv_.wait_for(lock, limit, [&] { return pred(metrics_); });
}

void AggregatorSink::Add(std::vector<ReceivedMetric> metrics, const std::string& error) {
  if (options_.print) {
    // Called on the sink's thread without mu_, so print may call Metrics; the metric being printed
    // is not in there yet.
    for (const ReceivedMetric& m : metrics) options_.print(Describe(m));
    if (!error.empty()) options_.print(error);
  }
  if (!options_.keep || metrics.empty()) return;
  {
    std::lock_guard lock(mu_);
    metrics_.insert(metrics_.end(), std::make_move_iterator(metrics.begin()),
                    std::make_move_iterator(metrics.end()));
  }
  cv_.notify_all();
}

bool AggregatorSink::ReadStream(Conn& c) {
  char chunk[65536];
  const ssize_t n = ::recv(c.fd.get(), chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  c.buf.append(chunk, static_cast<size_t>(n));
  if (c.framing.empty()) c.framing = LooksBinary(static_cast<unsigned char>(c.buf[0])) ? "binary" : "text";
  std::vector<ReceivedMetric> out;
  std::string error;
  if (c.framing == "text") {
    // Only whole lines are decoded: after "a 1 g", a newline and "b 2", the "b 2" stays in buf for
    // the next read.
    const size_t end = c.buf.rfind('\n');
    if (end == std::string::npos) return true;
    FromText(c.buf.substr(0, end + 1), "unix", out, &error);
    c.buf.erase(0, end + 1);
  } else {
    while (c.buf.size() >= 2) {
      const size_t len = FrameLength(c.buf);
      // Without a usable length the next frame cannot be found, and a length of 0 would erase
      // nothing and loop forever.
      if (len < 16) {
        error = fmt::format("unix binary: bad frame length {}; connection dropped", len);
        Add(std::move(out), error);
        return false;
      }
      if (c.buf.size() < len) break;
      try {
        auto metrics = FromFrame(c.buf.substr(0, len), "unix");
        out.insert(out.end(), metrics.begin(), metrics.end());
      } catch (const std::exception&) {
        // The length still tells where the next frame starts, so only this one is skipped.
        error = fmt::format("unix binary: malformed frame of {} bytes", len);
      }
      c.buf.erase(0, len);
    }
  }
  Add(std::move(out), error);
  return true;
}

void AggregatorSink::Run() {
  std::list<Conn> conns;
  std::string datagram(65536, '\0');
  for (;;) {
    // Rebuilt each round in a fixed order: pipe, UDP, unix, connections. The index i below counts
    // on it and moves past a listener only if there is one, so unix is at 2 with UDP and at 1
    // without.
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}};
    if (udp_) fds.push_back({udp_->fd(), POLLIN, 0});
    if (unix_) fds.push_back({unix_->fd(), POLLIN, 0});
    const size_t first_conn = fds.size();
    for (const Conn& c : conns) fds.push_back({c.fd.get(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents != 0) return;
    size_t i = 1;
    if (udp_ && fds[i++].revents != 0) {
      const ssize_t n = ::recv(udp_->fd(), datagram.data(), datagram.size(), 0);
      if (n > 0) {
        std::string error;
        auto metrics = DecodeDatagram(datagram.substr(0, static_cast<size_t>(n)), &error);
        Add(std::move(metrics), error);
      }
    }
    const bool incoming = unix_ && fds[i++].revents != 0;
    // The connections polled this round, before any accepted now.
    size_t at = first_conn;
    for (auto it = conns.begin(); it != conns.end(); ++at) {
      if (fds[at].revents != 0 && !ReadStream(*it)) {
        // at moves on for an erased connection too, as fds still has its entry.
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
    if (incoming) {
      const int fd = ::accept4(unix_->fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) conns.push_back(Conn{fakes::OwnedFd(fd), "", ""});
    }
  }
}

}  // namespace hm::peers
