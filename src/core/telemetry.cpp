/*
 * Stores metric names too long to sit in place, keeps a sample's points by name and flattens them
 * into observations, and builds random identifiers and name components.
 */
#include "core/telemetry.h"

#include <openssl/rand.h>

#include <cstring>
#include <ostream>
#include <utility>

namespace hm::telemetry {

void MetricName::AssignSlow(std::string_view s) {
  // A heap block holds at least the current size; s may point into it.
  char* target = inline_;
  // No capacity is stored, so size_ is the only known bound: a name cut from 100 to 60 bytes gets
  // a new block for 80. If new throws, the name is unchanged.
  if (s.size() > kInline) target = OnHeap() && s.size() <= size_ ? data_ : new char[s.size() + 1];
  if (!s.empty()) std::memmove(target, s.data(), s.size());
  target[s.size()] = '\0';
  // The old block goes only after the copy, since s may lie in it.
  if (target != data_) Free();
  data_ = target;
  size_ = s.size();
}

std::ostream& operator<<(std::ostream& out, const MetricName& name) { return out << name.view(); }

void Sample::Add(std::string_view name, double value, char type) {
  MetricName key(name);
  Points.insert_or_assign(key, Specimen{key, value, type});
}

Specimen Sample::Get(std::string_view name) const {
  auto it = Points.find(MetricName(name));
  // A missing point has Type 0 too, unlike a stored gauge of value 0.
  return it == Points.end() ? Specimen{} : it->second;
}

std::vector<Observation> Sample::GetObservations() const {
  std::vector<Observation> out;
  out.reserve(Points.size());
  for (const auto& [name, s] : Points) {
    out.push_back(Observation{Host, s.Name, s.Value, s.Type, Timestamp, 0});
  }
  return out;
}

Sample NewSample(uint64_t host, ts::Ts timestamp) { return Sample{host, timestamp, {}}; }

std::string Rand(size_t length) {
  std::vector<unsigned char> bytes(length, 0);
  // On a failure of the random source the bytes stay zero; the identifier is
  // still well formed.
  if (length > 0) (void)RAND_bytes(bytes.data(), static_cast<int>(length));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * length);
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

std::string ScrubMetricNameComponent(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '?') {
      out += c;
    } else if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (!out.empty() && out.back() != '_') {
      // Underscores in the input also land here, and a trailing run keeps its mark: "--My.Host--"
      // gives "my_host_".
      out += '_';
    }
  }
  return out;
}

}  // namespace hm::telemetry
