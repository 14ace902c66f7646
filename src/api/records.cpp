// JSON forms of the service records.
#include "api/records.h"

#include <charconv>
#include <string>

namespace hm::api {

namespace {

// Keeps an absent list apart from an empty one: the first becomes null, the second [].
template <typename T>
JsonValue ListOrNull(const std::optional<std::vector<T>>& items) {
  if (!items) return nullptr;
  JsonValue out = JsonValue::array();
  for (const T& item : *items) {
    // Decided at compile time, so a list of strings needs no ToJson overload for std::string.
    if constexpr (std::is_same_v<T, std::string>) {
      out.push_back(item);
    } else {
      out.push_back(ToJson(item));
    }
  }
  return out;
}

}  // namespace

// Members are written in the order they are assigned here. Those behind a condition are left out
// at their empty, zero or false value, so a reader has to take a missing member as that default.
JsonValue ToJson(const Event& e) {
  JsonValue j = JsonValue::object();
  j["start"] = e.Start;
  j["uuid"] = e.UUID;
  j["host"] = e.Host;
  j["type"] = e.Type;
  if (!e.Category.empty()) j["category"] = e.Category;
  j["group"] = e.Group;
  j["metric"] = e.Metric;
  j["duration"] = e.Duration;
  j["level"] = e.Level;
  j["score"] = e.Score;
  // Sent as text because a reader that holds JSON numbers as doubles rounds integers beyond 2^53:
  // 9007199254740993 would come back as 9007199254740992.
  j["digest"] = std::to_string(e.Digest);
  j["message"] = e.Message;
  j["meta"] = e.Meta;
  if (!e.Action.empty()) j["action"] = e.Action;
  if (e.Alert != 0) j["alert"] = e.Alert;
  if (e.Internal) j["internal"] = true;
  if (e.Resolved) j["resolved"] = true;
  return j;
}

JsonValue ToJson(const AgentTaskStatus& t) {
  JsonValue j = JsonValue::object();
  j["name"] = t.Name;
  j["status"] = t.Status;
  j["event"] = t.Event;
  j["ts"] = t.Ts;
  return j;
}

JsonValue ToJson(const AgentStatus& s) {
  JsonValue j = JsonValue::object();
  j["pid"] = s.Pid;
  j["version"] = s.Version;
  j["started"] = s.Started;
  j["sha"] = s.Sha;
  j["ts"] = s.Ts;
  j["tasks"] = ListOrNull(s.Tasks);
  return j;
}

JsonValue ToJson(const AgentFeature& f) {
  JsonValue j = JsonValue::object();
  j["name"] = f.Name;
  j["description"] = f.Description;
  j["state"] = f.State;
  j["severity"] = f.Severity;
  j["extra"] = f.StateExtra;
  if (!f.Attributes.empty()) j["attributes"] = JsonStringMap(f.Attributes);
  j["ts"] = f.Ts;
  return j;
}

JsonValue ToJson(const Assert& a) {
  JsonValue j = JsonValue::object();
  j["id"] = a.ID;
  j["host"] = a.Host;
  j["assertType"] = a.AssertType;
  j["checkTs"] = a.CheckTs;
  j["lastSeen"] = a.LastSeen;
  j["passed"] = a.Passed;
  j["suppressed"] = a.Suppressed;
  j["userSuppressed"] = a.UserSuppressed;
  j["condition"] = a.Condition;
  j["message"] = a.Message;
  j["severity"] = a.Severity;
  if (a.ObjectsID != 0) j["objectsID"] = a.ObjectsID;
  // The text is not checked here. Invalid JSON in it makes the encoding of the whole record fail
  // later, in AppendRaw. The empty test is needed for the same reason, as an empty text is not
  // valid JSON.
  if (!a.Objects.empty()) j["objects"] = JsonRaw(a.Objects);
  return j;
}

JsonValue ToJson(const RuleResult& r) {
  JsonValue j = JsonValue::object();
  j["id"] = r.Id;
  if (!r.Message.empty()) j["message"] = r.Message;
  return j;
}

JsonValue ToJson(const ExplainError& e) {
  JsonValue j = JsonValue::object();
  j["code"] = e.Code;
  j["codeStr"] = e.CodeStr;
  j["message"] = e.Message;
  return j;
}

// AppendSample writes the same members by hand, in the same order and under the same conditions. A
// member added, renamed or moved here has to change there as well, or the two forms of a sample
// drift apart.
JsonValue ToJson(const QuerySample& q) {
  JsonValue j = JsonValue::object();
  j["query"] = std::to_string(q.Query);
  j["db"] = q.Database;
  j["user"] = q.User;
  j["origin"] = q.Origin;
  j["applicationName"] = q.ApplicationName;
  j["host"] = q.Host;
  j["ts"] = q.Ts;
  j["latency"] = q.Latency;
  // Base64 carries bytes that are not valid UTF-8 unchanged. The text SELECT 1 is sent as
  // U0VMRUNUIDE=.
  j["text"] = JsonBytes(q.Text);
  j["truncated"] = q.Truncated;
  if (!q.SampleError.empty()) j["sampleerror"] = q.SampleError;
  if (q.SampleWarnings != 0) j["samplewarnings"] = q.SampleWarnings;
  if (q.Plan) j["plan"] = *q.Plan;
  // Unlike the plan, this member is always present: null when the list is absent, [] when it is
  // empty.
  j["FailedRules"] = ListOrNull(q.FailedRules);
  if (q.ExplainError) j["explainError"] = ToJson(*q.ExplainError);
  if (!q.ConnectionId.empty()) j["connectionId"] = q.ConnectionId;
  if (!q.TextEmptyReason.empty()) j["textEmptyReason"] = q.TextEmptyReason;
  return j;
}

namespace {

// "key": the member name with its quotes, comma and colon, as written.
void AppendInt(std::string& out, std::string_view key, std::integral auto v) {
  // The longest 64-bit values take 20 characters, sign included, so to_chars cannot run out of
  // room and its error code is not looked at.
  char buf[24];
  out += key;
  out.append(buf, std::to_chars(buf, buf + sizeof(buf), v).ptr);
}

// The key is copied without escaping, so it must already be valid JSON text with its punctuation.
// Only the value goes through the escaping writer.
void AppendText(std::string& out, std::string_view key, std::string_view v) {
  out += key;
  AppendJsonString(out, v);
}

// Streaming twin of ToJson for a sample: it appends straight to the buffer and builds no JsonValue
// tree, apart from a plan that already is one. The comma sits at the front of each key, which
// works because query is always written first.
Status AppendSample(std::string& out, const QuerySample& q) {
  char buf[24];
  out += "{\"query\":\"";
  out.append(buf, std::to_chars(buf, buf + sizeof(buf), q.Query).ptr);
  out += '"';
  AppendText(out, ",\"db\":", q.Database);
  AppendText(out, ",\"user\":", q.User);
  AppendText(out, ",\"origin\":", q.Origin);
  AppendText(out, ",\"applicationName\":", q.ApplicationName);
  AppendInt(out, ",\"host\":", q.Host);
  AppendInt(out, ",\"ts\":", q.Ts);
  out += ",\"latency\":";
  // A NaN or infinite latency ends the record here, with its opening members already in out.
  if (auto st = AppendJsonFloat(out, q.Latency); !st) return st;
  out += ",\"text\":";
  AppendJsonBytes(out, q.Text);
  out += q.Truncated ? ",\"truncated\":true" : ",\"truncated\":false";
  if (!q.SampleError.empty()) AppendText(out, ",\"sampleerror\":", q.SampleError);
  if (q.SampleWarnings != 0) AppendInt(out, ",\"samplewarnings\":", q.SampleWarnings);
  if (q.Plan) {
    out += ",\"plan\":";
    if (auto st = AppendJson(out, *q.Plan); !st) return st;
  }
  out += ",\"FailedRules\":";
  if (!q.FailedRules) {
    out += "null";
  } else {
    out += '[';
    for (const RuleResult& r : *q.FailedRules) {
      // Comparing addresses finds the first element without an index, so two rules get one comma
      // between them.
      if (&r != q.FailedRules->data()) out += ',';
      AppendText(out, "{\"id\":", r.Id);
      if (!r.Message.empty()) AppendText(out, ",\"message\":", r.Message);
      out += '}';
    }
    out += ']';
  }
  if (q.ExplainError) {
    // The key text also opens the nested object, which the lone brace below closes.
    AppendInt(out, ",\"explainError\":{\"code\":", q.ExplainError->Code);
    AppendText(out, ",\"codeStr\":", q.ExplainError->CodeStr);
    AppendText(out, ",\"message\":", q.ExplainError->Message);
    out += '}';
  }
  if (!q.ConnectionId.empty()) AppendText(out, ",\"connectionId\":", q.ConnectionId);
  if (!q.TextEmptyReason.empty()) AppendText(out, ",\"textEmptyReason\":", q.TextEmptyReason);
  out += '}';
  return {};
}

}  // namespace

// Writes the samples as one array, [] for an empty span. The pointers are dereferenced unchecked
// and must not be null. One sample that fails to encode fails the whole batch and leaves an
// unfinished array in out.
Status AppendJson(std::string& out, std::span<const QuerySample* const> samples) {
  // Room for the usual sample (base64 text and about 200 bytes of members),
  // so that a batch of hundreds grows its buffer once or twice.
  size_t room = 2;
  // A text of 300 bytes counts 300 / 3 * 4 + 256 = 656. The division rounds down, and the 256
  // absorbs the few base64 characters that this loses. Plans are not counted, so this is a
  // starting size and not a limit.
  for (const QuerySample* q : samples) room += q->Text.size() / 3 * 4 + 256;
  // The current size is added because out may already hold text.
  out.reserve(out.size() + room);
  out += '[';
  for (size_t i = 0; i < samples.size(); ++i) {
    if (i > 0) out += ',';
    if (auto st = AppendSample(out, *samples[i]); !st) return st;
  }
  out += ']';
  return {};
}

JsonValue ToJson(const Tag& t) {
  JsonValue j = JsonValue::object();
  j["key"] = t.Key;
  j["value"] = t.Value;
  return j;
}

JsonValue ToJson(const TagsPayload& p) {
  JsonValue j = JsonValue::object();
  j["additions"] = ListOrNull(p.Additions);
  j["removals"] = ListOrNull(p.Removals);
  return j;
}

JsonValue ToJson(const ConfigElem& c) {
  JsonValue j = JsonValue::object();
  // An absent value becomes null while an empty one stays "". Both arms are spelled as JsonValue
  // to give the conditional a single type.
  j["value"] = c.Value ? JsonValue(*c.Value) : JsonValue(nullptr);
  if (!c.Source.empty()) j["source"] = c.Source;
  if (c.Sensitive) j["sensitive"] = true;
  return j;
}

JsonValue ToJson(const ConfigData& d) {
  // Starting from an object makes a record without elements come out as {"Elems":{}}; a default
  // JsonValue would be written as null.
  JsonValue elems = JsonValue::object();
  for (const auto& [name, elem] : d.Elems) elems[name] = ToJson(elem);
  JsonValue j = JsonValue::object();
  j["Elems"] = std::move(elems);
  return j;
}

}  // namespace hm::api
