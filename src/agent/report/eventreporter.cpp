#include "agent/report/eventreporter.h"

#include <map>
#include <mutex>
#include <set>

#include "agent/report/report_thread.h"
#include "base/loop_watch.h"
#include "base/textform.h"
#include "log/log.h"

namespace hm::agent::report::eventreporter {

using runtime::Seat;

namespace {

std::mutex throttleMux;
std::set<std::string>& throttled() {
  static std::set<std::string> types;
  return types;
}

bool IsThrottled(const std::string& type) {
  std::lock_guard lock(throttleMux);
  return throttled().contains(type);
}

struct eventReport {
  std::optional<api::Event> event;
  std::optional<polytick::TickTime> lastSent;  // none: never sent
};

}  // namespace

EventClient EventsOf(std::shared_ptr<api::Client> client) {
  return [client = std::move(client)](api::Event& event) { return client->Events.Create(event); };
}

void RegisterThrottle(std::string type) {
  std::lock_guard lock(throttleMux);
  throttled().insert(std::move(type));
}

void ResetThrottlesForTest() {
  std::lock_guard lock(throttleMux);
  throttled().clear();
}

bool sendEventToAPI(const EventClient& client, api::Event& event) {
  api::Outcome out = client(event);
  if (out.error) {
    log::Warnln("error sending event to API:", *out.error);
    return false;
  }
  log::Printf("created event {}/{} ({})", event.UUID, event.Start, event.Type);
  return true;
}

namespace {

// The reporter as a task on a loop: the event queue and the tick queue are
// watched, each taken as it fills.
class EventsTask final : public Seat::Task {
 public:
  struct Config {
    EventClient client;
    Chan<api::Event> events;
    Chan<polytick::TickTime> tick;
    // Set: the task's own subscription, paused while nothing waits for a
    // tick, and its check-in.
    polytick::Subscription sub;
    std::shared_ptr<health::checkin::State> state;
    std::chrono::nanoseconds resend_period{0};
    std::optional<Signal> done;
  };

  EventsTask(Seat& seat, Config config) : seat_(seat), c_(std::move(config)), state_(std::move(c_.state)) {
    WantTicks(false);
    tickWatch_.emplace(seat.GetLoop(), seat.Name(), c_.tick, seat.Guard([this] { OnTicks(); }));
    eventsWatch_.emplace(seat.GetLoop(), seat.Name(), c_.events, seat.Guard([this] { OnEvents(); }));
  }
  ~EventsTask() override {
    // Watches first: nothing calls back into a task half gone.
    eventsWatch_.reset();
    tickWatch_.reset();
    state_.Close();
    if (ended_ && c_.done) c_.done->Close();
  }
  void Abandon(const Fault&) noexcept override { state_.CloseOnFault(); }

 private:
  // Ticks matter only while a throttled event waits for one.
  void WantTicks(bool want) {
    if (!c_.sub || want == ticking_) return;
    c_.sub->SkipUntil(want ? polytick::TickTime::min() : polytick::TickTime::max());
    ticking_ = want;
  }

  void OnTicks() {
    for (;;) {
      auto t = c_.tick.TryRecv();
      if (t) {
        OnTick(*t);
        continue;
      }
      if (t.error() == RecvError::Closed) {
        OnTick(std::nullopt);
        ended_ = true;
        seat_.Finish();
      }
      return;
    }
  }

  void OnTick(std::optional<polytick::TickTime> t) {
    const bool tickOpen = t.has_value();
    for (auto& [type, report] : reports_) {
      if (report.event) {
        // A closed tick queue flushes whatever is pending.
        const bool due = !tickOpen || !report.lastSent || (*t - *report.lastSent) > c_.resend_period;
        if (due) {
          sendEventToAPI(c_.client, *report.event);
          report.lastSent = tickOpen ? *t : polytick::TickClock::now();
        }
      }
      report.event.reset();
    }
    WantTicks(false);
  }

  void OnEvents() {
    for (;;) {
      auto e = c_.events.TryRecv();
      // Once the events have ended the ticks are still served; the watch
      // stays, as a closed queue wakes it no more.
      if (!e) return;
      if (IsThrottled(e->Type)) {
        reports_[e->Type].event = std::move(*e);
        WantTicks(true);
      } else {
        sendEventToAPI(c_.client, *e);
      }
    }
  }

  Seat& seat_;
  Config c_;
  CheckinHold state_;
  std::map<std::string, eventReport> reports_;
  bool ticking_ = true;
  bool ended_ = false;
  std::optional<LoopWatch> tickWatch_;
  std::optional<LoopWatch> eventsWatch_;
};

}  // namespace

void ReportEvents(const EventClient& client, Chan<api::Event> events, Chan<polytick::TickTime> tick,
                  std::chrono::nanoseconds resendPeriod, std::optional<Signal> done) {
  RunAlone("sendEvents", [&](Seat& seat) {
    return std::make_unique<EventsTask>(seat, EventsTask::Config{.client = client,
                                                                 .events = events,
                                                                 .tick = tick,
                                                                 .sub = {},
                                                                 .state = nullptr,
                                                                 .resend_period = resendPeriod,
                                                                 .done = done});
  });
}

void GoReportEvents(runtime::LoopThread& thread, const std::shared_ptr<polytick::Ticker>& ticker,
                    EventClient client, Chan<api::Event> events, std::chrono::nanoseconds resendPeriod) {
  const std::string name = "sendEvents";
  // The first subscription is taken here, so the name is registered when
  // this returns; each restart takes a new one (superseding the one before).
  auto first = std::make_shared<polytick::Subscription>(ticker->Subscribe(name));
  (void)Go(thread, name, [ticker, client = std::move(client), events, resendPeriod, first, name](Seat& seat) {
    polytick::Subscription sub = *first ? std::move(*first) : polytick::Subscription(ticker->Subscribe(name));
    Chan<polytick::TickTime> tick = sub->C();
    auto state = health::checkin::StartWithTimeout(name, {});
    return std::make_unique<EventsTask>(seat, EventsTask::Config{.client = client,
                                                                 .events = events,
                                                                 .tick = tick,
                                                                 .sub = std::move(sub),
                                                                 .state = std::move(state),
                                                                 .resend_period = resendPeriod,
                                                                 .done = std::nullopt});
  });
}

}  // namespace hm::agent::report::eventreporter
