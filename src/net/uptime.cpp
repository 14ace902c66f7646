#include "net/uptime.h"

namespace hm::net {

namespace {

// Taken when the program's static objects are set up, before main.
const std::chrono::steady_clock::time_point kStart = std::chrono::steady_clock::now();

}  // namespace

namespace detail {

uint32_t UptimeAfter(std::chrono::steady_clock::duration elapsed) {
  // Ticks fall at 1 s, 2 s, ...; the first one does not count.
  auto ticks = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  return ticks <= 1 ? 0 : static_cast<uint32_t>(ticks - 1);
}

}  // namespace detail

uint32_t GetUptimeSeconds() { return detail::UptimeAfter(std::chrono::steady_clock::now() - kStart); }

}  // namespace hm::net
