#include "redis/pool.h"

#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace hm::redis {

using Clock = PoolOptions::Clock;

struct PooledConn::Shared {
  struct Idle {
    std::unique_ptr<Conn> conn;
    Clock::time_point since;
  };

  explicit Shared(PoolOptions opts) : options(std::move(opts)) {}

  Clock::time_point Now() const { return options.now ? options.now() : Clock::now(); }

  // Takes a connection back; what is to be closed is closed after the
  // lock is released.
  void Put(std::unique_ptr<Conn> conn, bool broken) {
    Clock::time_point now = Now();
    std::unique_ptr<Conn> victim;
    {
      std::lock_guard lock(mu);
      conn->NoTestOwed();
      if (closed || broken || conn->Broken() || options.max_idle == 0) {
        victim = std::move(conn);
      } else {
        idle.push_front(Idle{std::move(conn), now});
        if (idle.size() > options.max_idle) {
          victim = std::move(idle.back().conn);
          idle.pop_back();
        }
      }
      if (victim) --active;
    }
  }

  // An idle connection (its test owed) or a new one.
  Result<std::unique_ptr<Conn>> Borrow();

  const PoolOptions options;
  std::weak_ptr<Shared> self;
  mutable std::mutex mu;
  std::deque<Idle> idle;  // most recently returned first
  size_t active = 0;
  uint64_t dialed = 0;
  bool closed = false;
};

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
  shared_->self = shared_;
}

Pool::~Pool() { Close(); }

Result<PooledConn> Pool::Get() {
  auto conn = shared_->Borrow();
  if (!conn) return std::unexpected(conn.error());
  return PooledConn(shared_, std::move(*conn));
}

Result<std::unique_ptr<Conn>> PooledConn::Shared::Borrow() {
  auto closedError = [] { return Fail("redis: get on closed pool", kind::kErrorString); };

  // Drop the connections idle for too long (the oldest are at the back).
  std::vector<std::unique_ptr<Conn>> stale;
  if (options.idle_timeout > std::chrono::nanoseconds::zero()) {
    Clock::time_point cutoff = Now() - options.idle_timeout;
    std::lock_guard lock(mu);
    while (!idle.empty() && idle.back().since <= cutoff) {
      stale.push_back(std::move(idle.back().conn));
      idle.pop_back();
      --active;
    }
  }
  stale.clear();

  std::unique_ptr<Conn> reused;
  {
    std::lock_guard lock(mu);
    if (closed) return closedError();
    if (!idle.empty()) {
      reused = std::move(idle.front().conn);
      idle.pop_front();
    }
  }
  if (reused) {
    // The PING goes out with the first command; a connection that fails it
    // gives its place to the next one this returns.
    if (options.test_on_borrow) {
      reused->OweTest([weak = self]() -> Result<std::unique_ptr<Conn>> {
        auto shared = weak.lock();
        if (!shared) return Fail("redis: get on closed pool", kind::kErrorString);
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

  {
    std::lock_guard lock(mu);
    ++active;
    ++dialed;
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
  std::deque<PooledConn::Shared::Idle> idle;
  {
    std::lock_guard lock(shared_->mu);
    shared_->closed = true;
    idle.swap(shared_->idle);
    shared_->active -= idle.size();
  }
}

Pool::Stats Pool::GetStats() const {
  std::lock_guard lock(shared_->mu);
  return Stats{shared_->active, shared_->idle.size(), shared_->dialed};
}

}  // namespace hm::redis
