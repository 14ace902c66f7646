/*
 * Turns API traffic counters and tickers' dropped counts into samples, one measurement per tick.
 * Two meters keep what they last saw, so that growth and changes can be told from totals; the
 * thread functions and the loop task only differ in how they deliver the results. The thread
 * functions wait for room in the queue, whereas the loop task checks for room before it measures,
 * because measuring moves the meters' memory forward.
 */
#include "agent/health/selfmetrics.h"

#include <utility>

#include "agent/health/checkin.h"
#include "core/ts.h"
#include "log/log.h"

namespace hm::agent::health {

using telemetry::Sample;
using telemetry::ScrubMetricNameComponent;

// The two total names are built from prefix_, so prefix_ has to stay declared before them in the
// class: members are initialised in declaration order.
ApiTrafficMeter::ApiTrafficMeter(uint64_t hostID, std::string_view agentName, std::function<api::Stats()> stats)
    : host_(hostID),
      stats_(std::move(stats)),
      prefix_("agents." + ScrubMetricNameComponent(agentName) + ".api."),
      totalRequests_(prefix_ + "total.req_count"),
      totalBytes_(prefix_ + "total.bytes_sent") {}

Sample ApiTrafficMeter::Measure(polytick::TickTime t) {
  const api::Stats now = stats_();
  Sample s = telemetry::NewSample(host_, ts::FromTime(t));
  s.Add(totalRequests_, static_cast<double>(now.requests), telemetry::kDelta);
  s.Add(totalBytes_, static_cast<double>(now.bytes), telemetry::kDelta);
  // Only growth is sent, and the previous value moves only with it: 1000 bytes before and 1500 now
  // give 500. As the previous value starts at 0, the first call reports everything counted so far.
  // The counters are unsigned, so the comparison also keeps the subtraction from wrapping.
  if (prevBytes_ < now.bytes) {
    s.Add("agents.all.api.total.bytes_sent", static_cast<double>(now.bytes - prevBytes_), telemetry::kCount);
    prevBytes_ = now.bytes;
  }
  if (prevRequests_ < now.requests) {
    s.Add("agents.all.api.total.req_count", static_cast<double>(now.requests - prevRequests_), telemetry::kCount);
    prevRequests_ = now.requests;
  }
  for (const auto& [key, bytes] : now.bytes_per_key) {
    // The scrubbed name is built once per key and then reused on later ticks.
    auto name = keyNames_.find(key);
    if (name == keyNames_.end()) {
      name = keyNames_.emplace(key, prefix_ + ScrubMetricNameComponent(key) + ".bytes_sent").first;
    }
    s.Add(name->second, static_cast<double>(bytes), telemetry::kDelta);
  }
  return s;
}

MissedTicksMeter::MissedTicksMeter(uint64_t hostID, std::string_view agentName,
                                   std::vector<std::shared_ptr<polytick::Ticker>> tickers)
    : host_(hostID),
      prefix_("agents." + ScrubMetricNameComponent(agentName) + "."),
      total_(prefix_ + "dropped_ticks"),
      tickers_(std::move(tickers)),
      lastSeen_(tickers_.size(), 0),
      marked_(tickers_.size(), false),
      remaining_(tickers_.size()) {}

std::optional<Sample> MissedTicksMeter::Measure(polytick::TickTime t) {
  if (remaining_ == 0) return std::nullopt;
  Sample s = telemetry::NewSample(host_, ts::FromTime(t));
  int64_t sum = 0;
  for (size_t i = 0; i < tickers_.size(); ++i) {
    const polytick::Ticker& ticker = *tickers_[i];
    const int64_t d = ticker.Dropped();
    if (!marked_[i]) {
      // A ticker is marked on the first look that finds it stopped, and this look still sends its
      // changed details. Later looks skip the details but keep adding its count to the sum, so the
      // total does not fall when one of several tickers stops. When the last one is marked, the
      // sample built so far is discarded.
      if (ticker.Stopped()) {
        marked_[i] = true;
        if (--remaining_ == 0) return std::nullopt;
      }
      // The last seen total starts at 0, so a ticker that has dropped nothing sends no details. If
      // it goes from 3 to 5, every subscriber with a non-zero count is sent again, not just the
      // one that grew.
      if (d != lastSeen_[i]) {
        lastSeen_[i] = d;
        for (const auto& [name, dropped] : ticker.DroppedDetails()) {
          if (dropped == 0 || name == "ticker") continue;
          const std::string scrubbed = ScrubMetricNameComponent(name);
          if (!scrubbed.empty()) {
            s.Add(prefix_ + scrubbed + ".dropped_ticks", static_cast<double>(dropped), telemetry::kGauge);
          }
        }
      }
    }
    sum += d;
  }
  s.Add(total_, static_cast<double>(sum), telemetry::kCount);
  return s;
}

void GetApiTraffic(const Chan<Sample>& samples, uint64_t hostID, std::string_view agentName,
                   const Chan<polytick::TickTime>& ticks, const std::shared_ptr<checkin::State>& state,
                   const std::function<api::Stats()>& stats) {
  ApiTrafficMeter meter(hostID, agentName, stats);
  while (auto tick = ticks.Recv()) {
    if (!samples.Send(meter.Measure(*tick))) return;
    state->Ok();
  }
}

void GetMissedMultiticks(const Chan<Sample>& samples, uint64_t hostID, std::string_view agentName,
                         const std::vector<std::shared_ptr<polytick::Ticker>>& tickers,
                         const Chan<polytick::TickTime>& ticks) {
  MissedTicksMeter meter(hostID, agentName, tickers);
  while (auto tick = ticks.Recv()) {
    std::optional<Sample> s = meter.Measure(*tick);
    // An empty result means that every ticker has stopped, which ends this loop even if ticks
    // still arrive.
    if (!s || !samples.Send(std::move(*s))) return;
  }
}

namespace {

// Puts first and then second, waiting for room, with one wake of the
// receiver instead of two: woken by the first put, the sender could run
// between the two (on one CPU it often did) and go back to sleep only to be
// woken again by the second. False when the queue is closed.
bool SendPair(const Chan<Sample>& samples, Sample first, Sample second) {
  const SendStatus quiet = samples.TrySendQuiet(std::move(first));
  if (quiet == SendStatus::Closed) return false;
  if (quiet == SendStatus::Full) {
    // A full queue must leave the first sample unmoved, since it is sent again here. The waiting
    // sends keep the order, and the second is not tried if the first fails.
    return samples.Send(std::move(first)) && samples.Send(std::move(second));
  }
  const SendStatus st = samples.TrySend(std::move(second));  // wakes the receiver when it fits
  if (st != SendStatus::Full) return st == SendStatus::Sent;
  // The receiver must take the first to make room: wake it before waiting.
  samples.WakeReceiver();
  return samples.Send(std::move(second));
}

}  // namespace

void GetSelfMetrics(const Chan<Sample>& samples, uint64_t hostID, std::string_view agentName,
                    const Chan<polytick::TickTime>& ticks, const std::shared_ptr<checkin::State>& apiState,
                    const std::vector<std::shared_ptr<polytick::Ticker>>& tickers,
                    const std::function<api::Stats()>& stats) {
  ApiTrafficMeter traffic(hostID, agentName, stats);
  MissedTicksMeter missed(hostID, agentName, tickers);
  while (auto tick = ticks.Recv()) {
    Sample t = traffic.Measure(*tick);
    std::optional<Sample> m = missed.Measure(*tick);
    // Without a missed-ticks sample the traffic sample goes alone and the loop carries on, unlike
    // in GetMissedMultiticks.
    if (!(m ? SendPair(samples, std::move(t), std::move(*m)) : samples.Send(std::move(t)))) return;
    apiState->Ok();
  }
}

SelfMetricsTask::SelfMetricsTask(TaskSlot& slot, Chan<Sample> samples, uint64_t hostID, std::string_view agentName,
                                 std::vector<std::shared_ptr<polytick::Ticker>> tickers,
                                 std::function<api::Stats()> stats)
    : slot_(slot),
      samples_(std::move(samples)),
      traffic_(hostID, agentName, std::move(stats)),
      missed_(hostID, agentName, std::move(tickers)),
      missedState_(checkin::StartWithTimeout("sys.GetMissedMultiticks", {})),
      apiState_(checkin::StartWithTimeout(slot.Name(), {})) {}

SelfMetricsTask::~SelfMetricsTask() { close(false); }

void SelfMetricsTask::Tick(TickTime t) {
  if (!open_) return;
  // The sender is the queue's only taker: room seen here stays, unless
  // another producer takes it first (a failed put below then drops).
  const size_t need = missed_.Done() ? 1 : 2;
  if (samples_.Capacity() - samples_.Size() < need) {
    if (samples_.Closed()) {
      close(false);
    } else {
      slot_.CountDropped();
    }
    return;
  }
  // From here on the meters have moved forward, so growth measured now is not measured again if
  // the put fails.
  Sample traffic = traffic_.Measure(t);
  std::optional<Sample> missed = missed_.Measure(t);
  // The quiet put is used only when a second sample follows, whose own put then does the waking.
  SendStatus st = missed ? samples_.TrySendQuiet(std::move(traffic)) : samples_.TrySend(std::move(traffic));
  if (st == SendStatus::Sent && missed) {
    st = samples_.TrySend(std::move(*missed));  // wakes the receiver when it fits
    if (st != SendStatus::Sent) samples_.WakeReceiver();  // for the first
  }
  if (st == SendStatus::Closed) {
    close(false);
  } else if (st == SendStatus::Full) {
    // Also reached when the first sample went in and the second did not: that tick counts as one
    // drop and reports no OK.
    slot_.CountDropped();
  } else {
    apiState_->Ok();
  }
}

void SelfMetricsTask::Abandon(const Fault&) noexcept { close(true); }

void SelfMetricsTask::close(bool fault) noexcept {
  // Makes closing happen once: after Abandon or a closed queue, the destructor finds nothing left
  // to do.
  if (!open_) return;
  open_ = false;
  // The reverse of their opening, as unwinding the thread's task closes them.
  for (const std::shared_ptr<checkin::State>& st : {apiState_, missedState_}) {
    if (fault) {
      st->ExitOnFault();
      continue;
    }
    // Exit can throw, and an exception leaving this noexcept function would end the program.
    // Catching it inside the loop also lets the other check-in still be closed.
    try {
      st->Exit();
    } catch (const std::exception& e) {
      log::Warnln(e.what());  // "checkin Exited for exited <name>"
    }
  }
}

}  // namespace hm::agent::health
