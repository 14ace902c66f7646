// The standard environment rule for HTTP proxies: HTTP_PROXY for http URLs,
// HTTPS_PROXY for https URLs (upper or lower case names), with the
// exceptions of NO_PROXY; "localhost" and loopback addresses never use a
// proxy.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/address.h"
#include "net/url.h"

namespace hm::net {

class EnvProxyRule {
 public:
  // Values as the variables hold them; empty for unset. cgi: a CGI request
  // is being served (REQUEST_METHOD set), where HTTP_PROXY is not trusted.
  EnvProxyRule(std::string_view httpProxy, std::string_view httpsProxy, std::string_view noProxy, bool cgi);
  // Reads HTTP_PROXY/http_proxy, HTTPS_PROXY/https_proxy, NO_PROXY/no_proxy
  // and REQUEST_METHOD.
  static EnvProxyRule FromEnvironment();

  // The proxy for a request to scheme://host:port (host without brackets,
  // port empty for the scheme's default); none means direct. An unreadable
  // proxy value is an error of every request that would use it.
  Result<std::optional<Url>> ProxyFor(std::string_view scheme, std::string_view host, std::string_view port) const;

 private:
  struct IpMatch {
    IP ip;
    std::string port;
  };
  struct DomainMatch {
    std::string suffix;  // begins with "."
    std::string port;
    bool match_bare;  // also the domain itself (the entry had no leading ".")
  };

  bool UseProxy(std::string_view host, std::string_view port) const;

  std::optional<Result<Url>> http_;
  std::optional<Result<Url>> https_;
  bool cgi_ = false;
  bool all_ = false;  // NO_PROXY=*
  std::vector<IPNet> nets_;
  std::vector<IpMatch> ips_;
  std::vector<DomainMatch> domains_;
};

}  // namespace hm::net
