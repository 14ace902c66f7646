#include "redis/client/pool.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "log/log.h"

namespace hm::redis::client {

using Clock = PoolOptions::Clock;

struct PooledConn::Shared {
  struct Idle {
    std::unique_ptr<Conn> conn;
    Clock::time_point since;
  };

  explicit Shared(PoolOptions opts) : options(std::move(opts)) {
    idle.reserve(std::min<size_t>(options.max_idle, 64) + 1);
  }

  Clock::time_point Now() const { return options.now ? options.now() : Clock::now(); }

  // Takes a connection back; what is to be closed is closed after the
  // lock is released.
  void Put(std::unique_ptr<Conn> conn, bool broken) {
    Note(conn->TakeServerState());
    Clock::time_point now = Now();
    std::unique_ptr<Conn> victim;
    {
      std::lock_guard lock(mu);
      conn->NoTestOwed();
      if (closed || broken || conn->Broken() || options.max_idle == 0) {
        victim = std::move(conn);
      } else {
        idle.push_back(Idle{std::move(conn), now});
        if (idle.size() > options.max_idle) {
          victim = std::move(idle.front().conn);
          idle.erase(idle.begin());
        }
      }
      if (victim) --active;
    }
  }

  // An idle connection (its test owed) or a new one.
  Result<std::unique_ptr<Conn>> Borrow();

  void Note(ServerState state) { server_log.Note(state); }

  const PoolOptions options;
  mutable std::mutex mu;
  // Most recently returned last; a vector with room for all, so that a
  // borrow and a return allocate nothing.
  std::vector<Idle> idle;
  size_t active = 0;
  uint64_t dialed = 0;
  bool closed = false;
  ServerStateLog server_log;
};

void ServerStateLog::Note(ServerState state) {
  // Every borrow's test ends here: a read, unless the state changed.
  if (state == ServerState::Unknown || server_.load(std::memory_order_relaxed) == state) return;
  ServerState before = server_.exchange(state, std::memory_order_relaxed);
  if (before == state) return;
  switch (state) {
    case ServerState::Loading:
      log::Println("redis: the server is loading its data set; its connections are kept until it is done");
      break;
    case ServerState::Busy:
      log::Println("redis: the server is busy running a script; its connections are kept until it is done");
      break;
    case ServerState::Ready:
      if (before == ServerState::Loading) log::Println("redis: the server has loaded its data set");
      if (before == ServerState::Busy) log::Println("redis: the server is no longer busy");
      break;
    case ServerState::Unknown:
      break;
  }
}

PooledConn& PooledConn::operator=(PooledConn&& other) noexcept {
  if (this != &other) {
    Release();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
    broken_ = other.broken_;
  }
  return *this;
}

void PooledConn::Release() {
  if (conn_ && pool_) pool_->Put(std::move(conn_), broken_);
  conn_.reset();
  pool_.reset();
}

Pool::Pool(PoolOptions options) : shared_(std::make_shared<PooledConn::Shared>(std::move(options))) {
  if (!shared_->options.dial) throw Fault("redis: pool without a dial function");
}

Pool::~Pool() { Close(); }

Result<PooledConn> Pool::Get() {
  auto conn = shared_->Borrow();
  if (!conn) return std::unexpected(conn.error());
  return PooledConn(shared_, std::move(*conn));
}

Result<std::unique_ptr<Conn>> PooledConn::Shared::Borrow() {
  // Connections idle for too long (the oldest are at the front) are closed
  // after the lock is released.
  std::vector<std::unique_ptr<Conn>> stale;
  std::unique_ptr<Conn> reused;
  const bool expire = options.idle_timeout > std::chrono::nanoseconds::zero();
  const Clock::time_point cutoff = expire ? Now() - options.idle_timeout : Clock::time_point::min();
  {
    std::lock_guard lock(mu);
    if (closed) return Fail("redis: get on closed pool", kind::kErrorString);
    size_t expired = 0;
    while (expire && expired < idle.size() && idle[expired].since <= cutoff) ++expired;
    if (expired > 0) {
      for (size_t i = 0; i < expired; ++i) stale.push_back(std::move(idle[i].conn));
      idle.erase(idle.begin(), idle.begin() + static_cast<ptrdiff_t>(expired));
      active -= expired;
    }
    if (!idle.empty()) {
      reused = std::move(idle.back().conn);
      idle.pop_back();
    } else {
      ++active;
      ++dialed;
    }
  }
  stale.clear();
  if (reused) {
    // The PING goes out with the first command; a connection that fails it
    // gives its place to the next one this returns. The borrower's
    // PooledConn keeps this alive while the connection owes its test, so a
    // plain pointer does, and it fits in the function without a heap block.
    if (options.test_on_borrow) {
      reused->OweTest([shared = this]() -> Result<std::unique_ptr<Conn>> {
        {
          // The connection that failed its test is closed by the caller.
          std::lock_guard lock(shared->mu);
          --shared->active;
        }
        return shared->Borrow();
      });
    }
    return reused;
  }

  Result<std::unique_ptr<Conn>> conn = FailEof();
  try {
    conn = options.dial();
    if (conn && !*conn) conn = FailEof();
  } catch (...) {
    std::lock_guard lock(mu);
    --active;
    throw;
  }
  if (!conn) {
    std::lock_guard lock(mu);
    --active;
  }
  return conn;
}

void Pool::Close() {
  std::vector<PooledConn::Shared::Idle> idle;
  {
    std::lock_guard lock(shared_->mu);
    shared_->closed = true;
    idle.swap(shared_->idle);
    shared_->active -= idle.size();
  }
}

void Pool::NoteServerState(ServerState state) { shared_->Note(state); }

Pool::Stats Pool::GetStats() const {
  std::lock_guard lock(shared_->mu);
  return Stats{shared_->active, shared_->idle.size(), shared_->dialed};
}

}  // namespace hm::redis::client
