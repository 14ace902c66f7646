// The SOCKS5 byte exchange (RFC 1928 with the username/password method of
// RFC 1929). Every failure closes the connection to the proxy.
#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "net/net.h"
#include "net/proxy.h"

namespace hm::net::proxy {

namespace {

// Opens a TCP tunnel through a SOCKS5 proxy, with the forward dialer making the connection to the
// proxy itself. DialContext then runs the exchange strictly in order on that one connection:
// greeting, optional username/password step, connect request, connect reply. Exchange carries the
// connection, the context and the proxy's address through these steps, so that reads and writes
// share one deadline and failures read alike. The reply has to be consumed to its last byte,
// because the same connection is then handed to the caller as the tunnel.
constexpr uint8_t kVersion = 5;
constexpr uint8_t kMethodNone = 0;
constexpr uint8_t kMethodUserPassword = 2;
constexpr uint8_t kMethodRejected = 0xff;
constexpr uint8_t kAuthVersion = 1;
constexpr uint8_t kCommandConnect = 1;
constexpr uint8_t kAddrIPv4 = 1;
constexpr uint8_t kAddrDomain = 3;
constexpr uint8_t kAddrIPv6 = 4;

// The text for a connect reply code. The caller takes an empty text as success, so codes past the
// table must give a non-empty one: 9 yields "unknown error".
std::string_view ReplyText(uint8_t code) {
  static constexpr std::array<std::string_view, 9> kTexts = {
      "",
      "general failure",
      "connection forbidden",
      "network unreachable",
      "host unreachable",
      "connection refused",
      "TTL expired",
      "command not supported",
      "address type not supported",
  };
  return code < kTexts.size() ? kTexts[code] : "unknown error";
}

// A destination port as written: optional sign and decimal digits.
std::optional<long> ParsePortNumber(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // The digits are checked first because stol throws on text it cannot convert. Eighteen digits
  // also fit a 64-bit long, so a very long port ends as nullopt and not as an exception.
  if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  long value = std::stol(std::string(s));
  // A sign is accepted here and judged by the caller's range check: "+80" gives 80, while "-1"
  // gives -1 and is reported as out of range, not as a parse failure.
  return negative ? -value : value;
}

// Borrows all three of its members, so it must not outlive the dial that created it.
class Exchange {
 public:
  Exchange(Conn& conn, const Context* ctx, const std::string& addr) : conn_(conn), ctx_(ctx), addr_(addr) {}

  // A failure of the proxy itself: "proxy: SOCKS5 proxy at <addr> <what>".
  std::unexpected<Error> Refused(std::string_view what) const {
    return Fail(fmt::format("proxy: SOCKS5 proxy at {} {}", addr_, what), kind::kErrorString);
  }

  Status Write(std::string_view data, std::string_view what) {
    auto st = conn_.WriteAll(data, ctx_);
    if (!st) return Wrap("write " + std::string(what) + " to", st.error());
    return {};
  }
  Status Read(void* buf, size_t n, std::string_view what) {
    auto st = conn_.ReadFull(buf, n, ctx_);
    if (!st) return Wrap("read " + std::string(what) + " from", st.error());
    return {};
  }

 private:
  // Puts the step and the proxy's address into the message and passes on the cause of the
  // underlying error.
  std::unexpected<Error> Wrap(const std::string& action, const Error& e) const {
    return Fail(fmt::format("proxy: failed to {} SOCKS5 proxy at {}: {}", action, addr_, e.message),
                kind::kErrorString, e.cause);
  }

  Conn& conn_;
  const Context* ctx_;
  const std::string& addr_;
};

}  // namespace

Result<Conn> Socks5::DialContext(const Context* ctx, std::string_view network, std::string_view address) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return Fail(fmt::format("proxy: no support for SOCKS5 proxy connections of type {}", network),
                kind::kErrorString);
  }
  // Without a context the whole exchange gets the dial time-out: a proxy
  // that accepts and then stays silent must not hold the caller for ever.
  Context bounded;
  if (ctx == nullptr) {
    auto timeout = std::chrono::nanoseconds(TransportSettings{}.dial_timeout);
    if (auto* timed = dynamic_cast<const TimeoutDialer*>(forward_.get());
        timed && timed->dialTimeout() > timeout.zero()) {
      timeout = timed->dialTimeout();
    }
    bounded.deadline = Clock::now() + timeout;
    ctx = &bounded;
  }
  auto conn = forward_->DialContext(ctx, "tcp", addr_);
  if (!conn) return conn;

  auto hostPort = SplitHostPort(address);
  if (!hostPort) return std::unexpected(hostPort.error());
  const auto& [host, portText] = *hostPort;
  auto port = ParsePortNumber(portText);
  if (!port) return Fail("proxy: failed to parse port number: " + portText, kind::kErrorString);
  if (*port < 1 || *port > 0xffff) return Fail("proxy: port number out of range: " + portText, kind::kErrorString);

  Exchange x(*conn, ctx, addr_);
  std::string greeting = {static_cast<char>(kVersion)};
  if (!user_.empty() && user_.size() <= 255 && password_.size() <= 255) {
    greeting += {2, static_cast<char>(kMethodNone), static_cast<char>(kMethodUserPassword)};
  } else {
    greeting += {1, static_cast<char>(kMethodNone)};
  }
  if (auto st = x.Write(greeting, "greeting"); !st) return std::unexpected(st.error());

  uint8_t reply[4];
  if (auto st = x.Read(reply, 2, "greeting"); !st) return std::unexpected(st.error());
  if (reply[0] != kVersion) return x.Refused(fmt::format("has unexpected version {}", reply[0]));
  if (reply[1] == kMethodRejected) return x.Refused("requires authentication");

  if (reply[1] == kMethodUserPassword) {
    std::string auth = {static_cast<char>(kAuthVersion), static_cast<char>(user_.size())};
    auth += user_;
    auth += static_cast<char>(password_.size());
    auth += password_;
    if (auto st = x.Write(auth, "authentication request"); !st) return std::unexpected(st.error());
    if (auto st = x.Read(reply, 2, "authentication reply"); !st) return std::unexpected(st.error());
    if (reply[1] != 0) return x.Refused("rejected username/password");
  }

  std::string request = {static_cast<char>(kVersion), static_cast<char>(kCommandConnect), 0};
  if (auto ip = ParseIP(host)) {
    request += static_cast<char>(ip->Is4() ? kAddrIPv4 : kAddrIPv6);
    request.append(reinterpret_cast<const char*>(ip->bytes.data()), ip->size);
  } else {
    if (host.size() > 255) return Fail("proxy: destination hostname too long: " + host, kind::kErrorString);
    request += static_cast<char>(kAddrDomain);
    request += static_cast<char>(host.size());
    request += host;
  }
  request += static_cast<char>((*port >> 8) & 0xff);
  request += static_cast<char>(*port & 0xff);
  if (auto st = x.Write(request, "connect request"); !st) return std::unexpected(st.error());

  if (auto st = x.Read(reply, 4, "connect reply"); !st) return std::unexpected(st.error());
  if (std::string_view failure = ReplyText(reply[1]); !failure.empty()) {
    return x.Refused(fmt::format("failed to connect: {}", failure));
  }
  size_t skip;
  switch (reply[3]) {
    case kAddrIPv4:
      skip = 4;
      break;
    case kAddrIPv6:
      skip = 16;
      break;
    case kAddrDomain: {
      uint8_t len;
      if (auto st = x.Read(&len, 1, "domain length"); !st) return std::unexpected(st.error());
      skip = len;
      break;
    }
    default:
      return Fail(fmt::format("proxy: got unknown address type {} from SOCKS5 proxy at {}", reply[3], addr_),
                  kind::kErrorString);
  }
  uint8_t bound[255];
  if (auto st = x.Read(bound, skip, "address"); !st) return std::unexpected(st.error());
  if (auto st = x.Read(bound, 2, "port"); !st) return std::unexpected(st.error());
  return conn;
}

}  // namespace hm::net::proxy
