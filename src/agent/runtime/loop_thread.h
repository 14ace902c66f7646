// The agent's event loop on its thread "loop", and its periodic tasks there:
// GoOnLoop is to the loop what GoTicking is to a thread of its own.
//
//   auto loop = hm::Loop::Create().value();
//   auto ticker = hm::polytick::Ticker::OnLoop(*loop, 1s, 1s);  // before the thread runs it
//   auto thread = std::make_shared<hm::agent::runtime::LoopThread>(std::move(loop));
//   hm::agent::runtime::GoOnLoop(*thread, ticker, "GetApiTraffic", factory);
//   ...
//   thread->Stop();  // the loop's tasks go on its thread; the ticker's finish signal follows
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/loop.h"
#include "base/loop_task.h"
#include "base/signal.h"
#include "base/thread.h"
#include "core/ticker.h"

namespace hm::agent::runtime {

class LoopThread {
 public:
  // Runs loop on a new thread of that name until Stop. A fault that leaves
  // the loop (a task slot giving up) ends the thread, and so the process, as
  // a robust task's give-up does.
  explicit LoopThread(std::unique_ptr<Loop> loop, const std::string& name = "loop");
  // Stops the loop and waits for its thread; not from the loop's thread.
  ~LoopThread();
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  Loop& GetLoop() const { return *loop_; }
  // Keeps what lives on the loop (task slots, with what they hold) until the
  // loop has stopped; its thread then drops it, after Run has returned, so
  // that destructors may still remove their timers and watches. Dropped at
  // once, here, when that has happened already. Any thread.
  void Keep(std::shared_ptr<void> owned);
  // Ends the loop: the callback under way finishes, nothing starts after
  // it, and the thread drops what it keeps. Any thread; returns at once.
  void Stop();
  // Fired once the thread has dropped what it kept.
  Signal Done() const { return done_; }

 private:
  void run();

  std::unique_ptr<Loop> loop_;
  std::mutex mu_;
  std::vector<std::shared_ptr<void>> kept_;  // guarded by mu_
  bool released_ = false;                    // guarded by mu_
  Signal done_;
  Thread thread_;  // last: started once the rest exists
};

// The robust runner's fault-rate rule (AgentRunOptions) and its "[robustly]"
// line with the stack for each fault, as a task slot's options.
TaskSlotOptions AgentSlotOptions();

// A slot's dropped ticks handed to a registration with the ticker, so that
// the missed-ticks metrics count them as a subscriber's. The registration
// holds the ticker's finish signal back until the report is gone.
class DropReport {
 public:
  // Hands over what slot dropped since the last call. Loop thread.
  void Report(const TaskSlot& slot);

 private:
  friend std::shared_ptr<DropReport> RegisterDrops(const std::shared_ptr<polytick::Ticker>& ticker,
                                                   std::string name);
  polytick::Subscription registration_;
  int64_t reported_ = 0;
};

// Registers name with ticker now (a dry subscription), for ReportingDrops.
std::shared_ptr<DropReport> RegisterDrops(const std::shared_ptr<polytick::Ticker>& ticker, std::string name);

// factory's tasks, each reporting its slot's drops to report before and
// after every cycle. The result holds report as long as it lives.
TaskSlot::Factory ReportingDrops(std::shared_ptr<DropReport> report, TaskSlot::Factory factory);

// A periodic task on the loop under name: a TaskSlot ticked on the whole
// second, with the fault-rate rule of AgentRunOptions, each caught fault
// logged as the robust runner logs it ("[robustly] <message>\n<stack>").
// A registration of the same name with ticker (taken before this returns)
// carries the slot's dropped ticks, so that the missed-ticks metrics count
// them as a subscriber's, and holds the ticker's finish signal back until
// the slot is gone. The slot is made on the loop (a post) and kept by
// thread. Any thread.
void GoOnLoop(LoopThread& thread, const std::shared_ptr<polytick::Ticker>& ticker, std::string name,
              TaskSlot::Factory factory);

}  // namespace hm::agent::runtime
