// TCP connections: the owned socket (Conn), the dial context that bounds how
// long a dial may wait, the Dialer interface shared by the direct, SOCKS5 and
// per-host dialers, and Dial itself (connect time-out, TCP keep-alive).
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/signal.h"

namespace hm::net {

using Clock = std::chrono::steady_clock;

// What a dial (and the exchange that follows it) may wait for: an optional
// deadline and an optional cancel signal.
struct Context {
  std::optional<Clock::time_point> deadline;
  std::optional<Signal> cancel;

  bool Canceled() const { return cancel && cancel->Closed(); }
  // The earlier of the deadline and now + limit (limit <= 0: no limit).
  Clock::time_point DeadlineWithin(std::chrono::nanoseconds limit) const;
};

// An open socket; closes it on destruction. Move-only.
class Conn {
 public:
  Conn() = default;
  explicit Conn(int fd) : fd_(fd) {}
  ~Conn() { Close(); }
  Conn(Conn&& other) noexcept : fd_(other.Release()) {}
  Conn& operator=(Conn&& other) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor away; the Conn is empty afterwards.
  int Release();
  void Close();

  // Writes every byte of data. ctx may be null (no deadline, no cancel).
  Status WriteAll(std::string_view data, const Context* ctx);
  // Reads exactly n bytes into buf. A peer that closes before the first
  // byte gives "EOF", in the middle "unexpected EOF" (both Cause::Eof).
  Status ReadFull(void* buf, size_t n, const Context* ctx);

  // "tcp 127.0.0.1:40000->127.0.0.1:1080", for error texts.
  std::string Label() const;

 private:
  // Waits until the socket is ready for events (POLLIN / POLLOUT).
  Status WaitReady(short events, const Context* ctx, std::string_view op);

  int fd_ = -1;
};

// Anything that opens TCP connections.
class Dialer {
 public:
  virtual ~Dialer() = default;
  // Connects to address ("host:port") over network ("tcp", "tcp4", "tcp6").
  // ctx may be null: no deadline beyond the dialer's own, no cancellation.
  virtual Result<Conn> DialContext(const Context* ctx, std::string_view network, std::string_view address) = 0;
  // The plain form: no context.
  Result<Conn> Dial(std::string_view network, std::string_view address) {
    return DialContext(nullptr, network, address);
  }
};

// One address a host name resolved to.
struct ResolvedAddr {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = 0;
};

// Looks up host and port for network ("tcp", "tcp4", "tcp6"). The error's
// message is the detail after "dial <network>: ", e.g. "lookup db.example:
// no such host" (cause NameResolution). May block for as long as it likes:
// Dial runs it on a thread of its own and stops waiting for it at the
// deadline or on cancel. Must be safe to call from any thread.
using Resolver = std::function<Result<std::vector<ResolvedAddr>>(std::string_view network, const std::string& host,
                                                                 const std::string& port)>;
// The system resolver (getaddrinfo).
Result<std::vector<ResolvedAddr>> SystemResolve(std::string_view network, const std::string& host,
                                                const std::string& port);

// Resolves the host of address, connects to its addresses in turn with a
// connect time-out of dialTimeout (0: none) shared among them, and turns on
// TCP keep-alive with a period of dialTimeout * 3/4 (15 s when there is no
// time-out). Name resolution counts against the same limits: the dial time-out,
// the context's deadline and its cancel signal end the wait for the resolver.
// A failure is logged at debug level and returned; its cause tells name
// resolution, refusal, time-out and cancellation apart. resolver empty: the
// system's.
Result<Conn> Dial(const Context* ctx, std::string_view network, std::string_view address,
                  std::chrono::nanoseconds dialTimeout, const Resolver& resolver = {});

// The steps of Dial for a caller that waits on sockets itself (an event
// loop): the addresses, then one attempt at a time that never blocks.

// The addresses Dial connects to for address over network, in order, with
// Dial's errors ("dial tcp: lookup db.example: no such host", "dial tcp:
// address 99999: invalid port"). An IP address is read in place and never
// waits; a host name goes to resolver (the system's when empty), awaited
// until deadline or ctx's cancel signal.
Result<std::vector<ResolvedAddr>> ResolveForDial(const Context* ctx, std::string_view network,
                                                 std::string_view address, Clock::time_point deadline,
                                                 const Resolver& resolver = {});

// The deadline of an attempt started at now with left addresses still to
// try (this one included), sharing a dial's deadline as Dial does: equal
// shares, but each at least 2 s while the time lasts.
Clock::time_point AttemptDeadline(Clock::time_point now, Clock::time_point deadline, size_t left);

// TCP keep-alive with period (15 s when zero or less) and no Nagle delay,
// as Dial sets them on the sockets it returns.
void SetKeepAlive(int fd, std::chrono::nanoseconds period);

// One connect attempt to one address without waiting: Start opens a
// non-blocking socket and starts the connect; once the socket is writable
// (or at once when done()), Finish tells how it went. Errors are Dial's:
// "dial tcp 127.0.0.1:6379: connect: connection refused".
class ConnectAttempt {
 public:
  static Result<ConnectAttempt> Start(const ResolvedAddr& addr, std::string_view network);

  int fd() const { return conn_.fd(); }
  // Connected already: Finish needs no wait first.
  bool done() const { return done_; }
  // The connected socket (non-blocking), or the connect's error.
  Result<Conn> Finish();
  // The error of an attempt whose time ran out ("dial tcp A: i/o timeout"),
  // and of one given up on a cancel.
  Error TimedOut() const;
  Error Canceled() const;
  // "dial tcp 127.0.0.1:6379".
  const std::string& target() const { return target_; }

 private:
  ConnectAttempt(Conn conn, std::string target, bool done)
      : conn_(std::move(conn)), target_(std::move(target)), done_(done) {}

  Conn conn_;
  std::string target_;
  bool done_ = false;
};

// The time-out-capable direct dialer: Dial with a fixed dial time-out.
class TimeoutDialer : public Dialer {
 public:
  explicit TimeoutDialer(std::chrono::nanoseconds dialTimeout, Resolver resolver = {})
      : dialTimeout_(dialTimeout), resolver_(std::move(resolver)) {}
  Result<Conn> DialContext(const Context* ctx, std::string_view network, std::string_view address) override {
    return net::Dial(ctx, network, address, dialTimeout_, resolver_);
  }
  std::chrono::nanoseconds dialTimeout() const { return dialTimeout_; }

 private:
  std::chrono::nanoseconds dialTimeout_;
  Resolver resolver_;
};

// Splits "host:port" or "[host]:port" (host may be empty, port may be any
// text). Errors: "address X: missing port in address", "address X: too many
// colons in address", "address X: missing ']' in address" and the like.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);
// Joins host and port, bracketing hosts that contain ':'.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace hm::net
