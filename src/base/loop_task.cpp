#include "base/loop_task.h"

#include <cxxabi.h>

#include <exception>

#include <fmt/format.h>

#include "base/textform.h"

namespace hm {

using std::chrono::nanoseconds;

// The robust runner's give-up rule, on the loop's clocks. The average over
// about `age` samples (age = the timeout in seconds) is the runner's: with an
// age of exactly 30 one of fixed decay that takes its first sample as it is,
// otherwise one of decay 2 / (age + 1) that reads 0 until it has averaged its
// first ten samples plainly.
class TaskSlot::FaultRate {
 public:
  FaultRate(double limit, nanoseconds timeout, MonoTime start) : limit_(limit), timeout_(timeout), last_(start) {
    const double age = std::chrono::duration<double>(timeout).count();
    fixed_ = age == 30;
    decay_ = fixed_ ? 2.0 / 31 : 2 / (age + 1);
  }

  // Takes in a fault at now; true when it is one too many.
  bool Record(MonoTime now, TickTime wallNow) {
    ++faults_;
    const double gap = std::chrono::duration<double>(now - last_).count();
    last_ = now;
    if (gap <= 0) return !belowLimit_ && !withinTimeout_;
    add(1 / gap);
    if (value() > limit_) {
      if (belowLimit_) {
        overSince_ = now;
        overSinceWall_ = wallNow;
      }
      withinTimeout_ = now < overSince_ + timeout_;
      belowLimit_ = false;
    } else {
      belowLimit_ = true;
    }
    return !belowLimit_ && !withinTimeout_;
  }

  std::string GiveUpText() const {
    return fmt::format("giving up after {} errors at {}/sec since {}", faults_, text::FormatFloatFixed(value(), 2),
                       text::FormatTime(overSinceWall_));
  }

 private:
  static constexpr int kWarmup = 10;

  void add(double x) {
    if (fixed_) {
      average_ = average_ == 0 ? x : x * decay_ + average_ * (1 - decay_);
    } else if (samples_ < kWarmup) {
      average_ += x;
      if (++samples_ == kWarmup) average_ /= kWarmup;
    } else {
      average_ = x * decay_ + average_ * (1 - decay_);
      samples_ = kWarmup + 1;
    }
  }
  double value() const { return fixed_ || samples_ > kWarmup ? average_ : 0; }

  const double limit_;
  const nanoseconds timeout_;
  bool fixed_;
  double decay_;
  double average_ = 0;
  int samples_ = 0;
  int faults_ = 0;
  MonoTime last_;
  bool belowLimit_ = true;
  bool withinTimeout_ = true;
  MonoTime overSince_{};
  TickTime overSinceWall_{};
};

TaskSlot::TaskSlot(Loop& loop, std::string name, Factory factory, TaskSlotOptions options)
    : loop_(loop), name_(std::move(name)), factory_(std::move(factory)), options_(std::move(options)) {
  if (!(options_.rate_limit > 0) || options_.rate_timeout <= nanoseconds::zero()) {
    throw Fault("task slot " + name_ + ": the fault rate limit and its timeout must be positive");
  }
  rate_ = std::make_unique<FaultRate>(options_.rate_limit, options_.rate_timeout, loop_.Clock().MonoNow());
  // The first fault can never be the one that gives up, so the timer is
  // only added once nothing here can raise any more.
  Call([this] { task_ = factory_(*this); });
  timer_ = loop_.AddPeriodic(name_, options_.period, options_.offset,
                             [this](TickTime due, int64_t skipped) { tick(due, skipped); });
}

TaskSlot::~TaskSlot() {
  loop_.Remove(timer_);
  task_.reset();
}

void TaskSlot::tick(TickTime due, int64_t skipped) {
  dropped_ += skipped;
  if (!task_) {
    Call([this] {
      task_ = factory_(*this);
      if (!task_) throw Fault("task slot " + name_ + ": the factory built no task");
    });
  }
  if (task_) Call([this, due] { task_->Tick(due); });
}

void TaskSlot::Call(const std::function<void()>& fn) {
  if (gaveUp_) return;
  try {
    fn();
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must unwind on
  } catch (const Fault& f) {
    fault(f);
  } catch (const std::exception& e) {
    fault(Fault(e.what()));
  } catch (...) {
    fault(Fault("unknown exception"));
  }
}

void TaskSlot::fault(const Fault& f) {
  ++faults_;
  // Closed first, as unwinding closes a task under the runner.
  if (std::unique_ptr<LoopTask> task = std::move(task_)) task->Abandon(f);
  if (rate_->Record(loop_.Clock().MonoNow(), loop_.Clock().WallNow())) {
    gaveUp_ = true;
    loop_.Remove(timer_);
    Fault giveUp(rate_->GiveUpText());
    if (!options_.on_give_up) throw giveUp;
    options_.on_give_up(giveUp);
    return;
  }
  if (options_.on_fault) options_.on_fault(f);
}

}  // namespace hm
