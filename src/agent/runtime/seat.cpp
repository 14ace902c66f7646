#include "agent/runtime/seat.h"

#include <utility>

#include <fmt/format.h>

#include "log/log.h"

namespace hm::agent::runtime {

Seat::Seat(Loop& loop, std::string name, Factory factory, std::optional<robustly::RunOptions> rule)
    : loop_(loop), name_(std::move(name)), factory_(std::move(factory)) {
  if (rule) {
    options_ = std::move(*rule);
    if (!options_->Logger) options_->Logger = [](const std::string& text) { log::Println(text); };
    rate_.emplace(*options_);
  }
}

Seat::~Seat() {
  task_.reset();
  retired_.reset();
}

void Seat::Start() {
  if (built_ == 0 && !finished_) build();
}

void Seat::build() {
  retired_.reset();
  if (finished_) return;
  ++built_;
  live_ = true;
  call(
      [this] {
        task_ = factory_(*this);
        if (!task_) throw Fault("task " + name_ + ": the factory built no task");
      },
      built_);
}

void Seat::call(const std::function<void()>& fn, uint64_t built) {
  if (!live_ || built != built_) return;
  if (std::optional<Fault> f = robustly::CallCatching(fn)) fault(*f);
}

void Seat::retire() {
  live_ = false;
  // Destroyed later: the callback under way may belong to it.
  retired_ = std::move(task_);
}

void Seat::fault(const Fault& f) {
  ++faults_;
  // Closed first, as unwinding closes a task under the runner.
  if (task_) task_->Abandon(f);
  retire();
  if (!rate_) {
    finished_ = true;
    throw f;
  }
  // The give-up leaves through the loop's Run.
  if (std::optional<Fault> giveUp = rate_->Record()) {
    finished_ = true;
    throw *giveUp;
  }
  if (options_->PrintStack) options_->Logger(fmt::format("[robustly] {}\n{}", f.what(), f.stack()));
  // Built again on the loop's next turn, as the runner calls a task's
  // function again, once the callback that faulted has returned.
  (void)loop_.Post(name_, [weak = weak_from_this()] {
    if (std::shared_ptr<Seat> s = weak.lock()) s->build();
  });
}

void Seat::Finish() {
  if (finished_) return;
  finished_ = true;
  retire();
  (void)loop_.Post(name_, [weak = weak_from_this()] {
    std::shared_ptr<Seat> s = weak.lock();
    if (!s) return;
    s->retired_.reset();
    if (s->onFinished_) std::exchange(s->onFinished_, nullptr)();
  });
}

}  // namespace hm::agent::runtime
