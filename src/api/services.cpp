// The service operations: each forms its path and body and sends through
// the client.
#include "api/services.h"

#include <fmt/format.h>

#include "api/client.h"

namespace hm::api {

namespace {

constexpr std::string_view kEmptyHostType = "empty host type";

// The rest may carry its own query string, as ReportConfig's does. Host 7, agent "a1" and
// "checkin" give "/hosts/7/agents/a1/checkin".
std::string AgentPath(uint64_t host, std::string_view agent, std::string_view rest) {
  return fmt::format("/hosts/{}/agents/{}/{}", host, agent, rest);
}

// Shared by the read and the write of credentials, which both refuse an empty type before they get
// here.
std::string CredentialsPath(uint64_t host, std::string_view type) {
  return fmt::format("/hosts/{}/credentials?type={}", host, type);
}

}  // namespace

// No decode target is passed, so the caller learns only the outcome of the check-in.
Outcome AgentsService::CheckIn(uint64_t host, std::string_view agent, const AgentStatus& status) {
  return client_->makeRequest("POST", AgentPath(host, agent, "checkin"), {}, ToJson(status), {});
}

Outcome AgentsService::PublishFeatures(uint64_t host, std::string_view agent,
                                       const std::vector<AgentFeature>& features) {
  return client_->makeRequest("POST", AgentPath(host, agent, "features"), {}, ToJson(features), {});
}

ValueOutcome<std::optional<StringMap>> AgentsService::GetConfig(uint64_t host, std::string_view agent) {
  ValueOutcome<std::optional<StringMap>> out;
  static_cast<Outcome&>(out) = client_->makeRequest("GET", AgentPath(host, agent, "config"), {},
                                                    JsonValue::object(), DecodeInto(out.value));
  return out;
}

Outcome AgentsService::ReportConfig(uint64_t host, std::string_view agent,
                                    const std::map<std::string, ConfigElem>& options) {
  ConfigData data;
  for (const auto& [name, elem] : options) {
    ConfigElem copy = elem;
    if (name.starts_with("secret-") && copy.Value && !copy.Value->empty()) copy.Value = "secret";
    data.Elems.emplace(name, std::move(copy));
  }
  StringMap answer;  // decoded and dropped
  return client_->makeRequest("PUT", AgentPath(host, agent, "config/current?version=1"), {}, ToJson(data),
                              DecodeInto(answer));
}

Outcome AgentsService::SendProfile(uint64_t host, std::string_view agent, std::string_view name,
                                   std::string_view profile) {
  return client_->makeRequest("POST", AgentPath(host, agent, fmt::format("profiles/{}", name)), {},
                              JsonBytes(profile), {});
}

// All asserts travel in one array, built by the vector form of ToJson; an empty vector becomes []
// and is still passed on.
Outcome AssertsService::Create(const std::vector<Assert>& asserts) {
  return client_->makeRequest("POST", "/asserts/asserts", {}, ToJson(asserts), {});
}

Outcome EventsService::Create(Event& event) {
  // Must precede ToJson for the default to be sent. The caller's record keeps "system" even when
  // the request fails.
  if (event.Group.empty()) event.Group = "system";
  return client_->makeRequest("POST", "/events", {}, ToJson(event), {});
}

ValueOutcome<StringMap> HostsService::GetCredentials(uint64_t host, std::string_view type) {
  ValueOutcome<StringMap> out;
  if (type.empty()) {
    out.error = Error(std::string(kEmptyHostType));
    return out;
  }
  static_cast<Outcome&>(out) =
      client_->makeRequest("GET", CredentialsPath(host, type), {}, JsonValue::object(), DecodeInto(out.value));
  return out;
}

Outcome HostsService::SetCredentials(uint64_t host, std::string_view type, const StringMap& credentials) {
  if (type.empty()) return {std::nullopt, Error(std::string(kEmptyHostType))};
  return client_->makeRequest("PUT", CredentialsPath(host, type), {}, JsonStringMap(credentials), {});
}

Outcome HostsService::ReportVariables(uint64_t host, const StringMap& variables) {
  return client_->makeRequest("PUT", fmt::format("/hosts/{}/variables", host), {}, JsonStringMap(variables), {});
}

Outcome HostsService::ModifyTags(uint64_t host, std::optional<std::vector<Tag>> additions,
                                 std::optional<std::vector<std::string>> removals) {
  const TagsPayload payload{std::move(additions), std::move(removals)};
  return client_->makeRequest("PUT", fmt::format("/hosts/{}/tags", host), {}, ToJson(payload), {});
}

// Collects pointers instead of copying the samples; they stay valid because the caller's vector
// outlives the call.
Outcome QueriesService::AddSamples(const std::vector<QuerySample>& samples) {
  std::vector<const QuerySample*> list;
  list.reserve(samples.size());
  for (const QuerySample& s : samples) list.push_back(&s);
  // Picks the span overload, since a vector of pointers does not convert to a vector of samples;
  // this is not a recursive call.
  return AddSamples(list);
}

Outcome QueriesService::AddSamples(std::span<const QuerySample* const> samples) {
  // Written straight from the records: a batch can hold hundreds of them.
  EncodedJson body;
  // If one sample cannot be encoded, the whole batch fails without a request, and the partial text
  // is dropped with body.
  if (auto st = AppendJson(body.text, samples); !st) return {std::nullopt, st.error()};
  return client_->makeRequest("POST", "/queries/samples", {}, std::move(body), {});
}

}  // namespace hm::api
