// Proxy dialers: a SOCKS5 client (with username/password authentication),
// the per-host dialer that sends excepted destinations past the proxy, and
// the constructors that make them from a URL or the environment.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/address.h"
#include "net/dial.h"
#include "net/url.h"

namespace hm::net::proxy {

// The process-wide direct dialer: a plain TCP dialer without time-outs until
// NetSetup installs its time-out-capable one. Dialers made from the
// environment forward through it, and PerHost uses it for bypassed hosts.
std::shared_ptr<Dialer> Direct();
void SetDirect(std::shared_ptr<Dialer> dialer);

// A dialer from a proxy URL: "socks5" and "socks" give a SOCKS5 dialer
// that reaches the proxy through forward (port 1080 when none is given);
// further schemes come from RegisterDialerType. Errors: "proxy: invalid URL",
// "proxy: invalid Host <host>", "proxy: invalid port in <host>",
// "proxy: unknown scheme: <scheme>".
Result<std::shared_ptr<Dialer>> FromURL(const Url& url, std::shared_ptr<Dialer> forward);

// The dialer the environment asks for: the first of SOCKS_SERVER, ALL_PROXY
// and all_proxy that gives a dialer (values without "://" read as socks://),
// wrapped in a PerHost with the exceptions of NO_PROXY (or no_proxy) when
// there are any; Direct() when none does. direct stands in for Direct()
// (NetSetup passes the dialer it is about to install).
std::shared_ptr<Dialer> FromEnvironment();
std::shared_ptr<Dialer> FromEnvironment(const std::shared_ptr<Dialer>& direct);

using DialerType = std::function<Result<std::shared_ptr<Dialer>>(const Url&, std::shared_ptr<Dialer>)>;
// Teaches FromURL a further scheme.
void RegisterDialerType(const std::string& scheme, DialerType make);

// A SOCKS5 client (RFC 1928, username/password of RFC 1929). The proxy
// resolves host names itself.
class Socks5 : public Dialer {
 public:
  Socks5(std::string user, std::string password, std::string addr, std::shared_ptr<Dialer> forward)
      : user_(std::move(user)),
        password_(std::move(password)),
        addr_(std::move(addr)),
        forward_(std::move(forward)) {}

  // Connects to the proxy and asks it for a tunnel to address. Errors read
  // "proxy: ..." and name the proxy's address, never the credentials.
  // Without ctx the whole dial is bounded by the forward dialer's dial
  // time-out (the transport's default when it has none).
  Result<Conn> DialContext(const Context* ctx, std::string_view network, std::string_view address) override;

  const std::string& addr() const { return addr_; }

 private:
  std::string user_;
  std::string password_;
  std::string addr_;  // the proxy's host:port
  std::shared_ptr<Dialer> forward_;
};

// Sends destinations to def, except the listed hosts, zones, addresses and
// networks, which go to bypass.
class PerHost : public Dialer {
 public:
  PerHost(std::shared_ptr<Dialer> def, std::shared_ptr<Dialer> bypass)
      : def_(std::move(def)), bypass_(std::move(bypass)) {}

  // A comma-separated list: "10.0.0.0/8" networks, "192.168.1.5" addresses,
  // "*.corp.example" or ".corp.example" zones (which also match the bare
  // domain), anything else an exact host name. Blanks around items are
  // dropped; networks that do not parse are ignored.
  void AddFromString(std::string_view text);
  void AddNetwork(const IPNet& net) { bypassNetworks_.push_back(net); }
  void AddIP(const IP& ip) { bypassIPs_.push_back(ip); }
  // A domain suffix; a leading "." is added when missing.
  void AddZone(std::string_view zone);
  void AddHost(std::string_view host);

  // Whether host (no port) goes past the proxy.
  bool Bypasses(std::string_view host) const;

  Result<Conn> DialContext(const Context* ctx, std::string_view network, std::string_view address) override;

 private:
  std::shared_ptr<Dialer> def_;
  std::shared_ptr<Dialer> bypass_;
  std::vector<IPNet> bypassNetworks_;
  std::vector<IP> bypassIPs_;
  std::vector<std::string> bypassZones_;
  std::vector<std::string> bypassHosts_;
};

}  // namespace hm::net::proxy
