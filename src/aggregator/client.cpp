#include "aggregator/client.h"

#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <expected>
#include <mutex>
#include <utility>

namespace hm::aggregator {

namespace {

// Closes a descriptor exactly once.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// "host:port" or "[host]:port" split into its parts.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  auto fail = [&](std::string_view why) { return Fail(fmt::format("address {}: {}", address, why)); };
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return fail("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return fail("too many colons in address");
  }
  if (port.empty()) return fail("missing port in address");
  return std::pair<std::string, std::string>(host, port);
}

std::string SockaddrText(const sockaddr_storage& sa) {
  char host[INET6_ADDRSTRLEN] = {};
  if (sa.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(sa);
    ::inet_ntop(AF_INET, &in.sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(in.sin_port));
  }
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(sa);
  ::inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host);
  return fmt::format("[{}]:{}", host, ntohs(in6.sin6_port));
}

class UdpClient final : public Client {
 public:
  UdpClient(Fd fd, sockaddr_storage dst, socklen_t dstLen)
      : fd_(std::move(fd)), dst_(dst), dstLen_(dstLen), addr_(SockaddrText(dst)) {}

  std::string Addr() const override { return addr_; }
  Status Close() override {
    fd_.reset();
    return {};
  }
  bool IsPacketOriented() const override { return true; }
  void Reset() override {}

  WriteResult Write(std::span<const uint8_t> bytes) override {
    if (!fd_) return ClosedError();
    // Never wait for buffer room: a full buffer is a failed write, counted
    // by the sender like any other.
    ssize_t n;
    do {
      n = ::sendto(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                   reinterpret_cast<const sockaddr*>(&dst_), dstLen_);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return {0, Error("write udp " + addr_ + ": " + ErrnoText(errno))};
    return {static_cast<size_t>(n), std::nullopt};
  }

  // The datagrams of a batch go out through sendmmsg, many per system call;
  // a datagram that sendmmsg stops at is written alone, for its error.
  void WriteEach(std::span<const std::span<const uint8_t>> parts, std::span<WriteResult> results) override {
    if (!fd_) {
      for (auto& r : results) r = ClosedError();
      return;
    }
    size_t i = 0;
    while (i < parts.size()) {
      const size_t n = std::min(parts.size() - i, kMaxBatch);
      msgs_.resize(n);
      iovs_.resize(n);
      for (size_t k = 0; k < n; ++k) {
        const auto& part = parts[i + k];
        iovs_[k] = iovec{const_cast<uint8_t*>(part.data()), part.size()};
        msgs_[k] = mmsghdr{};
        msgs_[k].msg_hdr.msg_name = &dst_;
        msgs_[k].msg_hdr.msg_namelen = dstLen_;
        msgs_[k].msg_hdr.msg_iov = &iovs_[k];
        msgs_[k].msg_hdr.msg_iovlen = 1;
      }
      int sent;
      do {
        sent = ::sendmmsg(fd_.get(), msgs_.data(), static_cast<unsigned>(n), MSG_NOSIGNAL | MSG_DONTWAIT);
      } while (sent < 0 && errno == EINTR);
      if (sent <= 0) {
        results[i] = Write(parts[i]);
        ++i;
        continue;
      }
      for (int k = 0; k < sent; ++k) results[i + static_cast<size_t>(k)] = {msgs_[k].msg_len, std::nullopt};
      i += static_cast<size_t>(sent);
    }
  }

 private:
  static constexpr size_t kMaxBatch = 64;

  WriteResult ClosedError() const {
    return {0, Error("write udp " + addr_ + ": use of closed network connection")};
  }

  Fd fd_;
  sockaddr_storage dst_;
  socklen_t dstLen_;
  std::string addr_;
  std::vector<mmsghdr> msgs_;  // reused by every batch
  std::vector<iovec> iovs_;
};

class UnixStreamClient final : public Client {
 public:
  UnixStreamClient(std::string path, std::chrono::milliseconds writeTimeout)
      : dst_(std::move(path)), writeTimeout_(writeTimeout) {}

  std::string Addr() const override {
    std::lock_guard lock(mux_);
    return dst_ ? *dst_ : "<nil>";
  }

  Status Close() override {
    std::lock_guard lock(mux_);
    conn_.reset();
    dst_.reset();
    return {};
  }

  bool IsPacketOriented() const override { return false; }

  void Reset() override {
    std::lock_guard lock(mux_);
    conn_.reset();
  }

  WriteResult Write(std::span<const uint8_t> bytes) override {
    std::lock_guard lock(mux_);
    if (auto err = EnsureConnected()) return {0, std::move(*err)};
    WriteResult r = WriteAll(bytes);
    if (r.err || (r.n == 0 && !bytes.empty())) {
      conn_.reset();
      if (!r.err) {
        r.err =
            Error(fmt::format("UnixClient.Write: Write returned with nr={} for write len={}", r.n, bytes.size()));
      }
    }
    return r;
  }

  WriteResult WriteNow(std::span<const uint8_t> bytes) override {
    std::lock_guard lock(mux_);
    if (auto err = EnsureConnected()) return {0, std::move(*err)};
    WriteResult r = SendSome(bytes);
    if (r.err) conn_.reset();
    return r;
  }

  int WaitFd() const override {
    std::lock_guard lock(mux_);
    return conn_.get();
  }

  std::chrono::milliseconds WriteTimeout() const override { return writeTimeout_; }

  Error AbandonWrite(size_t done, size_t length, bool timedOut) override {
    std::lock_guard lock(mux_);
    conn_.reset();
    if (timedOut) return TimedOut(done, length);
    return Error(
        fmt::format("UnixClient.Write: given up when the sender stopped (nr={} for write len={})", done, length));
  }

 private:
  // The error that leaves no connection to write on, or none.
  std::optional<Error> EnsureConnected() {
    if (conn_) return std::nullopt;
    if (!dst_) return Error("UnixClient.Write: closed");
    auto conn = Connect(*dst_);
    if (!conn) return Error("UnixClient.Write: cannot connect: " + conn.error());
    conn_ = std::move(*conn);
    return std::nullopt;
  }

  Error TimedOut(size_t done, size_t length) const {
    return Error(fmt::format("UnixClient.Write: timed out after {}ms (nr={} for write len={})",
                             writeTimeout_.count(), done, length));
  }

  // A connected socket, or why there is none.
  static std::expected<Fd, std::string> Connect(const std::string& path) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof sa.sun_path) {
      return std::unexpected(fmt::format("socket path is {} bytes long, longer than the {} a unix socket takes",
                                         path.size(), sizeof sa.sun_path - 1));
    }
    std::memcpy(sa.sun_path, path.data(), path.size());
    // Non-blocking from the start: a listener with a full backlog answers
    // at once instead of holding the sender.
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return std::unexpected("socket: " + ErrnoText(errno));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
      return std::unexpected(ErrnoText(errno));
    }
    return fd;
  }

  // Hands over what the socket takes now; stops short, without an error,
  // where it would have to wait.
  WriteResult SendSome(std::span<const uint8_t> bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(conn_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        return {done, Error("write unix " + *dst_ + ": " + ErrnoText(errno))};
      }
      break;
    }
    return {done, std::nullopt};
  }

  // Writes all of bytes unless the peer has not taken them within
  // writeTimeout_. Off the loop only: it waits.
  WriteResult WriteAll(std::span<const uint8_t> bytes) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + writeTimeout_;
    size_t done = 0;
    for (;;) {
      WriteResult r = SendSome(bytes.subspan(done));
      done += r.n;
      if (r.err) return {done, std::move(r.err)};
      if (done == bytes.size()) return {done, std::nullopt};
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return {done, TimedOut(done, bytes.size())};
      pollfd p{conn_.get(), POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
        return {done, Error("write unix " + *dst_ + ": " + ErrnoText(errno))};
      }
    }
  }

  mutable std::mutex mux_;
  std::optional<std::string> dst_;  // guarded by mux_, as is conn_
  Fd conn_;
  const std::chrono::milliseconds writeTimeout_;
};

std::mutex& DummyMux() {
  static std::mutex mux;
  return mux;
}
std::string& DummyBuffer() {
  static std::string* buffer = new std::string;  // outlives static destruction
  return *buffer;
}

class DummyClient final : public Client {
 public:
  std::string Addr() const override { return "dummy"; }
  Status Close() override { return {}; }
  bool IsPacketOriented() const override { return true; }
  void Reset() override {}
  WriteResult Write(std::span<const uint8_t> bytes) override {
    std::lock_guard lock(DummyMux());
    std::string& buf = DummyBuffer();
    buf.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!bytes.empty() && bytes.back() != '\n') buf += '\n';
    return {bytes.size(), std::nullopt};
  }
};

}  // namespace

Error Client::AbandonWrite(size_t done, size_t length, bool) {
  Reset();
  return Error(fmt::format("write given up (nr={} for write len={})", done, length));
}

void Client::WriteEach(std::span<const std::span<const uint8_t>> parts, std::span<WriteResult> results) {
  for (size_t i = 0; i < parts.size(); ++i) results[i] = Write(parts[i]);
}

const Error& ErrSocketTypeNotSupported() {
  static const Error err("socket type not supported by OS", "error", Cause::Unsupported);
  return err;
}

Result<std::unique_ptr<Client>> UDPClient(std::string_view network, std::string_view address) {
  int family = AF_UNSPEC;
  if (network == "udp4") family = AF_INET;
  if (network == "udp6") family = AF_INET6;
  auto hostPort = SplitHostPort(address);
  if (!hostPort) return std::unexpected(hostPort.error());
  const auto& [host, port] = *hostPort;

  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  // An empty host is this machine (getaddrinfo answers with loopback).
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    return Fail(fmt::format("lookup {}: {}", address, ::gai_strerror(rc)), "error", Cause::NameResolution);
  }
  sockaddr_storage dst{};
  std::memcpy(&dst, found->ai_addr, found->ai_addrlen);
  const socklen_t dstLen = found->ai_addrlen;
  const int dstFamily = found->ai_family;
  ::freeaddrinfo(found);

  Fd fd(::socket(dstFamily, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return Fail(fmt::format("listen {}: socket: {}", network, ErrnoText(errno)));
  return std::unique_ptr<Client>(new UdpClient(std::move(fd), dst, dstLen));
}

std::unique_ptr<Client> UnixClient(std::string path, std::chrono::milliseconds writeTimeout) {
  return std::make_unique<UnixStreamClient>(std::move(path), writeTimeout);
}

Result<std::unique_ptr<Client>> NewClient(std::string_view network, std::string_view address) {
  if (address == kDummyAddress) {
    std::lock_guard lock(DummyMux());
    DummyBuffer().clear();
    return std::unique_ptr<Client>(new DummyClient);
  }
  if (network == "auto") network = (!address.empty() && address.front() == '/') ? "unix" : "udp";
  if (network == "udp" || network == "udp4" || network == "udp6") return UDPClient(network, address);
  if (network == "unix") return UnixClient(std::string(address));
  throw Fault("unsupported network type: " + std::string(network));
}

std::string DummyContents() {
  std::lock_guard lock(DummyMux());
  return DummyBuffer();
}

}  // namespace hm::aggregator
