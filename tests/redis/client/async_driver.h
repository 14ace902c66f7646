// A tiny event loop that drives redis::client::AsyncConn connections in tests and
// benchmarks: epoll, level-triggered, one watch per connection kept in step
// by its interest listener, and each connection's deadlines read on its own
// clock (a test's fake clock included). It waits for real events only, at
// most a bounded real time per turn.
#pragma once

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <vector>

#include "redis/client/async_conn.h"

namespace hm::testing {

class AsyncDriver {
 public:
  using Clock = redis::client::AsyncConn::Clock;

  // now: the clock the connections' deadlines are on; empty: steady.
  explicit AsyncDriver(std::function<Clock::time_point()> now = {})
      : now_(std::move(now)), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    if (epoll_ < 0) throw std::runtime_error("epoll_create1 failed");
  }
  ~AsyncDriver() { ::close(epoll_); }
  AsyncDriver(const AsyncDriver&) = delete;
  AsyncDriver& operator=(const AsyncDriver&) = delete;

  // Drives conn from now on; Remove it before it is destroyed.
  void Add(redis::client::AsyncConn& conn) {
    watches_.push_back(Watch{&conn});
    conn.SetInterestListener([this, c = &conn] { Sync(*c); });
    Sync(conn);
  }
  void Remove(redis::client::AsyncConn& conn) {
    auto it = Find(&conn);
    if (it == watches_.end()) return;
    if (it->fd >= 0) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, it->fd, nullptr);
    conn.SetInterestListener(nullptr);
    watches_.erase(it);
  }

  // Turns until done() holds (true) or bound has passed in real time.
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds bound = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done()) {
      const auto left = end - std::chrono::steady_clock::now();
      if (left <= Clock::duration::zero()) return false;
      Turn(std::min<std::chrono::milliseconds>(std::chrono::ceil<std::chrono::milliseconds>(left),
                                               std::chrono::seconds(1)));
    }
    return true;
  }

  // Waits up to wait (less when a deadline comes first) for readiness, then
  // hands out what came and the deadlines that have passed.
  void Turn(std::chrono::milliseconds wait) {
    const Clock::time_point now = Now();
    for (const Watch& w : watches_) {
      const Clock::time_point due = w.conn->Deadline();
      if (due <= now) {
        wait = std::chrono::milliseconds::zero();
      } else if (due != Clock::time_point::max()) {
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(due - now));
      }
    }
    std::array<epoll_event, 16> events{};
    const int n =
        ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), static_cast<int>(wait.count()));
    ++turns;
    for (int i = 0; i < n; ++i) {
      auto* conn = static_cast<redis::client::AsyncConn*>(events[i].data.ptr);
      const uint32_t got = events[i].events;
      const bool failed = (got & (EPOLLERR | EPOLLHUP)) != 0;
      if (Find(conn) != watches_.end() &&
          ((got & EPOLLIN) || (failed && (conn->Wants() & redis::client::AsyncConn::kReadable)))) {
        conn->OnReadable();
      }
      if (Find(conn) != watches_.end() && ((got & EPOLLOUT) || failed) &&
          (conn->Wants() & redis::client::AsyncConn::kWritable)) {
        conn->OnWritable();
      }
    }
    // A completion may remove its connection (and a later one's deadline
    // then waits for the next turn).
    for (size_t i = 0; i < watches_.size();) {
      redis::client::AsyncConn* conn = watches_[i].conn;
      if (conn->Deadline() <= Now()) conn->OnDeadline();
      if (i < watches_.size() && watches_[i].conn == conn) ++i;
    }
  }

  int turns = 0;

 private:
  struct Watch {
    redis::client::AsyncConn* conn;
    int fd = -1;
    uint32_t events = 0;
  };

  Clock::time_point Now() const { return now_ ? now_() : Clock::now(); }

  std::vector<Watch>::iterator Find(const redis::client::AsyncConn* conn) {
    return std::find_if(watches_.begin(), watches_.end(), [conn](const Watch& w) { return w.conn == conn; });
  }

  void Sync(redis::client::AsyncConn& conn) {
    auto it = Find(&conn);
    if (it == watches_.end()) return;
    const int fd = conn.fd();
    const auto wants = conn.Wants();
    const uint32_t events = ((wants & redis::client::AsyncConn::kReadable) ? EPOLLIN : 0u) |
                            ((wants & redis::client::AsyncConn::kWritable) ? EPOLLOUT : 0u);
    if (fd != it->fd) {
      // The old socket may be closed already, which ended its watch.
      if (it->fd >= 0) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, it->fd, nullptr);
      it->fd = -1;
    }
    if (fd < 0) return;
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = &conn;
    if (it->fd < 0) {
      if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) throw std::runtime_error("epoll_ctl ADD failed");
    } else if (events != it->events) {
      if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev) != 0) throw std::runtime_error("epoll_ctl MOD failed");
    }
    it->fd = fd;
    it->events = events;
  }

  std::function<Clock::time_point()> now_;
  int epoll_;
  std::vector<Watch> watches_;
};

}  // namespace hm::testing
