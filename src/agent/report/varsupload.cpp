/*
 * Runs the settings upload as one task on a loop that watches two queues. A map from the variables
 * queue goes to OnVars, which adds it to the batch and arms the ticks; a tick goes to OnTick,
 * which sends the batch and switches the ticks off, or leaves them running for a retry. The cache
 * of last values and the hammered flag are shared by all uploaders of the process; the batch and
 * its counters belong to one uploader.
 */
#include "agent/report/varsupload.h"

#include <mutex>
#include <optional>
#include <random>

#include "agent/report/report_thread.h"
#include "base/loop_watch.h"
#include "base/textform.h"
#include "log/log.h"

namespace hm::agent::report {

using runtime::Seat;

namespace {

// The last value received for every name, for onlyChanged.
std::mutex cacheMux;
// The caller must hold cacheMux for as long as it uses the reference.
api::StringMap& LastSeen() {
  static api::StringMap cache;
  return cache;
}

// Whether the hammered notice was logged (once per process).
std::atomic<bool> hammered{false};

int UniformDraw() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return std::uniform_int_distribution<int>(0, 599)(rng);
}

void LogHammered(const api::StringMap& batch) {
  if (batch.size() < 50) {
    log::Printf("SendVarsToAPI hammered by {}", text::FormatMap(batch));
  } else {
    log::Printf("SendVarsToAPI hammered by {} vars", batch.size());
  }
}

}  // namespace

VarsQueue NewVarsCh() { return VarsQueue(10); }

// The function returned shares ownership of client, so client lives as long as any copy of it.
VarsClient HostsOf(std::shared_ptr<api::Client> client) {
  return [client = std::move(client)](uint64_t host, const api::StringMap& vars) {
    return client->Hosts.ReportVariables(host, vars);
  };
}

Uploader::Uploader(VarsClient client, uint64_t hostID, polytick::Subscriber sub,
                   std::shared_ptr<health::checkin::State> state, bool onlyChanged, std::function<int()> draw)
    : client_(std::move(client)),
      hostID_(hostID),
      sub_(std::move(sub)),
      state_(std::move(state)),
      onlyChanged_(onlyChanged),
      draw_(draw ? std::move(draw) : UniformDraw) {}

void Uploader::OnVars(const api::StringMap& vars) {
  bool changed = false;
  {
    std::lock_guard lock(cacheMux);
    api::StringMap& cache = LastSeen();
    for (const auto& [name, value] : vars) {
      // With onlyChanged_ off, every name received counts as changed; an empty map never arms the
      // upload.
      if (onlyChanged_) {
        auto it = cache.find(name);
        if (it != cache.end() && it->second == value) continue;
      }
      cache[name] = value;
      batch_[name] = value;
      changed = true;
    }
  }
  // Past the bound the batch still grows, but the ticks stay as last armed, so a steady stream of
  // changes cannot put the upload off for ever.
  if (!changed || rearms_ >= kMaxRearms) return;
  if (rearms_ == kMaxRearms - 1 && !hammered.exchange(true)) LogHammered(batch_);
  // The upload comes on the fifth tick from now; a failed one is retried
  // every period.
  const int r = draw_();
  // For r = 100 this is SetPeriod(400, 395): the first tick comes after 400 - 395 = 5, the next
  // ones every 400.
  sub_.SetPeriod(r + 300, r + 295);
  ++rearms_;
}

bool Uploader::OnQueueClosed() {
  queueClosed_ = true;
  return !batch_.empty();
}

bool Uploader::OnTick() {
  if (!batch_.empty()) {
    log::Printf("sending {} variables to API", batch_.size());
    api::Outcome out = client_(hostID_, batch_);
    std::optional<std::string> failure;
    if (out.error) {
      failure = out.error->message;
    } else if (out.response && out.response->status_code != 200) {
      failure = fmt::format("{} {}", out.response->status_code, out.response->Status);
    }
    if (failure) {
      state_->Error("");
      log::Warnln("error sending variables:", *failure);
      // The batch and the armed period stay, so a later tick retries, even after the queue has
      // closed; new changes may again postpone it up to kMaxRearms times.
      rearms_ = 0;
      return true;
    }
  }
  sub_.SetPeriod(0, 0);
  state_->Ok();
  batch_.clear();
  if (queueClosed_) return false;
  rearms_ = 0;
  return true;
}

void Uploader::OnTickerStopped() {
  if (!batch_.empty()) log::Warnln("exiting SendVarsToAPI with", batch_.size(), "unsent variables");
}

namespace {

// The uploader as a task on a loop: the variables queue and the tick queue
// are watched, each taken as it fills.
class VarsTask final : public Seat::Task {
 public:
  VarsTask(Seat& seat, VarsQueue queue, VarsClient client, uint64_t hostID,
           const std::shared_ptr<polytick::Ticker>& ticker, bool onlyChanged)
      : seat_(seat),
        queue_(std::move(queue)),
        state_(health::checkin::StartWithTimeout("SendVarsToAPI", {})),
        sub_(ticker->Subscribe(state_->Name())),
        ticks_(sub_->C()),
        up_(std::move(client), hostID, *sub_, state_, onlyChanged) {
    // Off until something is pending (a tick already queued is dropped).
    sub_->SetPeriod(0, 0);
    // The watches come last, once up_ is built and the ticks are off: a batch taken earlier would
    // arm ticks that SetPeriod(0, 0) then cancelled.
    tickWatch_.emplace(seat.GetLoop(), seat.Name(), ticks_, seat.Guard([this] { OnTicks(); }));
    queueWatch_.emplace(seat.GetLoop(), seat.Name(), queue_, seat.Guard([this] { OnQueue(); }));
  }
  ~VarsTask() override {
    // The watches go first, as their callbacks use the members released below.
    queueWatch_.reset();
    tickWatch_.reset();
    // Unsubscribed, then the check-in closed.
    sub_.reset();
    hold_.Close();
  }
  // The check-in is closed as faulted here, so the destructor's plain Close finds it closed
  // already.
  void Abandon(const Fault&) noexcept override {
    sub_.reset();
    hold_.CloseOnFault();
  }

 private:
  void OnTicks() {
    for (;;) {
      auto t = ticks_.TryRecv();
      if (t) {
        if (!up_.OnTick()) return seat_.Finish();
        continue;
      }
      if (t.error() == RecvError::Closed) {
        up_.OnTickerStopped();
        seat_.Finish();
      }
      return;
    }
  }

  void OnQueue() {
    for (;;) {
      auto vars = queue_.TryRecv();
      if (vars) {
        up_.OnVars(*vars);
        continue;
      }
      // The watch stays: a closed queue wakes it no more.
      if (vars.error() == RecvError::Closed && !up_.OnQueueClosed()) seat_.Finish();
      return;
    }
  }

  Seat& seat_;
  VarsQueue queue_;
  std::shared_ptr<health::checkin::State> state_;
  // Made right after state_, so that a throw from a later initialiser still closes the check-in.
  CheckinHold hold_{state_};
  polytick::Subscription sub_;
  Chan<polytick::TickTime> ticks_;
  Uploader up_;
  std::optional<LoopWatch> tickWatch_;
  std::optional<LoopWatch> queueWatch_;
};

Seat::Factory VarsFactory(VarsQueue queue, VarsClient client, uint64_t hostID,
                          std::shared_ptr<polytick::Ticker> ticker, bool onlyChanged) {
  // The lambda keeps its own copies and hands new ones to each task, so after a fault it can build
  // another that reads on from the same queue.
  return [queue = std::move(queue), client = std::move(client), hostID, ticker = std::move(ticker), onlyChanged](
             Seat& seat) { return std::make_unique<VarsTask>(seat, queue, client, hostID, ticker, onlyChanged); };
}

}  // namespace

void SendVarsToAPI(VarsQueue queue, VarsClient client, uint64_t hostID, std::shared_ptr<polytick::Ticker> ticker,
                   bool onlyChanged) {
  RunAlone("SendVarsToAPI",
           VarsFactory(std::move(queue), std::move(client), hostID, std::move(ticker), onlyChanged));
}

void GoSendVarsToAPI(runtime::LoopThread& thread, VarsQueue queue, VarsClient client, uint64_t hostID,
                     std::shared_ptr<polytick::Ticker> ticker, bool onlyChanged) {
  (void)Go(thread, "SendVarsToAPI",
           VarsFactory(std::move(queue), std::move(client), hostID, std::move(ticker), onlyChanged));
}

void ResetForTest() {
  std::lock_guard lock(cacheMux);
  LastSeen().clear();
  hammered = false;
}

}  // namespace hm::agent::report
