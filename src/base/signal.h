// Signal: a one-shot broadcast that is only ever closed (stop requests,
// "finished" notices). Closing wakes every waiter at once and stays in effect.
//
// A Signal is a handle: a default-constructed Signal is a new open signal,
// and copies refer to the same one. Every operation is thread-safe. It can be
// a case of a Select (base/select.h).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/chan.h"

namespace hm {

namespace chan_detail {

class SignalState : public WaitSource, public std::enable_shared_from_this<SignalState> {
 public:
  bool Close();
  bool Closed() const { return closed_.load(std::memory_order_acquire); }
  // True when closed by the deadline.
  bool WaitUntil(Clock::time_point deadline);
  void OnClose(std::function<void()> fn);

 private:
  std::atomic<bool> closed_{false};  // written under mu_
  std::condition_variable cv_;
  int waiting_ = 0;                              // guarded by mu_
  std::vector<std::function<void()>> onClose_;  // guarded by mu_
};

}  // namespace chan_detail

class Signal {
  using Clock = chan_detail::Clock;

 public:
  Signal() : state_(std::make_shared<chan_detail::SignalState>()) {}
  // Copy only: a moved-from Signal stays the same signal, never a null one.
  Signal(const Signal&) = default;
  Signal& operator=(const Signal&) = default;

  // Fires the signal. True when this call closed it; closing again does
  // nothing. Never blocks (safe under a caller's lock), unless an OnClose
  // callback does.
  bool Close() const { return state_->Close(); }
  bool Closed() const { return state_->Closed(); }

  // Waits until closed.
  void Wait() const { state_->WaitUntil(chan_detail::kForever); }
  // Waits at most d; true when the signal is closed.
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) const {
    return state_->WaitUntil(chan_detail::DeadlineAfter(d));
  }
  bool WaitUntil(Clock::time_point deadline) const { return state_->WaitUntil(deadline); }

  // Runs fn once, when the signal closes: on the thread that closes it,
  // after the waiters are woken and no lock of the signal is held; at once
  // on this thread when it is closed already. For a waiter that sleeps on
  // something other than a signal (a descriptor). fn must not throw, and
  // should be brief: the closer runs it. A signal that is never closed
  // destroys its callbacks unrun.
  void OnClose(std::function<void()> fn) const { state_->OnClose(std::move(fn)); }

  // Same signal.
  friend bool operator==(const Signal& a, const Signal& b) { return a.state_ == b.state_; }

 private:
  friend class Select;
  friend class LoopWatch;

  std::shared_ptr<chan_detail::SignalState> state_;
};

}  // namespace hm
