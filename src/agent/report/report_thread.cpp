#include "agent/report/report_thread.h"

#include <utility>

#include <fmt/format.h>

#include "base/signal.h"
#include "log/log.h"

namespace hm::agent::report {

Seat::Seat(Loop& loop, std::string name, Factory factory, std::optional<runtime::robustly::RunOptions> rule)
    : loop_(loop), name_(std::move(name)), factory_(std::move(factory)) {
  if (rule) {
    options_ = *rule;
    if (!options_->Logger) options_->Logger = [](const std::string& text) { log::Println(text); };
    rate_.emplace(*rule);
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
        if (!task_) throw Fault("report task " + name_ + ": the factory built no task");
      },
      built_);
}

void Seat::call(const std::function<void()>& fn, uint64_t built) {
  if (!live_ || built != built_) return;
  if (std::optional<Fault> f = runtime::robustly::CallCatching(fn)) fault(*f);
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
  if (!rate_) throw f;
  // The give-up leaves through the loop's Run.
  if (std::optional<Fault> giveUp = rate_->Record()) throw *giveUp;
  if (options_->PrintStack) options_->Logger(fmt::format("[robustly] {}\n{}", f.what(), f.stack()));
  // Built again at once, as the runner calls a task's function again.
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

std::unique_ptr<runtime::LoopThread> NewReportThread(const std::string& name) {
  auto loop = Loop::Create();
  if (!loop) log::Fatalf("cannot start the {} loop: {}", name, loop.error().message);
  return std::make_unique<runtime::LoopThread>(std::move(*loop), name);
}

runtime::LoopThread& ProcessReportThread() {
  // Never destroyed: its tasks end with the ticker, the thread with the
  // process.
  static runtime::LoopThread* thread = NewReportThread().release();
  return *thread;
}

std::weak_ptr<Seat> Go(runtime::LoopThread& thread, std::string name, Seat::Factory factory) {
  auto seat = std::make_shared<Seat>(thread.GetLoop(), name, std::move(factory), runtime::AgentRunOptions());
  thread.Keep(seat);
  // Holds the seat weakly: a post that a stopping loop never runs must not
  // keep the task's subscription, and with it the ticker's finish, for ever.
  (void)thread.GetLoop().Post(name, [weak = std::weak_ptr<Seat>(seat)] {
    if (std::shared_ptr<Seat> s = weak.lock()) s->Start();
  });
  return seat;
}

void RunAlone(std::string_view name, Seat::Factory factory) {
  auto loop = Loop::Create();
  if (!loop) throw Fault(fmt::format("cannot start the loop of {}: {}", name, loop.error().message));
  Loop& l = **loop;
  auto seat = std::make_shared<Seat>(l, std::string(name), std::move(factory), std::nullopt);
  seat->OnFinished([&l] { l.Stop(); });
  seat->Start();
  l.Run();
}

void RunOnLoop(runtime::LoopThread& thread, std::string_view name, std::function<void()> fn) {
  Loop& loop = thread.GetLoop();
  if (loop.InLoopThread()) {
    fn();
    return;
  }
  Signal ran;
  // Fires once the post has run, and also when the loop drops it unrun.
  std::shared_ptr<void> mark(nullptr, [ran](void*) { ran.Close(); });
  (void)loop.Post(name, [fn = std::move(fn), mark = std::move(mark)] { fn(); });
  ran.Wait();
}

void CheckinHold::Close() noexcept {
  if (!state_) return;
  std::shared_ptr<health::checkin::State> st = std::move(state_);
  try {
    st->Exit();
  } catch (const std::exception& e) {
    log::Warnln(e.what());  // "checkin Exited for exited <name>"
  } catch (...) {
    log::Warnln("checkin Exit of", st->Name(), "failed");
  }
}

void CheckinHold::CloseOnFault() noexcept {
  if (std::shared_ptr<health::checkin::State> st = std::move(state_)) st->ExitOnFault();
}

}  // namespace hm::agent::report
