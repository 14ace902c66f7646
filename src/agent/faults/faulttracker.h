// The fault tracker: shares faults with the other agents of the host through
// fault files in a shared directory (the log directory).
//
// The recorder writes each fault of this agent to "<agent>-<uuid>.fault";
// the reader picks up the other agents' files once a tick, forwards the
// event inside to the "sendFaults" task and removes the file about 5 s after
// it first saw it. "sendFaults" keeps the high-alert flag set while a notice
// is recent. All three run on the fault loop (faultloop.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "agent/faults/faultloop.h"
#include "agent/runtime/atomic_bool.h"
#include "api/records.h"
#include "base/chan.h"
#include "base/error.h"
#include "core/ticker.h"

namespace hm::agent::health::checkin {
class State;
}

namespace hm::agent::faults {

// How long after first seeing another agent's file the reader removes it.
inline constexpr std::chrono::seconds kFaultFileKeep{5};

class Tracker {
 public:
  // The shared directory (option log-dir).
  std::string NotifyDir;
  // How old a fault may be and still be announced or acted on (option
  // fault-interlude).
  std::chrono::nanoseconds Interlude = std::chrono::minutes(2);
  // File name format with one "%s" for the fault's UUID.
  std::string FaultFileName;
  uint64_t Host = 0;
  // Files whose names contain it are this agent's own and never touched.
  std::string AgentName;
  // Other agents' files by name, with the tick at which each was first
  // seen. Used only by the reader.
  std::map<std::string, polytick::TickTime> FaultsSeen;
  // The cause of the last failure to list NotifyDir: a failure is logged
  // once until its cause changes or the directory becomes readable. Used
  // only by the reader.
  std::optional<Cause> list_failure;

  // A tracker for agentName: FaultFileName is agentName + "-%s.fault".
  // It must outlive the fault loop its tasks run on.
  Tracker(std::string notifyDir, std::chrono::nanoseconds interlude, uint64_t host, std::string agentName);
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // Puts the recorder ("tracker.recordFaults", writing what comes from
  // faultRecordQueue) and the reader ("tracker.detectFaults", putting what
  // it finds into faultNoticeQueue) on the fault loop, before it runs; each
  // is restarted after a fault. When one task ends it cuts off the other's
  // subscription; the ticker's stop ends both. Call once.
  //
  // The recorder takes no ticks at all (it reads the time of the ticker's
  // latest), and its check-in is Idle. The reader makes one pass over
  // NotifyDir per tick, and sleeps through the ticks (Idle) while the
  // directory is quiet, watched with inotify.
  void Start(FaultLoop& faults, polytick::Subscription recorder, polytick::Subscription reader,
             Chan<api::Event> faultRecordQueue, Chan<api::Event> faultNoticeQueue);
  // One pass of the reader at tick t.
  void DetectOnce(polytick::TickTime t, const Chan<api::Event>& found, health::checkin::State& st);
  // Writes fault e to its file unless it is older than Interlude before
  // lastTick.
  void Record(const api::Event& e, polytick::TickTime lastTick) const;

  // The file name of a fault.
  std::string FileNameFor(const std::string& uuid) const;

 private:
  class Half;
  class Recorder;
  class Reader;
  struct Subs;

  // The last pass left a file to try again on the next tick.
  bool retry_ = false;
  // Handles of the two subscriptions, through which each task cuts the
  // other off; the subscriptions themselves live on the loop.
  std::optional<polytick::Subscriber> recorderHandle_;
  std::optional<polytick::Subscriber> readerHandle_;
};

// The "sendFaults" task on the fault loop, before it runs: subscribes
// "sendFaults" to the ticker and opens the check-in of that name. A notice
// from faultNotices marks the last tick as the time of the latest fault; on
// each tick highAlert is set while no more than faultDuration has passed
// since then, and "fault high-alert period ended" is logged when it clears.
// While the flag is clear it sleeps through the ticks (reporting Idle), and
// a notice takes the ticker's latest tick as the last one. Reports OK on
// every tick it takes; ends when the tick queue does; restarted after a
// fault with the agent's robust options.
void StartSendFaults(FaultLoop& faults, const std::shared_ptr<polytick::Ticker>& ticker,
                     Chan<api::Event> faultNotices, std::shared_ptr<runtime::AtomicBool> highAlert,
                     std::chrono::nanoseconds faultDuration);

}  // namespace hm::agent::faults
