#include "aggregator/wire.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>

#include "base/error.h"
#include "base/textform.h"

namespace hm::aggregator {

void encodeObservation(const telemetry::Observation& o, std::string& buffer) {
  double value = o.Value;
  switch (o.Type) {
    case telemetry::kGauge:
    case telemetry::kDelta:
    case telemetry::kCount:
      break;
    case telemetry::kDuration:
      value /= 1000;  // nanoseconds go out as microseconds
      break;
    default:
      throw Fault(std::string("unimplemented type") + o.Type);
  }
  if (o.Host != 0) {
    char digits[20];
    auto end = std::to_chars(digits, digits + sizeof digits, o.Host).ptr;
    buffer.append(digits, end);
    buffer += ' ';
  }
  buffer += o.Name;
  buffer += ' ';
  text::AppendFloat(buffer, value);
  if (o.Type == telemetry::kDuration) buffer += "us";
  buffer += ' ';
  buffer += o.Type;
}

struct FrameWriter {
  uint8_t* p;
  void u8(uint8_t v) { *p++ = v; }
  void u16(uint16_t v) {
    u8(static_cast<uint8_t>(v >> 8));
    u8(static_cast<uint8_t>(v));
  }
  void u32(uint32_t v) {
    u16(static_cast<uint16_t>(v >> 16));
    u16(static_cast<uint16_t>(v));
  }
  void u64(uint64_t v) {
    u32(static_cast<uint32_t>(v >> 32));
    u32(static_cast<uint32_t>(v));
  }
  static uint8_t* data(FrameBuffer& b) { return b.data_.get(); }
  static void set_size(FrameBuffer& b, size_t n) { b.size_ = n; }
};

BinbufResult encodeObservationsBinbuf(std::span<const telemetry::Observation> observations, FrameBuffer& buffer) {
  buffer.clear();
  BinbufResult result;
  // The header describes the frame's length in 16 bits.
  const size_t capacity = std::min<size_t>(buffer.capacity(), UINT16_MAX);
  size_t length = kFrameHeaderSize;
  const telemetry::Observation* first = nullptr;
  for (const auto& o : observations) {
    if (o.Name.size() > kMaxNameLength) {
      ++result.count;
      ++result.oversized;
      continue;
    }
    size_t next = length + kRecordHeaderSize + o.Name.size();
    if (next > capacity) break;
    length = next;
    ++result.count;
    if (!first) first = &o;
  }
  if (!first) return result;

  FrameWriter w{FrameWriter::data(buffer)};
  w.u16(static_cast<uint16_t>(length));
  w.u16(static_cast<uint16_t>(result.count - result.oversized));
  w.u64(first->Host);
  w.u32(first->Timestamp);
  for (const auto& o : observations.first(result.count)) {
    if (o.Name.size() > kMaxNameLength) continue;
    w.u64(std::bit_cast<uint64_t>(o.Value));
    w.u8(static_cast<uint8_t>(o.Type));
    w.u8(static_cast<uint8_t>(o.Name.size()));
    std::memcpy(w.p, o.Name.data(), o.Name.size());
    w.p += o.Name.size();
  }
  FrameWriter::set_size(buffer, length);
  return result;
}

}  // namespace hm::aggregator
