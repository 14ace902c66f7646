// A pool of Redis connections shared by the collectors: connections are
// dialled on demand (no limit on open connections, no waiting for a free
// one), a few idle ones are kept for reuse and dropped once idle too long,
// and an idle connection is tested with PING before it is used (a server
// that is loading or busy passes: its connections are kept).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/error.h"
#include "redis/client/conn.h"

namespace hm::redis::client {

// What the test PINGs find of the server, told once as it starts loading its
// data set or running a long script and once as it answers again. Any
// thread.
class ServerStateLog {
 public:
  void Note(ServerState state);

 private:
  // The server as the last test found it.
  std::atomic<ServerState> server_{ServerState::Unknown};
};

struct PoolOptions {
  using Clock = std::chrono::steady_clock;

  // Idle connections kept; the least recently used go first.
  size_t max_idle = 3;
  // An idle connection unused for this long is closed; zero: never.
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(240);
  // Test an idle connection with PING before it is used; one that fails is
  // closed and the next one (or a new one) is taken. The PING goes out in
  // the same write as the borrower's first command, ahead of it, and when
  // it fails the command goes again on the connection taken instead
  // (Conn::OweTest), so a server that has gone shows in that command's
  // result rather than in Get.
  bool test_on_borrow = true;
  // Opens a new connection. A null connection without an error counts as
  // the error "EOF".
  std::function<Result<std::unique_ptr<Conn>>()> dial;
  // The clock of idle times; empty: the steady clock.
  std::function<Clock::time_point()> now;
};

class Pool;

// A connection borrowed from a pool: it goes back when this is destroyed
// (or Release is called), unless it broke or was marked broken, in which
// case it is closed. Move-only; use from one thread at a time.
class PooledConn {
 public:
  PooledConn(PooledConn&& other) noexcept = default;
  PooledConn& operator=(PooledConn&& other) noexcept;
  PooledConn(const PooledConn&) = delete;
  PooledConn& operator=(const PooledConn&) = delete;
  ~PooledConn() { Release(); }

  Conn& operator*() const { return *conn_; }
  Conn* operator->() const { return conn_.get(); }

  // Close the connection on release instead of keeping it.
  void MarkBroken() { broken_ = true; }
  // Gives the connection back now; the object is empty afterwards.
  void Release();

 private:
  friend class Pool;
  struct Shared;
  PooledConn(std::shared_ptr<Shared> pool, std::unique_ptr<Conn> conn)
      : pool_(std::move(pool)), conn_(std::move(conn)) {}

  std::shared_ptr<Shared> pool_;
  std::unique_ptr<Conn> conn_;
  bool broken_ = false;
};

// Thread-safe. Network waits (dial, PING, close) never happen under the
// pool's lock.
class Pool {
 public:
  // options.dial is required.
  explicit Pool(PoolOptions options);
  // Closes the pool; borrowed connections are closed when they come back.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A tested idle connection or a new one. Errors: the dial error, or
  // "redis: get on closed pool".
  Result<PooledConn> Get();
  // Closes the idle connections; later Gets fail, and connections given
  // back are closed.
  void Close();

  struct Stats {
    size_t active = 0;    // open connections: idle, borrowed and being dialled
    size_t idle = 0;
    uint64_t dialed = 0;  // dial attempts so far
  };
  Stats GetStats() const;

  // What a test PING (on a connection given back, or the caller's own)
  // found: the pool logs once when the server starts loading its data set
  // or running a long script, and once when it answers again.
  void NoteServerState(ServerState state);

 private:
  std::shared_ptr<PooledConn::Shared> shared_;
};

}  // namespace hm::redis::client
