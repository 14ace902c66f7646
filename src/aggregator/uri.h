// The aggregator sender task on the agent's event loop: it picks the first
// usable aggregator URI and runs the sender for the configured framing,
// taking each sample as it is queued, until the sample queue ends or the
// loop stops.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/loop.h"
#include "base/loop_task.h"
#include "core/telemetry.h"

namespace hm::agent::runtime {
class LoopThread;
}

namespace hm::aggregator {

// How long URI selection keeps retrying, over all URIs together, and how
// long it waits between attempts.
inline constexpr std::chrono::seconds kSelectionWindow{4};
inline constexpr std::chrono::milliseconds kSelectionRetry{300};

// The name of the sender's slot, its timers and watches: its check-in's,
// so that the loop's watchdog reports a stuck callback there.
inline constexpr std::string_view kSenderTaskName = "aggregator.SendToAggregator";

// URI selection in rounds, so that nothing sleeps between attempts: a round
// tries the URIs in order from the one it stopped at until one accepts an
// empty write (chosen, "Using aggregator URI %s"), one that failed is worth
// another attempt after kSelectionRetry (the round ends without a URI), or
// none is left ("No valid aggregator URIs"). A failing URI is worth
// retrying until kSelectionWindow has passed since start, over all URIs
// together; one given up is logged as "Ignoring aggregator URI %s: %v".
// With binary off, a URI of a stream socket is given up at once, since text
// lines have no framing on a stream.
class UriSelection {
 public:
  UriSelection(std::vector<std::string> uris, bool binary, MonoTime start);
  Result<std::optional<std::string>> Attempt(MonoTime now);

 private:
  std::vector<std::string> uris_;
  bool binary_;
  MonoTime start_;
  size_t next_ = 0;
};

// Whether an attempt's error means that retrying the URI cannot help: the
// system lacks the socket type, or the socket cannot carry the framing.
bool RetryCannotHelp(const Error& err);

struct SenderConfig {
  std::vector<std::string> uris;
  bool binary = true;
  std::string agent_name;
};

// The sender's task slot and its exit token. Each task of the slot opens
// the check-in "aggregator.SendToAggregator", selects a URI (fatal "No
// valid aggregator URIs" when none works), then sends. A fault ends the
// task (check-in closed as a fault's) and the slot builds a new one, which
// selects again; the token stays. The token goes back exactly once: when
// the sample queue has ended and the sender has finished, or when the seat
// is destroyed (the loop has stopped: its sender takes what is still
// queued, flushes without waiting, logs its exiting line and closes its
// client first).
class SenderSeat {
 public:
  SenderSeat(SenderConfig config, Chan<telemetry::Sample> samples, Chan<int> exitToken);
  ~SenderSeat();
  SenderSeat(const SenderSeat&) = delete;
  SenderSeat& operator=(const SenderSeat&) = delete;

  // Builds the slot on loop: on its thread, or while no thread runs it.
  void Start(Loop& loop, TaskSlotOptions options);
  TaskSlot* Slot() const { return slot_.get(); }

 private:
  void GiveBack();

  const SenderConfig config_;
  Chan<telemetry::Sample> samples_;
  Chan<int> exitToken_;
  bool returned_ = false;
  std::unique_ptr<TaskSlot> slot_;
};

// Takes the token from exitToken (waiting while an earlier sender holds it)
// and starts the sender's slot on loop with the robust runner's fault rule
// (a post; the seat is kept by loop, and so goes, with its token, when the
// loop stops). Any thread but the loop's.
void StartSendToAggregator(agent::runtime::LoopThread& loop, std::vector<std::string> uris, bool binary,
                           std::string agentName, Chan<telemetry::Sample> samples, Chan<int> exitToken);

}  // namespace hm::aggregator
