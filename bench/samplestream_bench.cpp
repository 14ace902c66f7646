// Decoding speed of the sample stream: typical samples (300-byte text and
// the usual fields) as the real encoder writes them, many per connection.
#include <benchmark/benchmark.h>

#include <string>

#include "agent/samples/samplestream.h"
#include "samplestream_fixture.h"

namespace {

// Decodes a stream made of one set of type definitions followed by state.range(0) copies of the
// fixture's value message, so the definitions are spread over many samples.
void BM_DecodeTypicalSamples(benchmark::State& state) {
  const std::string fixture = hm::testing::SampleFixture("typical.gob");
  const size_t value_at = hm::bench::LastMessage(fixture);
  const int per_stream = static_cast<int>(state.range(0));
  std::string stream = fixture.substr(0, value_at);
  for (int i = 0; i < per_stream; ++i) stream += fixture.substr(value_at);

  size_t text_bytes = 0;
  for (auto _ : state) {
    // A new source and decoder start each pass at the head of the stream, where the type
    // definitions are, so decoding those is timed too.
    hm::agent::samples::MemorySource source(stream);
    hm::agent::samples::Decoder decoder(source);
    for (int i = 0; i < per_stream; ++i) {
      auto sample = decoder.Next();
      if (!sample) {
        state.SkipWithError(sample.error().message.c_str());
        // Leaving here skips the rates and the counter below, so a failed decode reports no speed.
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
