// Sample intake: the per-connection reading loop and the consumer's take.
#include "agent/samples/sampleintake.h"

#include <utility>

#include "agent/health/checkin.h"
#include "agent/samples/samplestream.h"
#include "base/textform.h"
#include "log/log.h"

namespace hm::agent::samples {

SampleQueue NewSampleQueue() { return SampleQueue(kSampleQueueCapacity); }

TryGet tryGetSample(const SampleQueue& queue, const Sampling& sampling) {
  auto got = queue.TryRecv();
  if (!got) return {nullptr, got.error() != RecvError::Closed, false};
  return {AdmitSample(std::move(*got), sampling), true, true};
}

SamplePtr AdmitSample(SamplePtr s, const Sampling& sampling) {
  if (!s || sampling.disable_sampling) return nullptr;
  if (sampling.filter && !sampling.filter->CanSample(s->Text)) return nullptr;
  if (sampling.rules) sampling.rules->Apply(*s);
  return s;
}

ReadErrorLog::ReadErrorLog(std::function<TimePoint()> now) : now_(std::move(now)) {}

void ReadErrorLog::Log(const Error& e) {
  std::lock_guard lock(mu_);
  const std::string kind = ErrorKind(e);
  auto it = kinds_.try_emplace(kind, log::RepeatLog::Options{.level = log::kWarn, .now = now_}).first;
  it->second.Failed(kind, "error reading sample: " + e.message);
  for (auto& [other, repeats] : kinds_) {
    if (other != kind) repeats.Flush();
  }
}

void ReadErrorLog::Flush() {
  std::lock_guard lock(mu_);
  for (auto& [kind, repeats] : kinds_) repeats.Flush();
}

namespace {

// The reading loop of one connection; the caller reports its end.
Collected handleSampleConn(ByteSource& source, const SampleQueue& queue, bool blocking,
                           const std::function<void(const api::QuerySample&)>& onSample, const Sampling& sampling,
                           ReadErrorLog& errors, const Signal& stop, health::checkin::State& state) {
  Decoder decoder(source);
  Collected got;
  uint64_t dropped = 0;
  for (;;) {
    auto sample = decoder.Next();
    if (!sample) {
      if (stop.Closed()) {
        errors.Flush();
        return got;
      }
      got.stream_failed = sample.error().cause != Cause::Eof;
      state.Error("");
      errors.Log(sample.error());
      return got;
    }
    if (++got.samples == 1) errors.Flush();
    if (sampling.disable_sampling) {
      state.Ok();
      continue;
    }
    if (onSample) onSample(*sample);
    auto s = std::make_shared<api::QuerySample>(std::move(*sample));
    bool accepted;
    if (blocking) {
      accepted = queue.Send(std::move(s));
    } else {
      accepted = queue.TrySend(std::move(s)) == SendStatus::Sent;
    }
    if (accepted) {
      state.Ok();
      if (dropped > 0) {
        log::Println("collectQuerySamples: queued sample successfully after discarding", dropped);
        dropped = 0;
      }
    } else {
      state.Error("");
      if (dropped == 0) log::Warnln("collectQuerySamples: cannot queue sample");
      ++dropped;
    }
  }
}

}  // namespace

Collected CollectQuerySamples(ByteSource& source, const SampleQueue& queue, bool blocking,
                              const std::function<void(const api::QuerySample&)>& onSample,
                              const Sampling& sampling, ReadErrorLog& errors, const Signal& stop) {
  auto state = health::checkin::StartWithTimeout("collectQuerySamples", {});
  health::checkin::ExitGuard exit(state);
  return handleSampleConn(source, queue, blocking, onSample, sampling, errors, stop, *state);
}

CommFunc SampleCollector(SampleQueue queue, Sampling sampling) {
  return [queue = std::move(queue), sampling = std::move(sampling),
          errors = std::make_shared<ReadErrorLog>()](Connection& conn, const Signal& stop) {
    FdSource source(conn.fd());
    const Collected got = CollectQuerySamples(source, queue, false, {}, sampling, *errors, stop);
    if (got.samples > 0 && !got.stream_failed) {
      conn.Worked();
    } else {
      conn.Failed();
    }
    return CommFuncRestart;
  };
}

}  // namespace hm::agent::samples
