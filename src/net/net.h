// Network set-up of the process: the one transport that carries every HTTP
// request (time limits, certificate checking, proxies, root certificates),
// installed once at start-up by NetSetup.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace hm::net {

// Initialises libcurl for the process, once; later calls do nothing. Call
// it before any thread starts (NetSetup and Do call it too).
void GlobalInit();

// The transport's time limits. The defaults are the program's; tests
// shorten them.
struct TransportSettings {
  // Connecting, per dial; TCP keep-alive probes every 3/4 of it.
  std::chrono::milliseconds dial_timeout{30000};
  // From the request being written to the response head arriving.
  std::chrono::milliseconds response_header_timeout{30000};
  // From the TCP connection being up to the TLS handshake being done.
  std::chrono::milliseconds tls_handshake_timeout{15000};
  // Connections idle for longer are not reused.
  std::chrono::milliseconds idle_conn_timeout{180000};
};

// Builds the process-wide transport and installs it for Do():
//   proxyURI ""       no proxy;
//   "auto"            a SOCKS5 proxy from SOCKS_SERVER / ALL_PROXY / all_proxy
//                     (with NO_PROXY exceptions), else the HTTP_PROXY /
//                     HTTPS_PROXY / NO_PROXY rule;
//   "socks5://..."    every connection through that SOCKS5 proxy ("socks"
//                     alike);
//   "http(s)://..."   every request through that HTTP proxy, except requests
//                     to hosts beginning with "169.254." (link-local metadata
//                     services), which go direct.
// overrideOsCerts: TLS trusts the root certificates built into the program
// instead of the system's. skipCerts: TLS accepts any certificate and name.
// Errors: URL parse errors, "unknown scheme <scheme>" and the proxy URL
// errors of proxy::FromURL; the transport in place is then kept.
Status NetSetup(std::string_view proxyURI, bool overrideOsCerts, bool skipCerts,
                const TransportSettings& settings = {});

// Closes the connections the installed transport keeps for reuse (requests
// in flight keep theirs). Servers that wait for idle clients to go, such as
// test servers being stopped, need this.
void CloseIdleConnections();

// How the installed transport carries a request to url: "direct",
// "proxy <proxy URL, password hidden>" or "dialer" (a SOCKS5 or per-host
// dialer), or the error that request would fail with. For logs and tests.
Result<std::string> DescribeRoute(std::string_view url);

// The root certificates built into the program, as PEM text.
std::string_view EmbeddedRootCerts();
// Reads the built-in root certificates, once per process (later calls give
// the first count). A bundle without a usable certificate is a programming
// error: Fault "invalid PEM".
size_t LoadCaRootCerts();

}  // namespace hm::net
