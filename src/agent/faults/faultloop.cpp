#include "agent/faults/faultloop.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "base/loop_watch.h"
#include "log/log.h"

namespace hm::agent::faults {

Seat::Seat(Loop& loop, std::string name, Factory factory, runtime::robustly::RunOptions options)
    : loop_(loop),
      name_(std::move(name)),
      factory_(std::move(factory)),
      options_(std::move(options)),
      rate_(options_) {
  timer_ = loop_.AddTimer(name_, [this] { rebuild(); });
  Call([this] { task_ = factory_(*this); });
}

Seat::~Seat() {
  loop_.Remove(timer_);
  task_.reset();
  retired_.reset();
}

void Seat::Call(const std::function<void()>& fn) {
  if (broken_ || finished_) return;
  if (std::optional<Fault> f = runtime::robustly::CallCatching(fn)) fault(*f);
}

void Seat::Finish() {
  if (finished_) return;
  finished_ = true;
  retired_ = std::move(task_);
  loop_.ArmAfter(timer_, std::chrono::nanoseconds::zero());
}

void Seat::fault(const Fault& f) {
  broken_ = true;
  // Closed first, as unwinding closes a task under the runner; destroyed
  // only once the callback that faulted has returned.
  if (task_) {
    task_->Abandon();
    retired_ = std::move(task_);
  }
  if (std::optional<Fault> giveUp = rate_.Record()) {
    finished_ = true;
    throw *giveUp;
  }
  if (options_.PrintStack) {
    const std::string text = fmt::format("[robustly] {}\n{}", f.what(), f.stack());
    options_.Logger ? options_.Logger(text) : log::Println(text);
  }
  loop_.ArmAfter(timer_, std::chrono::nanoseconds::zero());
}

void Seat::rebuild() {
  retired_.reset();
  if (finished_) return;
  broken_ = false;
  Call([this] {
    task_ = factory_(*this);
    if (!task_) throw Fault("fault task " + name_ + ": the factory built no task");
  });
}

FaultLoop::FaultLoop(const std::shared_ptr<polytick::Ticker>& ticker) {
  Result<std::unique_ptr<Loop>> loop = Loop::Create();
  if (!loop) throw Fault("fault loop: " + loop.error().message);
  loop_ = std::move(*loop);
  raw_ = loop_.get();
  Signal stop = ticker->StopCh();
  kept_.push_back(std::make_shared<LoopWatch>(*raw_, "faults", stop, [stop, l = raw_] {
    if (stop.Closed()) l->Stop();
  }));
}

FaultLoop::~FaultLoop() {
  // What the thread keeps goes with it; without one, it goes here.
  thread_.reset();
  while (!kept_.empty()) kept_.pop_back();
}

void FaultLoop::Keep(std::shared_ptr<void> owned) { kept_.push_back(std::move(owned)); }

namespace {

// What the thread keeps, dropped the latest first.
struct Kept {
  std::vector<std::shared_ptr<void>> items;
  ~Kept() {
    while (!items.empty()) items.pop_back();
  }
};

}  // namespace

void FaultLoop::Run() {
  // One bundle, so that it is either the thread's to drop or, if the loop
  // stopped already, dropped here: never both at once.
  auto kept = std::make_shared<Kept>();
  kept->items.swap(kept_);
  thread_ = std::make_unique<runtime::LoopThread>(std::move(loop_), "faults");
  thread_->Keep(std::move(kept));
}

void FaultLoop::Stop() {
  if (thread_) thread_->Stop();
}

}  // namespace hm::agent::faults
