// An event loop on a thread of its own, for tests that work with what lives
// on it from the test's thread: On runs a function on the loop and waits for
// it, with a generous bound, so that the test never guesses how long
// anything takes.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "base/loop.h"
#include "base/thread.h"

namespace hm::testing {

class LoopRunner {
 public:
  explicit LoopRunner(std::shared_ptr<LoopClock> clock = SystemLoopClock())
      : loop_(Loop::Create(std::move(clock)).value()), thread_("loop", [this] { run(); }) {}
  ~LoopRunner() { Stop(); }
  LoopRunner(const LoopRunner&) = delete;
  LoopRunner& operator=(const LoopRunner&) = delete;

  Loop& loop() const { return *loop_; }

  // Runs fn on the loop thread and returns what it returns; throws when
  // the loop does not run it within the bound.
  template <typename Fn>
  auto On(Fn fn, std::chrono::seconds bound = std::chrono::seconds(60)) -> std::invoke_result_t<Fn&> {
    using R = std::invoke_result_t<Fn&>;
    auto done = std::make_shared<std::promise<R>>();
    auto work = std::make_shared<Fn>(std::move(fn));
    std::future<R> result = done->get_future();
    const bool posted = loop_->Post("test", [done, work] {
      try {
        if constexpr (std::is_void_v<R>) {
          (*work)();
          done->set_value();
        } else {
          done->set_value((*work)());
        }
      } catch (...) {
        done->set_exception(std::current_exception());
      }
    });
    if (!posted) throw std::runtime_error("the loop has stopped");
    if (result.wait_for(bound) != std::future_status::ready)
      throw std::runtime_error("the loop did not run a post");
    return result.get();
  }

  // Stops the loop and waits for its thread, at most bound: false when the
  // thread has not ended by then (it is left running, detached).
  bool Stop(std::chrono::seconds bound = std::chrono::seconds(60)) {
    if (!thread_.Joinable()) return true;
    loop_->Stop();
    if (ended_.wait_for(bound) != std::future_status::ready) {
      thread_.Detach();
      return false;
    }
    thread_.Join();
    return true;
  }

 private:
  void run() {
    try {
      loop_->Run();
      exited_.set_value();
    } catch (...) {
      exited_.set_exception(std::current_exception());
    }
  }

  std::unique_ptr<Loop> loop_;
  std::promise<void> exited_;
  std::future<void> ended_ = exited_.get_future();
  Thread thread_;  // last: starts once the rest exists
};

}  // namespace hm::testing
