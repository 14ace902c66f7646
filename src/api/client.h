// The client of the service's HTTP API: one per API token, shared by every
// task that reports to the service. Every operation goes through
// makeRequest, which makes the exchange (api/exchange.h) with the service's
// rules and counts the traffic read by GetStats.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "api/endpoint.h"
#include "api/exchange.h"
#include "api/json.h"
#include "api/services.h"
#include "base/error.h"
#include "log/log.h"
#include "net/http.h"

namespace hm::api {

inline constexpr std::string_view kLibraryVersion = "v0.2.4";

// Targets that read a JSON object of strings into a map: the optional one
// stays absent unless the answer holds an object; the other only gains
// members. A member that is not a string (or null, read as "") is an error;
// the others are still stored.
JsonTarget DecodeInto(std::optional<StringMap>& out);
JsonTarget DecodeInto(StringMap& out);

// Traffic counters: requests sent, request-body bytes sent, and those bytes
// per first path segment.
struct Stats {
  uint64_t requests = 0;
  uint64_t bytes = 0;
  std::map<std::string, uint64_t> bytes_per_key;
};

// How a client behaves; fixed when it is made, since every task shares it.
struct ClientOptions {
  // Dry-run mode: requests other than GET and HEAD are not sent and succeed
  // with a synthetic "200 OK".
  bool readOnly = false;
  // Whether JSON bodies are gzip-compressed.
  bool gzipEnabled = true;
  // gzip level of request bodies; -1 is the compressor's default.
  int compressionLevel = -1;
  // Limit of one whole exchange.
  std::chrono::milliseconds timeout{60000};
  // Answers with larger bodies fail.
  size_t max_response_body = net::HttpRequest{}.max_body;
  // Headers sent on every request besides the fixed five (replacing one of
  // those when the name is the same).
  std::map<std::string, std::string> headers;
  // Where unexpected answer bodies are reported; absent: not reported.
  std::optional<hm::log::Logger> log;
};

class Client {
 public:
  // Use NewClient.
  Client(std::string token, ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one request to BaseURI + "/" + ApiVersion + path (+ "?" and the
  // encoded query, keys sorted). path begins with "/" and may carry its own
  // query text. A JsonValue body is encoded and, with gzip enabled, sent
  // compressed. The answer body is decoded into result (also for non-2xx
  // answers); an unexpected body is logged through the options' log.
  // Requests that went out are counted, also when they failed.
  Outcome makeRequest(std::string_view method, std::string_view path, const Query& query, const Body& body,
                      const Target& result);

  // This client's counters.
  Stats GetStats() const;

  // Headers set on every request, under their canonical names.
  const std::map<std::string, std::string>& Headers() const { return exchange_.Headers(); }

  AgentsService Agents{this};
  AssertsService Asserts{this};
  EventsService Events{this};
  HostsService Hosts{this};
  MetricsService Metrics{this};
  PingService Ping{this};
  QueriesService Queries{this};
  InstallTokensService Tokens{this};

 private:
  void count(std::string_view path, uint64_t sent);

  const JsonExchange exchange_;

  mutable std::mutex statsMux_;
  std::map<std::string, uint64_t> bytesSent_;  // guarded by statsMux_
  uint64_t requestCount_ = 0;                  // guarded by statsMux_
};

// A client for the token, registered for the process-wide GetStats.
std::shared_ptr<Client> NewClient(std::string token, ClientOptions options = {});

// The counters of every live client added together.
Stats GetStats();

}  // namespace hm::api
