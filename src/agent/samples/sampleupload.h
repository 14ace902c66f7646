// The sample upload task: once per tick it drains the sample queue, sends
// the texts, plans and plan errors to the security gateway when one is set
// (the samples then carry the gateway's reference in place of their text),
// and posts the batch to the service. A summary line is logged every 60
// ticks and at the end.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "agent/health/checkin.h"
#include "agent/health/features.h"
#include "agent/samples/sampleintake.h"
#include "api/client.h"
#include "api/secgw.h"
#include "base/chan.h"
#include "core/ticker.h"

namespace hm::agent::samples {

// What the gateway step has cost since start-up: texts (and plan errors)
// that were removed but never stored because the gateway call failed, and
// plans dropped, one by one, for not being valid JSON or for a failed call.
struct GatewayLosses {
  uint64_t failed_calls = 0;
  uint64_t texts_lost = 0;
  uint64_t plans_lost = 0;
  uint64_t invalid_plans = 0;
};
GatewayLosses GatewayLossesSoFar();

// Moves text, plan and plan error of every sample to the gateway and puts
// "HMSG:<hash>" in place of the text. The parts are removed before the call
// and never put back: when the call fails (or answers with the wrong number
// of hashes) the samples go on without them. A null or empty plan is not
// sent and stays with its sample. Does nothing without gw.
void preProcessSecGwSamples(std::vector<SamplePtr>& batch, api::secgw::Client* gw);

struct Uploaders {
  std::shared_ptr<api::Client> api;
  std::shared_ptr<api::secgw::Client> gateway;  // null: no gateway
};

// The task's state between ticks; SendQuerySamplesToAPI drives it.
class SampleUploader {
 public:
  SampleUploader(SampleQueue queue, std::shared_ptr<health::checkin::State> state, Sampling sampling, Uploaders to)
      : queue_(std::move(queue)), state_(std::move(state)), sampling_(std::move(sampling)), to_(std::move(to)) {}
  // One pass after a tick (last: the tick queue has ended): drain, divert,
  // post, count. False when the task is over.
  bool Pass(bool last);
  // Nothing sent since the last summary: until a sample comes, a pass would
  // only count the tick.
  bool Quiet() const { return sent_ == 0; }
  // Counts n ticks slept through while quiet, as the empty passes they
  // stand for would have (their summaries had nothing to say).
  void SkipTicks(int64_t n);
  // A sample taken off the queue while waiting; the next pass sends it first.
  void Hold(SamplePtr s) { held_ = std::move(s); }

 private:
  SampleQueue queue_;
  std::shared_ptr<health::checkin::State> state_;
  Sampling sampling_;
  Uploaders to_;
  SamplePtr held_;
  std::vector<SamplePtr> batch_;
  std::vector<const api::QuerySample*> records_;  // batch_ as the post takes it
  int tickCount_ = 0;
  uint64_t sent_ = 0;
  uint64_t bundles_ = 0;
};

// Runs on the ticks of sub until the tick queue or the sample queue is
// closed; the pass under way is completed (post and final summary line
// included). While quiet with an empty queue it sleeps through the ticks
// (they are skipped, not dropped) until a sample comes, which the next tick
// then sends; an idle agent's uploader does not wake every second.
void SendQuerySamplesToAPI(const SampleQueue& queue, const polytick::Subscriber& sub,
                           const std::shared_ptr<health::checkin::State>& state, const Sampling& sampling,
                           const Uploaders& to);

// The whole task: check-in "sendQuerySamplesToAPI" (mirrored into feature
// when one is given), a subscription of that name on ticker, then
// SendQuerySamplesToAPI.
void RunSampleUpload(const SampleQueue& queue, const std::shared_ptr<polytick::Ticker>& ticker,
                     const std::shared_ptr<health::features::Feature>& feature, const Sampling& sampling,
                     const Uploaders& to);

}  // namespace hm::agent::samples
