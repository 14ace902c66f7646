// Intake of query samples: each connection of the capture agent is read by
// CollectQuerySamples, which offers every decoded sample to the sample
// queue without ever waiting (a full queue drops the new sample). The upload
// task takes them off with tryGetSample, which applies the sampling
// switches, the pattern filter and the text rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "agent/ipc.h"
#include "agent/query_filter.h"
#include "api/records.h"
#include "base/chan.h"

namespace hm::samplestream {
class ByteSource;
}

namespace hm::querysamples {

using SamplePtr = std::shared_ptr<api::QuerySample>;
using SampleQueue = Chan<SamplePtr>;

inline constexpr size_t kSampleQueueCapacity = 256;
SampleQueue NewSampleQueue();

// The settings read for every sample; fixed at start-up.
struct Sampling {
  bool disableSampling = false;                // option disable-sampling
  std::shared_ptr<const PatternFilter> filter;  // absent: every text passes
  std::shared_ptr<const TextRules> rules;       // absent: texts stay
};

struct TryGet {
  SamplePtr sample;   // null when this call gives none
  bool open = true;   // false once the queue is closed and drained
  bool more = false;  // whether to call again now
};

// Takes one sample without waiting; see the file comment.
TryGet tryGetSample(const SampleQueue& queue, const Sampling& sampling);
// What tryGetSample does with a sample it took: null when sampling is off or
// the filter drops it, else the sample with the text rules applied.
SamplePtr admitSample(SamplePtr s, const Sampling& sampling);

// Reads samples from source until the stream ends or fails, offering each
// to queue (waiting for room only when blocking is set) and passing it to
// onSample when given. Logs "error reading sample:" with the reason at the
// end, and the drops as they start and end. Check-in "collectQuerySamples".
void CollectQuerySamples(samplestream::ByteSource& source, const SampleQueue& queue, bool blocking,
                         const std::function<void(const api::QuerySample&)>& onSample,
                         const Sampling& sampling);

// The link handler for the capture agent's connections: collects from the
// connection without waiting on the queue and, when the stream ends, asks
// the link for the next connection.
ipc::CommFunc SampleCollector(SampleQueue queue, Sampling sampling);

}  // namespace hm::querysamples
