// The records exchanged with the service, and their JSON forms. Members are
// written in the order listed here. A list or map held in std::optional is
// written as null when absent; members marked "omitted when empty" are left
// out when zero, false, empty or absent.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "api/json.h"
#include "core/ts.h"

namespace hm::api {

using StringMap = std::map<std::string, std::string>;

// An event reported to the service.
struct Event {
  ts::Ts Start = 0;          // Unix seconds when the event began
  std::string UUID;          // 32 lowercase hexadecimal digits
  uint64_t Host = 0;
  std::string Type;          // "Agent Startup", "Database Connection Error", ...
  std::string Category;      // omitted when empty
  std::string Group;         // Events.Create fills "system" when empty
  std::string Metric;
  double Duration = 0;
  std::string Level;         // "info", "warn", ...
  double Score = 0;
  uint64_t Digest = 0;       // written as a decimal string
  std::string Message;
  std::string Meta;
  std::string Action;        // omitted when empty
  uint32_t Alert = 0;        // omitted when 0
  bool Internal = false;     // omitted when false
  bool Resolved = false;     // omitted when false

  bool operator==(const Event&) const = default;
};

struct AgentTaskStatus {
  std::string Name;
  std::string Status;  // the task's check-in state word
  std::string Event;
  ts::Ts Ts = 0;       // Unix seconds of the last update

  bool operator==(const AgentTaskStatus&) const = default;
};

// The body of a check-in.
struct AgentStatus {
  int64_t Pid = 0;
  std::string Version;
  ts::Ts Started = 0;  // Unix seconds at agent start-up
  std::string Sha;     // build identifier
  ts::Ts Ts = 0;       // Unix seconds of this check-in
  std::optional<std::vector<AgentTaskStatus>> Tasks;

  bool operator==(const AgentStatus&) const = default;
};

struct AgentFeature {
  std::string Name;
  std::string Description;
  std::string State;
  std::string Severity;
  std::string StateExtra;  // key "extra"
  StringMap Attributes;    // omitted when empty
  ts::Ts Ts = 0;

  bool operator==(const AgentFeature&) const = default;
};

// A pass/fail check result.
struct Assert {
  uint64_t ID = 0;
  uint64_t Host = 0;
  uint32_t AssertType = 0;
  ts::Ts CheckTs = 0;
  uint32_t LastSeen = 0;
  bool Passed = false;
  uint8_t Suppressed = 0;
  uint32_t UserSuppressed = 0;
  std::string Condition;  // "agent.db.connection"
  std::string Message;
  std::string Severity;   // "warn"
  uint64_t ObjectsID = 0; // omitted when 0
  std::string Objects;    // raw JSON text, omitted when empty; must be valid JSON

  bool operator==(const Assert&) const = default;
};

struct RuleResult {
  std::string Id;
  std::string Message;  // omitted when empty

  bool operator==(const RuleResult&) const = default;
};

struct ExplainError {
  int64_t Code = 0;
  std::string CodeStr;
  std::string Message;

  bool operator==(const ExplainError&) const = default;
};

// One sampled query.
struct QuerySample {
  uint64_t Query = 0;  // digest, written as a decimal string
  std::string Database;  // key "db"
  std::string User;
  std::string Origin;
  std::string ApplicationName;
  uint64_t Host = 0;
  ts::Ts Ts = 0;
  double Latency = 0;
  std::string Text;  // bytes, written as base64
  bool Truncated = false;
  std::string SampleError;      // omitted when empty
  uint32_t SampleWarnings = 0;  // omitted when 0
  std::optional<JsonValue> Plan;  // omitted when absent
  std::optional<std::vector<RuleResult>> FailedRules;  // null when absent
  std::optional<api::ExplainError> ExplainError;       // omitted when absent
  std::string ConnectionId;  // omitted when empty
  std::map<std::string, std::string> Internal;  // agent-side only, never written
  std::string TextEmptyReason;  // omitted when empty

  bool operator==(const QuerySample&) const = default;
};

struct Tag {
  std::string Key;
  std::string Value;

  bool operator==(const Tag&) const = default;
};

struct TagsPayload {
  std::optional<std::vector<Tag>> Additions;         // null when absent
  std::optional<std::vector<std::string>> Removals;  // null when absent

  bool operator==(const TagsPayload&) const = default;
};

// One option as reported to the service.
struct ConfigElem {
  std::optional<std::string> Value;  // null when absent
  std::string Source;                // omitted when empty
  bool Sensitive = false;            // omitted when false

  bool operator==(const ConfigElem&) const = default;
};

struct ConfigData {
  std::map<std::string, ConfigElem> Elems;  // key "Elems"

  bool operator==(const ConfigData&) const = default;
};

JsonValue ToJson(const Event& e);
JsonValue ToJson(const AgentTaskStatus& t);
JsonValue ToJson(const AgentStatus& s);
JsonValue ToJson(const AgentFeature& f);
JsonValue ToJson(const Assert& a);
JsonValue ToJson(const RuleResult& r);
JsonValue ToJson(const ExplainError& e);
JsonValue ToJson(const QuerySample& q);
JsonValue ToJson(const Tag& t);
JsonValue ToJson(const TagsPayload& p);
JsonValue ToJson(const ConfigElem& c);
JsonValue ToJson(const ConfigData& d);

// The JSON array of samples, appended to out straight from the records:
// the text EncodeJson(ToJson(samples)) gives, without building the value.
// Fails as that encoding would; out then holds a partial text.
Status AppendJson(std::string& out, std::span<const QuerySample* const> samples);

// A list of records as a JSON array.
template <typename T>
JsonValue ToJson(const std::vector<T>& items) {
  JsonValue out = JsonValue::array();
  for (const T& item : items) out.push_back(ToJson(item));
  return out;
}

}  // namespace hm::api
