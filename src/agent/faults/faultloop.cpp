#include "agent/faults/faultloop.h"

#include <utility>

#include "base/loop_watch.h"

namespace hm::agent::faults {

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

void FaultLoop::Go(std::string name, runtime::Seat::Factory factory, runtime::robustly::RunOptions rule) {
  auto seat = std::make_shared<runtime::Seat>(*raw_, std::move(name), std::move(factory), std::move(rule));
  seat->Start();
  Keep(std::move(seat));
}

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
