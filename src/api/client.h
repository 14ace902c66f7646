// The client of the service's HTTP API: one per API token, shared by every
// task that reports to the service. Every operation goes through
// makeRequest, which sets the fixed headers, compresses JSON bodies, honours
// the read-only mode, turns non-2xx answers into errors, decodes answers and
// counts the traffic read by GetStats.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "api/endpoint.h"
#include "api/json.h"
#include "api/services.h"
#include "base/error.h"
#include "log/log.h"
#include "net/http.h"

namespace hm::api {

inline constexpr std::string_view kLibraryVersion = "v0.2.4";

// The answer to one request. Its body has always been consumed by the time
// makeRequest returns.
struct ApiResponse {
  int StatusCode = 0;
  std::string Status;  // status line, "200 OK"
  net::Headers Header;
  int64_t ContentLength = -1;  // -1 when not announced
};

// What a request came to: the answer, when one came back, and the error,
// when it failed. A non-2xx answer carries both.
struct Outcome {
  std::optional<ApiResponse> response;
  std::optional<Error> error;

  bool ok() const { return !error; }
};

// An outcome together with a decoded value.
template <typename T>
struct ValueOutcome : Outcome {
  T value;
};

// A request body sent as it is (or gzip-compressed when gzipIt is set and the
// client compresses).
struct Stream {
  std::string data;
  std::string contentType = "application/json";
  std::string contentEncoding;
  bool gzipIt = false;
};

// A result that receives the raw answer body. Its non-empty contentType and
// contentEncoding are sent as "Accept" and "Accept-Encoding".
struct StreamWriter {
  std::string* sink = nullptr;
  std::string contentType;
  std::string contentEncoding;
};

// A result that takes the one JSON value read from the answer.
using JsonTarget = std::function<Status(const nlohmann::json&)>;

using Body = std::variant<std::monostate, Stream, JsonValue, EncodedJson>;
using Target = std::variant<std::monostate, StreamWriter, JsonTarget>;
using Query = std::map<std::string, std::string>;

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
  std::map<std::string, uint64_t> bytesPerKey;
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
  size_t maxResponseBody = net::HttpRequest{}.max_body;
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
  Outcome makeRequest(std::string_view method, std::string_view path, const Query& query,
                      const Body& body, const Target& result);

  // This client's counters.
  Stats GetStats() const;

  // Headers set on every request, under their canonical names.
  const std::map<std::string, std::string>& Headers() const { return headers_; }

  AgentsService Agents{this};
  AssertsService Asserts{this};
  EventsService Events{this};
  HostsService Hosts{this};
  MetricsService Metrics{this};
  PingService Ping{this};
  QueriesService Queries{this};
  InstallTokensService Tokens{this};

 private:
  Outcome send(std::string_view method, std::string_view path, const Query& query,
               const Stream* body, const Target& result);
  void count(std::string_view path, uint64_t sent);

  const ClientOptions options_;
  const std::map<std::string, std::string> headers_;

  mutable std::mutex statsMux_;
  std::map<std::string, uint64_t> bytesSent_;  // guarded by statsMux_
  uint64_t requestCount_ = 0;                  // guarded by statsMux_
};

// A client for the token, registered for the process-wide GetStats.
std::shared_ptr<Client> NewClient(std::string token, ClientOptions options = {});

// The counters of every live client added together.
Stats GetStats();

// gzip of data at level (-1: default level).
Result<std::string> Gzip(std::string_view data, int level);

}  // namespace hm::api
