// The socket under a Redis connection, connected without ever waiting in a
// call: the TCP addresses of an endpoint in turn, each with its share of
// the time as net::Dial gives it, or its unix socket. A unix connect does
// not go on in the background: while the server's backlog is full it is
// tried again at growing intervals until the deadline.
#pragma once

#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "base/error.h"
#include "net/dial.h"
#include "redis/client/endpoint.h"

namespace hm::redis::client {

class AsyncDial {
 public:
  using Clock = std::chrono::steady_clock;
  enum class State : uint8_t { Waiting, Connected, Failed };

  // Starts connecting to endpoint, to be done by deadline; keepAlive is the
  // TCP keep-alive period (net::SetKeepAlive).
  AsyncDial(const Endpoint& endpoint, Clock::time_point now, Clock::time_point deadline,
            std::chrono::nanoseconds keepAlive);

  State state() const { return state_; }
  // While Waiting: the socket, and whether it waits to become writable (a
  // unix socket waiting for room waits for Deadline alone, with no socket
  // to watch). The socket of a new attempt never has the number of the one
  // before it.
  // None while a unix socket waits to be tried again: unconnected, it
  // would show as hung up to a level-triggered watch.
  int fd() const { return attempt_ ? attempt_->fd() : retryAt_ ? -1 : socket_.fd(); }
  bool WantsWritable() const { return state_ == State::Waiting && !retryAt_; }
  // When OnDeadline is due: the end of this attempt, or the next try of a
  // unix socket.
  Clock::time_point Deadline() const;

  void OnWritable(Clock::time_point now);
  // Moves on to the next address, tries the unix socket again, or fails
  // once the deadline has passed; nothing before its time.
  void OnDeadline(Clock::time_point now);

  // What the dial gives when a deadline of the caller's passes first: as
  // when its own time runs out.
  Error TimedOut() const;

  // Once Connected: the socket (non-blocking). Once Failed: why.
  net::Conn TakeSocket() { return std::move(socket_); }
  const Error& error() const { return *error_; }

 private:
  // Starts attempts from address next_ on until one waits or none is left.
  void NextAddress(Clock::time_point now);
  // One try of the unix connect.
  void TryUnix(Clock::time_point now);
  void Failed(Error error);
  // Records the failure of the attempt in flight (the first one is what
  // the dial gives) and goes on with the next address.
  void AttemptFailed(Error error, Clock::time_point now);

  const Endpoint& endpoint_;
  Clock::time_point deadline_;
  std::chrono::nanoseconds keepAlive_;
  State state_ = State::Waiting;
  net::Conn socket_;
  std::optional<Error> error_;  // the first attempt's failure, then the dial's

  // TCP
  size_t next_ = 0;
  std::optional<net::ConnectAttempt> attempt_;
  Clock::time_point attemptDeadline_ = Clock::time_point::max();

  // Unix
  sockaddr_un unixAddr_{};
  std::optional<Clock::time_point> retryAt_;
  Clock::duration retryGap_{};
};

}  // namespace hm::redis::client
