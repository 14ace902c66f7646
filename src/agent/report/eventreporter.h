// Sends the events that the agent's parts put on the event queue to the
// service, one task for all. Types registered as throttled are sent at most
// once per resend period, the newest of a burst winning; every other event is
// sent as soon as it is taken from the queue. Failed sends are not retried.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/runtime/loop_thread.h"
#include "api/client.h"
#include "api/records.h"
#include "base/chan.h"
#include "base/signal.h"
#include "core/ticker.h"

namespace hm::agent::report::eventreporter {

// Anything that can create an event at the service (the events service's
// Create operation).
using EventClient = std::function<api::Outcome(api::Event&)>;

// The events service of client.
EventClient EventsOf(std::shared_ptr<api::Client> client);

// Adds type to the process-wide throttle set. Called during start-up only,
// before ReportEvents starts.
void RegisterThrottle(std::string type);
// Test hook only: empties the throttle set.
void ResetThrottlesForTest();

// One attempt to send event. Logs "created event <uuid>/<start> (<type>)" on
// success, the warning "error sending event to API: <error>" on failure.
bool sendEventToAPI(const EventClient& client, api::Event& event);

// Runs on the calling thread until the tick queue ends (on a loop of its
// own, as the "sendEvents" task runs on the report thread): plain events are
// sent as they arrive;
// throttled ones wait for the next tick, where the newest pending one of each
// type is sent when more than resendPeriod has passed since that type's last
// send (or when the tick queue has ended), and discarded otherwise. When
// events ends the loop keeps serving ticks. done, when given, is closed on
// the way out.
void ReportEvents(const EventClient& client, Chan<api::Event> events, Chan<polytick::TickTime> tick,
                  std::chrono::nanoseconds resendPeriod, std::optional<Signal> done = std::nullopt);
// The "sendEvents" task on thread: the reporter above on a subscription of
// ticker and a check-in, both named "sendEvents" (the subscription is taken
// before this returns). The subscription is paused (Subscriber::SkipUntil)
// while no throttled event is pending, so that an idle agent does not wake
// the thread every tick. Each restart after a fault takes both anew; the
// task ends when the subscription's queue does (the ticker stops).
void GoReportEvents(runtime::LoopThread& thread, const std::shared_ptr<polytick::Ticker>& ticker,
                    EventClient client, Chan<api::Event> events, std::chrono::nanoseconds resendPeriod);

}  // namespace hm::agent::report::eventreporter
