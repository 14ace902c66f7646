// The agent's metrics about itself, sent through the sample queue like any
// collector's: its traffic to the service API, and the ticks of the shared
// ticker that its tasks missed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "base/chan.h"
#include "core/telemetry.h"
#include "core/ticker.h"

namespace hm::checkin {
class State;
}

namespace hm::agent {

// Per tick: "agents.<name>.api.total.req_count" and ".total.bytes_sent" (the
// totals, 'd'), "agents.<name>.api.<path key>.bytes_sent" per path key ('d'),
// and, only when they grew since the previous tick, the growth as
// "agents.all.api.total.req_count" and ".bytes_sent" ('c'). Reports OK on
// state after each put; returns when ticks ends (or samples is closed).
// stats reads the traffic counters (the API client's by default).
void GetApiTraffic(const Chan<telemetry::Sample>& samples, uint64_t hostID,
                   std::string_view agentName, const Chan<polytick::TickTime>& ticks,
                   const std::shared_ptr<checkin::State>& state,
                   const std::function<api::Stats()>& stats = api::GetStats);

// Every period (one second by default, on a timer of its own): the total of
// dropped ticks over all tickers as "agents.<name>.dropped_ticks" ('c'),
// and, in periods where a ticker's total changed, each of its subscribers'
// non-zero dropped counts as "agents.<name>.<subscriber>.dropped_ticks"
// ('g'). Returns, without a last sample, as soon as every ticker has
// stopped.
void GetMissedMultiticks(const Chan<telemetry::Sample>& samples, uint64_t hostID,
                         std::string_view agentName,
                         const std::vector<std::shared_ptr<polytick::Ticker>>& tickers,
                         std::chrono::nanoseconds period = std::chrono::seconds(1));

}  // namespace hm::agent
