// Exponentially weighted moving averages, as the robust runner uses them to
// follow the rate of faults.
#pragma once

#include <cstdint>
#include <memory>

namespace hm::agent::runtime::ewma {

// Samples a VariableEWMA takes in before it reports anything.
inline constexpr uint8_t kWarmupSamples = 10;

class MovingAverage {
 public:
  virtual ~MovingAverage() = default;
  // Takes in one sample.
  virtual void Add(double value) = 0;
  // The current average (0 while a VariableEWMA warms up).
  virtual double Value() const = 0;
  // Replaces the average; a VariableEWMA counts as warmed up afterwards.
  virtual void Set(double value) = 0;
};

// Fixed decay 2/31, the weight of an average over about 30 samples. The first
// sample becomes the average as it is, and so does any sample added while
// the average is exactly 0.
class SimpleEWMA final : public MovingAverage {
 public:
  static constexpr double kDecay = 2.0 / (30 + 1);

  void Add(double value) override;
  double Value() const override { return value_; }
  void Set(double value) override { value_ = value; }

 private:
  double value_ = 0;
};

// Decay chosen by the caller. The first kWarmupSamples samples are averaged
// plainly and the result seeds the weighted average with the next sample; the
// average reads 0 until then.
class VariableEWMA final : public MovingAverage {
 public:
  explicit VariableEWMA(double decay) : decay_(decay) {}

  void Add(double value) override;
  double Value() const override { return count_ > kWarmupSamples ? value_ : 0; }
  void Set(double value) override;

 private:
  double decay_;
  double value_ = 0;
  uint8_t count_ = 0;
};

// An average over about age samples: a SimpleEWMA for an age of exactly 30,
// otherwise a VariableEWMA with decay 2 / (age + 1).
std::unique_ptr<MovingAverage> NewMovingAverage(double age);

}  // namespace hm::agent::runtime::ewma
