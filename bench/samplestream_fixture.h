// The committed sample-stream fixtures for the benchmarks (read by the
// tests' reader), and where their one value starts after the type
// definitions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "../tests/agent/samples/sample_fixture.h"

namespace hm::bench {

// Offset of the last message of a stream (its one value, after the type
// definitions).
inline size_t LastMessage(const std::string& s) {
  size_t pos = 0, last = 0;
  while (pos < s.size()) {
    last = pos;
    const auto first = static_cast<unsigned char>(s[pos]);
    uint64_t len = first;
    size_t head = 1;
    if (first >= 0x80) {
      head += 256 - first;
      len = 0;
      for (size_t i = 1; i < head; ++i) len = (len << 8) | static_cast<unsigned char>(s[pos + i]);
    }
    pos += head + len;
  }
  return last;
}

}  // namespace hm::bench
