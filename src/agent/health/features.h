// Feature states: what each user-visible capability of the agent is doing
// (initialising, working, disabled, failing), with a severity, a short
// explanation and a few attributes. Code anywhere changes a feature's state;
// one publishing loop, driven by the shared ticker, sends the whole list to
// the service when something changed: at most once per 15 s, a change after
// a quiet spell held back 3 s so that further changes join it, and a failed
// publication retried 37 s later.
//
// One module lock guards the registry, the "changed" flag and every
// feature. A check-in callback (MirrorCheckin) takes it while holding the
// check-in's own lock: lock order check-in lock, then the features lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "api/records.h"
#include "base/chan.h"
#include "core/ticker.h"
#include "core/ts.h"

namespace hm::api {
class Client;
}
namespace hm::agent::health::checkin {
class State;
}

namespace hm::agent::health::features {

enum ServiceState : uint8_t {
  kUninitialized = 1,
  kUnsupported = 2,
  kDisabled = 3,
  kInitializing = 4,
  kCancelled = 5,
  kOk = 6,
  kSetupRequired = 7,
  kTemporaryFailure = 8,
  kFailed = 9,
};

// 0 asks for the state's default severity (info up to Ok, warn for
// SetupRequired and TemporaryFailure, error for Failed).
enum ServiceStateSeverity : uint8_t {
  kDefaultSeverity = 0,
  kInfo = 1,
  kWarn = 2,
  kError = 3,
};

// "Uninitialized" ... "Failed"; "?" for any other value.
std::string_view StateText(ServiceState state);
// "info", "warn", "error"; "?" for any other value (0 included).
std::string_view SeverityText(ServiceStateSeverity severity);

// One feature. Invalid states (outside 2..9 in reports, 0 or above 9 in
// OverrideOkState) and severities above 3 raise the Fault "invalid state".
class Feature {
 public:
  virtual ~Feature() = default;

  // Follows the check-in from now on: every stored word becomes a state
  // report (Started: Initializing; OK: Ok; Warn, Error: TemporaryFailure;
  // Timeout: TemporaryFailure "timeout"; Unfinished: TemporaryFailure
  // "incorrect or missing db credentials"; ExitedOK: Cancelled; ExitedWarn,
  // Exited: Failed). Replaces the check-in's callback.
  virtual void MirrorCheckin(const std::shared_ptr<checkin::State>& state) = 0;
  // What an Ok report stores instead of Ok; state 1 (Uninitialized) removes
  // the replacement.
  virtual void OverrideOkState(ServiceState state, ServiceStateSeverity severity, std::string_view extra) = 0;
  // Stores the value when it differs (a missing key reads as ""), which
  // counts as a change. An empty key raises the Fault "blank attributes not
  // allowed".
  virtual void SetAttribute(std::string_view key, std::string_view value) = 0;
  // SetStateExtra(state, default severity, "").
  virtual void SetState(ServiceState state) = 0;
  // Reports a state. Only a different state or severity is a change (and
  // stores the extra text, "" for Ok); a report that changes only the extra
  // text stores nothing. Every report counts and stamps the feature.
  virtual void SetStateExtra(ServiceState state, ServiceStateSeverity severity, std::string_view extra) = 0;
  // Reports only when the current state is (SetStateIf) or is not
  // (SetStateIfNot) cond, in one step; true when it reported.
  virtual bool SetStateIf(ServiceState cond, ServiceState state, ServiceStateSeverity severity,
                          std::string_view extra) = 0;
  virtual bool SetStateIfNot(ServiceState cond, ServiceState state, ServiceStateSeverity severity,
                             std::string_view extra) = 0;
};

// A new feature in state Uninitialized (severity 0), stored under name in
// the registry (replacing an earlier one of that name); counts as a change.
std::shared_ptr<Feature> Register(std::string name, std::string description);

// Everything known about a registered feature (for tests and diagnostics).
struct Details {
  std::string description;
  ServiceState state{};
  ServiceStateSeverity severity{};
  std::string extra;
  ServiceState okState{};  // kUninitialized: no replacement
  ServiceStateSeverity ok_severity{};
  std::string ok_extra;
  std::optional<api::StringMap> attributes;  // absent until the first is set
  ts::Ts stateStartingTs = 0;
  ts::Ts stateLastTs = 0;
  uint32_t totalReports = 0;
};
std::optional<Details> Inspect(std::string_view name);
// Whether a change waits to be published.
bool Changed();
// Every registered feature as the record the service receives, by name.
std::vector<api::AgentFeature> Records();

// The debugging form of a record list, as the publishing loop logs it:
// []api.AgentFeature{api.AgentFeature{Name:"...", ..., Ts:1700000000}}.
std::string DebugForm(const std::vector<api::AgentFeature>& features);

// The publishing loop's state, fed one tick time at a time (SendLoop does
// that with its tick queue; tests do it directly). The first publication
// comes at the first tick at least 15 s after start and holds every
// feature. client may be null: changes are then only logged.
class Publisher {
 public:
  // Sends the whole feature list to the service.
  using PublishFn = std::function<api::Outcome(const std::vector<api::AgentFeature>&)>;

  Publisher(std::string agentName, uint64_t hostID, std::shared_ptr<api::Client> client, ts::Ts start);
  // Publishes through publish (empty: changes are only logged). A fault
  // that publish raises leaves the change pending, for the restarted loop.
  Publisher(PublishFn publish, ts::Ts start);
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // After each tick, tells sleepUntil until when the next ticks cannot do
  // anything: the next due second, or TickTime::max() while nothing has
  // changed; the next change then calls it with TickTime::min(), from the
  // changing thread. Ticks that are delivered anyway are handled as usual.
  void SleepWith(std::function<void(polytick::TickTime)> sleepUntil);

  // One tick at Unix second t. Logs "features.SendLoop: %#v" (every feature
  // changed) or "features.SendLoop changed: %#v" (the changed ones) before
  // publishing the whole list; "SendLoop error: <error>" when that fails.
  void Tick(ts::Ts t);

 private:
  void tick(ts::Ts t);
  bool differs(const api::AgentFeature& f) const;

  PublishFn publish_;
  ts::Ts next_;
  bool pending_ = false;
  std::map<std::string, api::AgentFeature> published_;  // the last published, by name
  std::function<void(polytick::TickTime)> sleepUntil_;
};

// Runs a Publisher started now over the tick queue until it ends, sleeping
// through useless ticks with sleepUntil when given (Publisher::SleepWith).
void SendLoop(std::string agentName, uint64_t hostID, std::shared_ptr<api::Client> client,
              Chan<polytick::TickTime> ticks, std::function<void(polytick::TickTime)> sleepUntil = {});

// The agent's two features.
inline constexpr std::string_view kDBConnection = "DB Connection";
inline constexpr std::string_view kQuerySamples = "Query Samples";

struct InitParams {
  std::string agent_name;
  uint64_t hostID = 0;
  std::shared_ptr<api::Client> client;
  bool disable_sampling = false;       // option disable-sampling
  bool disable_sampling_text = false;  // option disable-sampling-text
  bool security_gateway = false;       // the security gateway client is set up
};

struct AgentFeatures {
  std::shared_ptr<Feature> db_connection;
  std::shared_ptr<Feature> query_samples;
};

// Registers "DB Connection" (Initializing) and "Query Samples" (Disabled
// with disable-sampling, else Initializing) with the attributes "default"
// (disabled, metadata or enabled), "dyn" (forbidden) and "sdv" (on, off).
// With a ticker, runs the publishing loop on a "FeatureSendLoop"
// subscription on the sender thread (CheckinThread); the task unsubscribes
// when the ticker stops.
AgentFeatures InitFeatures(const std::shared_ptr<polytick::Ticker>& ticker, const InitParams& params);

// Test hook only: empties the registry and clears the changed flag.
void ResetForTest();

}  // namespace hm::agent::health::features
