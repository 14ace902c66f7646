#include "agent/report/varsupload.h"

#include <mutex>
#include <optional>
#include <random>

#include "base/select.h"
#include "base/textform.h"
#include "log/log.h"

namespace hm::agent::report {

namespace {

// The last value received for every name, for onlyChanged.
std::mutex cacheMux;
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
      if (onlyChanged_) {
        auto it = cache.find(name);
        if (it != cache.end() && it->second == value) continue;
      }
      cache[name] = value;
      batch_[name] = value;
      changed = true;
    }
  }
  if (!changed || rearms_ >= kMaxRearms) return;
  if (rearms_ == kMaxRearms - 1 && !hammered.exchange(true)) LogHammered(batch_);
  // The upload comes on the fifth tick from now; a failed one is retried
  // every period.
  const int r = draw_();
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

void SendVarsToAPI(VarsQueue queue, VarsClient client, uint64_t hostID, std::shared_ptr<polytick::Ticker> ticker,
                   bool onlyChanged) {
  auto state = health::checkin::StartWithTimeout("SendVarsToAPI", {});
  health::checkin::ExitGuard exit(state);
  polytick::Subscription sub(ticker->Subscribe(state->Name()));
  sub->SetPeriod(0, 0);
  Chan<polytick::TickTime> ticks = sub->C();
  Uploader up(std::move(client), hostID, *sub, state, onlyChanged);

  bool queueOpen = true;
  bool finished = false;
  while (!finished) {
    Select sel;
    sel.Recv(ticks, [&](std::optional<polytick::TickTime> t) {
      if (!t) {
        up.OnTickerStopped();
        finished = true;
        return;
      }
      finished = !up.OnTick();
    });
    if (queueOpen) {
      sel.Recv(queue, [&](std::optional<api::StringMap> vars) {
        if (!vars) {
          queueOpen = false;
          finished = !up.OnQueueClosed();
          return;
        }
        up.OnVars(*vars);
      });
    }
    sel.Wait();
  }
}

void ResetForTest() {
  std::lock_guard lock(cacheMux);
  LastSeen().clear();
  hammered = false;
}

}  // namespace hm::agent::report
