#include "base/loop_watch.h"

#include <atomic>
#include <chrono>
#include <string>
#include <utility>

namespace hm {

struct LoopWatch::State final : chan_detail::Waker, std::enable_shared_from_this<State> {
  State(Loop& l, std::string_view n, std::shared_ptr<chan_detail::WaitSource> s, std::function<void()> fn)
      : loop(l), name(n), source(std::move(s)), on_ready(std::move(fn)) {}

  // Under the source's lock, on any thread.
  void Wake() override {
    if (loop.InLoopThread()) {
      loop.ArmAfter(timer, std::chrono::nanoseconds::zero());
      return;
    }
    if (posted.exchange(true)) return;
    (void)loop.Post(name, [weak = weak_from_this()] {
      if (std::shared_ptr<State> s = weak.lock()) s->Fire();
    });
  }

  void Fire() {
    // Cleared first: a send while onReady runs wakes the loop again.
    posted.store(false);
    loop.Disarm(timer);
    on_ready();
  }

  Loop& loop;
  const std::string name;
  const std::shared_ptr<chan_detail::WaitSource> source;
  const std::function<void()> on_ready;
  TimerId timer = 0;
  std::atomic<bool> posted{false};
};

LoopWatch::LoopWatch(Loop& loop, std::string_view name, std::shared_ptr<chan_detail::WaitSource> source,
                     std::function<void()> onReady)
    : state_(std::make_shared<State>(loop, name, std::move(source), std::move(onReady))) {
  State* s = state_.get();
  // Held for the call: onReady may destroy the watch.
  s->timer = loop.AddTimer(name, [weak = std::weak_ptr<State>(state_)] {
    if (std::shared_ptr<State> s = weak.lock()) s->Fire();
  });
  // What was queued before the watch began is not missed.
  loop.ArmAfter(s->timer, std::chrono::nanoseconds::zero());
  s->source->AddSelector(s);
}

LoopWatch::~LoopWatch() {
  // No Wake runs or starts once this returns; posts already made find the
  // state gone.
  state_->source->RemoveSelector(state_.get());
  state_->loop.Remove(state_->timer);
}

}  // namespace hm
