// The fault tasks' own loop: the tracker's recorder and reader and
// "sendFaults" share one thread, "faults", off the agent's main loop (they
// write and read files, which may block). Events drive them (their queues,
// their ticker subscriptions, a directory watch), so a quiet host costs the
// thread no wake-up at all.
//
//   FaultLoop faults(ticker);
//   StartSendFaults(faults, ticker, notices, highAlert, 15s);
//   tracker.Start(faults, recorderSub, readerSub, records, notices);
//   faults.Run();  // the thread; it ends once the ticker stops
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/runtime/loop_thread.h"
#include "agent/runtime/robust.h"
#include "agent/runtime/seat.h"
#include "base/error.h"
#include "base/loop.h"
#include "base/signal.h"
#include "core/ticker.h"

namespace hm::agent::faults {

class FaultLoop {
 public:
  // A loop whose thread (once Run) stops when ticker does. Raises a Fault
  // when the system refuses the loop.
  explicit FaultLoop(const std::shared_ptr<polytick::Ticker>& ticker);
  // Stops the thread and waits for it.
  ~FaultLoop();
  FaultLoop(const FaultLoop&) = delete;
  FaultLoop& operator=(const FaultLoop&) = delete;

  // For building tasks on, before Run.
  Loop& GetLoop() const { return *raw_; }
  // Keeps what lives on the loop until its thread has stopped; the thread
  // drops it then, the latest first. Before Run.
  void Keep(std::shared_ptr<void> owned);
  // A task in a seat on the loop under rule (the runner's defaults when
  // not given), its first task built now, kept as Keep keeps. Before Run.
  void Go(std::string name, runtime::Seat::Factory factory, runtime::robustly::RunOptions rule = {});
  // Starts the thread "faults". Call once.
  void Run();
  // Ends the thread without waiting for the ticker (tests).
  void Stop();
  // Fired once the thread has dropped what it kept. After Run.
  Signal Done() const { return thread_->Done(); }

 private:
  std::unique_ptr<Loop> loop_;
  Loop* raw_ = nullptr;  // the loop, also once the thread owns it
  std::vector<std::shared_ptr<void>> kept_;
  std::unique_ptr<runtime::LoopThread> thread_;
};

}  // namespace hm::agent::faults
