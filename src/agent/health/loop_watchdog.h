// LoopWatchdog: before each check-in, asks the event loop whether a callback
// has run past its allowance, and puts what it found on the check-in of the
// task it belongs to (matched by name), or on the loop's own check-in for a
// callback no open check-in claims. The entry reads "Timeout", the word for
// a task that has not reported in time, with the event "stuck for 12s in
// getStatus"; the task's next report replaces it. The loop's own check-in
// exists only once it has had something to say, and goes back to "OK" when
// nothing is stuck any more.
//
//   checkin::GoSendLoop(ticker, token, hostID,
//                       [dog = std::make_shared<LoopWatchdog>(StuckOn(rt.loop))] { dog->Check(); });
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "agent/runtime/loop_thread.h"
#include "base/loop.h"

namespace hm::agent::health {

// The callback running past the allowance, if one is.
using StuckProbe = std::function<std::optional<StuckCallback>()>;

// A callback never waits, so one that runs a whole period already holds up
// every other task; five periods leave room for a slow or sanitised build and
// still catch it long before the next check-in.
inline constexpr std::chrono::seconds kStuckAllowance{5};

// The check-in of the loop itself.
inline constexpr std::string_view kLoopCheckin = "loop";

// Asks the loop of thread while it exists (nothing once it is gone).
StuckProbe StuckOn(std::weak_ptr<runtime::LoopThread> thread,
                   std::chrono::nanoseconds allowance = kStuckAllowance);

class LoopWatchdog {
 public:
  explicit LoopWatchdog(StuckProbe probe) : probe_(std::move(probe)) {}

  // One look: reports a stuck callback as above, and logs one warning
  // "loop callback stuck for <d> in <name>" the first time it sees it (a
  // callback still running at the next look is not logged again).
  void Check();

 private:
  StuckProbe probe_;
  uint64_t warned_ = 0;    // serial of the callback last warned about
  bool loopStuck_ = false;  // the loop's own check-in shows a stuck callback
};

}  // namespace hm::agent::health
