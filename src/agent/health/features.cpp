/*
 * Holds a registry of named features, each with a state, a severity, an extra text and attributes,
 * and publishes their records to the API when something in them has changed. Setters work under
 * the one module lock and raise a shared changed flag, which also wakes a sleeping Publisher. The
 * Publisher clears the flag as it copies the records, compares them with those last published, and
 * sends the whole set if at least one differs. A feature can also follow a check-in state, whose
 * lock is then held while the module lock is taken, so code holding the module lock must not
 * report on a check-in.
 */
#include "agent/health/features.h"

#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "agent/health/checkin.h"
#include "agent/health/sender_thread.h"
#include "api/client.h"
#include "base/error.h"
#include "base/textform.h"
#include "log/log.h"

namespace hm::agent::health::features {

namespace {

struct FeatureState {
  ServiceState state{};
  ServiceStateSeverity severity{};
  std::string extra;
};

class FeatureImpl;

// The registry and everything in it. Never destroyed: detached tasks may
// still report while the process ends.
struct Module {
  std::mutex mu;
  // Ordered by name, so records come out in a stable order. The transparent comparison lets
  // Inspect look up a string_view without building a string.
  std::map<std::string, std::shared_ptr<FeatureImpl>, std::less<>> registry;  // guarded by mu
  bool changed = false;                                                      // guarded by mu
  // The publishing loop sleeps through the ticks while nothing changed;
  // the first change wakes it.
  const void* sleeper = nullptr;  // guarded by mu: the Publisher that can sleep
  bool sleeping = false;          // guarded by mu
  std::function<void()> wake;     // guarded by mu
};

Module& module() {
  static Module* m = new Module;
  return *m;
}

// The caller holds the module lock. Clearing sleeping first limits this to one wake per sleep,
// however many changes follow. wake runs under the lock, so it must not call back into this
// module.
void SetChangedLocked(Module& m) {
  m.changed = true;
  if (m.sleeping) {
    m.sleeping = false;
    m.wake();
  }
}

// The severity a report gets when it leaves the choice open; states not listed, such as kDisabled
// or kCancelled, count as information.
ServiceStateSeverity DefaultSeverity(ServiceState state) {
  switch (state) {
    case kSetupRequired:
    case kTemporaryFailure:
      return kWarn;
    case kFailed:
      return kError;
    default:
      return kInfo;
  }
}

[[noreturn]] void InvalidState() { throw Fault("invalid state"); }

class FeatureImpl final : public Feature, public std::enable_shared_from_this<FeatureImpl> {
 public:
  FeatureImpl(std::string name, std::string description)
      : name_(std::move(name)), description_(std::move(description)) {
    current_.state = kUninitialized;
    okState_.state = kUninitialized;
    // Both times start at creation, so a feature that has not reported yet already carries a
    // usable time.
    stateStartingTs_ = stateLastTs_ = ts::Now();
  }

  void MirrorCheckin(const std::shared_ptr<checkin::State>& state) override {
    // The callback owns a reference to the feature, which therefore lives at least as long as the
    // subscription. Earlier words are not replayed: the feature follows from the next report on.
    state->Subscribe([self = shared_from_this()](const std::string& word) { self->mirror(word); });
  }

  void OverrideOkState(ServiceState state, ServiceStateSeverity severity, std::string_view extra) override {
    if (state == 0 || state > kFailed || severity > kError) InvalidState();
    std::lock_guard lock(module().mu);
    // Stored for later reports of kOk; the current state stays as it is and no change is flagged.
    // The severity may be kDefaultSeverity, which ReportLocked resolves when the override is used.
    okState_ = FeatureState{state, severity, std::string(extra)};
  }

  void SetAttribute(std::string_view key, std::string_view value) override {
    if (key.empty()) throw Fault("blank attributes not allowed");
    Module& m = module();
    std::lock_guard lock(m.mu);
    // A missing key reads as empty here, so setting it to an empty value returns below without
    // creating it.
    std::string_view current;
    if (attributes_) {
      auto it = attributes_->find(std::string(key));
      if (it != attributes_->end()) current = it->second;
    }
    if (current == value) return;
    if (!attributes_) attributes_.emplace();
    (*attributes_)[std::string(key)] = std::string(value);
    // An attribute change moves the record's time but does not count as a state report:
    // stateStartingTs_ and totalReports_ stay.
    stateLastTs_ = ts::Now();
    SetChangedLocked(m);
  }

  void SetState(ServiceState state) override { SetStateExtra(state, kDefaultSeverity, ""); }

  void SetStateExtra(ServiceState state, ServiceStateSeverity severity, std::string_view extra) override {
    std::lock_guard lock(module().mu);
    ReportLocked(state, severity, extra);
  }

  bool SetStateIf(ServiceState cond, ServiceState state, ServiceStateSeverity severity,
                  std::string_view extra) override {
    std::lock_guard lock(module().mu);
    // The test and the report share one lock, so no other report can come between them. The
    // comparison is with the stored state: where an override turned kOk into another state, it is
    // that other state which cond has to name.
    if (current_.state != cond) return false;
    ReportLocked(state, severity, extra);
    return true;
  }

  bool SetStateIfNot(ServiceState cond, ServiceState state, ServiceStateSeverity severity,
                     std::string_view extra) override {
    std::lock_guard lock(module().mu);
    if (current_.state == cond) return false;
    ReportLocked(state, severity, extra);
    return true;
  }

  // With the module lock held.
  api::AgentFeature RecordLocked() const {
    api::AgentFeature f;
    f.Name = name_;
    f.Description = description_;
    f.State = std::string(StateText(current_.state));
    f.Severity = std::string(SeverityText(current_.severity));
    f.StateExtra = current_.extra;
    if (attributes_) f.Attributes = *attributes_;
    f.Ts = stateLastTs_;
    return f;
  }

  Details DetailsLocked() const {
    // The values are matched by position, so their order must follow the members of Details.
    return Details{description_,     current_.state,    current_.severity, current_.extra,
                   okState_.state,   okState_.severity, okState_.extra,    attributes_,
                   stateStartingTs_, stateLastTs_,      totalReports_};
  }

 private:
  // The one path by which a report reaches current_; the caller holds the module lock. An invalid
  // state or severity throws before anything is modified.
  void ReportLocked(ServiceState state, ServiceStateSeverity severity, std::string_view extra) {
    if (state < kUnsupported || state > kFailed || severity > kError) InvalidState();
    FeatureState next{state, severity, std::string(extra)};
    // The override comes before the default severity, so an open severity is chosen for the state
    // that will really be stored. With an override of kSetupRequired and kDefaultSeverity, a
    // report of kOk is stored as kSetupRequired with kWarn.
    if (state == kOk && okState_.state != kUninitialized) next = okState_;
    if (next.severity == kDefaultSeverity) next.severity = DefaultSeverity(next.state);
    const ts::Ts now = ts::Now();
    // A report that repeats both state and severity leaves the changed flag and stateStartingTs_
    // alone, so routine reports do not trigger publishing.
    if (next.state != current_.state || next.severity != current_.severity) {
      SetChangedLocked(module());
      if (next.state == kOk) next.extra.clear();
      current_ = std::move(next);
      stateStartingTs_ = now;
    }
    stateLastTs_ = now;
    ++totalReports_;
  }

  // Runs under the check-in's lock.
  void mirror(const std::string& word) {
    struct Mapping {
      std::string_view word;
      ServiceState state;
      std::string_view extra;
    };
    // Words are compared whole, so "Exited" does not catch "ExitedOK". Severities follow from the
    // state: "ExitedWarn" becomes kFailed and so an error, while "ExitedOK" becomes kCancelled and
    // so information.
    static constexpr Mapping kMappings[] = {
        {checkin::kStarted, kInitializing, ""},
        {checkin::kOK, kOk, ""},
        {checkin::kWarn, kTemporaryFailure, ""},
        {checkin::kError, kTemporaryFailure, ""},
        {checkin::kTimeout, kTemporaryFailure, "timeout"},
        {checkin::kUnfinished, kTemporaryFailure, "incorrect or missing db credentials"},
        {checkin::kExitedOK, kCancelled, ""},
        {checkin::kExitedWarn, kFailed, ""},
        {checkin::kExited, kFailed, ""},
    };
    for (const Mapping& m : kMappings) {
      if (m.word == word) {
        SetStateExtra(m.state, kDefaultSeverity, m.extra);
        return;
      }
    }
    log::Warnln("MirrorCheckin: unknown checkin state", word);
  }

  const std::string name_;
  const std::string description_;
  // All guarded by the module lock.
  FeatureState current_;
  FeatureState okState_;
  std::optional<api::StringMap> attributes_;
  ts::Ts stateStartingTs_ = 0;
  ts::Ts stateLastTs_ = 0;
  uint32_t totalReports_ = 0;
};

std::vector<api::AgentFeature> RecordsLocked(const Module& m) {
  std::vector<api::AgentFeature> out;
  out.reserve(m.registry.size());
  for (const auto& [name, f] : m.registry) out.push_back(f->RecordLocked());
  return out;
}

}  // namespace

std::string_view StateText(ServiceState state) {
  switch (state) {
    case kUninitialized:
      return "Uninitialized";
    case kUnsupported:
      return "Unsupported";
    case kDisabled:
      return "Disabled";
    case kInitializing:
      return "Initializing";
    case kCancelled:
      return "Cancelled";
    case kOk:
      return "Ok";
    case kSetupRequired:
      return "SetupRequired";
    case kTemporaryFailure:
      return "TemporaryFailure";
    case kFailed:
      return "Failed";
  }
  // Reached only by a value outside the enumeration. The switch has no default, so a compiler can
  // point out a state added without a text.
  return "?";
}

std::string_view SeverityText(ServiceStateSeverity severity) {
  switch (severity) {
    case kInfo:
      return "info";
    case kWarn:
      return "warn";
    case kError:
      return "error";
    // A placeholder that ReportLocked replaces before storing, so it has no text of its own.
    case kDefaultSeverity:
      break;
  }
  return "?";
}

std::shared_ptr<Feature> Register(std::string name, std::string description) {
  // The name is copied here because it is moved into the registry key below.
  auto f = std::make_shared<FeatureImpl>(name, std::move(description));
  Module& m = module();
  std::lock_guard lock(m.mu);
  // Registering a name again replaces its entry. A holder of the older handle can go on reporting,
  // but those reports no longer show up in the records.
  m.registry[std::move(name)] = f;
  SetChangedLocked(m);
  return f;
}

std::optional<Details> Inspect(std::string_view name) {
  Module& m = module();
  std::lock_guard lock(m.mu);
  auto it = m.registry.find(name);
  if (it == m.registry.end()) return std::nullopt;
  return it->second->DetailsLocked();
}

bool Changed() {
  // Looking does not clear the flag; that is left to Publisher::tick, which takes the records in
  // the same step.
  Module& m = module();
  std::lock_guard lock(m.mu);
  return m.changed;
}

std::vector<api::AgentFeature> Records() {
  Module& m = module();
  std::lock_guard lock(m.mu);
  return RecordsLocked(m);
}

std::string DebugForm(const std::vector<api::AgentFeature>& features) {
  std::string out = "[]api.AgentFeature{";
  for (size_t i = 0; i < features.size(); ++i) {
    const api::AgentFeature& f = features[i];
    if (i > 0) out += ", ";
    out += text::DebugRecord("api.AgentFeature")
               .Field("Name", f.Name)
               .Field("Description", f.Description)
               .Field("State", f.State)
               .Field("Severity", f.Severity)
               .Field("StateExtra", f.StateExtra)
               .Raw("Attributes", text::FormatMapDebug(f.Attributes))
               .Field("Ts", uint64_t{f.Ts})
               .str();
  }
  out += '}';
  return out;
}

namespace {

// Puts the flag back after a publish that failed, since tick had already cleared it.
void MarkChanged() {
  Module& m = module();
  std::lock_guard lock(m.mu);
  SetChangedLocked(m);
}

}  // namespace

Publisher::Publisher(std::string agentName, uint64_t hostID, std::shared_ptr<api::Client> client, ts::Ts start)
    : Publisher(nullptr, start) {
  // Without a client publish_ stays empty, and tick then logs the changes without sending them.
  if (client) {
    publish_ = [client = std::move(client), hostID,
                agentName = std::move(agentName)](const std::vector<api::AgentFeature>& features) {
      return client->Agents.PublishFeatures(hostID, agentName, features);
    };
  }
}

// The first publish is due 15 seconds after the start, so that states set during start-up go out
// together.
Publisher::Publisher(PublishFn publish, ts::Ts start) : publish_(std::move(publish)), next_(start + 15) {}

bool Publisher::differs(const api::AgentFeature& f) const {
  auto it = published_.find(f.Name);
  if (it == published_.end()) return true;
  const api::AgentFeature& p = it->second;
  // Ts is left out on purpose: it moves with each report, and comparing it would make every
  // routine report look like news.
  return f.State != p.State || f.Severity != p.Severity || f.StateExtra != p.StateExtra ||
         f.Attributes != p.Attributes;
}

Publisher::~Publisher() {
  Module& m = module();
  std::lock_guard lock(m.mu);
  // Another Publisher may have taken over the sleeper's place since, and its wake function must be
  // left alone.
  if (m.sleeper != this) return;
  m.sleeper = nullptr;
  m.sleeping = false;
  m.wake = nullptr;
}

// Makes this Publisher the one that changes can wake, in place of any earlier one. The function is
// later called with the module lock held, so it must not touch the features.
void Publisher::SleepWith(std::function<void(polytick::TickTime)> sleepUntil) {
  sleepUntil_ = std::move(sleepUntil);
  Module& m = module();
  std::lock_guard lock(m.mu);
  m.sleeper = this;
  m.sleeping = false;
  // The earliest possible time ends the sleep at once. The function is captured by value, so wake
  // does not depend on this object.
  m.wake = [sleep = sleepUntil_] { sleep(polytick::TickTime::min()); };
}

void Publisher::Tick(ts::Ts t) {
  tick(t);
  if (!sleepUntil_) return;
  // A time is already planned, so sleep up to it. sleeping stays false, which means that changes
  // in the meantime do not wake the loop early; they are picked up when next_ comes.
  if (next_ > t) {
    sleepUntil_(ts::Time(next_));
    return;
  }
  // Nothing had changed: sleep until something does. Under the lock, so
  // that a change cannot slip in between the look and the sleep.
  Module& m = module();
  std::lock_guard lock(m.mu);
  // A change that came after tick looked, but before this lock, would have found nobody asleep to
  // wake. Staying awake lets the next tick handle it.
  if (m.changed || m.sleeper != this) return;
  m.sleeping = true;
  sleepUntil_(polytick::TickTime::max());
}

// Paces the publishing. Say a look at 100 finds nothing and sets pending_, and a change at 130
// wakes the loop: that tick sets next_ to 133, the tick at 133 publishes what has gathered, and
// the next look is due at 148.
void Publisher::tick(ts::Ts t) {
  if (t < next_) return;
  std::vector<api::AgentFeature> all;
  {
    Module& m = module();
    std::lock_guard lock(m.mu);
    if (!m.changed) {
      pending_ = true;
      return;
    }
    if (pending_) {
      // A change after a quiet spell waits a little for further changes.
      next_ = t + 3;
      pending_ = false;
      return;
    }
    // Cleared under the same lock that copies the records, so a change made after the copy raises
    // the flag again and is not lost.
    m.changed = false;
    all = RecordsLocked(m);
  }
  std::vector<api::AgentFeature> changed;
  for (const api::AgentFeature& f : all) {
    if (differs(f)) changed.push_back(f);
  }
  // The flag tells that something was touched, not that the outcome differs: a feature that failed
  // and recovered between two looks has nothing new to send.
  if (changed.empty()) {
    next_ = t + 15;
    return;
  }
  // The changed records decide whether to publish and what to log; the request below carries all
  // of them.
  if (changed.size() == all.size()) {
    log::Printf("features.SendLoop: {}", DebugForm(all));
  } else {
    log::Printf("features.SendLoop changed: {}", DebugForm(changed));
  }
  if (!publish_) {
    next_ = t + 15;
    return;
  }
  api::Outcome out;
  // The flag is already cleared at this point. Unless it is raised again, the records would stay
  // unsent until some later change.
  try {
    out = publish_(all);
  } catch (...) {
    MarkChanged();  // the restarted loop publishes it
    throw;
  }
  if (out.error) {
    log::Warnln("SendLoop error:", *out.error);
    MarkChanged();
    // Waits longer than the usual 15 seconds after a failure. published_ still holds the last
    // accepted set, so the same differences are found again.
    next_ = t + 37;
    return;
  }
  // Rebuilt and not merged, so features no longer in the registry drop out.
  published_.clear();
  for (api::AgentFeature& f : all) {
    // Copied first, because the record holding the name is moved in the same call.
    std::string name = f.Name;
    published_.emplace(std::move(name), std::move(f));
  }
  next_ = t + 15;
}

void SendLoop(std::string agentName, uint64_t hostID, std::shared_ptr<api::Client> client,
              Chan<polytick::TickTime> ticks, std::function<void(polytick::TickTime)> sleepUntil) {
  // Lives as long as the loop; its destructor takes back the wake function when the queue ends.
  Publisher publisher(std::move(agentName), hostID, std::move(client), ts::Now());
  if (sleepUntil) publisher.SleepWith(std::move(sleepUntil));
  while (auto tick = ticks.Recv()) publisher.Tick(ts::FromTime(*tick));
}

namespace {

// The publishing loop as a task of the sender thread.
class PublisherTask final : public TickTask {
 public:
  PublisherTask(const polytick::Subscriber& sub, std::string agentName, uint64_t hostID,
                std::shared_ptr<api::Client> client)
      : publisher_(std::move(agentName), hostID, std::move(client), ts::Now()) {
    publisher_.SleepWith([sub](polytick::TickTime t) { sub.SkipUntil(t); });
  }
  void Tick(polytick::TickTime t) override { publisher_.Tick(ts::FromTime(t)); }

 private:
  // The module remembers this object's address as its sleeper, so it must not be moved while the
  // task lives.
  Publisher publisher_;
};

}  // namespace

// Registers the agent's features, sets their first states, and only then starts the publishing
// task. A null ticker gives working features that are not published.
AgentFeatures InitFeatures(const std::shared_ptr<polytick::Ticker>& ticker, const InitParams& params) {
  AgentFeatures out;
  out.db_connection = Register(std::string(kDBConnection), "DB Connection");
  out.db_connection->SetState(kInitializing);

  out.query_samples = Register(std::string(kQuerySamples), "Query samples");
  out.query_samples->SetState(params.disable_sampling ? kDisabled : kInitializing);
  // disable_sampling wins over disable_sampling_text: with both set the attribute reads
  // "disabled", not "metadata".
  std::string_view sampling = params.disable_sampling        ? "disabled"
                              : params.disable_sampling_text ? "metadata"
                                                             : "enabled";
  out.query_samples->SetAttribute("default", sampling);
  out.query_samples->SetAttribute("dyn", "forbidden");
  out.query_samples->SetAttribute("sdv", params.security_gateway ? "on" : "off");

  if (ticker) {
    CheckinThread().Go(ticker, "FeatureSendLoop",
                       [agentName = params.agent_name, hostID = params.hostID,
                        client = params.client](const polytick::Subscriber& sub) -> std::unique_ptr<TickTask> {
                         // Each call of the factory builds a new Publisher that remembers nothing
                         // as published, so its first publish sends the full set again.
                         return std::make_unique<PublisherTask>(sub, agentName, hostID, client);
                       });
  }
  return out;
}

void ResetForTest() {
  Module& m = module();
  std::lock_guard lock(m.mu);
  // Handles given out earlier stay valid but are no longer listed. The sleeper and its wake
  // function are left in place, as they belong to a Publisher that removes them itself.
  m.registry.clear();
  m.changed = false;
}

}  // namespace hm::agent::health::features
