// A loop clock that moves only when a test moves it. Both clocks advance
// together unless a test steps the wall clock alone. It starts on a whole
// second of the wall clock (kGridBase) and far from zero on the monotonic.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "base/loop.h"

namespace hm {

inline constexpr std::chrono::seconds kGridBase{1'700'000'000};
// The wall-clock time sinceBase after kGridBase.
inline TickTime GridWall(std::chrono::nanoseconds sinceBase) { return TickTime(kGridBase + sinceBase); }

class FakeLoopClock final : public LoopClock {
 public:
  explicit FakeLoopClock(std::chrono::nanoseconds sinceBase = {})
      : wall_(nanos(GridWall(sinceBase))), mono_(nanos(MonoTime(std::chrono::seconds(5'000)))) {}

  TickTime WallNow() const override { return TickTime(std::chrono::nanoseconds(wall_.load())); }
  MonoTime MonoNow() const override { return MonoTime(std::chrono::nanoseconds(mono_.load())); }

  void Advance(std::chrono::nanoseconds d) {
    mono_ += d.count();
    wall_ += d.count();
  }
  void StepWall(std::chrono::nanoseconds d) { wall_ += d.count(); }

 private:
  template <typename T>
  static int64_t nanos(T t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  }

  std::atomic<int64_t> wall_;
  std::atomic<int64_t> mono_;
};

}  // namespace hm
