// One JSON-over-HTTP exchange as both of the agent's API clients make it:
// the request built from a base address, its headers and its body (JSON
// encoded and gzip-compressed), the read-only mode, the refusal of
// redirects, the send, the status check and the decoding of the answer.
// What differs between the clients (their names in errors, the text of a
// status error, the checks of the request line, the report of an unread
// answer) comes in with their ExchangeRules.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "api/json.h"
#include "base/error.h"
#include "log/log.h"
#include "net/http.h"

namespace hm::net::detail {
class Transport;
}

namespace hm::api {

// The answer to one request. Its body has always been consumed by the time
// the exchange returns.
struct ApiResponse {
  int status_code = 0;
  std::string Status;  // status line, "200 OK"
  net::Headers header;
  int64_t content_length = -1;  // -1 when not announced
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

// gzip of data at level (-1: default level).
Result<std::string> Gzip(std::string_view data, int level);

// The headers of every request: the five fixed ones (the token as a bearer
// and the user agent among them), then extra under canonical names
// ("content-type" -> "Content-Type"), replacing a fixed one of that name.
std::map<std::string, std::string> RequestHeaders(std::string_view token, std::string_view userAgent,
                                                  const std::map<std::string, std::string>& extra = {});

// A process-wide base address (no trailing path), set from an option before
// the first request and read by every request.
class BaseAddress {
 public:
  explicit BaseAddress(std::string_view initial) : uri_(initial) {}

  std::string Get() const;
  void Set(std::string uri);
  // Get() + "/" + version + path (+ "?" and the encoded query, keys sorted).
  std::string Url(std::string_view version, std::string_view path, const Query& query = {}) const;

 private:
  mutable std::mutex mu_;
  std::string uri_;
};

// How one client's exchanges go; fixed when the client is made.
struct ExchangeRules {
  // The client's name in the error of a refused redirect: "api-client" (a
  // literal: only the view is kept).
  std::string_view client;
  // Dry-run mode: requests other than GET and HEAD are not sent and succeed
  // with a synthetic "200 OK".
  bool readOnly = false;
  bool gzipEnabled = true;
  int compressionLevel = -1;  // gzip level; -1 is the compressor's default
  std::chrono::milliseconds timeout{60000};
  size_t max_response_body = net::HttpRequest{}.max_body;
  // Whether the method and the URL are checked before anything is sent
  // (otherwise the transport's own checks stand).
  bool check_request_line = false;
  // The error of a non-2xx answer, given the request-body bytes sent
  // (required).
  Error (*status_error)(const net::HttpResponse& answer, uint64_t sent) = nullptr;
  // Where an answer body that no result reads is reported; absent: nowhere.
  std::optional<log::Logger> log;
};

// The rules that follow from the fields both clients' options have.
template <typename Options>
ExchangeRules SharedRules(std::string_view client, const Options& o) {
  return {.client = client,
          .readOnly = o.readOnly,
          .gzipEnabled = o.gzipEnabled,
          .compressionLevel = o.compressionLevel,
          .timeout = o.timeout,
          .max_response_body = o.max_response_body};
}

class JsonExchange {
 public:
  // headers: those of every request (RequestHeaders).
  JsonExchange(ExchangeRules rules, std::map<std::string, std::string> headers);

  // What one exchange came to, and the request-body bytes it sent when it
  // sent anything (also when the send then failed).
  struct Done {
    Outcome outcome;
    std::optional<uint64_t> sent;
  };

  // Sends one request to url through transport (null: the process-wide
  // one). A JsonValue or EncodedJson body is sent as JSON, gzip-compressed
  // when the rules say so, else followed by a newline. The answer body is
  // decoded into result, also for non-2xx answers; path names the request in
  // the report of an unread answer.
  Done Run(std::string_view method, std::string_view path, std::string url, const Body& body, const Target& result,
           net::detail::Transport* transport = nullptr) const;

  const std::map<std::string, std::string>& Headers() const { return headers_; }

 private:
  const ExchangeRules rules_;
  const std::map<std::string, std::string> headers_;
};

}  // namespace hm::api
