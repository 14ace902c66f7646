// The transport behind Do(): one libcurl set-up shared by every request of
// the process. Our dialers open the TCP connections (direct, SOCKS5 or
// per-host) and hand them to libcurl already connected; libcurl speaks
// HTTP/1.1 and TLS, and talks to HTTP proxies itself.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/dial.h"
#include "net/env_proxy.h"
#include "net/http.h"
#include "net/net.h"
#include "net/trust_store.h"
#include "net/url.h"

namespace hm::net::detail {

// Which proxy, if any, requests use.
struct ProxyConfig {
  enum class Mode {
    None,          // every connection from direct
    Dialer,        // every connection from dialer (SOCKS5 or per-host)
    HttpProxy,     // every request through http_proxy, except 169.254.* hosts
    Environment,   // env decides per request
  };
  Mode mode = Mode::None;
  std::shared_ptr<Dialer> direct;
  std::shared_ptr<Dialer> dialer;
  std::optional<Url> http_proxy;
  std::optional<EnvProxyRule> env;
};

struct TlsConfig {
  bool skip_verify = false;     // any certificate, any name
  bool embedded_roots = false;  // trust the built-in roots, not the system's
  // A PEM bundle trusted in place of the system's bundle file (tests).
  std::string ca_file;
};

// How one request travels.
struct Route {
  std::shared_ptr<Dialer> dialer;  // opens the TCP connection
  std::optional<Url> http_proxy;   // libcurl speaks to this proxy over it
  std::string Describe() const;
};

class Transport {
 public:
  Transport(const TransportSettings& settings, ProxyConfig proxy, TlsConfig tls);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Safe for any number of concurrent callers.
  Result<HttpResponse> Do(const HttpRequest& request);
  // Drops the idle slots and with them their connections.
  void CloseIdleConnections();
  // host without brackets; port empty for the scheme's default.
  Result<Route> RouteFor(std::string_view scheme, std::string_view host, std::string_view port) const;

 private:
  struct Slot;
  struct Share;

  std::unique_ptr<Slot> TakeSlot(const std::string& origin);
  void ReturnSlot(std::unique_ptr<Slot> slot);
  // The roots every handshake verifies against, read at the first handshake.
  const TrustStore& Roots();

  const TransportSettings settings_;
  const ProxyConfig proxy_;
  const TlsConfig tls_;
  std::unique_ptr<Share> share_;
  std::once_flag rootsOnce_;
  std::shared_ptr<TrustStore> roots_;

  std::mutex mu_;  // guards idle_
  std::vector<std::unique_ptr<Slot>> idle_;
};

// The process-wide transport: the one NetSetup installed, else (before
// NetSetup) one with default settings that follows the environment rule for
// HTTP proxies.
std::shared_ptr<Transport> DefaultTransport();
void InstallTransport(std::shared_ptr<Transport> transport);

}  // namespace hm::net::detail
