/*
 * Decides from proxy settings whether a request goes through a proxy, and through which one. The
 * constructor parses the proxy values and sorts the no-proxy list into networks, addresses and
 * domains; ProxyFor picks the value for the scheme and lets UseProxy test the host against that
 * list. A proxy value that does not parse is kept as an error and reported only when a request
 * would use it.
 */
#include "net/env_proxy.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "base/textform.h"
#include "net/dial.h"

namespace hm::net {

namespace {

std::string GetenvAny(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    // An empty variable counts as unset, so the lower-case name still gets its turn.
    if (std::string v = GetEnv(name); !v.empty()) return v;
  }
  return "";
}

// A proxy value: a URL, or a bare "[user:password@]host:port" read as
// http://[user:password@]host:port.
std::optional<Result<Url>> ParseProxy(std::string_view value) {
  if (value.empty()) return std::nullopt;
  auto url = ParseProxyUrl(value);
  if (!url || url->scheme.empty() || url->host.empty()) {
    if (auto withScheme = ParseProxyUrl("http://" + std::string(value)))
      return Result<Url>(std::move(*withScheme));
  }
  if (!url) {
    return Result<Url>(Fail(
        fmt::format("invalid proxy address {}: {}", text::Quote(MaskUrlUserinfo(value)), url.error().message)));
  }
  return Result<Url>(std::move(*url));
}

}  // namespace

EnvProxyRule::EnvProxyRule(std::string_view httpProxy, std::string_view httpsProxy, std::string_view noProxy,
                           bool cgi)
    : http_(ParseProxy(httpProxy)), https_(ParseProxy(httpsProxy)), cgi_(cgi) {
  while (!noProxy.empty()) {
    size_t comma = noProxy.find(',');
    std::string item = Lower(Trim(noProxy.substr(0, comma)));
    noProxy = comma == std::string_view::npos ? std::string_view() : noProxy.substr(comma + 1);
    if (item.empty()) continue;
    if (item == "*") {
      all_ = true;
      return;
    }
    if (auto net = ParseCIDR(item)) {
      nets_.push_back(*net);
      continue;
    }
    // When the split fails, as for "example.com" or "::1", the whole item is the host and matches
    // on every port.
    std::string host = item, port;
    if (auto split = SplitHostPort(item)) {
      host = split->first;
      port = split->second;
      if (host.empty()) continue;
    }
    if (auto ip = ParseIP(host)) {
      ips_.push_back({*ip, port});
      continue;
    }
    if (host.empty()) continue;
    // "*.example.com" and ".example.com" match subdomains only; "example.com" is stored as
    // ".example.com" with matchBare set and matches itself too.
    if (host.starts_with("*.")) host.erase(0, 1);
    bool matchBare = false;
    if (!host.starts_with('.')) {
      matchBare = true;
      host.insert(host.begin(), '.');
    }
    domains_.push_back({host, port, matchBare});
  }
}

EnvProxyRule EnvProxyRule::FromEnvironment() {
  return EnvProxyRule(GetenvAny("HTTP_PROXY", "http_proxy"), GetenvAny("HTTPS_PROXY", "https_proxy"),
                      GetenvAny("NO_PROXY", "no_proxy"), !GetEnv("REQUEST_METHOD").empty());
}

bool EnvProxyRule::UseProxy(std::string_view hostIn, std::string_view port) const {
  std::string host = Lower(hostIn);
  if (host == "localhost") return false;
  auto ip = ParseIP(host);
  if (ip && ip->IsLoopback()) return false;
  if (all_) return false;
  if (ip) {
    for (const auto& net : nets_) {
      if (net.Contains(*ip)) return false;
    }
    for (const auto& m : ips_) {
      if (m.ip == *ip && (m.port.empty() || m.port == port)) return false;
    }
  }
  for (const auto& m : domains_) {
    // The stored leading dot keeps "badexample.com" from matching "example.com".
    bool hit = host.ends_with(m.suffix) || (m.match_bare && host == std::string_view(m.suffix).substr(1));
    if (hit && (m.port.empty() || m.port == port)) return false;
  }
  return true;
}

Result<std::optional<Url>> EnvProxyRule::ProxyFor(std::string_view scheme, std::string_view host,
                                                  std::string_view port) const {
  const std::optional<Result<Url>>* proxy = nullptr;
  std::string defaultPort;
  if (scheme == "https") {
    proxy = &https_;
    defaultPort = "443";
  } else if (scheme == "http") {
    proxy = &http_;
    defaultPort = "80";
    // A CGI server passes a request's Proxy header on as HTTP_PROXY, so the value may come from
    // the client.
    if (http_ && cgi_) {
      return Fail("refusing to use HTTP_PROXY value in CGI environment");
    }
  }
  if (proxy == nullptr || !proxy->has_value()) return std::optional<Url>();
  // The default port lets an entry such as "example.com:443" match an https URL that names no
  // port.
  if (!UseProxy(host, port.empty() ? std::string_view(defaultPort) : port)) return std::optional<Url>();
  const Result<Url>& url = **proxy;
  if (!url) return std::unexpected(url.error());
  return std::optional<Url>(*url);
}

}  // namespace hm::net
