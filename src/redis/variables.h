// The configuration tracker: once per tick it reads CONFIG GET *, keeps the
// last known value of every setting, raises an event for every change and
// hands the known settings to the variables uploader whenever something
// changed. Secret settings are compared in the clear but leave the task
// masked.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/health/checkin.h"
#include "api/records.h"
#include "base/chan.h"
#include "base/error.h"
#include "core/ticker.h"
#include "log/repeat.h"
#include "redis/client/conn.h"
#include "redis/client/pool.h"
#include "redis/refused.h"
#include "redis/status.h"

namespace hm::redis {

// CONFIG GET * into reply, checked to be a list of texts (name, value, name,
// value, ...; integers read as their decimal text): kept from one call to
// the next, reply is reused and
// allocates nothing once it has held the largest reply. On failure it holds
// no meaningful value.
Status FetchConfig(client::Conn& conn, client::Reply& reply);
// The command FetchConfig sends.
const client::Command& ConfigGetCommand();
// Its reply as FetchConfig checks it; an error reply is the server's error.
Status CheckConfig(const client::Reply& reply);

// Settings that hold credentials: requirepass and every name ending in
// "auth" (masterauth, primaryauth), "-pass" or "-password".
bool IsSecretSetting(std::string_view name);
// A setting's value as it may be shown, logged or uploaded: secrets as
// "****", or "***" when empty.
std::string ShownValue(std::string_view name, const std::string& value);

struct VariablesSettings {
  uint64_t hostID = 0;  // option host-id
  int vars_freq = 300;  // option vars-freq; 0 disables the tracker
  // What repeated failures and a refused CONFIG GET are timed by; empty:
  // the steady clock.
  std::function<std::chrono::steady_clock::time_point()> steady_now;
  // On an event loop nothing waits: events and the settings go only where
  // there is room now. Settings the variables queue has no room for go at a
  // later cycle that reads the settings.
  bool never_wait = false;
};

// One tracker's state across cycles; Cycle does one tick's work. A failure
// that repeats from cycle to cycle is logged as it starts, then once a
// minute with its count, and once when it ends; CONFIG GET refused for good
// (NOPERM, or unknown: renamed or disabled) is tried again at growing
// intervals instead of every cycle, the check-in reporting Error meanwhile.
class VariablesTracker {
 public:
  VariablesTracker(Chan<api::StringMap> variablesQueue, Chan<api::Event> eventQueue, ConnSource conns,
                   std::shared_ptr<agent::health::checkin::State> state, VariablesSettings settings);

  void Cycle(polytick::TickTime t);
  // The part of a cycle after a successful fetch: checks the reply, compares,
  // raises the change events, hands over a snapshot and reports. False when
  // the reply was unusable.
  bool Apply(const std::vector<std::string>& reply, ts::Ts stamp);

  // The known settings, secrets in the clear.
  const api::StringMap& Known() const { return known_; }

  // Cycle in its steps, for a task that sends ConfigGetCommand() itself (on
  // an event loop). Whether CONFIG GET is due this cycle: not while a
  // refusal's next try has not come (the check-in then reports Error, and
  // the cycle is over).
  bool Due();
  // The cycle's end when no connection could be had, or the command failed.
  void NoConnection(const Error& e, ts::Ts stamp);
  void Failed(const Error& e, ts::Ts stamp);
  // The cycle's end once the reply is in ReplySlot(): checked, compared and
  // handed on.
  void Fetched(ts::Ts stamp);
  // Where the reply goes, kept from cycle to cycle.
  client::Reply& ReplySlot() { return reply_; }

 private:
  // Raises a connection-error event for refused connections and failed name
  // resolution.
  void ConnectionEvent(const Error& err, ts::Ts stamp);
  // A cycle that read a usable reply: ends a run of failures.
  void answered();
  api::StringMap shown() const;
  // Hands the known settings to the variables queue.
  void HandOver();

  Chan<api::StringMap> variablesQueue_;
  Chan<api::Event> eventQueue_;
  ConnSource conns_;
  std::shared_ptr<agent::health::checkin::State> state_;
  VariablesSettings settings_;
  api::StringMap known_;
  // The last reply Apply took in, as received.
  std::vector<std::string> lastApplied_;
  // The reply being read, kept so that its storage is reused.
  client::Reply reply_;
  std::optional<client::PooledConn> conn_;
  log::RepeatLog failures_;
  RefusedCommand configRefused_;
  // The queue had no room for the last snapshot (never-wait only).
  bool snapshotOwed_ = false;
};

// The "getVariables" task's work: one cycle per tick until the tick queue
// ends; returns at once, logging "getVariables is disabled", when vars-freq
// is 0.
void getVariables(Chan<api::StringMap> variablesQueue, Chan<api::Event> eventQueue, Chan<polytick::TickTime> ticks,
                  ConnSource conns, std::shared_ptr<agent::health::checkin::State> state,
                  VariablesSettings settings);

}  // namespace hm::redis
