/*
 * Asks a probe for the callback that has overrun its allowance and turns the answer into check-in
 * reports and one log warning. The last warned serial and the loop's own stuck flag carry over
 * between looks.
 */
#include "agent/health/loop_watchdog.h"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "agent/health/checkin.h"
#include "base/textform.h"
#include "log/log.h"

namespace hm::agent::health {

namespace {

// Callback names come from the program, but a line stays bounded anyway.
constexpr size_t kMaxName = 80;

}  // namespace

StuckProbe StuckOn(std::weak_ptr<runtime::LoopThread> thread, std::chrono::nanoseconds allowance) {
  // The weak pointer keeps the probe from prolonging the thread's life; the lock holds it only for
  // this one call.
  return [thread = std::move(thread), allowance]() -> std::optional<StuckCallback> {
    std::shared_ptr<runtime::LoopThread> t = thread.lock();
    if (!t) return std::nullopt;
    return t->GetLoop().Stuck(allowance);
  };
}

void LoopWatchdog::Check() {
  const std::optional<StuckCallback> stuck = probe_ ? probe_() : std::nullopt;
  const std::string loopName(kLoopCheckin);
  if (!stuck) {
    if (loopStuck_) checkin::Update(loopName, checkin::kOK, "");
    loopStuck_ = false;
    return;
  }
  const std::string name = stuck->name.substr(0, kMaxName);
  const std::string message =
      fmt::format("stuck for {} in {}",
                  text::FormatDuration(std::chrono::floor<std::chrono::seconds>(stuck->running_for)), name);
  if (stuck->serial != warned_) {
    log::Warnln("loop callback", message);
    warned_ = stuck->serial;
  }
  // Matches on the full name, while the message holds at most 80 characters of it. Once a task's
  // check-in takes the report, a timeout left on the loop's own entry is cleared.
  if (checkin::UpdateOpen(stuck->name, checkin::kTimeout, message)) {
    if (loopStuck_) checkin::Update(loopName, checkin::kOK, "");
    loopStuck_ = false;
    return;
  }
  checkin::Update(loopName, checkin::kTimeout, message);
  loopStuck_ = true;
}

}  // namespace hm::agent::health
