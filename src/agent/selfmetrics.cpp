/*
 * Turns the agent's running counters into samples, in two independent loops that each block their
 * caller until their inputs end or the samples channel refuses a send. The traffic loop is paced
 * by the ticks it receives and stamps its samples with their time. The dropped-tick loop keeps its
 * own steady-clock deadline, and ticker stops wake it early so that it can end promptly. Both
 * remember earlier totals to decide what has changed.
 */
#include "agent/selfmetrics.h"

#include <string>

#include "agent/checkin.h"
#include "base/select.h"
#include "core/ts.h"

namespace hm::agent {

using telemetry::Sample;
using telemetry::ScrubMetricNameComponent;

void GetApiTraffic(const Chan<Sample>& samples, uint64_t hostID, std::string_view agentName,
                   const Chan<polytick::TickTime>& ticks,
                   const std::shared_ptr<checkin::State>& state,
                   const std::function<api::Stats()>& stats) {
  const std::string prefix = "agents." + ScrubMetricNameComponent(agentName) + ".api.";
  // Starting from zero makes the first tick report everything counted so far as growth: totals of
  // 500, 500 and 800 give 500, nothing, then 300.
  uint64_t prevBytes = 0;
  uint64_t prevRequests = 0;
  while (auto tick = ticks.Recv()) {
    const api::Stats now = stats();
    Sample s = telemetry::NewSample(hostID, ts::FromTime(*tick));
    s.Add(prefix + "total.req_count", static_cast<double>(now.requests), telemetry::kDelta);
    s.Add(prefix + "total.bytes_sent", static_cast<double>(now.bytes), telemetry::kDelta);
    // The test also guards the unsigned subtraction, which would wrap if the counter had gone
    // down.
    if (prevBytes < now.bytes) {
      s.Add("agents.all.api.total.bytes_sent", static_cast<double>(now.bytes - prevBytes),
            telemetry::kCount);
      prevBytes = now.bytes;
    }
    if (prevRequests < now.requests) {
      s.Add("agents.all.api.total.req_count", static_cast<double>(now.requests - prevRequests),
            telemetry::kCount);
      prevRequests = now.requests;
    }
    for (const auto& [key, bytes] : now.bytesPerKey) {
      s.Add(prefix + ScrubMetricNameComponent(key) + ".bytes_sent", static_cast<double>(bytes),
            telemetry::kDelta);
    }
    if (!samples.Send(std::move(s))) return;
    state->Ok();
  }
}

void GetMissedMultiticks(const Chan<Sample>& samples, uint64_t hostID, std::string_view agentName,
                         const std::vector<std::shared_ptr<polytick::Ticker>>& tickers,
                         std::chrono::nanoseconds period) {
  using Clock = std::chrono::steady_clock;
  const std::string prefix = "agents." + ScrubMetricNameComponent(agentName) + ".";
  const size_t count = tickers.size();
  std::vector<int64_t> lastSeen(count, 0);
  std::vector<bool> marked(count, false);    // seen stopped at a period's end
  // A signal already taken is not waited on again, or a stopped ticker could wake the loop over
  // and over. marked covers a stop first noticed at a period's end.
  std::vector<bool> signaled(count, false);  // stop signal already taken
  size_t remaining = count;
  if (remaining == 0) return;

  Clock::time_point next = Clock::now() + period;
  for (;;) {
    // Sleep until the period ends, or until a ticker stops: once the last
    // one has, the task ends at once rather than at the next period.
    Select wait;
    for (size_t i = 0; i < count; ++i) {
      if (!signaled[i]) wait.OnSignal(tickers[i]->StopCh(), [&signaled, i] { signaled[i] = true; });
    }
    bool allStopped = true;
    for (size_t i = 0; i < count; ++i) allStopped = allStopped && (marked[i] || signaled[i]);
    if (allStopped) return;
    // A stop signal only restarts the wait, against the same deadline, so it does not shift the
    // period.
    if (wait.Until(next) != Select::kTimeout) continue;
    // Periods that were missed are skipped, not made up: with a one-second period, a deadline of
    // 10.0 and a clock at 12.3, the next is 13.0. The period must be positive or this would not
    // end.
    do next += period; while (next <= Clock::now());

    Sample s = telemetry::NewSample(hostID, ts::Now());
    int64_t sum = 0;
    for (size_t i = 0; i < count; ++i) {
      const auto& ticker = *tickers[i];
      const int64_t d = ticker.Dropped();
      if (!marked[i]) {
        if (ticker.Stopped()) {
          marked[i] = true;
          if (--remaining == 0) return;
        }
        // A ticker just marked still gets here, so its last change is reported once; later periods
        // pass over its details.
        if (d != lastSeen[i]) {
          lastSeen[i] = d;
          for (const auto& [name, dropped] : ticker.DroppedDetails()) {
            if (dropped == 0 || name == "ticker") continue;
            const std::string scrubbed = ScrubMetricNameComponent(name);
            // An empty component would leave two dots in a row in the metric name.
            if (!scrubbed.empty()) {
              s.Add(prefix + scrubbed + ".dropped_ticks", static_cast<double>(dropped),
                    telemetry::kGauge);
            }
          }
        }
      }
      // Stopped tickers stay in the sum, so the total does not fall when one ends.
      sum += d;
    }
    s.Add(prefix + "dropped_ticks", static_cast<double>(sum), telemetry::kCount);
    if (!samples.Send(std::move(s))) return;
  }
}

}  // namespace hm::agent
