// Ts: 32-bit Unix seconds, the timestamp of metrics and events.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace hm::ts {

using Ts = uint32_t;
using Clock = std::chrono::system_clock;

// Unix seconds of a time point, truncated to 32 bits (wraps after 2106).
Ts FromTime(Clock::time_point t);
// The current wall-clock Unix seconds, truncated to 32 bits.
Ts Now();
// Rounded down or up to a multiple of n seconds; n must not be 0.
constexpr Ts Floor(Ts t, Ts n) { return t - t % n; }
constexpr Ts Ceil(Ts t, Ts n) { return t % n == 0 ? t : Floor(t, n) + n; }
// The instant t seconds after the Unix epoch.
Clock::time_point Time(Ts t);
// A point in [t, t + n) fixed for a given (t, seed) and spread evenly over
// the range, derived from MD5. n must not be 0.
Ts RandomlyWithinNext(Ts t, uint32_t n, std::optional<uint32_t> seed = std::nullopt);

}  // namespace hm::ts
