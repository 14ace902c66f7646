// One HTTP/1.1 exchange through the process-wide transport that NetSetup
// configures (time limits, proxies, certificates, shared connection cache).
// Every HTTP client of the program sends through Do().
#pragma once

#include <strings.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/signal.h"

namespace hm::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of the header called name (in any case), or null.
inline const std::string* FindHeader(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && strncasecmp(key.c_str(), name.data(), name.size()) == 0) return &value;
  }
  return nullptr;
}

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;                 // sent as given, in order
  std::string body;                // sent with a Content-Length when has_body
  bool has_body = false;
  // Limit of the whole exchange (connect, send, response head and body).
  std::chrono::milliseconds timeout{60000};
  // Closing it cancels the request.
  Signal cancel;
  // Answers with larger bodies fail rather than fill memory. The service's
  // largest answer is the agent's configuration map: a few hundred short
  // options, some KB; 1 MiB leaves a wide margin. Worst case per request in
  // flight: the body string up to 2 MiB while it grows (capacity doubling)
  // plus a response head of at most 64 KiB held as name/value pairs.
  size_t max_body = 1u << 20;
};

struct HttpResponse {
  int status = 0;
  std::string status_line;         // "404 Not Found"
  Headers headers;                 // as received, names as sent by the server
  int64_t content_length = -1;     // announced length; -1 when not announced
  std::string body;
};

// Performs the request. Redirects are never followed: a 3xx answer comes back
// as a response. Transport failures are errors whose cause tells name
// resolution, refused connections, time-outs and cancellation apart.
Result<HttpResponse> Do(const HttpRequest& request);

}  // namespace hm::net
