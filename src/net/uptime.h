// Seconds since the process started, counted the way a one-second ticker
// whose first tick is skipped counts: 0 during the first two seconds.
#pragma once

#include <chrono>
#include <cstdint>

namespace hm::net {

uint32_t GetUptimeSeconds();

namespace detail {
// The count after elapsed time since start.
uint32_t UptimeAfter(std::chrono::steady_clock::duration elapsed);
}  // namespace detail

}  // namespace hm::net
