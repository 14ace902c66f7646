// The metric records every producer and the aggregator transport share.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iosfwd>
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

// A metric name. Names up to kInline bytes (nearly all) are kept in
// place, so that a specimen in a sample costs one allocation, its map
// node, instead of three. Reads as a std::string_view; converts to
// std::string where one is wanted.
class MetricName {
 public:
  static constexpr size_t kInline = 47;

  MetricName() noexcept { inline_[0] = '\0'; }
  MetricName(std::string_view s) { Assign(s); }
  MetricName(const std::string& s) : MetricName(std::string_view(s)) {}
  MetricName(const char* s) : MetricName(std::string_view(s)) {}
  MetricName(const MetricName& other) : MetricName(other.view()) {}
  MetricName(MetricName&& other) noexcept { Take(other); }
  MetricName& operator=(const MetricName& other) {
    if (this != &other) Assign(other.view());
    return *this;
  }
  MetricName& operator=(MetricName&& other) noexcept {
    if (this != &other) {
      Free();
      Take(other);
    }
    return *this;
  }
  ~MetricName() {
    if (OnHeap()) delete[] data_;
  }

  std::string_view view() const noexcept { return {data_, size_}; }
  operator std::string_view() const noexcept { return view(); }
  operator std::string() const { return std::string(view()); }
  const char* data() const noexcept { return data_; }
  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  // The lookups callers make of a name, as std::string has them.
  bool starts_with(std::string_view s) const noexcept { return view().starts_with(s); }
  bool ends_with(std::string_view s) const noexcept { return view().ends_with(s); }
  size_t find(std::string_view s, size_t from = 0) const noexcept { return view().find(s, from); }
  size_t find(char c, size_t from = 0) const noexcept { return view().find(c, from); }

  friend bool operator==(const MetricName& a, const MetricName& b) noexcept { return a.view() == b.view(); }
  friend auto operator<=>(const MetricName& a, const MetricName& b) noexcept { return a.view() <=> b.view(); }

 private:
  bool OnHeap() const noexcept { return data_ != inline_; }
  void Assign(std::string_view s) {
    if (s.size() <= kInline && !OnHeap()) {
      // s may overlap this name.
      std::memmove(inline_, s.data(), s.size());
      inline_[s.size()] = '\0';
      size_ = s.size();
    } else {
      AssignSlow(s);
    }
  }
  void AssignSlow(std::string_view s);
  // Takes other's text, leaving it empty; this holds nothing on the heap.
  void Take(MetricName& other) noexcept {
    size_ = other.size_;
    if (other.OnHeap()) {
      data_ = other.data_;
      other.data_ = other.inline_;
    } else {
      data_ = inline_;
      std::memcpy(inline_, other.inline_, sizeof inline_);
    }
    other.size_ = 0;
    other.inline_[0] = '\0';
  }
  void Free() noexcept {
    if (OnHeap()) delete[] data_;
    data_ = inline_;
  }

  char* data_ = inline_;
  size_t size_ = 0;
  char inline_[kInline + 1];
};

std::ostream& operator<<(std::ostream& out, const MetricName& name);

// A word at a time: names are hashed on every put and lookup.
struct MetricNameHash {
  size_t operator()(const MetricName& name) const noexcept {
    const char* p = name.data();
    size_t n = name.size();
    uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
    for (; n >= 8; p += 8, n -= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
      h ^= h >> 31;
    }
    if (n > 0) {
      // The last eight bytes (overlapping the words before) when there are
      // that many: a load of fixed size is far cheaper.
      uint64_t w = 0;
      if (name.size() >= 8) {
        std::memcpy(&w, name.data() + name.size() - 8, 8);
      } else {
        std::memcpy(&w, p, n);
      }
      h = (h ^ w) * 0x94D049BB133111EBull;
      h ^= h >> 29;
    }
    return static_cast<size_t>(h);
  }
};

// One named value inside a sample.
struct Specimen {
  MetricName Name;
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
  std::unordered_map<MetricName, Specimen, MetricNameHash> Points;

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
