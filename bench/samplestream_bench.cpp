// Decoding speed of the sample stream: typical samples (300-byte text and
// the usual fields) as the real encoder writes them, many per connection.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "agent/samplestream.h"

namespace {

std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(HM_TEST_DATA) + "/samplestream/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Offset of the last message of a stream (its one value, after the type
// definitions).
size_t LastMessage(const std::string& s) {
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

void BM_DecodeTypicalSamples(benchmark::State& state) {
  const std::string fixture = Fixture("typical.gob");
  const size_t value_at = LastMessage(fixture);
  const int per_stream = static_cast<int>(state.range(0));
  std::string stream = fixture.substr(0, value_at);
  for (int i = 0; i < per_stream; ++i) stream += fixture.substr(value_at);

  size_t text_bytes = 0;
  for (auto _ : state) {
    hm::samplestream::MemorySource source(stream);
    hm::samplestream::Decoder decoder(source);
    for (int i = 0; i < per_stream; ++i) {
      auto sample = decoder.Next();
      if (!sample) {
        state.SkipWithError(sample.error().message.c_str());
        return;
      }
      text_bytes = sample->Text.size();
      benchmark::DoNotOptimize(*sample);
    }
  }
  state.SetItemsProcessed(state.iterations() * per_stream);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stream.size()));
  state.counters["text_bytes"] = static_cast<double>(text_bytes);
}
BENCHMARK(BM_DecodeTypicalSamples)->Arg(1000);

}  // namespace
