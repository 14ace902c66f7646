// Feeds arbitrary bytes to the sample stream decoder as one connection's
// stream. Limits are small so that the fuzzer reaches them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/samples/samplestream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hm::agent::samples::MemorySource source(std::string_view(reinterpret_cast<const char*>(data), size));
  hm::agent::samples::Limits limits;
  limits.max_message = 1 << 16;
  limits.max_types = 32;
  limits.max_type_bytes = 4096;
  limits.max_elements = 1024;
  limits.max_depth = 16;
  hm::agent::samples::Decoder decoder(source, limits);
  // Every sample takes at least one byte of input, so this ends.
  while (decoder.Next()) {
  }
  return 0;
}
