// The service's operations, grouped by handle. Each forms its path and calls
// Client::makeRequest, which does compression, headers, read-only mode,
// status handling and counting; the operations return its outcome unchanged.
// Host IDs are written in decimal; agent, profile and credential type names
// are inserted into paths as given.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"

namespace hm::api {

class Client;
struct Outcome;
template <typename T>
struct ValueOutcome;

class AgentsService {
 public:
  explicit AgentsService(Client* client) : client_(client) {}

  // POST /hosts/{host}/agents/{agent}/checkin
  Outcome CheckIn(uint64_t host, std::string_view agent, const AgentStatus& status);
  // POST /hosts/{host}/agents/{agent}/features
  Outcome PublishFeatures(uint64_t host, std::string_view agent, const std::vector<AgentFeature>& features);
  // GET /hosts/{host}/agents/{agent}/config: the options the service holds
  // for the agent; absent unless the answer is an object of strings.
  ValueOutcome<std::optional<StringMap>> GetConfig(uint64_t host, std::string_view agent);
  // PUT /hosts/{host}/agents/{agent}/config/current?version=1. Values of
  // options named "secret-..." are sent as "secret" unless empty or absent.
  Outcome ReportConfig(uint64_t host, std::string_view agent, const std::map<std::string, ConfigElem>& options);
  // POST /hosts/{host}/agents/{agent}/profiles/{name}: the bytes as one
  // base64 string.
  Outcome SendProfile(uint64_t host, std::string_view agent, std::string_view name, std::string_view profile);

 private:
  Client* client_;
};

class AssertsService {
 public:
  explicit AssertsService(Client* client) : client_(client) {}
  // POST /asserts/asserts
  Outcome Create(const std::vector<Assert>& asserts);

 private:
  Client* client_;
};

class EventsService {
 public:
  explicit EventsService(Client* client) : client_(client) {}
  // POST /events. An empty Group is set to "system" in the caller's record.
  Outcome Create(Event& event);

 private:
  Client* client_;
};

class HostsService {
 public:
  explicit HostsService(Client* client) : client_(client) {}

  // GET /hosts/{host}/credentials?type={type}; "empty host type" without a
  // request when type is empty.
  ValueOutcome<StringMap> GetCredentials(uint64_t host, std::string_view type);
  // PUT /hosts/{host}/credentials?type={type}; "empty host type" as above.
  Outcome SetCredentials(uint64_t host, std::string_view type, const StringMap& credentials);
  // PUT /hosts/{host}/variables
  Outcome ReportVariables(uint64_t host, const StringMap& variables);
  // PUT /hosts/{host}/tags
  Outcome ModifyTags(uint64_t host, std::optional<std::vector<Tag>> additions,
                     std::optional<std::vector<std::string>> removals);

 private:
  Client* client_;
};

class QueriesService {
 public:
  explicit QueriesService(Client* client) : client_(client) {}
  // POST /queries/samples
  Outcome AddSamples(const std::vector<QuerySample>& samples);
  Outcome AddSamples(std::span<const QuerySample* const> samples);

 private:
  Client* client_;
};

// Handles the agent holds but performs no operation of.
class MetricsService {
 public:
  explicit MetricsService(Client* client) : client_(client) {}
  Client* client() const { return client_; }

 private:
  Client* client_;
};

class PingService {
 public:
  explicit PingService(Client* client) : client_(client) {}
  Client* client() const { return client_; }

 private:
  Client* client_;
};

class InstallTokensService {
 public:
  explicit InstallTokensService(Client* client) : client_(client) {}
  Client* client() const { return client_; }

 private:
  Client* client_;
};

}  // namespace hm::api
