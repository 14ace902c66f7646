/*
 * Folds samples into running averages, either from the first sample on or after a plain mean of
 * the first ten.
 */
#include "agent/runtime/ewma.h"

namespace hm::agent::runtime::ewma {

void SimpleEWMA::Add(double value) {
  if (value_ == 0) {
    value_ = value;
  } else {
    value_ = value * kDecay + value_ * (1 - kDecay);
  }
}

void VariableEWMA::Add(double value) {
  if (count_ < kWarmupSamples) {
    ++count_;
    value_ += value;
    return;
  }
  if (count_ == kWarmupSamples) {
    ++count_;
    value_ /= kWarmupSamples;
  }
  value_ = value * decay_ + value_ * (1 - decay_);
}

void VariableEWMA::Set(double value) {
  value_ = value;
  // Jumps past the warm-up, so that the next Add does not divide the value set here by
  // kWarmupSamples.
  if (count_ <= kWarmupSamples) count_ = kWarmupSamples + 1;
}

std::unique_ptr<MovingAverage> NewMovingAverage(double age) {
  if (age == 30) return std::make_unique<SimpleEWMA>();
  return std::make_unique<VariableEWMA>(2 / (age + 1));
}

}  // namespace hm::agent::runtime::ewma
