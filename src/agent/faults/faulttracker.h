// The fault tracker: shares faults with the other agents of the host through
// fault files in a shared directory (the log directory).
//
// The recorder writes each fault of this agent to "<agent>-<uuid>.fault";
// the reader picks up the other agents' files once a tick, forwards the
// event inside to the "sendFaults" task and removes the file about 5 s after
// it first saw it. "sendFaults" keeps the high-alert flag set while a notice
// is recent.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "agent/runtime/atomic_bool.h"
#include "api/records.h"
#include "base/chan.h"
#include "base/error.h"
#include "base/thread.h"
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
  Tracker(std::string notifyDir, std::chrono::nanoseconds interlude, uint64_t host, std::string agentName);
  // Ends both tasks (through their subscriptions) and waits for them.
  ~Tracker();
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // Starts the recorder ("tracker.recordFaults", reading faultRecordQueue on
  // the recorder's ticks) and the reader ("tracker.detectFaults", putting
  // what it finds into faultNoticeQueue), each restarted after a fault, and
  // returns. When one task ends it cuts off the other's subscription.
  // Call once.
  void Start(polytick::Subscription recorder, polytick::Subscription reader, Chan<api::Event> faultRecordQueue,
             Chan<api::Event> faultNoticeQueue);

  // The recorder's loop: writes each fault that is not older than Interlude
  // (counted from the last tick) to its file. Returns when either queue ends.
  // With its subscription handle it takes no ticks at all (the ticker keeps
  // the latest), and its check-in is Idle.
  void recordFaults(Chan<polytick::TickTime> ticks, Chan<api::Event> faults, health::checkin::State& st);
  // The reader's loop: one pass over NotifyDir per tick, sleeping through
  // the ticks while the directory is quiet (watched with inotify), its
  // check-in Idle meanwhile. Returns when the tick queue ends.
  void detectFaults(Chan<polytick::TickTime> ticks, Chan<api::Event> found, health::checkin::State& st);
  // One pass of the reader at tick t.
  void DetectOnce(polytick::TickTime t, const Chan<api::Event>& found, health::checkin::State& st);

  // The file name of a fault.
  std::string FileNameFor(const std::string& uuid) const;

 private:
  // The last pass left a file to try again on the next tick.
  bool retry_ = false;
  polytick::Subscription recorderSub_;
  polytick::Subscription subs_;  // the reader's
  // Copies of the two handles, set before the tasks start and only read
  // afterwards, through which each task cuts the other off.
  std::optional<polytick::Subscriber> recorderHandle_;
  std::optional<polytick::Subscriber> readerHandle_;
  Thread recorder_;
  Thread reader_;
};

// The "sendFaults" loop: a notice from faultNotices marks the last tick as
// the time of the latest fault; on each tick highAlert is set while no more
// than faultDuration has passed since then, and "fault high-alert period
// ended" is logged when it clears. Reports OK on every tick; returns when the
// tick queue ends. With sub (the subscription of ticks), the loop sleeps
// through the ticks while the flag is clear (reporting Idle instead), and a
// notice takes the ticker's latest tick as the last one.
void sendFaults(Chan<polytick::TickTime> ticks, Chan<api::Event> faultNotices, runtime::AtomicBool& highAlert,
                std::chrono::nanoseconds faultDuration, health::checkin::State& st,
                const polytick::Subscriber* sub = nullptr);

// The "sendFaults" task: subscribes "sendFaults" to the ticker, opens the
// check-in of the same name and runs sendFaults until the ticker stops.
// Meant to run under GoRobust.
void SendFaultsTask(const std::shared_ptr<polytick::Ticker>& ticker, Chan<api::Event> faultNotices,
                    std::shared_ptr<runtime::AtomicBool> highAlert, std::chrono::nanoseconds faultDuration);

}  // namespace hm::agent::faults
