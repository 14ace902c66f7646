#include "agent/health/sender_thread.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"
#include "base/select.h"
#include "base/thread.h"
#include "log/log.h"

namespace hm::agent::health {

// One task and its subscription; only the thread touches it once Go has
// handed it over.
struct SenderThread::Seat {
  Seat(std::shared_ptr<polytick::Ticker> t, std::string n, Factory f, const runtime::robustly::RunOptions& options)
      : ticker(std::move(t)), name(std::move(n)), factory(std::move(f)), rate(options) {}

  std::shared_ptr<polytick::Ticker> ticker;
  std::string name;
  Factory factory;
  runtime::robustly::FaultRate rate;
  polytick::Subscription sub;
  Chan<polytick::TickTime> ticks;
  std::unique_ptr<TickTask> task;  // null until built on the thread
};

std::shared_ptr<SenderThread> SenderThread::Create(std::string threadName, runtime::robustly::RunOptions options) {
  return std::shared_ptr<SenderThread>(new SenderThread(std::move(threadName), std::move(options)));
}

namespace {

runtime::robustly::RunOptions WithLogger(runtime::robustly::RunOptions options) {
  if (!options.Logger) options.Logger = [](const std::string& text) { log::Println(text); };
  return options;
}

}  // namespace

SenderThread::SenderThread(std::string threadName, runtime::robustly::RunOptions options)
    : threadName_(std::move(threadName)), options_(WithLogger(std::move(options))) {}

void SenderThread::Go(const std::shared_ptr<polytick::Ticker>& ticker, std::string name, Factory factory) {
  auto seat = std::make_shared<Seat>(ticker, std::move(name), std::move(factory), options_);
  seat->sub = polytick::Subscription(ticker->Subscribe(seat->name));
  seat->ticks = seat->sub->C();
  bool start = false;
  {
    std::lock_guard lock(mu_);
    seats_.push_back(std::move(seat));
    ++generation_;
    start = !running_;
    running_ = true;
  }
  if (start) {
    hm::Go(threadName_, [self = shared_from_this()] { self->run(); });
  } else {
    (void)wake_.TrySend(1);
  }
}

void SenderThread::run() {
  std::optional<Select> select;
  uint64_t built = 0;
  for (;;) {
    std::vector<std::shared_ptr<Seat>> seats;
    {
      std::lock_guard lock(mu_);
      if (seats_.empty()) {
        running_ = false;
        return;
      }
      if (!select || built != generation_) {
        seats = seats_;
        built = generation_;
      }
    }
    if (!seats.empty()) {
      for (const std::shared_ptr<Seat>& seat : seats) {
        if (!seat->task) build(*seat);
      }
      select.emplace();
      select->Recv(wake_, [](std::optional<int>) {});
      for (const std::shared_ptr<Seat>& seat : seats) {
        select->Recv(seat->ticks, [this, seat](std::optional<polytick::TickTime> t) { handle(seat, t); });
      }
    }
    select->Wait();
  }
}

void SenderThread::handle(const std::shared_ptr<Seat>& seat, std::optional<polytick::TickTime> tick) {
  if (!tick) {
    // A normal end: the task goes, then its subscription, as when a task's
    // function returns under the runner.
    seat->task.reset();
    seat->sub.reset();
    std::lock_guard lock(mu_);
    std::erase(seats_, seat);
    ++generation_;
    return;
  }
  if (std::optional<Fault> fault = runtime::robustly::CallCatching([&] { seat->task->Tick(*tick); })) {
    restart(*seat, *fault);
    build(*seat);
  }
}

void SenderThread::restart(Seat& seat, const Fault& fault) {
  seat.task.reset();
  seat.sub.reset();
  if (std::optional<Fault> giveUp = seat.rate.Record()) throw *giveUp;  // ends the process, as the runner's does
  if (options_.PrintStack) options_.Logger(fmt::format("[robustly] {}\n{}", fault.what(), fault.stack()));
  seat.sub = polytick::Subscription(seat.ticker->Subscribe(seat.name));
  seat.ticks = seat.sub->C();
  std::lock_guard lock(mu_);
  ++generation_;  // the new queue takes the old one's place in the select
}

void SenderThread::build(Seat& seat) {
  // A fault while building is the task's too: it restarts as after a cycle's.
  while (!seat.task) {
    std::optional<Fault> fault = runtime::robustly::CallCatching([&] {
      seat.task = seat.factory(*seat.sub);
      if (!seat.task) throw Fault(fmt::format("sender {}: the factory built no task", seat.name));
    });
    if (fault) restart(seat, *fault);
  }
}

SenderThread& CheckinThread() {
  // Never destroyed: its thread may still run while the process ends.
  static std::shared_ptr<SenderThread>* thread =
      new std::shared_ptr<SenderThread>(SenderThread::Create("checkins", runtime::AgentRunOptions()));
  return **thread;
}

}  // namespace hm::agent::health
