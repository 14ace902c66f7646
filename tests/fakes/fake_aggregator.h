// Stand-ins for the aggregator agent on real sockets: a UDP listener on
// loopback and a unix stream listener, plus decoders for what arrives (text
// lines, and binary frames split by their length field).
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/telemetry.h"

namespace hm::fakes {

// Waits for fd to be readable; false on time-out.
inline bool WaitReadable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

class OwnedFd {
 public:
  explicit OwnedFd(int fd = -1) : fd_(fd) {}
  ~OwnedFd() { reset(); }
  OwnedFd(OwnedFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& o) noexcept {
    reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// A UDP socket on 127.0.0.1 and the given port (0: a free one).
class UdpAggregator {
 public:
  explicit UdpAggregator(int port = 0) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throw std::runtime_error("bind udp");
    socklen_t len = sizeof sa;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    int size = 8 << 20;  // room for bursts the test reads later
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int fd() const { return fd_.get(); }

  // The next datagram, or nullopt when none comes within timeout.
  std::optional<std::string> Recv(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    if (!WaitReadable(fd_.get(), timeout)) return std::nullopt;
    std::string buf(65536, '\0');
    ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

 private:
  OwnedFd fd_;
  int port_ = 0;
};

// One accepted stream connection, read frame by frame.
class StreamConn {
 public:
  explicit StreamConn(int fd) : fd_(fd) {}
  // The next whole frame (its length taken from its first two bytes), or
  // nullopt on end of stream or time-out.
  std::optional<std::string> NextFrame(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    for (;;) {
      if (buf_.size() >= 2) {
        const size_t len = (static_cast<uint8_t>(buf_[0]) << 8) | static_cast<uint8_t>(buf_[1]);
        if (len >= 2 && buf_.size() >= len) {
          std::string frame = buf_.substr(0, len);
          buf_.erase(0, len);
          return frame;
        }
      }
      if (!WaitReadable(fd_.get(), timeout)) return std::nullopt;
      char chunk[65536];
      ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  void Close() { fd_.reset(); }

 private:
  OwnedFd fd_;
  std::string buf_;
};

// A unix stream listener at path (created by Listen, removed on destruction).
class UnixAggregator {
 public:
  explicit UnixAggregator(std::string path) : path_(std::move(path)) {}
  ~UnixAggregator() { ::unlink(path_.c_str()); }

  void Listen() {
    fd_ = OwnedFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path_.c_str(), sizeof sa.sun_path - 1);
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_.get(), 8) != 0)
      throw std::runtime_error("listen unix");
  }
  // The next connection, or nullopt when none comes within timeout.
  std::optional<StreamConn> Accept(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    if (!WaitReadable(fd_.get(), timeout)) return std::nullopt;
    int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return std::nullopt;
    return StreamConn(c);
  }
  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }

 private:
  std::string path_;
  OwnedFd fd_;
};

// A binary frame taken apart.
struct DecodedFrame {
  uint16_t length = 0;
  uint16_t count = 0;
  uint64_t host = 0;
  uint32_t timestamp = 0;
  std::vector<telemetry::Specimen> records;
};

inline DecodedFrame DecodeFrame(const std::string& f) {
  auto be = [&](size_t at, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(f.at(at + i));
    return v;
  };
  DecodedFrame d;
  d.length = static_cast<uint16_t>(be(0, 2));
  d.count = static_cast<uint16_t>(be(2, 2));
  d.host = be(4, 8);
  d.timestamp = static_cast<uint32_t>(be(12, 4));
  size_t at = 16;
  for (uint16_t i = 0; i < d.count; ++i) {
    const uint64_t bits = be(at, 8);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    const char type = f.at(at + 8);
    const size_t len = static_cast<uint8_t>(f.at(at + 9));
    d.records.push_back({f.substr(at + 10, len), value, type});
    at += 10 + len;
  }
  if (at != f.size() || d.length != f.size()) throw std::runtime_error("malformed frame");
  return d;
}

}  // namespace hm::fakes
