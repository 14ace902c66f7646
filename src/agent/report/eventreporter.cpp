#include "agent/report/eventreporter.h"

#include <map>
#include <mutex>
#include <set>

#include "base/select.h"
#include "base/textform.h"
#include "log/log.h"

namespace hm::agent::report::eventreporter {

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

void ReportEventsLoop(const EventClient& client, Chan<api::Event> events, Chan<polytick::TickTime> tick,
                      const polytick::Subscriber* sub, std::chrono::nanoseconds resendPeriod,
                      std::optional<Signal> done) {
  std::map<std::string, eventReport> reports;
  bool eventsOpen = true;
  bool tickOpen = true;
  // Ticks matter only while a throttled event waits for one.
  bool ticking = true;
  auto wantTicks = [&](bool want) {
    if (!sub || want == ticking) return;
    sub->SkipUntil(want ? polytick::TickTime::min() : polytick::TickTime::max());
    ticking = want;
  };

  auto onTick = [&](std::optional<polytick::TickTime> t) {
    tickOpen = t.has_value();
    for (auto& [type, report] : reports) {
      if (report.event) {
        // A closed tick queue flushes whatever is pending.
        const bool due = !tickOpen || !report.lastSent || (*t - *report.lastSent) > resendPeriod;
        if (due) {
          sendEventToAPI(client, *report.event);
          report.lastSent = tickOpen ? *t : polytick::TickClock::now();
        }
      }
      report.event.reset();
    }
    wantTicks(false);
  };
  auto onEvent = [&](std::optional<api::Event> e) {
    if (!e) {
      eventsOpen = false;
      return;
    }
    if (IsThrottled(e->Type)) {
      reports[e->Type].event = std::move(*e);
      wantTicks(true);
    } else {
      sendEventToAPI(client, *e);
    }
  };

  wantTicks(false);
  while (tickOpen) {
    Select sel;
    sel.Recv(tick, onTick);
    if (eventsOpen) sel.Recv(events, onEvent);
    sel.Wait();
  }
  if (done) done->Close();
}

}  // namespace

void ReportEvents(const EventClient& client, Chan<api::Event> events, Chan<polytick::TickTime> tick,
                  std::chrono::nanoseconds resendPeriod, std::optional<Signal> done) {
  ReportEventsLoop(client, std::move(events), std::move(tick), nullptr, resendPeriod, std::move(done));
}

void ReportEvents(const EventClient& client, Chan<api::Event> events, const polytick::Subscriber& sub,
                  std::chrono::nanoseconds resendPeriod, std::optional<Signal> done) {
  ReportEventsLoop(client, std::move(events), sub.C(), &sub, resendPeriod, std::move(done));
}

}  // namespace hm::agent::report::eventreporter
