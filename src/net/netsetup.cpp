#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <mutex>

#include "net/exchange.h"
#include "net/net.h"
#include "net/proxy.h"
#include "net/transport.h"

namespace hm::net {

namespace detail {
// Written at build time from the build machine's CA bundle (ca_bundle.cpp).
extern const char kEmbeddedRootCertsPem[];
extern const size_t kEmbeddedRootCertsPemSize;
}  // namespace detail

void GlobalInit() {
  static std::once_flag once;
  // Concurrent first callers block here until libcurl's initialisation has finished, so none goes
  // on with it half done.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view EmbeddedRootCerts() { return {detail::kEmbeddedRootCertsPem, detail::kEmbeddedRootCertsPemSize}; }

size_t LoadCaRootCerts() {
  static std::mutex mu;
  static size_t count = 0;
  std::lock_guard lock(mu);
  if (count > 0) return count;
  std::string_view pem = EmbeddedRootCerts();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                &BIO_free);
  size_t found = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509_free(cert);
    ++found;
  }
  ERR_clear_error();
  if (found == 0) throw Fault("invalid PEM");
  count = found;
  return count;
}

Status NetSetup(std::string_view proxyURI, bool overrideOsCerts, bool skipCerts,
                const TransportSettings& settings) {
  GlobalInit();
  using Mode = detail::ProxyConfig::Mode;
  // Nothing process-wide changes until the whole set-up has been checked.
  auto direct = std::make_shared<TimeoutDialer>(settings.dial_timeout);

  detail::ProxyConfig config;
  config.direct = direct;
  if (proxyURI == "auto") {
    auto fromEnv = proxy::FromEnvironment(direct);
    if (fromEnv != direct) {
      config.mode = Mode::Dialer;
      config.dialer = std::move(fromEnv);
    } else {
      config.mode = Mode::Environment;
      config.env = EnvProxyRule::FromEnvironment();
    }
  } else if (!proxyURI.empty()) {
    auto url = ParseProxyUrl(proxyURI);
    if (!url) return std::unexpected(url.error());
    if (url->scheme == "socks5" || url->scheme == "socks") {
      auto dialer = proxy::FromURL(*url, direct);
      if (!dialer) return std::unexpected(dialer.error());
      config.mode = Mode::Dialer;
      config.dialer = std::move(*dialer);
    } else if (url->scheme == "http" || url->scheme == "https") {
      config.mode = Mode::HttpProxy;
      config.http_proxy = std::move(*url);
    } else {
      return Fail("unknown scheme " + url->scheme, kind::kErrorString);
    }
  }

  detail::TlsConfig tls;
  tls.skip_verify = skipCerts;
  if (overrideOsCerts) {
    LoadCaRootCerts();
    tls.embedded_roots = true;
  }
  proxy::SetDirect(direct);
  detail::InstallTransport(std::make_shared<detail::Transport>(settings, std::move(config), tls));
  return {};
}

Result<std::string> DescribeRoute(std::string_view url) {
  GlobalInit();
  HttpRequest request;
  request.url = std::string(url);
  // The request has the default method and no headers, so a failure here can only come from the
  // URL.
  auto target = detail::Target::Of(request);
  if (!target) return std::unexpected(target.error());
  auto route = detail::DefaultTransport()->RouteFor(target->scheme, target->host, target->port);
  if (!route) return std::unexpected(route.error());
  return route->Describe();
}

}  // namespace hm::net
