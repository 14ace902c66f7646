// Select: wait for the first of several receive cases (queues of any item
// type, and signals), with an optional deadline.
//
//   int fired = hm::Select()
//                   .Recv(samples, [&](std::optional<Sample> s) { ... })
//                   .OnSignal(stop, [&] { ... })
//                   .For(std::chrono::seconds(1));
//   if (fired == hm::Select::kTimeout) { ... }
//
// Contract:
//  - A queue case is ready when it holds an item or is closed and drained
//    (its handler then gets nullopt); a signal case is ready once closed.
//  - Exactly one ready case fires: its item is taken from its queue and its
//    handler runs; no other case's queue is touched. The handler runs on the
//    calling thread after every lock is released.
//  - Among ready cases one is chosen at random, so a busy queue cannot starve
//    the others. Cases that are ready at the call fire even if the deadline
//    has already passed, so For(0s) polls.
//  - Waiting does not spin: the select sleeps until a send, close or deadline.
//  - A closed and drained queue stays ready; a loop that selects on it should
//    drop that case (or stop) once it has seen nullopt.
//
// A Select may be kept and waited on repeatedly; it belongs to one thread at
// a time. Handlers are invoked as handler(std::optional<T>) for queues and
// handler() for signals.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/signal.h"

namespace hm {

namespace chan_detail {

class SelectCase {
 public:
  virtual ~SelectCase() = default;
  virtual WaitSource& Source() = 0;
  // Takes the case's item (or observes its end) if ready; keeps it for Deliver.
  virtual bool TryTake() = 0;
  // Runs the handler with what TryTake took.
  virtual void Deliver() = 0;
};

template <typename T, typename F>
class RecvCase final : public SelectCase {
 public:
  RecvCase(std::shared_ptr<ChanState<T>> chan, F handler) : chan_(std::move(chan)), handler_(std::move(handler)) {}

  WaitSource& Source() override { return *chan_; }

  bool TryTake() override {
    auto r = chan_->Take(kNoWait);
    if (r) {
      taken_.emplace(std::in_place, std::move(*r));
    } else if (r.error() == RecvError::Closed) {
      taken_.emplace(std::nullopt);
    }
    return taken_.has_value();
  }

  void Deliver() override {
    std::optional<std::optional<T>> v = std::exchange(taken_, std::nullopt);
    std::invoke(handler_, std::move(*v));
  }

 private:
  std::shared_ptr<ChanState<T>> chan_;
  F handler_;
  std::optional<std::optional<T>> taken_;
};

template <typename F>
class SignalCase final : public SelectCase {
 public:
  SignalCase(std::shared_ptr<SignalState> signal, F handler)
      : signal_(std::move(signal)), handler_(std::move(handler)) {}

  WaitSource& Source() override { return *signal_; }
  bool TryTake() override { return signal_->Closed(); }
  void Deliver() override { std::invoke(handler_); }

 private:
  std::shared_ptr<SignalState> signal_;
  F handler_;
};

}  // namespace chan_detail

class Select {
  using Clock = chan_detail::Clock;

 public:
  // What Wait / For / Until return when the deadline passed first.
  static constexpr int kTimeout = -1;

  Select() = default;
  Select(Select&&) = default;
  Select& operator=(Select&&) = default;

  // Adds a receive case on ch (case index = number of cases added before).
  template <typename T, typename F>
  Select& Recv(const Chan<T>& ch, F handler) {
    static_assert(std::is_invocable_v<F&, std::optional<T>>, "a receive handler takes std::optional<T>");
    cases_.push_back(std::make_unique<chan_detail::RecvCase<T, std::decay_t<F>>>(StateOf(ch), std::move(handler)));
    return *this;
  }

  // Adds a case that fires once sig is closed.
  template <typename F>
  Select& OnSignal(const Signal& sig, F handler) {
    static_assert(std::is_invocable_v<F&>, "a signal handler takes no arguments");
    cases_.push_back(std::make_unique<chan_detail::SignalCase<std::decay_t<F>>>(sig.state_, std::move(handler)));
    return *this;
  }
  Select& OnSignal(const Signal& sig) {
    return OnSignal(sig, [] {});
  }

  // Waits without limit; returns the index of the case that fired. With no
  // cases this would never return and raises Fault instead.
  int Wait() { return Run(chan_detail::kForever); }
  // Waits at most d; the fired case's index or kTimeout.
  template <typename Rep, typename Period>
  int For(std::chrono::duration<Rep, Period> d) {
    return Run(chan_detail::DeadlineAfter(d));
  }
  // Waits until the deadline (steady clock); the fired case's index or kTimeout.
  int Until(Clock::time_point deadline) { return Run(deadline); }

 private:
  template <typename T>
  static std::shared_ptr<chan_detail::ChanState<T>> StateOf(const Chan<T>& ch) {
    if (!ch.state_) chan_detail::NullChannel();
    return ch.state_;
  }

  int Run(Clock::time_point deadline);
  // Takes from the first ready case in order_; its index or -1.
  int Poll();

  std::vector<std::unique_ptr<chan_detail::SelectCase>> cases_;
  std::vector<std::size_t> order_;  // poll order, shuffled per Run
};

}  // namespace hm
