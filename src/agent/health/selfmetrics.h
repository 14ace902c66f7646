// The agent's metrics about itself, sent through the sample queue like any
// collector's: its traffic to the service API, and the ticks of the shared
// ticker that its tasks missed. The agent runs both as one task on its loop
// (SelfMetricsTask); the thread forms below do the same on a tick queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "base/chan.h"
#include "base/loop_task.h"
#include "core/telemetry.h"
#include "core/ticker.h"

namespace hm::agent::health::checkin {
class State;
}

namespace hm::agent::health {

// One API traffic sample per call: "agents.<name>.api.total.req_count" and
// ".total.bytes_sent" (the totals, 'd'), "agents.<name>.api.<path
// key>.bytes_sent" per path key ('d'), and, only when they grew since the
// previous call, the growth as "agents.all.api.total.req_count" and
// ".bytes_sent" ('c'). stats reads the traffic counters.
class ApiTrafficMeter {
 public:
  ApiTrafficMeter(uint64_t hostID, std::string_view agentName, std::function<api::Stats()> stats = api::GetStats);
  telemetry::Sample Measure(polytick::TickTime t);

 private:
  uint64_t host_;
  std::function<api::Stats()> stats_;
  std::string prefix_;
  std::string totalRequests_;
  std::string totalBytes_;
  // The metric name of each path key met so far (a handful).
  std::map<std::string, std::string, std::less<>> keyNames_;
  uint64_t prevBytes_ = 0;
  uint64_t prevRequests_ = 0;
};

// One missed-ticks sample per call: the total of dropped ticks over all
// tickers as "agents.<name>.dropped_ticks" ('c'), and, when a ticker's total
// changed since the previous call, each of its subscribers' non-zero dropped
// counts as "agents.<name>.<subscriber>.dropped_ticks" ('g'). No sample
// (nullopt) once every ticker has been seen stopped.
class MissedTicksMeter {
 public:
  MissedTicksMeter(uint64_t hostID, std::string_view agentName,
                   std::vector<std::shared_ptr<polytick::Ticker>> tickers);
  std::optional<telemetry::Sample> Measure(polytick::TickTime t);
  // Whether every ticker has been seen stopped: no sample comes any more.
  bool Done() const { return remaining_ == 0; }

 private:
  uint64_t host_;
  std::string prefix_;
  std::string total_;
  std::vector<std::shared_ptr<polytick::Ticker>> tickers_;
  std::vector<int64_t> lastSeen_;
  std::vector<bool> marked_;  // seen stopped
  size_t remaining_;
};

// ApiTrafficMeter's sample for each tick, put into samples; reports OK on
// state after each put. Returns when ticks ends (or samples is closed).
void GetApiTraffic(const Chan<telemetry::Sample>& samples, uint64_t hostID, std::string_view agentName,
                   const Chan<polytick::TickTime>& ticks, const std::shared_ptr<checkin::State>& state,
                   const std::function<api::Stats()>& stats = api::GetStats);

// MissedTicksMeter's sample for each tick, stamped with the tick. The ticks
// come from a subscription of one of the tickers (the shared ticker's, in
// the agent), so the task needs no timer of its own. Returns, without a
// last sample, when ticks ends or every ticker has stopped.
void GetMissedMultiticks(const Chan<telemetry::Sample>& samples, uint64_t hostID, std::string_view agentName,
                         const std::vector<std::shared_ptr<polytick::Ticker>>& tickers,
                         const Chan<polytick::TickTime>& ticks);

// Both of the above on one tick queue, so that one thread wakes per tick
// instead of two: per tick the traffic sample, then the missed-ticks sample
// while any ticker runs, put with one wake of the receiver; then OK on
// apiState. Returns when ticks ends (or samples is closed).
void GetSelfMetrics(const Chan<telemetry::Sample>& samples, uint64_t hostID, std::string_view agentName,
                    const Chan<polytick::TickTime>& ticks, const std::shared_ptr<checkin::State>& apiState,
                    const std::vector<std::shared_ptr<polytick::Ticker>>& tickers,
                    const std::function<api::Stats()>& stats = api::GetStats);

// Both self-metrics as a task on the loop, GetSelfMetrics's form there: per
// tick the traffic sample, then the missed-ticks sample while any ticker
// runs, handed to samples without waiting, with one wake of the receiver.
// A tick that finds no room for them is dropped and counted on the slot, and
// nothing is measured on it, so the traffic's growth goes into the next
// sample; once samples is closed the task sends nothing more. It opens the
// check-ins "sys.GetMissedMultiticks" and the slot's name, reports OK on the
// latter after each hand-over, and closes both when it goes, with
// ExitOnFault when a fault ends it.
class SelfMetricsTask final : public LoopTask {
 public:
  SelfMetricsTask(TaskSlot& slot, Chan<telemetry::Sample> samples, uint64_t hostID, std::string_view agentName,
                  std::vector<std::shared_ptr<polytick::Ticker>> tickers,
                  std::function<api::Stats()> stats = api::GetStats);
  ~SelfMetricsTask() override;
  void Tick(TickTime t) override;
  void Abandon(const Fault& fault) noexcept override;

 private:
  void close(bool fault) noexcept;

  TaskSlot& slot_;
  Chan<telemetry::Sample> samples_;
  ApiTrafficMeter traffic_;
  MissedTicksMeter missed_;
  std::shared_ptr<checkin::State> missedState_;
  std::shared_ptr<checkin::State> apiState_;
  bool open_ = true;  // the check-ins
};

}  // namespace hm::agent::health
