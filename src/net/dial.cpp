/*
 * Opens TCP connections and moves bytes over them under a deadline and a cancel signal. Dial goes
 * through DialAddresses, which turns the time-out and the context into one absolute deadline, has
 * ResolveForDial split and look up the address, and runs ConnectOne on the results until one
 * connects. Socket waits are polls whose length comes from PollTimeout, while a host name lookup
 * that has to be bounded runs on its own thread and is awaited through Select. Time-outs and
 * cancels carry their own Cause, so callers can tell them from refusals.
 */
#include "net/dial.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/select.h"
#include "base/textform.h"
#include "base/thread.h"
#include "log/log.h"
#include "net/address.h"

namespace hm::net {

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

using kind::kOpError;
// How often a wait looks at a cancel signal.
constexpr milliseconds kCancelSlice{50};
// The least time each address of a host gets when a dial deadline is shared.
constexpr nanoseconds kMinAttempt = std::chrono::seconds(2);
constexpr nanoseconds kDefaultKeepAlive = std::chrono::seconds(15);

// Milliseconds poll may wait before looking at the deadline and the cancel
// signal again; -1 for ever. A deadline already passed gives 0.
int PollTimeout(const Context* ctx, std::optional<Clock::time_point> deadline) {
  // max() means "no limit found yet"; the deadline and the cancel signal each shorten it, and if
  // neither does it turns into poll's -1.
  milliseconds wait = milliseconds::max();
  if (deadline) {
    auto left = *deadline - Clock::now();
    if (left <= nanoseconds::zero()) return 0;
    // Rounded up because callers take 0 for a time-out: with 0.3 ms left the wait is 1 ms, where
    // rounding down would give up early.
    wait = std::chrono::ceil<milliseconds>(left);
  }
  // poll cannot watch a Signal, so a wait with one is cut into slices: 10 s left gives 50 ms with
  // a cancel signal and 10000 ms without.
  if (ctx != nullptr && ctx->cancel) wait = std::min(wait, kCancelSlice);
  if (wait == milliseconds::max()) return -1;
  // Capped to fit poll's int. A longer wait only makes the caller's loop go round once more.
  return static_cast<int>(std::min<milliseconds::rep>(wait.count(), 1 << 30));
}

// One connect attempt to one resolved address, waiting until deadline.
Result<Conn> ConnectOne(const Context* ctx, const ResolvedAddr& a, Clock::time_point deadline,
                        std::string_view network) {
  auto attempt = ConnectAttempt::Start(a, network);
  if (!attempt) return std::unexpected(attempt.error());
  while (!attempt->done()) {
    if (ctx != nullptr && ctx->Canceled()) return std::unexpected(attempt->Canceled());
    int wait = PollTimeout(ctx, deadline);
    // Only PollTimeout decides that time is up. A poll that returns 0 may just have ended a cancel
    // slice, so the loop asks again.
    if (wait == 0) return std::unexpected(attempt->TimedOut());
    pollfd p{attempt->fd(), POLLOUT, 0};
    int n = ::poll(&p, 1, wait);
    if (n < 0 && errno != EINTR) {
      int perr = errno;
      return Fail(fmt::format("{}: poll: {}", attempt->target(), ErrnoText(perr)), std::string(kOpError));
    }
    // A failed connect wakes poll as well, so an event does not mean success; Finish reads the
    // outcome from the socket.
    if (n > 0) break;
  }
  return attempt->Finish();
}

// AF_UNSPEC, AF_INET or AF_INET6 for a stream network; -1 for others.
int Family(std::string_view network) {
  if (network == "tcp") return AF_UNSPEC;
  if (network == "tcp4") return AF_INET;
  if (network == "tcp6") return AF_INET6;
  return -1;
}

// getaddrinfo with flags; rc is its result, addrs what it found.
int GetAddrInfo(std::string_view network, const std::string& host, const std::string& port, int flags,
                std::vector<ResolvedAddr>* addrs) {
  addrinfo hints{};
  hints.ai_family = Family(network);
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* found = nullptr;
  // An empty host is passed as null, which getaddrinfo answers with the loopback addresses since
  // AI_PASSIVE is not set.
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) return rc;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    // Keeps the memcpy below inside r.addr.
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    ResolvedAddr r;
    std::memcpy(&r.addr, a->ai_addr, a->ai_addrlen);
    r.len = a->ai_addrlen;
    r.family = a->ai_family;
    addrs->push_back(r);
  }
  freeaddrinfo(found);
  return 0;
}

std::unexpected<Error> LookupError(std::string_view network, const std::string& host, const std::string& port,
                                   int rc) {
  // An unknown port name says nothing about the host, so this error does not get
  // Cause::NameResolution.
  if (rc == EAI_SERVICE)
    return Fail(fmt::format("lookup {}/{}: unknown port", network, port), std::string(kOpError));
  std::string why = (rc == EAI_NONAME || rc == EAI_NODATA) ? "no such host" : gai_strerror(rc);
  return Fail(fmt::format("lookup {}: {}", host, why), std::string(kOpError), Cause::NameResolution);
}

// A resolution running on its own thread; the thread owns a reference, so a
// waiter that gives up can simply go.
struct PendingLookup {
  Signal done;
  std::mutex mu;
  std::optional<Result<std::vector<ResolvedAddr>>> result;  // guarded by mu
};

// The addresses of host:port. Numeric hosts are read in place; names go to
// the resolver, whose answer is awaited until the deadline or the cancel
// signal, whichever comes first.
Result<std::vector<ResolvedAddr>> Resolve(const Context* ctx, std::string_view network, const std::string& host,
                                          const std::string& port, Clock::time_point deadline,
                                          const Resolver& resolver) {
  std::vector<ResolvedAddr> addrs;
  // With AI_NUMERICHOST getaddrinfo never asks a name server, so this cannot wait. EAI_NONAME then
  // means that host is a name and needs the resolver; other codes, such as an unknown port, are
  // final.
  int rc = GetAddrInfo(network, host, port, AI_NUMERICHOST, &addrs);
  if (rc == 0) return addrs;
  if (rc != EAI_NONAME) return LookupError(network, host, port, rc);

  Resolver lookup = resolver ? resolver : Resolver(&SystemResolve);
  const bool cancellable = ctx != nullptr && ctx->cancel;
  // With nothing that could end the wait early, the lookup runs on the calling thread and no
  // helper is needed.
  if (deadline == Clock::time_point::max() && !cancellable) return lookup(network, host, port);

  auto job = std::make_shared<PendingLookup>();
  // The thread may outlive this call, so it holds copies and a shared reference to job. network in
  // particular is a view into the caller's text and has to become a string.
  bool started = TryGo("hm-resolve", [job, lookup, network = std::string(network), host, port] {
    auto found = lookup(network, host, port);
    {
      std::lock_guard lock(job->mu);
      job->result = std::move(found);
    }
    // Closed only after result is set: the waiter reads result as soon as it sees done closed, and
    // would find it empty in the other order.
    job->done.Close();
  });
  if (!started) return Fail(fmt::format("lookup {}: cannot start a resolver thread", host), std::string(kOpError));
  Select wait;
  wait.OnSignal(job->done);
  if (cancellable) wait.OnSignal(*ctx->cancel);
  wait.Until(deadline);
  // Looked at before the cancel and the deadline, so an answer that arrives together with either
  // of them is still used.
  if (job->done.Closed()) {
    std::lock_guard lock(job->mu);
    return std::move(*job->result);
  }
  if (ctx != nullptr && ctx->Canceled()) {
    return Fail(fmt::format("lookup {}: operation was canceled", host), std::string(kOpError), Cause::Canceled);
  }
  return Fail(fmt::format("lookup {}: i/o timeout", host), std::string(kOpError), Cause::Timeout);
}

Result<Conn> DialAddresses(const Context* ctx, std::string_view network, std::string_view address,
                           nanoseconds dialTimeout, const Resolver& resolver) {
  // time_point::max() stands for no deadline.
  Clock::time_point deadline =
      ctx != nullptr ? ctx->DeadlineWithin(dialTimeout) : Context{}.DeadlineWithin(dialTimeout);
  const bool limited = deadline != Clock::time_point::max();

  auto addrs = ResolveForDial(ctx, network, address, deadline, resolver);
  if (!addrs) return std::unexpected(addrs.error());

  std::optional<Error> first;
  Result<Conn> out = std::unexpected(Error());
  for (size_t i = 0; i < addrs->size(); ++i) {
    // The share is worked out anew for each address, so time that a quick refusal leaves over goes
    // to the addresses after it.
    Clock::time_point attemptDeadline = AttemptDeadline(Clock::now(), deadline, addrs->size() - i);
    auto conn = ConnectOne(ctx, (*addrs)[i], attemptDeadline, network);
    if (conn) {
      // The period follows the time-out: 10 s gives 7.5 s, which SetKeepAlive rounds up to 8 s.
      // Without a time-out this passes 0 and selects the default.
      SetKeepAlive(conn->fd(), dialTimeout * 3 / 4);
      out = std::move(conn);
      break;
    }
    // When no address connects, the caller gets the first address's error, not the last one's. A
    // cancel replaces it, because it ends the whole dial and its cause must reach the caller.
    if (!first) first = conn.error();
    if (conn.error().cause == Cause::Canceled) {
      first = conn.error();
      break;
    }
    // An attempt can fail on its own share while the dial still has time, so only the common
    // deadline stops the loop.
    if (limited && Clock::now() >= deadline) break;
  }
  if (!out && first) return std::unexpected(*first);
  return out;
}

}  // namespace

Result<ConnectAttempt> ConnectAttempt::Start(const ResolvedAddr& a, std::string_view network) {
  const auto* sa = reinterpret_cast<const sockaddr*>(&a.addr);
  std::string target = fmt::format("dial {} {}", network, SockaddrString(sa));
  // Non-blocking so that connect returns at once. conn owns the descriptor from here on, so the
  // error returns below close it.
  Conn conn(::socket(a.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!conn.valid()) {
    int err = errno;
    return Fail(fmt::format("{}: socket: {}", target, ErrnoText(err)), std::string(kOpError));
  }
  if (::connect(conn.fd(), sa, a.len) == 0) return ConnectAttempt(std::move(conn), std::move(target), true);
  int err = errno;
  // EINPROGRESS is the normal answer of a non-blocking connect: the attempt goes on and done stays
  // false. Other errors are final here, without a wait.
  if (err != EINPROGRESS) {
    return Fail(fmt::format("{}: connect: {}", target, ErrnoText(err)), std::string(kOpError), ErrnoCause(err));
  }
  return ConnectAttempt(std::move(conn), std::move(target), false);
}

Result<Conn> ConnectAttempt::Finish() {
  int soerr = 0;
  socklen_t len = sizeof soerr;
  // SO_ERROR holds the result of a connect that ended in the background, 0 for success. It is
  // meaningful only once the socket has become writable or done() is true.
  if (getsockopt(conn_.fd(), SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
  if (soerr != 0) {
    return Fail(fmt::format("{}: connect: {}", target_, ErrnoText(soerr)), std::string(kOpError),
                ErrnoCause(soerr));
  }
  // Moves the socket out, so Finish can succeed only once; afterwards fd() is -1. After an error
  // the socket stays here and is closed with the attempt.
  return std::move(conn_);
}

Error ConnectAttempt::TimedOut() const {
  return Error(target_ + ": i/o timeout", std::string(kOpError), Cause::Timeout);
}

Error ConnectAttempt::Canceled() const {
  return Error(target_ + ": operation was canceled", std::string(kOpError), Cause::Canceled);
}

Result<std::vector<ResolvedAddr>> ResolveForDial(const Context* ctx, std::string_view network,
                                                 std::string_view address, Clock::time_point deadline,
                                                 const Resolver& resolver) {
  if (Family(network) < 0) {
    return Fail(fmt::format("dial {}: unknown network {}", network, network), std::string(kOpError));
  }
  auto hostPort = SplitHostPort(address);
  if (!hostPort) return Fail(fmt::format("dial {}: {}", network, hostPort.error().message), std::string(kOpError));
  const std::string& host = hostPort->first;
  // "host:" counts as port 0, since SplitHostPort accepts an empty port.
  std::string port = hostPort->second.empty() ? "0" : hostPort->second;
  // Only all-digit ports are checked; a service name such as "http" is left to the resolver. The
  // length test comes first so that stoi sees at most five digits and cannot overflow: "99999" is
  // converted and refused, "100000" is refused by its length.
  if (port.find_first_not_of("0123456789") == std::string::npos && (port.size() > 5 || std::stoi(port) > 65535)) {
    return Fail(fmt::format("dial {}: address {}: invalid port", network, port), std::string(kOpError));
  }

  if (ctx != nullptr && ctx->Canceled()) {
    return Fail(fmt::format("dial {} {}: operation was canceled", network, address), std::string(kOpError),
                Cause::Canceled);
  }
  auto addrs = Resolve(ctx, network, host, port, deadline, resolver);
  if (!addrs) {
    // The resolver's message becomes the tail of "dial tcp: lookup ...", and its cause is handed
    // on so that a time-out or cancel during the lookup stays recognisable.
    return Fail(fmt::format("dial {}: {}", network, addrs.error().message), std::string(kOpError),
                addrs.error().cause);
  }
  return addrs;
}

Clock::time_point AttemptDeadline(Clock::time_point now, Clock::time_point deadline, size_t left) {
  if (deadline == Clock::time_point::max()) return deadline;
  auto remaining = deadline - now;
  auto share = remaining / static_cast<long>(std::max<size_t>(left, 1));
  // With 9 s left for three addresses each gets 3 s. With 3 s left the equal share of 1 s is
  // raised to 2 s, and if that is used up the next address gets the remaining 1 s and the last
  // none. The min keeps an attempt from running past the dial's own deadline.
  if (share < kMinAttempt) share = std::min<Clock::duration>(kMinAttempt, remaining);
  return now + share;
}

void SetKeepAlive(int fd, nanoseconds period) {
  if (period <= nanoseconds::zero()) period = kDefaultKeepAlive;
  // The socket options take whole seconds. Rounding up turns 750 ms into 1 s, where cutting off
  // would give 0, which is not a valid period.
  int secs = static_cast<int>(std::chrono::ceil<std::chrono::seconds>(period).count());
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

Clock::time_point Context::DeadlineWithin(std::chrono::nanoseconds limit) const {
  // A missing deadline becomes time_point::max(), so min picks the limit whenever there is one,
  // and max() comes back when there is neither.
  Clock::time_point at = deadline.value_or(Clock::time_point::max());
  if (limit > std::chrono::nanoseconds::zero()) at = std::min(at, Clock::now() + limit);
  return at;
}

Conn& Conn::operator=(Conn&& other) noexcept {
  // Without this test a self-assignment would close the socket that it is meant to keep.
  if (this != &other) {
    Close();
    fd_ = other.Release();
  }
  return *this;
}

int Conn::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void Conn::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Forgetting the number makes a second Close, or the destructor after it, do nothing; the system
  // may have given the number to another file by then.
  fd_ = -1;
}

std::string Conn::Label() const {
  sockaddr_storage local{}, peer{};
  socklen_t llen = sizeof local, plen = sizeof peer;
  std::string l, p;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &llen) == 0) {
    l = SockaddrString(reinterpret_cast<sockaddr*>(&local));
  }
  if (getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &plen) == 0) {
    p = SockaddrString(reinterpret_cast<sockaddr*>(&peer));
  }
  return fmt::format("tcp {}->{}", l, p);
}

Status Conn::WaitReady(short events, const Context* ctx, std::string_view op) {
  std::optional<Clock::time_point> deadline;
  // The deadline is a point in time, so WriteAll and ReadFull share it across all their waits. A
  // null ctx leaves it unset and the wait has no end.
  if (ctx != nullptr) deadline = ctx->deadline;
  for (;;) {
    if (ctx != nullptr && ctx->Canceled()) {
      return Fail(fmt::format("{} {}: operation was canceled", op, Label()), std::string(kOpError),
                  Cause::Canceled);
    }
    int wait = PollTimeout(ctx, deadline);
    if (wait == 0)
      return Fail(fmt::format("{} {}: i/o timeout", op, Label()), std::string(kOpError), Cause::Timeout);
    pollfd p{fd_, events, 0};
    int n = ::poll(&p, 1, wait);
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) {
      // Saved first, because Label makes system calls that may overwrite errno.
      int err = errno;
      return Fail(fmt::format("{} {}: {}", op, Label(), ErrnoText(err)), std::string(kOpError));
    }
  }
}

Status Conn::WriteAll(std::string_view data, const Context* ctx) {
  while (!data.empty()) {
    if (auto st = WaitReady(POLLOUT, ctx, "write"); !st) return st;
    // Writable means room for some bytes, not for all of data. MSG_DONTWAIT keeps send from
    // blocking past the deadline even on a blocking descriptor, and MSG_NOSIGNAL turns a closed
    // peer into an error instead of SIGPIPE.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) continue;
      return Fail(fmt::format("write {}: {}", Label(), ErrnoText(err)), std::string(kOpError), ErrnoCause(err));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status Conn::ReadFull(void* buf, size_t n, const Context* ctx) {
  auto* out = static_cast<char*>(buf);
  size_t got = 0;
  // For n == 0 the loop is skipped and the call succeeds without looking at the socket.
  while (got < n) {
    if (auto st = WaitReady(POLLIN, ctx, "read"); !st) return st;
    ssize_t r = ::recv(fd_, out + got, n - got, MSG_DONTWAIT);
    // If the peer closes after 2 of 4 bytes, got is 2 and the error is "unexpected EOF"; at 0
    // bytes it is a plain end of stream, which a caller may take for an orderly close.
    if (r == 0) return got == 0 ? FailEof() : Fail("unexpected EOF", kind::kErrorString, Cause::Eof);
    if (r < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) continue;
      return Fail(fmt::format("read {}: {}", Label(), ErrnoText(err)), std::string(kOpError), ErrnoCause(err));
    }
    got += static_cast<size_t>(r);
  }
  return {};
}

Result<std::vector<ResolvedAddr>> SystemResolve(std::string_view network, const std::string& host,
                                                const std::string& port) {
  std::vector<ResolvedAddr> addrs;
  // Flags of 0 allow host names, so this may block; Resolve moves it to a thread when the wait has
  // to be bounded.
  if (int rc = GetAddrInfo(network, host, port, 0, &addrs); rc != 0) return LookupError(network, host, port, rc);
  return addrs;
}

Result<Conn> Dial(const Context* ctx, std::string_view network, std::string_view address,
                  std::chrono::nanoseconds dialTimeout, const Resolver& resolver) {
  auto conn = DialAddresses(ctx, network, address, dialTimeout, resolver);
  if (!conn) {
    log::Debugf("Dial({}, {}, {}, {}, {}) failed: {}", ctx != nullptr, network, address,
                text::FormatDuration(dialTimeout), text::FormatDuration(std::chrono::nanoseconds::zero()),
                conn.error().message);
  }
  return conn;
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  auto fail = [&](std::string_view why) {
    return Fail(fmt::format("address {}: {}", hostport, why), kind::kAddrError);
  };
  // The last colon divides host and port. Text without a colon, the empty string included, returns
  // on the next line, so front() below always has a character.
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string host;
  size_t j = 0, k = 0;
  if (hostport.front() == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail("missing port in address");
    // The port's colon must follow the bracket directly: "[::1]:80:90" has its last colon further
    // on and fails as too many colons, "[::1]x:80" as a missing port.
    if (end + 1 != colon) {
      if (hostport[end + 1] == ':') return fail("too many colons in address");
      return fail("missing port in address");
    }
    host = hostport.substr(1, end - 1);
    // Past the enclosing pair, so that the checks below find only stray brackets. For
    // "[fe80::1]:80", end is 8, the host is "fe80::1", and the search for ']' starts at 9.
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, colon);
    // A bare IPv6 address ends here: "fe80::1" splits at its last colon and leaves "fe80:" as
    // host.
    if (host.find(':') != std::string::npos) return fail("too many colons in address");
  }
  if (hostport.substr(j).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (hostport.substr(k).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  return std::make_pair(std::move(host), std::string(hostport.substr(colon + 1)));
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // host must come without brackets, as SplitHostPort returns it; "[::1]" would be bracketed
  // twice.
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace hm::net
