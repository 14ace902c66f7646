#include "base/chan.h"

#include <algorithm>

#include "base/error.h"
#include "base/signal.h"

namespace hm::chan_detail {

bool WaitOn(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Clock::time_point deadline,
            int* waiting) {
  ++*waiting;
  bool inTime = true;
  if (deadline == kForever) {
    cv.wait(lock);
  } else {
    inTime = cv.wait_until(lock, deadline) == std::cv_status::no_timeout;
  }
  --*waiting;
  return inTime;
}

void SelectWaiter::Reset() {
  std::lock_guard lock(mu_);
  woken_ = false;
}

void SelectWaiter::Wake() {
  {
    std::lock_guard lock(mu_);
    woken_ = true;
  }
  // Outside our lock, so the select does not block on it at once; the
  // caller holds the source's lock, which keeps this waiter registered and
  // alive.
  cv_.notify_one();
}

void SelectWaiter::WaitUntil(Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  if (deadline == kForever) {
    cv_.wait(lock, [this] { return woken_; });
  } else {
    cv_.wait_until(lock, deadline, [this] { return woken_; });
  }
}

void WaitSource::AddSelector(Waker* w) {
  std::lock_guard lock(mu_);
  selectors_.push_back(w);
}

void WaitSource::RemoveSelector(Waker* w) {
  std::lock_guard lock(mu_);
  auto it = std::find(selectors_.begin(), selectors_.end(), w);
  if (it == selectors_.end()) return;
  *it = selectors_.back();
  selectors_.pop_back();
}

void WaitSource::WakeSelectorsLocked() {
  for (Waker* w : selectors_) w->Wake();
}

void NullChannel() { throw Fault("use of a null channel handle"); }

void ZeroCapacity() { throw Fault("channel capacity must be at least 1"); }

bool SignalState::Close() {
  // A waiter sees the close without taking the lock and may drop the last
  // handle at once: the state stays alive until this call is done with it.
  auto keep = shared_from_this();
  std::unique_lock lock(mu_);
  if (closed_.load(std::memory_order_relaxed)) return false;
  closed_.store(true, std::memory_order_release);
  WakeSelectorsLocked();
  std::vector<std::function<void()>> callbacks = std::move(onClose_);
  const bool notify = waiting_ > 0;
  // Waiters are woken once the lock is free, so that they do not block on
  // it straight away.
  lock.unlock();
  if (notify) cv_.notify_all();
  for (auto& fn : callbacks) fn();
  return true;
}

void SignalState::OnClose(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!closed_.load(std::memory_order_relaxed)) {
      onClose_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

bool SignalState::WaitUntil(Clock::time_point deadline) {
  if (Closed()) return true;
  std::unique_lock lock(mu_);
  bool timedOut = false;
  while (!closed_.load(std::memory_order_relaxed)) {
    if (timedOut || deadline == kNoWait) return false;
    timedOut = !WaitOn(cv_, lock, deadline, &waiting_);
  }
  return true;
}

}  // namespace hm::chan_detail
