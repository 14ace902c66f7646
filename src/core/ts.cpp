/*
 * Converts between system-clock time points and 32-bit Unix seconds, and derives repeatable
 * pseudo-random offsets from a timestamp by hashing it.
 */
#include "core/ts.h"

#include "base/error.h"
#include "core/md5.h"

namespace hm::ts {

Ts FromTime(Clock::time_point t) {
  // Floor, unlike duration_cast, also rounds down before the epoch: -0.5 s gives -1, not 0.
  auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  return static_cast<Ts>(static_cast<uint64_t>(secs));
}

Ts Now() { return FromTime(Clock::now()); }

Clock::time_point Time(Ts t) { return Clock::time_point(std::chrono::seconds(t)); }

Ts RandomlyWithinNext(Ts t, uint32_t n, std::optional<uint32_t> seed) {
  if (n == 0) throw Fault("RandomlyWithinNext: n must not be 0");
  uint32_t v = t + seed.value_or(0);
  // Fixed big-endian order keeps the hash, and so the result, independent of the host's byte
  // order.
  const char in[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                      static_cast<char>(v)};
  const Md5Digest digest = Md5(std::string_view(in, sizeof in));
  uint32_t r =
      (uint32_t{digest[0]} << 24) | (uint32_t{digest[1]} << 16) | (uint32_t{digest[2]} << 8) | uint32_t{digest[3]};
  return t + r % n;
}

}  // namespace hm::ts
