// The metric records every producer and the aggregator transport share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/ts.h"

namespace hm::telemetry {

// Type letters.
inline constexpr char kGauge = 'g';     // a level standing for itself at the sample's time
inline constexpr char kDelta = 'd';     // an ever-increasing total
inline constexpr char kCount = 'c';     // a count of things belonging to this one sample
inline constexpr char kDuration = 't';  // a duration in nanoseconds

// One named value inside a sample.
struct Specimen {
  std::string Name;
  double Value = 0;
  char Type = 0;
};

// One value flattened for the wire.
struct Observation {
  uint64_t Host = 0;
  std::string Name;
  double Value = 0;
  char Type = 0;
  ts::Ts Timestamp = 0;
  double Rate = 0;
};

// What a collector produces once per cycle. It owns its points and moves
// through the sample queue; the producer gives it up with the put.
struct Sample {
  uint64_t Host = 0;  // 0 means none
  ts::Ts Timestamp = 0;
  std::unordered_map<std::string, Specimen> Points;

  // Stores {name, value, type} under name, replacing an earlier one.
  void Add(std::string_view name, double value, char type);
  // The stored specimen, or an all-zero one (value 0) when there is none.
  Specimen Get(std::string_view name) const;
  size_t GetNumMetrics() const { return Points.size(); }
  // One observation per point, in map order, with Rate 0.
  std::vector<Observation> GetObservations() const;
};

Sample NewSample(uint64_t host, ts::Ts timestamp);

// A random identifier: length bytes from the system's secure random source
// as lowercase hexadecimal (32 characters by default).
std::string Rand(size_t length = 16);

// Makes any text safe as one dot-separated component of a metric name:
// [a-z0-9?] kept, A-Z lowered, every other run of bytes becomes one "_",
// dropped at the start.
std::string ScrubMetricNameComponent(std::string_view s);

}  // namespace hm::telemetry
