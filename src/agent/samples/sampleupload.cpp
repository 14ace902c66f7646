// The sample upload task and its gateway step.
#include "agent/samples/sampleupload.h"

#include <atomic>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/select.h"
#include "log/log.h"

namespace hm::agent::samples {

namespace {

// Atomic, so that GatewayLossesSoFar can be called from another thread while an upload is
// counting.
struct LossCounters {
  std::atomic<uint64_t> failed_calls{0};
  std::atomic<uint64_t> texts_lost{0};
  std::atomic<uint64_t> plans_lost{0};
  std::atomic<uint64_t> invalid_plans{0};
};

LossCounters& losses() {
  // Never deleted, so the counters stay usable while other static objects are being destroyed at
  // exit.
  static LossCounters* c = new LossCounters;
  return *c;
}

// The plan as JSON text for the gateway; nullopt when there is nothing to
// send (null, or empty text). A plan that is not text is written out as its JSON form: with a
// gateway set, no plan may reach the service.
std::optional<std::string> PlanText(const api::JsonValue& plan) {
  if (plan.is_null()) return std::nullopt;
  // Invalid UTF-8 is replaced, since dump would throw on it by default.
  if (!plan.is_string()) return plan.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const auto& s = plan.get_ref<const std::string&>();
  if (s.empty()) return std::nullopt;
  return s;
}

constexpr int kSummaryTicks = 60;

}  // namespace

GatewayLosses GatewayLossesSoFar() {
  // The four loads are separate, so a call made during an update may see some counters already
  // raised and others not.
  auto& c = losses();
  return {c.failed_calls.load(), c.texts_lost.load(), c.plans_lost.load(), c.invalid_plans.load()};
}

void preProcessSecGwSamples(std::vector<SamplePtr>& batch, api::secgw::Client* gw) {
  if (gw == nullptr) return;
  std::vector<api::secgw::QuerySample> records;
  // Runs parallel to records: owners[k] is the sample that records[k] was taken from. A sample
  // with nothing to move enters neither list.
  std::vector<api::QuerySample*> owners;
  uint64_t texts = 0;
  uint64_t plans = 0;
  for (const SamplePtr& s : batch) {
    if (!s) continue;
    api::secgw::QuerySample r;
    bool moved = false;
    if (!s->Text.empty()) {
      r.Text = std::move(s->Text);
      // A moved-from string has an unspecified value; clearing it makes sure that no text is left
      // in the sample.
      s->Text.clear();
      moved = true;
      ++texts;
    }
    // A null or empty plan has nothing for the gateway and stays.
    if (std::optional<std::string> plan = s->Plan ? PlanText(*s->Plan) : std::nullopt) {
      // Removed before the validity check, so an invalid plan does not travel on with the sample
      // either. The text in plan is a separate copy.
      s->Plan.reset();
      if (!nlohmann::json::accept(*plan)) {
        // Only this sample's plan goes; the rest of the batch still counts.
        losses().invalid_plans.fetch_add(1);
        log::Warnf("SG: dropping the plan of query {}: not valid JSON", s->Query);
      } else {
        r.Plan.text = std::move(*plan);
        moved = true;
        ++plans;
      }
    }
    if (s->ExplainError && !s->ExplainError->Message.empty()) {
      r.PlanErrMsg = std::move(s->ExplainError->Message);
      s->ExplainError.reset();
      moved = true;
      ++texts;
    }
    if (moved) {
      records.push_back(std::move(r));
      owners.push_back(s.get());
    }
  }
  if (records.empty()) return;

  auto out = gw->Queries.SaveSamples(records);
  const auto& hashes = out.value.SampleIds;
  // Hashes are matched to samples by position. With 3 records and 2 hashes there is no telling
  // which one is absent, so the whole answer is rejected.
  if (!out.ok() || hashes.size() != records.size()) {
    log::Warnf("SG SaveSamples failed [{}/{}]: {}", records.size(), hashes.size(),
               out.error ? out.error->message : "<nil>");
    auto& c = losses();
    c.failed_calls.fetch_add(1);
    c.texts_lost.fetch_add(texts);
    c.plans_lost.fetch_add(plans);
    log::Warnf("SG: {} texts and {} plans of {} samples were not stored and are not sent", texts, plans,
               records.size());
    return;
  }
  // A sample that gave up only a plan or a plan error gets the reference in Text too.
  for (size_t k = 0; k < owners.size(); ++k) owners[k]->Text = "HMSG:" + hashes[k];
}

bool SampleUploader::Pass(bool last) {
  if (held_) {
    // A held sample came straight off the queue in the waiting Select, so it is put through
    // AdmitSample here, which may return nothing.
    if (SamplePtr s = AdmitSample(std::move(held_), sampling_)) batch_.push_back(std::move(s));
    held_ = nullptr;
  }
  for (;;) {
    TryGet got = tryGetSample(queue_, sampling_);
    if (got.sample) batch_.push_back(std::move(got.sample));
    if (!got.open) {
      log::Printf("Samples channel closed, exiting SendQuerySamplesToAPI");
      // Closing the queue does not cut the pass short: what was drained is still posted and the
      // summary still logged.
      last = true;
    }
    if (!got.more) break;
  }

  if (!batch_.empty()) {
    // Must run before the post, so that the service receives references in place of texts.
    preProcessSecGwSamples(batch_, to_.gateway.get());
    records_.clear();
    for (const auto& s : batch_) records_.push_back(s.get());
    auto out = to_.api->Queries.AddSamples(records_);
    if (!out.ok()) {
      state_->Error("");
      log::Warnf("error sending {} samples to API: {}", batch_.size(), out.error->message);
    } else {
      state_->Ok();
      sent_ += batch_.size();
      ++bundles_;
    }
    // Cleared after a failure too, so a failed batch is not sent again. The pointers in records_
    // are stale from here until the next pass rebuilds them.
    batch_.clear();
  }

  // The counter runs from 0 to 59: 59 passes raise it and the 60th logs and resets it. The last
  // pass logs at once.
  if (tickCount_ < kSummaryTicks - 1 && !last) {
    ++tickCount_;
  } else {
    if (sent_ > 0) {
      log::Printf("sent {} query samples ({} bundles) to API", sent_, bundles_);
      bundles_ = 0;
    }
    sent_ = 0;
    tickCount_ = 0;
  }
  return !last;
}

void SampleUploader::SkipTicks(int64_t n) {
  // From 50, skipping 25 ticks gives 75 % 60 = 15, just where 25 empty passes would end. This
  // holds only while sent_ is 0, as no summary is logged for a wrap.
  if (n > 0) tickCount_ = static_cast<int>((tickCount_ + n) % kSummaryTicks);
}

void SendQuerySamplesToAPI(const SampleQueue& queue, const polytick::Subscriber& sub,
                           const std::shared_ptr<health::checkin::State>& state, const Sampling& sampling,
                           const Uploaders& to) {
  SampleUploader up(queue, state, sampling, to);
  const Chan<polytick::TickTime> ticks = sub.C();
  for (;;) {
    const bool ticked = ticks.Recv().has_value();
    // The tick just taken; those after it are counted if slept through.
    const int64_t from = sub.BaseTicks();
    if (!up.Pass(!ticked)) return;
    // After a successful post Quiet stays false until the summary is logged, so the loop keeps
    // taking ticks until then.
    if (!up.Quiet() || queue.Size() > 0) continue;
    // Asleep until a sample comes or a queue ends. The ticks delivered
    // meanwhile (and one that came during the pass) are counted, not taken.
    sub.SkipUntil(polytick::TickTime::max());
    bool ended = false;
    Select()
        .Recv(queue,
              [&](std::optional<SamplePtr> s) {
                if (s) {
                  // Not sent at once: the loop goes back to wait for a tick, and that pass takes
                  // it.
                  up.Hold(std::move(*s));
                } else {
                  ended = true;
                }
              })
        .Recv(ticks, [&](std::optional<polytick::TickTime> t) { ended = !t; })
        .Wait();
    // Undoes the skip above; without it the Recv at the top of the loop would wait for ticks that
    // are still being skipped.
    sub.SkipUntil(polytick::TickTime::min());
    up.SkipTicks(sub.BaseTicks() - from);
    if (ended) {
      (void)up.Pass(true);
      return;
    }
  }
}

void RunSampleUpload(const SampleQueue& queue, const std::shared_ptr<polytick::Ticker>& ticker,
                     const std::shared_ptr<health::features::Feature>& feature, const Sampling& sampling,
                     const Uploaders& to) {
  auto state = health::checkin::StartWithTimeout("sendQuerySamplesToAPI", {});
  // Declared before the subscription, so on return the subscription is released first and the
  // guard runs after it.
  health::checkin::ExitGuard exit(state);
  if (feature) feature->MirrorCheckin(state);
  polytick::Subscription sub(ticker->Subscribe(state->Name()));
  SendQuerySamplesToAPI(queue, *sub, state, sampling, to);
}

}  // namespace hm::agent::samples
