/*
 * Watches the server's settings by reading CONFIG GET * each cycle, sending an event for each
 * changed value and a full snapshot after any change. Cycle goes through Due and the connection to
 * Fetched, or ends in NoConnection or Failed. Fetched stops early when the reply equals
 * lastApplied_; otherwise Apply pairs up names and values, compares them with known_ and calls
 * HandOver. known_ keeps the real values because the comparison needs them, so whatever leaves for
 * a queue or the log has to pass through ShownValue first.
 */
#include "redis/variables.h"

#include <charconv>
#include <system_error>
#include <utility>

#include "base/textform.h"
#include "core/telemetry.h"
#include "log/log.h"

namespace hm::redis {

namespace {

// SameText must agree with this form, integer 42 being "42"; otherwise an unchanged reply would
// look different every cycle.
std::string ReplyText(const client::Reply& r) {
  if (r.type == client::Reply::Type::Integer) return std::to_string(r.integer);
  return r.str;  // String, Status; Nil reads as ""
}

// Whether an element of a checked CONFIG GET reply reads as text, without
// building the text.
bool SameText(const client::Reply& r, const std::string& text) {
  if (r.type != client::Reply::Type::Integer) return r.str == text;
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars has room for any
  // integer.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, r.integer);
  return ec == std::errc() && std::string_view(digits, end) == text;
}

// The order counts. The same settings in another order compare as different, which only costs a
// pass through Apply that finds no change.
bool SameList(const std::vector<client::Reply>& elements, const std::vector<std::string>& list) {
  if (elements.size() != list.size()) return false;
  for (size_t i = 0; i < list.size(); ++i) {
    if (!SameText(elements[i], list[i])) return false;
  }
  return true;
}

// An event of this task, stamped with the cycle's time.
api::Event NewEvent(std::string type, std::string level, ts::Ts stamp, uint64_t host, std::string message) {
  // Metric is left for the caller to set, as Apply does with the setting's name.
  api::Event event;
  event.Type = std::move(type);
  event.Level = std::move(level);
  event.Start = stamp;
  event.UUID = telemetry::Rand();
  event.Host = host;
  event.Message = std::move(message);
  return event;
}

}  // namespace

const client::Command& ConfigGetCommand() {
  static const client::Command kConfigGet{"CONFIG", "GET", "*"};
  return kConfigGet;
}

Status FetchConfig(client::Conn& conn, client::Reply& reply) {
  if (auto st = conn.Do(ConfigGetCommand(), reply); !st) return st;
  return CheckConfig(reply);
}

Status CheckConfig(const client::Reply& reply) {
  if (reply.type == client::Reply::Type::Error) return Fail(reply.str, std::string(client::kServerErrorKind));
  if (reply.type != client::Reply::Type::Array) {
    return Fail(fmt::format("redis: unexpected type for Strings, got type {}", TypeName(reply.type)));
  }
  // Nested arrays and errors have no text form in ReplyText, so they are turned away here. Nil
  // passes and reads as an empty string.
  for (const client::Reply& e : reply.elements) {
    if (e.type == client::Reply::Type::Array || e.type == client::Reply::Type::Error) {
      return Fail(fmt::format("redis: unexpected element type for Strings, got type {}", TypeName(e.type)));
    }
  }
  return {};
}

// Names are matched as written, case included, and mostly by their ending: "tls-key-file-pass" is
// caught by "-pass".
bool IsSecretSetting(std::string_view name) {
  // "auth" covers masterauth and the aliases newer servers add for it
  // (primaryauth), which hold the same password.
  return name == "requirepass" || name.ends_with("auth") || name.ends_with("-pass") || name.ends_with("-password");
}

std::string ShownValue(std::string_view name, const std::string& value) {
  if (!IsSecretSetting(name)) return value;
  // Three stars mean empty and four mean set, so a password being set shows as '***' -> '****',
  // while one replaced by another shows four stars on both sides. The length of the value is not
  // revealed.
  return value.empty() ? "***" : "****";
}

VariablesTracker::VariablesTracker(Chan<api::StringMap> variablesQueue, Chan<api::Event> eventQueue,
                                   ConnSource conns, std::shared_ptr<agent::health::checkin::State> state,
                                   VariablesSettings settings)
    : variablesQueue_(std::move(variablesQueue)),
      eventQueue_(std::move(eventQueue)),
      conns_(std::move(conns)),
      state_(std::move(state)),
      settings_(std::move(settings)),
      failures_({.now = settings_.steady_now}),
      configRefused_(
          {.task = state_->Name(), .command = "CONFIG GET", .grant = "+config|get", .now = settings_.steady_now}) {
}

api::StringMap VariablesTracker::shown() const {
  api::StringMap out;
  for (const auto& [name, value] : known_) out.emplace(name, ShownValue(name, value));
  return out;
}

void VariablesTracker::ConnectionEvent(const Error& err, ts::Ts stamp) {
  // Only a refused connection or a failed name lookup becomes an event; other errors end with the
  // log.
  if (err.cause != Cause::ConnectionRefused && err.cause != Cause::NameResolution) return;
  api::Event event = NewEvent("Database Connection Error", "warn", stamp, settings_.hostID, err.message);
  if (!settings_.never_wait) {
    eventQueue_.Send(std::move(event));
  } else if (eventQueue_.TrySend(std::move(event)) != SendStatus::Sent) {
    log::Println("unable to send event to events channel");
  }
}

// Sends the masked copy, never known_ itself. Without never_wait it waits until the queue takes
// the snapshot, so nothing is left owing.
void VariablesTracker::HandOver() {
  if (!settings_.never_wait) {
    variablesQueue_.Send(shown());
    return;
  }
  // A full queue leaves the snapshot owed and a later cycle tries again with the settings as they
  // are then. Any other outcome clears the debt, a closed queue included.
  snapshotOwed_ = variablesQueue_.TrySend(shown()) == SendStatus::Full;
}

void VariablesTracker::answered() {
  if (failures_.Failing()) failures_.Cleared(fmt::format("{}: reading CONFIG GET * again", state_->Name()));
}

void VariablesTracker::Cycle(polytick::TickTime t) {
  const ts::Ts stamp = ts::FromTime(t);
  // Gives up the previous cycle's connection before another is taken, also when Due then ends the
  // cycle.
  conn_.reset();
  if (!Due()) return;
  auto conn = conns_();
  // The pool dials on demand, so a server that is down shows here.
  if (!conn) return NoConnection(conn.error(), stamp);
  conn_.emplace(std::move(*conn));
  if (auto st = (**conn_).Do(ConfigGetCommand(), reply_); !st) return Failed(st.error(), stamp);
  Fetched(stamp);
}

bool VariablesTracker::Due() {
  if (configRefused_.Due()) return true;
  state_->Error("");
  return false;
}

void VariablesTracker::NoConnection(const Error& e, ts::Ts stamp) {
  state_->Error("");
  failures_.Failed(fmt::format("Unable to get redis connection from pool: {}", e.message));
  ConnectionEvent(e, stamp);
}

void VariablesTracker::Failed(const Error& e, ts::Ts stamp) {
  state_->Error("");
  // A refusal is told in its own way, after what was going on before.
  if (RefusalOf(e) != Refusal::None) failures_.Reset();
  // Returning here keeps a refusal out of the ordinary failure log and sends no connection event
  // for it.
  if (configRefused_.Failed(e)) return;
  failures_.Failed(e.message);
  ConnectionEvent(e, stamp);
}

void VariablesTracker::Fetched(ts::Ts stamp) {
  if (auto st = CheckConfig(reply_); !st) return Failed(st.error(), stamp);
  // A well-formed array proves that the command is allowed, even if Apply then rejects its length.
  configRefused_.Answered();
  // The same reply as last time (the usual case) changes nothing: compare it
  // where it was read and skip building and comparing the map.
  if (!lastApplied_.empty() && SameList(reply_.elements, lastApplied_)) {
    answered();
    // Unchanged settings do not settle an owed snapshot, so it is retried on this short path too.
    if (snapshotOwed_) HandOver();
    state_->CondOk(true);
    return;
  }
  std::vector<std::string> list;
  list.reserve(reply_.elements.size());
  for (const client::Reply& e : reply_.elements) list.push_back(ReplyText(e));
  // Only an accepted list is remembered. A rejected one is judged, and reported, again the next
  // time it comes.
  if (Apply(list, stamp)) lastApplied_ = std::move(list);
}

bool VariablesTracker::Apply(const std::vector<std::string>& list, ts::Ts stamp) {
  // Names and values alternate: "maxmemory", "0", "timeout", "300" are two settings. An odd count
  // would leave a name without its value.
  if (list.empty() || list.size() % 2 != 0) {
    state_->Error("");
    failures_.Failed(fmt::format("Unexpected 'CONFIG GET *' reply length: {}", list.size()));
    return false;
  }

  api::StringMap current;
  for (size_t i = 0; i < list.size(); i += 2) {
    // Pairs with an empty name are dropped, and of a repeated name the last value stays.
    if (!list[i].empty()) current.insert_or_assign(list[i], list[i + 1]);
  }
  if (current.empty()) {
    state_->Error("");
    return false;
  }
  answered();

  bool ok = true;
  bool changed = false;
  // The first accepted reply is the baseline: it goes out as a snapshot but sends no change
  // events.
  if (known_.empty()) {
    known_ = std::move(current);
    changed = true;
  } else {
    // Only names in the new reply are visited, so a setting missing from it keeps its last value
    // in known_.
    for (const auto& [name, value] : current) {
      auto it = known_.find(name);
      // A name not seen before counts as having been empty, so it is reported as '' -> 'value'.
      const std::string old = it == known_.end() ? std::string() : it->second;
      if (value == old) continue;  // also keeps a new setting with an empty value unknown
      const std::string was = ShownValue(name, old);
      const std::string now = ShownValue(name, value);
      api::Event event = NewEvent("Database Configuration Change", "info", stamp, settings_.hostID,
                                  fmt::format("{}: '{}' -> '{}'", name, was, now));
      event.Metric = name;
      // This never waits, whatever the settings say. A lost event makes the check-in not ok but is
      // not sent again, since known_ takes the new value below all the same.
      if (eventQueue_.TrySend(std::move(event)) != SendStatus::Sent) {
        log::Println("unable to send event to events channel");
        ok = false;
      }
      log::Printf("variable {} '{}' -> '{}'", name, was, now);
      known_.insert_or_assign(name, value);
      changed = true;
    }
  }
  // Runs after the loop, so several changes in one cycle share a single snapshot that holds them
  // all.
  if (changed || snapshotOwed_) HandOver();
  state_->CondOk(ok);
  return true;
}

void getVariables(Chan<api::StringMap> variablesQueue, Chan<api::Event> eventQueue, Chan<polytick::TickTime> ticks,
                  ConnSource conns, std::shared_ptr<agent::health::checkin::State> state,
                  VariablesSettings settings) {
  if (settings.vars_freq == 0) {
    log::Println("getVariables is disabled");
    return;
  }
  // One tracker serves all ticks, because known_ and an owed snapshot have to last from one cycle
  // to the next.
  VariablesTracker tracker(std::move(variablesQueue), std::move(eventQueue), std::move(conns), std::move(state),
                           settings);
  while (auto t = ticks.Recv()) tracker.Cycle(*t);
}

}  // namespace hm::redis
