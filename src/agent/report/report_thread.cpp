#include "agent/report/report_thread.h"

#include <utility>

#include <fmt/format.h>

#include "base/signal.h"
#include "log/log.h"

namespace hm::agent::report {

using runtime::Seat;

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
