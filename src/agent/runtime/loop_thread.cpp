#include "agent/runtime/loop_thread.h"

#include <chrono>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "agent/runtime/robust.h"
#include "log/log.h"

namespace hm::agent::runtime {

LoopThread::LoopThread(std::unique_ptr<Loop> loop, const std::string& name)
    : loop_(std::move(loop)), thread_(name, [this] { run(); }) {}

LoopThread::~LoopThread() { Stop(); }  // thread_ joins

void LoopThread::run() {
  loop_->Run();
  std::vector<std::shared_ptr<void>> kept;
  {
    std::lock_guard lock(mu_);
    released_ = true;
    kept.swap(kept_);
  }
  while (!kept.empty()) kept.pop_back();  // the latest first
  done_.Close();
}

void LoopThread::Keep(std::shared_ptr<void> owned) {
  {
    std::lock_guard lock(mu_);
    if (!released_) {
      kept_.push_back(std::move(owned));
      return;
    }
  }
  owned.reset();
}

void LoopThread::Stop() { loop_->Stop(); }

void DropReport::Report(const TaskSlot& slot) {
  const int64_t dropped = slot.Dropped();
  if (dropped == reported_) return;
  registration_->CountDropped(dropped - reported_);
  reported_ = dropped;
}

std::shared_ptr<DropReport> RegisterDrops(const std::shared_ptr<polytick::Ticker>& ticker, std::string name) {
  auto report = std::make_shared<DropReport>();
  report->registration_ = polytick::Subscription(ticker->DrySubscribe(std::move(name)));
  return report;
}

namespace {

// Before its task's cycle the ticks the loop skipped reach the ticker, after
// it those the cycle dropped.
class ReportingTask final : public LoopTask {
 public:
  ReportingTask(std::shared_ptr<DropReport> report, TaskSlot& slot, std::unique_ptr<LoopTask> task)
      : report_(std::move(report)), slot_(slot), task_(std::move(task)) {}
  void Tick(TickTime t) override {
    report_->Report(slot_);
    task_->Tick(t);
    report_->Report(slot_);
  }
  void Abandon(const Fault& fault) noexcept override { task_->Abandon(fault); }

 private:
  std::shared_ptr<DropReport> report_;
  TaskSlot& slot_;
  std::unique_ptr<LoopTask> task_;
};

// A slot and its factory, which holds the registration: the slot goes
// first, so that its task has closed its check-ins before the ticker can
// finish.
struct SlotSeat {
  TaskSlot::Factory factory;
  std::unique_ptr<TaskSlot> slot;
};

}  // namespace

TaskSlot::Factory ReportingDrops(std::shared_ptr<DropReport> report, TaskSlot::Factory factory) {
  return [report = std::move(report), factory = std::move(factory)](TaskSlot& slot) -> std::unique_ptr<LoopTask> {
    std::unique_ptr<LoopTask> task = factory(slot);
    if (!task) return nullptr;
    return std::make_unique<ReportingTask>(report, slot, std::move(task));
  };
}

TaskSlotOptions AgentSlotOptions() {
  const robustly::RunOptions& o = AgentRunOptions();
  std::function<void(const std::string&)> logger = o.Logger;
  if (!logger) logger = [](const std::string& text) { log::Println(text); };
  return {
      .rate_limit = o.RateLimit == 0 ? 1.0 : o.RateLimit,
      .rate_timeout = o.Timeout == std::chrono::nanoseconds::zero() ? std::chrono::seconds(1) : o.Timeout,
      .on_fault =
          [print = o.PrintStack, logger = std::move(logger)](const Fault& f) {
            if (print) logger(fmt::format("[robustly] {}\n{}", f.what(), f.stack()));
          },
  };
}

void GoOnLoop(LoopThread& thread, const std::shared_ptr<polytick::Ticker>& ticker, std::string name,
              TaskSlot::Factory factory) {
  auto seat = std::make_shared<SlotSeat>();
  seat->factory = ReportingDrops(RegisterDrops(ticker, name), std::move(factory));
  thread.Keep(seat);
  Loop& loop = thread.GetLoop();
  // Holds the seat weakly: a post that a stopping loop never runs must not
  // keep the registration, and with it the ticker's finish, for ever.
  (void)loop.Post(name, [&loop, weak = std::weak_ptr<SlotSeat>(seat), name, options = AgentSlotOptions()] {
    std::shared_ptr<SlotSeat> s = weak.lock();
    if (!s) return;
    s->slot = std::make_unique<TaskSlot>(loop, name, s->factory, options);
  });
}

}  // namespace hm::agent::runtime
