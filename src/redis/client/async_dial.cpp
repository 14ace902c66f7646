/*
 * Connects one socket step by step: the constructor makes the first try, and the owner then calls
 * OnWritable and OnDeadline with the current time until the state leaves Waiting. For TCP,
 * NextAddress walks the endpoint's addresses and a failed attempt leads back to it, the first
 * failure being kept in error_ for the report. For a unix socket, TryUnix repeats connect on the
 * same socket, and a set retryAt_ means that a pause is running.
 */
#include "redis/client/async_dial.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "redis/client/transport.h"

namespace hm::redis::client {

namespace {

// The gaps between tries of a unix socket whose backlog is full: short at
// first (a server drains its backlog each turn of its loop), never long.
constexpr std::chrono::milliseconds kFirstRetry{1};
constexpr std::chrono::milliseconds kLongestRetry{50};

}  // namespace

// The dial may be over when this returns, as a connect can succeed or fail at once. endpoint is
// kept by reference and must outlive the dial.
AsyncDial::AsyncDial(const Endpoint& endpoint, Clock::time_point now, Clock::time_point deadline,
                     std::chrono::nanoseconds keepAlive)
    : endpoint_(endpoint), deadline_(deadline), keepAlive_(keepAlive) {
  if (!endpoint.unix_path) {
    NextAddress(now);
    return;
  }
  const std::string& path = *endpoint.unix_path;
  auto addr = UnixSocketAddress(path);
  if (!addr) {
    Failed(addr.error());
    return;
  }
  unixAddr_ = *addr;
  socket_ = net::Conn(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket_.valid()) {
    Failed(Error(fmt::format("dial unix {}: socket: {}", path, ErrnoText(errno)), kind::kOpError));
    return;
  }
  TryUnix(now);
}

AsyncDial::Clock::time_point AsyncDial::Deadline() const {
  if (state_ != State::Waiting) return Clock::time_point::max();
  if (retryAt_) return std::min(*retryAt_, deadline_);
  return std::min(attemptDeadline_, deadline_);
}

// error comes by value because callers pass *error_ itself, the very field assigned here.
void AsyncDial::Failed(Error error) {
  state_ = State::Failed;
  error_ = std::move(error);
  attempt_.reset();
  socket_.Close();
  retryAt_.reset();
}

Error AsyncDial::TimedOut() const {
  if (endpoint_.unix_path) return UnixConnectError(*endpoint_.unix_path, EAGAIN);
  if (error_) return *error_;
  if (attempt_) return attempt_->TimedOut();
  return Error("dial tcp " + endpoint_.address + ": i/o timeout", kind::kOpError, Cause::Timeout);
}

void AsyncDial::NextAddress(Clock::time_point now) {
  const auto& addrs = endpoint_.addrs;
  while (next_ < addrs.size()) {
    // The first address is tried even with the deadline already past; later ones are not.
    if (next_ > 0 && now >= deadline_) break;
    // The count includes this address: three addresses pass 3, then 2, then 1.
    attemptDeadline_ = net::AttemptDeadline(now, deadline_, addrs.size() - next_);
    auto attempt = net::ConnectAttempt::Start(addrs[next_++], "tcp");
    if (!attempt) {
      if (!error_) error_ = attempt.error();
      continue;
    }
    attempt_ = std::move(*attempt);
    if (!attempt_->done()) return;
    // Settled at once, so it is finished here without waiting for an event. A failure goes on to
    // the next address from within this call, hence the return.
    OnWritable(now);
    return;
  }
  attempt_.reset();
  // Only an empty address list gets here without an error_.
  Failed(error_ ? *error_ : Error("dial tcp " + endpoint_.address + ": no address", kind::kOpError));
}

void AsyncDial::AttemptFailed(Error error, Clock::time_point now) {
  if (!error_) error_ = std::move(error);
  if (now >= deadline_) return Failed(*error_);
  // The failed attempt's socket stays open until the next one has its own,
  // so that fd() never names a new socket with the old number.
  NextAddress(now);
}

void AsyncDial::OnWritable(Clock::time_point now) {
  if (state_ != State::Waiting) return;
  if (endpoint_.unix_path) {
    // A unix connect that went on in the background after all.
    if (!retryAt_) TryUnix(now);
    return;
  }
  if (!attempt_) return;
  auto socket = attempt_->Finish();
  if (!socket) return AttemptFailed(socket.error(), now);
  attempt_.reset();
  net::SetKeepAlive(socket->fd(), keepAlive_);
  socket_ = std::move(*socket);
  state_ = State::Connected;
}

void AsyncDial::OnDeadline(Clock::time_point now) {
  if (state_ != State::Waiting) return;
  if (endpoint_.unix_path) {
    if (now >= deadline_) return Failed(TimedOut());
    if (retryAt_ && now >= *retryAt_) TryUnix(now);
    return;
  }
  // At the overall deadline an earlier address's failure is reported rather than the time-out of
  // the current one.
  if (now >= deadline_ && error_) return Failed(*error_);
  if (attempt_ && (now >= deadline_ || now >= attemptDeadline_)) AttemptFailed(attempt_->TimedOut(), now);
}

void AsyncDial::TryUnix(Clock::time_point now) {
  // Cleared first: while it is set, fd() gives -1 and OnWritable does nothing.
  retryAt_.reset();
  int rc;
  do {
    rc = ::connect(socket_.fd(), reinterpret_cast<const sockaddr*>(&unixAddr_), sizeof unixAddr_);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    state_ = State::Connected;
    return;
  }
  const int err = errno;
  if (err == EINPROGRESS || err == EALREADY) return;  // wait for writable
  if (err != EAGAIN) return Failed(UnixConnectError(*endpoint_.unix_path, err));
  if (now >= deadline_) return Failed(TimedOut());
  // The gaps run 1, 2, 4, 8, 16, 32 and then 50 ms, since 64 is cut to the longest.
  retryGap_ = retryGap_ == Clock::duration::zero() ? Clock::duration(kFirstRetry)
                                                   : std::min<Clock::duration>(retryGap_ * 2, kLongestRetry);
  retryAt_ = now + retryGap_;
}

}  // namespace hm::redis::client
