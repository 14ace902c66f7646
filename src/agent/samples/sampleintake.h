// Intake of query samples: each connection of the capture agent is read by
// CollectQuerySamples, which offers every decoded sample to the sample
// queue without ever waiting (a full queue drops the new sample). The upload
// task takes them off with tryGetSample, which applies the sampling
// switches, the pattern filter and the text rules.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "agent/samples/ipc.h"
#include "agent/samples/query_filter.h"
#include "api/records.h"
#include "base/chan.h"
#include "base/error.h"
#include "base/signal.h"
#include "log/repeat.h"

namespace hm::agent::samples {
class ByteSource;
}

namespace hm::agent::samples {

using SamplePtr = std::shared_ptr<api::QuerySample>;
using SampleQueue = Chan<SamplePtr>;

inline constexpr size_t kSampleQueueCapacity = 256;
SampleQueue NewSampleQueue();

// The settings read for every sample; fixed at start-up.
struct Sampling {
  bool disable_sampling = false;                // option disable-sampling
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
SamplePtr AdmitSample(SamplePtr s, const Sampling& sampling);

// The "error reading sample:" warnings of the connections of one link, kept
// from flooding the log when a peer keeps failing: the first error of a kind
// (ErrorKind, not the text) is logged as it is; later ones of
// that kind are counted, and the count is logged with the latest of them at
// most once a minute. A kind that stayed quiet for a minute is logged as it
// is again. Safe for concurrent use.
class ReadErrorLog {
 public:
  using TimePoint = log::RepeatLog::Clock::time_point;

  explicit ReadErrorLog(std::function<TimePoint()> now = log::RepeatLog::Clock::now);
  // A stream that ended with e.
  void Log(const Error& e);
  // Logs the counts that are due, without a new error.
  void Flush();

 private:
  std::function<TimePoint()> now_;
  std::mutex mu_;
  std::map<std::string, log::RepeatLog> kinds_;  // a handful: the kinds are a fixed set
};

// How one connection's collection ended.
struct Collected {
  uint64_t samples = 0;        // decoded, whatever became of them
  bool stream_failed = false;  // the stream ended in an error other than a clean end
};

// Reads samples from source until the stream ends or fails, offering each
// to queue (waiting for room only when blocking is set) and passing it to
// onSample when given. The end goes to errors ("error reading sample:" with
// the reason) unless stop had closed by then: the link ended the stream
// (the peer was replaced, or the link is stopping), and that is no error.
// The drops are logged as they start and end. Check-in "collectQuerySamples".
Collected CollectQuerySamples(ByteSource& source, const SampleQueue& queue, bool blocking,
                              const std::function<void(const api::QuerySample&)>& onSample,
                              const Sampling& sampling, ReadErrorLog& errors, const Signal& stop = {});

// The link handler for the capture agent's connections: collects from the
// connection without waiting on the queue and, when the stream ends, asks
// the link for the next connection. A connection worked when it brought
// samples and its stream did not fail; any other failed, which makes the
// link pause before the next one (Connection).
CommFunc SampleCollector(SampleQueue queue, Sampling sampling);

}  // namespace hm::agent::samples
