/*
 * Run polls the cases in a freshly shuffled order; while none is ready, it registers one waiter
 * with every source, sleeps and polls again. A successful poll leaves the taken item inside its
 * case. Run then delivers that case and returns its index.
 */
#include "base/select.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <thread>

#include "base/error.h"

namespace hm {

namespace {

std::minstd_rand& ThreadRandom() {
  // One engine per thread needs no lock; hashing in the thread id separates threads seeded at the
  // same clock reading.
  thread_local std::minstd_rand rng(static_cast<std::uint_fast32_t>(
      std::hash<std::thread::id>{}(std::this_thread::get_id()) ^
      static_cast<std::size_t>(std::chrono::steady_clock::now().time_since_epoch().count())));
  return rng;
}

// Removes the waiter from every case's source on every way out.
class Registration {
 public:
  Registration(std::vector<std::unique_ptr<chan_detail::SelectCase>>& cases, chan_detail::SelectWaiter& waiter)
      : cases_(cases), waiter_(waiter) {
    for (auto& c : cases_) {
      c->Source().AddSelector(&waiter_);
      ++added_;
    }
  }
  ~Registration() {
    for (std::size_t i = 0; i < added_; ++i) cases_[i]->Source().RemoveSelector(&waiter_);
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  std::vector<std::unique_ptr<chan_detail::SelectCase>>& cases_;
  chan_detail::SelectWaiter& waiter_;
  std::size_t added_ = 0;
};

}  // namespace

int Select::Poll() {
  // Stops at the first success, since TryTake removes the item: with order 2, 0, 1 and cases 0 and
  // 1 ready, it returns 0 and leaves 1 untouched.
  for (std::size_t i : order_) {
    if (cases_[i]->TryTake()) return static_cast<int>(i);
  }
  return -1;
}

int Select::Run(Clock::time_point deadline) {
  if (cases_.empty()) {
    if (deadline == chan_detail::kForever) throw Fault("select with no cases would wait forever");
    std::this_thread::sleep_until(deadline);
    return kTimeout;
  }
  if (order_.size() != cases_.size()) {
    order_.resize(cases_.size());
    for (std::size_t i = 0; i < order_.size(); ++i) order_[i] = i;
  }
  std::shuffle(order_.begin(), order_.end(), ThreadRandom());

  int fired = Poll();
  chan_detail::SelectWaiter waiter;
  while (fired < 0) {
    if (deadline != chan_detail::kForever && Clock::now() >= deadline) return kTimeout;
    // Before registering, so that a wake arriving during registration is kept.
    waiter.Reset();
    {
      Registration reg(cases_, waiter);
      // Poll again once registered: a send between the first poll and the
      // registration would otherwise go unnoticed.
      fired = Poll();
      if (fired < 0) waiter.WaitUntil(deadline);
    }
    // Another receiver may have emptied the queue, so this can fail and loop; an item arriving at
    // the deadline still beats the timeout.
    if (fired < 0) fired = Poll();
  }
  cases_[static_cast<std::size_t>(fired)]->Deliver();
  return fired;
}

}  // namespace hm
