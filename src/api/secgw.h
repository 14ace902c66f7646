// The client of a site's security gateway: a local service that keeps query
// texts and plans on the site's side and hands back opaque identifiers. A
// smaller sibling of the API client: same request rules, its own headers and
// base address, no traffic counters, one service (Queries.SaveSamples). It
// makes the same exchange (api/exchange.h) with the gateway's rules.
//
// Requests to loopback hosts (127.0.0.0/8, ::1, "localhost") always go
// direct, never through a configured proxy: tunnelling them would reach the
// proxy's own loopback, and a plain-http gateway would cross the proxy in
// the clear.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/exchange.h"
#include "api/json.h"
#include "base/error.h"
#include "net/http.h"

namespace hm::api::secgw {

inline constexpr std::string_view kDefaultBaseURI = "https://127.0.0.1:1237";
inline constexpr std::string_view ApiVersion = "v1";
inline constexpr std::string_view kLibraryVersion = "v0.1";

// Process-wide gateway address (no trailing path); the agent sets it from
// its option before making the client.
std::string BaseURI();
void SetBaseURI(std::string uri);

// JSON text carried verbatim: written as null when empty, else embedded as
// a JSON value (validated and compacted; invalid JSON fails the encoding).
struct RawJsonString {
  std::string text;
  bool operator==(const RawJsonString&) const = default;
};

struct QuerySample {
  std::string Text;
  RawJsonString Plan;
  std::string PlanErrMsg;
  std::string HmSgID;  // "hmsgId", omitted when empty
  bool operator==(const QuerySample&) const = default;
};

JsonValue ToJson(const RawJsonString& r);
JsonValue ToJson(const QuerySample& q);

struct SaveSamplesResponse {
  std::vector<std::string> SampleIds;  // "hashes"
  int64_t Known = 0;
  int64_t Queued = 0;
  int64_t Overload = 0;
};

struct SaveSamplesOutcome : Outcome {
  SaveSamplesResponse value;
};

struct ClientOptions {
  bool readOnly = false;
  bool gzipEnabled = true;
  int compressionLevel = -1;
  std::chrono::milliseconds timeout{60000};
  size_t max_response_body = net::HttpRequest{}.max_body;
  // TLS of the direct route used for loopback gateways; give it the same
  // certificate choices the process-wide transport was set up with.
  bool skip_verify = false;
  std::string ca_file;  // PEM bundle trusted instead of the system's
};

class Client;

class QueriesService {
 public:
  explicit QueriesService(Client* c) : c_(c) {}
  // POST "/queries/samples". On success the caller expects one hash per
  // sample, in order; it checks that itself.
  SaveSamplesOutcome SaveSamples(const std::vector<QuerySample>& samples);

 private:
  Client* c_;
};

class Client {
 public:
  Client(std::string token, ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // A JsonValue body is encoded and (with gzip on) compressed; the answer is
  // decoded into result, also for non-2xx answers.
  Outcome makeRequest(std::string_view method, std::string_view path, const Body& body, const JsonTarget& result);

  const std::map<std::string, std::string>& Headers() const { return exchange_.Headers(); }

  QueriesService Queries{this};

 private:
  // The direct route for a loopback gateway; null: the process-wide one.
  net::detail::Transport* RouteFor(const std::string& url);

  const ClientOptions options_;
  const JsonExchange exchange_;
  std::once_flag directOnce_;
  std::shared_ptr<net::detail::Transport> direct_;
};

std::shared_ptr<Client> NewClient(std::string token, ClientOptions options = {});

// Whether host (no brackets, no port) names the loopback interface.
bool IsLoopbackHost(std::string_view host);

}  // namespace hm::api::secgw
