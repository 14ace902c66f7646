// Chan<T>: a bounded, closable FIFO queue between threads.
//
// A Chan is a handle: copies refer to the same queue, so a queue can be
// handed to the tasks that produce and consume it by value. Every operation
// is thread-safe. The queue lives as long as any handle to it.
//
// Semantics:
//  - Capacity is at least 1; a send waits (or fails, for the non-blocking and
//    timed forms) while the queue holds Capacity() items. Capacity 0
//    (rendezvous) is not offered: no task of the program needs a hand-over
//    without buffering, and a one-slot queue serves where it is close.
//  - Close() ends the stream: later sends fail, blocked senders return with
//    failure, items queued before the close are still received, and once the
//    queue is drained every receive reports end of stream.
//  - A value passed to a send is moved from only when the send succeeds, so a
//    failed send of a move-only value leaves it with the caller.
//  - Timed forms wait on the monotonic clock (steady_clock). A zero or
//    negative wait is a poll; an enormous one waits without limit.
//
// No caller code runs under a queue's lock except T's own constructors and
// destructor, so queue operations may be called while holding other locks.
//
// A default-constructed Chan is a null handle (for members set later); using
// it raises Fault.
//
// Receiving on several queues at once: see Select in base/select.h.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace hm {

// Outcome of TrySend / SendFor / SendUntil.
enum class SendStatus {
  Sent,
  Full,    // no room now (TrySend) or before the deadline (timed forms)
  Closed,  // the queue was closed; the value was not taken
};

// Why TryRecv / RecvFor / RecvUntil returned no value.
enum class RecvError {
  Empty,   // nothing queued now (TryRecv) or before the deadline (timed forms)
  Closed,  // end of stream: closed and drained
};

class Select;

namespace chan_detail {

using Clock = std::chrono::steady_clock;

// Deadline sentinels: kNoWait polls, kForever waits without limit.
inline constexpr Clock::time_point kNoWait = Clock::time_point::min();
inline constexpr Clock::time_point kForever = Clock::time_point::max();

// now + d, saturating at kForever; zero, negative or NaN waits give now.
template <typename Rep, typename Period>
Clock::time_point DeadlineAfter(std::chrono::duration<Rep, Period> d) {
  const Clock::time_point now = Clock::now();
  if (!(d > d.zero())) return now;
  // Compare in floating seconds so that huge durations cannot overflow.
  using Seconds = std::chrono::duration<long double>;
  if (Seconds(d) >= Seconds(kForever - now)) return kForever;
  return now + std::chrono::ceil<Clock::duration>(d);
}

// Waits on cv until notified or the deadline (kForever: no limit). False
// when the deadline passed. Counts the thread in *waiting meanwhile, so that
// notifiers can skip the call when nobody waits.
bool WaitOn(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Clock::time_point deadline,
            int* waiting);

// What a source wakes when it changes (an item queued, the source closed):
// a blocked Select, or a loop watching the source (base/loop_watch.h).
// Called under the source's lock: keep it short, take no source lock.
class Waker {
 public:
  virtual void Wake() = 0;

 protected:
  ~Waker() = default;
};

// One blocked Select. Sources wake it under their own lock; the select
// removes it from every source before it goes away. Lock order: a source's
// lock, then the waiter's lock; a thread never holds two source locks.
class SelectWaiter final : public Waker {
 public:
  void Reset();
  void Wake() override;
  // Waits until woken or the deadline.
  void WaitUntil(Clock::time_point deadline);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
};

// What a Select waits on: a queue or a signal. Holds the source's lock and
// the selects currently waiting for it to change.
class WaitSource {
 public:
  void AddSelector(Waker* w);
  // Once it returns, w is not being woken and will not be.
  void RemoveSelector(Waker* w);

 protected:
  // Wakes every waiting select; call with mu_ held.
  void WakeSelectorsLocked();

  std::mutex mu_;

 private:
  std::vector<Waker*> selectors_;  // guarded by mu_
};

// A queue's items in order: the oldest in place, the others in a deque made
// when first needed, so that a one-slot queue (every ticker subscription)
// never allocates, however many items pass through it.
template <typename T>
class Fifo {
 public:
  bool empty() const { return !head_; }
  std::size_t size() const { return head_ ? 1 + (rest_ ? rest_->size() : 0) : 0; }
  T& front() { return *head_; }
  template <typename U>
  void emplace_back(U&& value) {
    if (!head_) {
      head_.emplace(std::forward<U>(value));
      return;
    }
    if (!rest_) rest_ = std::make_unique<std::deque<T>>();
    rest_->emplace_back(std::forward<U>(value));
  }
  void pop_front() {
    head_.reset();
    if (rest_ && !rest_->empty()) {
      head_.emplace(std::move(rest_->front()));
      rest_->pop_front();
    }
  }

 private:
  std::optional<T> head_;
  std::unique_ptr<std::deque<T>> rest_;
};

template <typename T>
class ChanState : public WaitSource, public std::enable_shared_from_this<ChanState<T>> {
 public:
  explicit ChanState(std::size_t capacity) : capacity_(capacity) {}

  template <typename U>
  SendStatus Put(U&& value, Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    bool timedOut = false;
    while (!closed_ && items_.size() >= capacity_) {
      if (timedOut || deadline == kNoWait) return SendStatus::Full;
      timedOut = !WaitOn(notFull_, lock, deadline, &sendWaiting_);
    }
    if (closed_) return SendStatus::Closed;
    items_.emplace_back(std::forward<U>(value));
    WakeSelectorsLocked();
    NotifyAfterUnlock(lock, notEmpty_, recvWaiting_ > 0);
    return SendStatus::Sent;
  }

  // Put without waiting and without waking anyone: Wake does that later.
  template <typename U>
  SendStatus PutQuiet(U&& value) {
    std::lock_guard lock(mu_);
    if (closed_) return SendStatus::Closed;
    if (items_.size() >= capacity_) return SendStatus::Full;
    items_.emplace_back(std::forward<U>(value));
    return SendStatus::Sent;
  }

  // Wakes the waiting selects and one waiting receiver.
  void Wake() {
    std::unique_lock lock(mu_);
    WakeSelectorsLocked();
    NotifyAfterUnlock(lock, notEmpty_, recvWaiting_ > 0);
  }

  std::expected<T, RecvError> Take(Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    bool timedOut = false;
    while (!closed_ && items_.empty()) {
      if (timedOut || deadline == kNoWait) return std::unexpected(RecvError::Empty);
      timedOut = !WaitOn(notEmpty_, lock, deadline, &recvWaiting_);
    }
    if (items_.empty()) return std::unexpected(RecvError::Closed);
    std::expected<T, RecvError> out(std::in_place, std::move(items_.front()));
    items_.pop_front();
    NotifyAfterUnlock(lock, notFull_, sendWaiting_ > 0);
    return out;
  }

  bool Close() {
    std::unique_lock lock(mu_);
    if (closed_) return false;
    closed_ = true;
    WakeSelectorsLocked();
    if (recvWaiting_ == 0 && sendWaiting_ == 0) return true;
    auto keep = this->shared_from_this();
    lock.unlock();
    notEmpty_.notify_all();
    notFull_.notify_all();
    return true;
  }

  bool Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  std::size_t Size() {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  std::size_t Capacity() const { return capacity_; }

 private:
  // Wakes a waiter once mu_ is released, so that it does not block on the
  // lock straight away. The state is kept alive over the notify: once the
  // lock is free, another thread may drop the last handle.
  void NotifyAfterUnlock(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, bool anyone) {
    if (!anyone) return;
    auto keep = this->shared_from_this();
    lock.unlock();
    cv.notify_one();
  }

  const std::size_t capacity_;
  Fifo<T> items_;  // guarded by mu_, as is everything below
  bool closed_ = false;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  int recvWaiting_ = 0;
  int sendWaiting_ = 0;
};

[[noreturn]] void NullChannel();
[[noreturn]] void ZeroCapacity();

}  // namespace chan_detail

template <typename T>
class Chan {
  static_assert(std::is_move_constructible_v<T>, "channel items must be movable");
  using Clock = chan_detail::Clock;

  // Sends accept anything that converts to T, as a by-value T parameter would,
  // but move from it only on success.
  template <typename U>
  static constexpr bool kSendable = std::is_convertible_v<U&&, T>;

 public:
  // Null handle; see the file comment.
  Chan() = default;
  // A new open queue. Capacity 0 raises Fault.
  explicit Chan(std::size_t capacity) {
    if (capacity == 0) chan_detail::ZeroCapacity();
    state_ = std::make_shared<chan_detail::ChanState<T>>(capacity);
  }

  // Waits for room. False when the queue is closed (before or while waiting).
  template <typename U = T>
    requires kSendable<U>
  bool Send(U&& value) const {
    return State().Put(std::forward<U>(value), chan_detail::kForever) == SendStatus::Sent;
  }

  // Sends only if there is room now.
  template <typename U = T>
    requires kSendable<U>
  SendStatus TrySend(U&& value) const {
    return State().Put(std::forward<U>(value), chan_detail::kNoWait);
  }

  // TrySend without waking a receiver: for a sender that holds a lock of its
  // own and wakes the receiver (WakeReceiver) once it has released it, so
  // that the receiver does not run straight into that lock. Until then a
  // receiver may still take the item if it looks on its own.
  template <typename U = T>
    requires kSendable<U>
  SendStatus TrySendQuiet(U&& value) const {
    return State().PutQuiet(std::forward<U>(value));
  }
  // Wakes a receiver (and the selects) waiting on this queue.
  void WakeReceiver() const { State().Wake(); }

  // Waits for room at most d.
  template <typename U = T, typename Rep, typename Period>
    requires kSendable<U>
  SendStatus SendFor(U&& value, std::chrono::duration<Rep, Period> d) const {
    return State().Put(std::forward<U>(value), chan_detail::DeadlineAfter(d));
  }

  template <typename U = T>
    requires kSendable<U>
  SendStatus SendUntil(U&& value, Clock::time_point deadline) const {
    return State().Put(std::forward<U>(value), deadline);
  }

  // Waits for an item; nullopt is end of stream (closed and drained).
  std::optional<T> Recv() const {
    auto r = State().Take(chan_detail::kForever);
    if (!r) return std::nullopt;
    return std::optional<T>(std::move(*r));
  }

  // Takes an item if one is queued now.
  std::expected<T, RecvError> TryRecv() const { return State().Take(chan_detail::kNoWait); }

  // Waits for an item at most d.
  template <typename Rep, typename Period>
  std::expected<T, RecvError> RecvFor(std::chrono::duration<Rep, Period> d) const {
    return State().Take(chan_detail::DeadlineAfter(d));
  }

  std::expected<T, RecvError> RecvUntil(Clock::time_point deadline) const { return State().Take(deadline); }

  // Ends the stream and wakes every waiter. True when this call closed it;
  // closing again does nothing. Never blocks (safe under a caller's lock).
  bool Close() const { return State().Close(); }

  bool Closed() const { return State().Closed(); }
  // Items queued now.
  std::size_t Size() const { return State().Size(); }
  std::size_t Capacity() const { return State().Capacity(); }

  // False for the null handle.
  bool Valid() const { return state_ != nullptr; }
  // Same queue.
  friend bool operator==(const Chan& a, const Chan& b) { return a.state_ == b.state_; }

 private:
  friend class Select;
  friend class LoopWatch;

  chan_detail::ChanState<T>& State() const {
    if (!state_) chan_detail::NullChannel();
    return *state_;
  }

  std::shared_ptr<chan_detail::ChanState<T>> state_;
};

}  // namespace hm
