// One HTTP exchange on a libcurl easy handle of its own, inside a multi
// handle that keeps connections for later exchanges: the request's target,
// the libcurl options, the reading of the response head, the loop that
// watches the cancel signal and the time limits, and the mapping of
// failures to errors.
#pragma once

#include <curl/curl.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "net/http.h"
#include "net/net.h"
#include "net/transport.h"

namespace hm::net::detail {

// Where a request goes, read from its URL.
struct Target {
  std::string method;       // "GET" when the request gives none
  std::string scheme;       // "http" or "https"
  std::string host;         // lower case, without brackets
  std::string port;         // empty for the scheme's default
  std::string host_port;    // what the dialer connects to
  std::string request_uri;  // path and query, for log lines
  std::string shown_url;    // the URL with any password hidden

  // Checks the URL, the method and the header fields.
  static Result<Target> Of(const HttpRequest& request);
  std::string Origin() const { return scheme + "://" + host_port; }
  // A request error: Get "http://host/path": detail
  std::unexpected<Error> Fail(std::string_view detail, Cause cause = Cause::None) const;
};

// Whether the request speaks TLS, to its server or to its proxy.
bool UsesTls(const Target& target, const Route& route);

// Reads one line of a response head as libcurl hands it over (a status
// line, a header, a folded continuation or the blank end) into r; true for
// a status line, which starts a new head. Takes any bytes.
bool ReadHeaderLine(std::string_view line, HttpResponse& r);

// Performs request on a new easy handle in multi, with share's DNS cache
// and TLS sessions. Connections stay cached in multi. An easy handle is
// never used twice: one that served a request keeps state of it, and
// libcurl 7.88 reads the earlier answer's freed last header when a later
// answer folds the line right after its status line. roots: what TLS
// peers are verified against (null when nothing is verified or TLS is not
// used).
Result<HttpResponse> Exchange(CURLM* multi, CURLSH* share, const HttpRequest& request, const Target& target,
                              const Route& route, const TransportSettings& settings, const TlsConfig& tls,
                              const TrustStore* roots);

}  // namespace hm::net::detail
