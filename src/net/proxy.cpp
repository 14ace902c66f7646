#include "net/proxy.h"

#include <map>
#include <mutex>

#include "base/strings.h"

namespace hm::net::proxy {

namespace {

using kind::kErrorString;

std::mutex& DirectMutex() {
  static std::mutex mu;
  return mu;
}

// Returns a reference to the shared slot itself, so callers must hold DirectMutex for as long as
// they use it. Until SetDirect is called it holds a TimeoutDialer built with a zero time-out.
std::shared_ptr<Dialer>& DirectSlot() {
  static std::shared_ptr<Dialer> direct = std::make_shared<TimeoutDialer>(std::chrono::nanoseconds::zero());
  return direct;
}

std::mutex registryMu;
std::map<std::string, DialerType>& Registry() {
  static std::map<std::string, DialerType> types;
  return types;
}

// A port given in a proxy URL: 1 to 65535.
bool ValidProxyPort(std::string_view port) {
  // The limit of five digits also keeps std::stoi from overflowing: "99999" still converts and is
  // then refused by the range check, as is "0".
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  int value = std::stoi(std::string(port));
  return value >= 1 && value <= 65535;
}

}  // namespace

std::shared_ptr<Dialer> Direct() {
  std::lock_guard lock(DirectMutex());
  // The returned copy shares ownership, so a dialer in use outlives its replacement by SetDirect.
  return DirectSlot();
}

void SetDirect(std::shared_ptr<Dialer> dialer) {
  std::lock_guard lock(DirectMutex());
  DirectSlot() = std::move(dialer);
}

void RegisterDialerType(const std::string& scheme, DialerType make) {
  std::lock_guard lock(registryMu);
  // Registering a scheme again replaces its earlier factory. "socks5" and "socks" are handled by
  // FromURL before it looks here, so entries for them have no effect.
  Registry()[scheme] = std::move(make);
}

Result<std::shared_ptr<Dialer>> FromURL(const Url& url, std::shared_ptr<Dialer> forward) {
  if (url.host.empty() || url.scheme.empty()) return Fail("proxy: invalid URL", std::string(kErrorString));
  std::string user, password;
  if (url.has_user) {
    user = url.user;
    if (url.has_password) password = url.password;
  }
  std::string host = url.host;
  // A host that doesn't split is retried with the usual SOCKS port: "proxy.example" becomes
  // "proxy.example:1080". If that fails too, the host itself is malformed.
  if (!SplitHostPort(host)) {
    if (!SplitHostPort(host + ":1080")) return Fail("proxy: invalid Host " + host, std::string(kErrorString));
    host += ":1080";
  }
  if (!ValidProxyPort(SplitHostPort(host)->second)) {
    return Fail("proxy: invalid port in " + host, std::string(kErrorString));
  }
  if (url.scheme == "socks5" || url.scheme == "socks") {
    return std::make_shared<Socks5>(std::move(user), std::move(password), std::move(host), std::move(forward));
  }
  DialerType make;
  {
    // The factory is copied under the lock but called after its release, so it may itself call
    // FromURL or RegisterDialerType without deadlocking.
    std::lock_guard lock(registryMu);
    auto it = Registry().find(url.scheme);
    if (it != Registry().end()) make = it->second;
  }
  if (make) return make(url, std::move(forward));
  return Fail("proxy: unknown scheme: " + url.scheme, std::string(kErrorString));
}

std::shared_ptr<Dialer> FromEnvironment() { return FromEnvironment(Direct()); }

std::shared_ptr<Dialer> FromEnvironment(const std::shared_ptr<Dialer>& direct) {
  for (const char* name : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy"}) {
    std::string value = GetEnv(name);
    if (value.empty()) continue;
    if (value.find("://") == std::string::npos) value = "socks://" + value;
    auto url = ParseProxyUrl(value);
    if (!url) continue;
    auto dialer = FromURL(*url, direct);
    if (!dialer) continue;
    std::string noProxy = GetEnv("NO_PROXY");
    if (noProxy.empty()) noProxy = GetEnv("no_proxy");
    if (noProxy.empty()) return *dialer;
    auto perHost = std::make_shared<PerHost>(*dialer, direct);
    perHost->AddFromString(noProxy);
    return perHost;
  }
  return direct;
}

void PerHost::AddFromString(std::string_view text) {
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view item = Trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (item.empty()) continue;
    if (item.find('/') != std::string_view::npos) {
      if (auto net = ParseCIDR(item)) AddNetwork(*net);
      continue;
    }
    if (auto ip = ParseIP(item)) {
      AddIP(*ip);
      continue;
    }
    if (item.starts_with("*.")) {
      AddZone(item.substr(1));
      continue;
    }
    AddHost(item);
  }
}

void PerHost::AddZone(std::string_view zone) {
  if (zone.ends_with('.')) zone.remove_suffix(1);
  std::string z(zone);
  // Zones are stored with a leading dot and no trailing one; Bypasses relies on that dot.
  if (!z.starts_with('.')) z.insert(z.begin(), '.');
  bypassZones_.push_back(std::move(z));
}

void PerHost::AddHost(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  bypassHosts_.emplace_back(host);
}

bool PerHost::Bypasses(std::string_view host) const {
  // An IP address is compared with networks and IPs only, and a name with zones and hosts only;
  // names aren't resolved to test them against networks.
  if (auto ip = ParseIP(host)) {
    for (const auto& net : bypassNetworks_) {
      if (net.Contains(*ip)) return true;
    }
    for (const auto& known : bypassIPs_) {
      if (known == *ip) return true;
    }
    return false;
  }
  for (const auto& zone : bypassZones_) {
    if (host.ends_with(zone) || host == std::string_view(zone).substr(1)) return true;
  }
  for (const auto& known : bypassHosts_) {
    if (host == known) return true;
  }
  return false;
}

// The split serves only to choose the dialer, which receives the address unchanged; an address
// that doesn't split fails before any dialling.
Result<Conn> PerHost::DialContext(const Context* ctx, std::string_view network, std::string_view address) {
  auto hostPort = SplitHostPort(address);
  if (!hostPort) return std::unexpected(hostPort.error());
  const auto& dialer = Bypasses(hostPort->first) ? bypass_ : def_;
  return dialer->DialContext(ctx, network, address);
}

}  // namespace hm::net::proxy
