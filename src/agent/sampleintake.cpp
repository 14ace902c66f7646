// Sample intake: the per-connection reading loop and the consumer's take.
#include "agent/sampleintake.h"

#include <utility>

#include "agent/checkin.h"
#include "agent/samplestream.h"
#include "log/log.h"

namespace hm::querysamples {

SampleQueue NewSampleQueue() { return SampleQueue(kSampleQueueCapacity); }

TryGet tryGetSample(const SampleQueue& queue, const Sampling& sampling) {
  auto got = queue.TryRecv();
  // An empty queue and a closed one both give no sample; only the closed one clears open.
  if (!got) return {nullptr, got.error() != RecvError::Closed, false};
  // more stays true even when the sample was refused, so a null sample alone does not mean the
  // queue is empty.
  return {admitSample(std::move(*got), sampling), true, true};
}

SamplePtr admitSample(SamplePtr s, const Sampling& sampling) {
  if (!s || sampling.disableSampling) return nullptr;
  // The filter must see the text as received: the rules may empty it or cut it to its comments,
  // and a pattern on the statement would then no longer match.
  if (sampling.filter && !sampling.filter->CanSample(s->Text)) return nullptr;
  if (sampling.rules) sampling.rules->Apply(*s);
  return s;
}

namespace {

// The reading loop of one connection; the caller reports its end.
void handleSampleConn(samplestream::ByteSource& source, const SampleQueue& queue, bool blocking,
                      const std::function<void(const api::QuerySample&)>& onSample,
                      const Sampling& sampling, checkin::State& state) {
  // One decoder serves the whole connection, as samples rely on type definitions sent earlier on
  // it.
  samplestream::Decoder decoder(source);
  uint64_t dropped = 0;
  for (;;) {
    auto sample = decoder.Next();
    // A clean end of the stream arrives here as an error too, so it also ends with this warning.
    if (!sample) {
      state.Error("");
      log::Warnln("error reading sample:", sample.error().message);
      return;
    }
    if (sampling.disableSampling) {
      state.Ok();
      continue;
    }
    // Runs before the move below empties the sample, and so also for samples the queue then
    // refuses.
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
      // One warning opens a run of drops and this line closes it: three refusals followed by a
      // success log one warning and the count 3.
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

void CollectQuerySamples(samplestream::ByteSource& source, const SampleQueue& queue, bool blocking,
                         const std::function<void(const api::QuerySample&)>& onSample,
                         const Sampling& sampling) {
  auto state = checkin::StartWithTimeout("collectQuerySamples", {});
  checkin::ExitGuard exit(state);
  handleSampleConn(source, queue, blocking, onSample, sampling, *state);
}

ipc::CommFunc SampleCollector(SampleQueue queue, Sampling sampling) {
  return [queue = std::move(queue), sampling = std::move(sampling)](int fd, const Signal&) {
    samplestream::FdSource source(fd);
    CollectQuerySamples(source, queue, false, {}, sampling);
    return ipc::CommFuncRestart;
  };
}

}  // namespace hm::querysamples
