// The two framings in which metrics reach the aggregator agent: text lines
// (one per observation, grouped into datagrams) and binary frames of
// length-prefixed records with a 16-byte big-endian header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/telemetry.h"

namespace hm::aggregator {

// Frame capacities of the two transports.
inline constexpr size_t kDatagramFrameSize = 508;
inline constexpr size_t kStreamFrameSize = 7735;
inline constexpr size_t kFrameHeaderSize = 16;
inline constexpr size_t kRecordHeaderSize = 10;
// A record describes its name's length in one byte.
inline constexpr size_t kMaxNameLength = 255;

// Appends one text line, without a line end: "[host ]name value letter".
// Throws Fault("unimplemented type" + letter) for a letter other than
// g, d, c or t.
void encodeObservation(const telemetry::Observation& o, std::string& buffer);

// A byte buffer of fixed capacity that holds one binary frame.
class FrameBuffer {
 public:
  explicit FrameBuffer(size_t capacity) : capacity_(capacity), data_(std::make_unique<uint8_t[]>(capacity)) {}
  size_t capacity() const { return capacity_; }
  std::span<const uint8_t> bytes() const { return {data_.get(), size_}; }
  bool empty() const { return size_ == 0; }
  void clear() { size_ = 0; }

 private:
  friend struct FrameWriter;
  size_t capacity_;
  size_t size_ = 0;
  std::unique_ptr<uint8_t[]> data_;
};

struct BinbufResult {
  // Observations taken from the front of the list (written or left out).
  size_t count = 0;
  // Of those, how many were left out because their name is longer than
  // kMaxNameLength bytes and cannot be described by a record.
  size_t oversized = 0;
};

// Writes into buffer (cleared first) one frame holding the longest prefix of
// observations that fits within the buffer's capacity and returns how many it
// took. Observations with over-long names are skipped, never written as a
// corrupt record: they count as taken and in `oversized`. When the prefix
// holds only such observations the buffer stays empty. A count of 0 means the
// list was empty or its first observation does not fit.
BinbufResult encodeObservationsBinbuf(std::span<const telemetry::Observation> observations, FrameBuffer& buffer);

// Groups the text lines of one sample into datagrams: after a line, a buffer
// of kDatagramFrameSize bytes or more goes out as it is (ending with that
// line); otherwise a "\n" follows. After the last line a non-empty buffer
// goes out, ending with "\n".
class TextDatagrams {
 public:
  TextDatagrams() { buffer_.reserve(2 * kDatagramFrameSize); }

  // Appends o's line; calls send(std::string_view) when a datagram is full.
  template <typename Send>
  void Add(const telemetry::Observation& o, Send&& send) {
    encodeObservation(o, buffer_);
    if (buffer_.size() >= kDatagramFrameSize) {
      send(std::string_view(buffer_));
      buffer_.clear();
    } else {
      buffer_ += '\n';
    }
  }

  // Sends what is left of the sample.
  template <typename Send>
  void Finish(Send&& send) {
    if (!buffer_.empty()) send(std::string_view(buffer_));
    buffer_.clear();
  }

 private:
  std::string buffer_;
};

}  // namespace hm::aggregator
