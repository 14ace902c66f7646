#include "net/transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>

#include "net/exchange.h"
#include "net/proxy.h"

namespace hm::net {

namespace detail {

namespace {

// Idle slots (each with its own connection cache) kept for reuse. One
// cache shared by concurrent requests is not safe in libcurl.
constexpr size_t kMaxIdleSlots = 8;

}  // namespace

// The DNS cache and TLS sessions, shared by all slots.
struct Transport::Share {
  CURLSH* handle = curl_share_init();
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Share() {
    curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, &Lock);
    curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, &Unlock);
    curl_share_setopt(handle, CURLSHOPT_USERDATA, this);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Share() { curl_share_cleanup(handle); }

  // libcurl's callbacks: nothing may unwind through libcurl.
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* p) noexcept {
    static_cast<Share*>(p)->locks[static_cast<size_t>(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* p) noexcept {
    static_cast<Share*>(p)->locks[static_cast<size_t>(data)].unlock();
  }
};

// A multi handle whose connection cache keeps the connections of its
// requests for the next request that takes the slot (each request brings
// its own easy handle, see Exchange).
struct Transport::Slot {
  CURLM* multi = curl_multi_init();
  std::string origin;  // scheme://host:port of the last request
  Clock::time_point last_used;

  Slot() = default;
  bool ok() const { return multi != nullptr; }
  ~Slot() { curl_multi_cleanup(multi); }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
};

std::string Route::Describe() const {
  if (http_proxy) return "proxy " + http_proxy->Redacted();
  if (std::dynamic_pointer_cast<proxy::Socks5>(dialer) || std::dynamic_pointer_cast<proxy::PerHost>(dialer)) {
    return "dialer";
  }
  return "direct";
}

Transport::Transport(const TransportSettings& settings, ProxyConfig proxy, TlsConfig tls)
    : settings_(settings), proxy_(std::move(proxy)), tls_(tls), share_(std::make_unique<Share>()) {}

Transport::~Transport() {
  idle_.clear();  // before the share handle goes
}

std::unique_ptr<Transport::Slot> Transport::TakeSlot(const std::string& origin) {
  std::vector<std::unique_ptr<Slot>> stale;
  std::unique_ptr<Slot> slot;
  {
    std::lock_guard lock(mu_);
    auto now = Clock::now();
    // Slots idle past the idle time-out hold only dead connections.
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (now - (*it)->last_used > settings_.idle_conn_timeout) {
        stale.push_back(std::move(*it));
        it = idle_.erase(it);
      } else {
        ++it;
      }
    }
    // Prefer the slot that last talked to this origin, else the most recent.
    auto match = std::find_if(idle_.rbegin(), idle_.rend(), [&](const auto& s) { return s->origin == origin; });
    if (match != idle_.rend()) {
      slot = std::move(*match);
      idle_.erase(std::next(match).base());
    } else if (!idle_.empty()) {
      slot = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!slot) slot = std::make_unique<Slot>();
  return slot;
}

void Transport::CloseIdleConnections() {
  std::vector<std::unique_ptr<Slot>> idle;
  {
    std::lock_guard lock(mu_);
    idle.swap(idle_);
  }
}

void Transport::ReturnSlot(std::unique_ptr<Slot> slot) {
  slot->last_used = Clock::now();
  std::lock_guard lock(mu_);
  if (idle_.size() < kMaxIdleSlots) idle_.push_back(std::move(slot));
  // Else the slot closes its connections; that does not wait on the peer.
}

Result<Route> Transport::RouteFor(std::string_view scheme, std::string_view host, std::string_view port) const {
  Route direct{proxy_.direct, std::nullopt};
  switch (proxy_.mode) {
    case ProxyConfig::Mode::None:
      return direct;
    case ProxyConfig::Mode::Dialer:
      return Route{proxy_.dialer, std::nullopt};
    case ProxyConfig::Mode::HttpProxy:
      if (host.starts_with("169.254.")) return direct;
      return Route{proxy_.direct, proxy_.http_proxy};
    case ProxyConfig::Mode::Environment: {
      auto proxy = proxy_.env->ProxyFor(scheme, host, port);
      if (!proxy) return std::unexpected(proxy.error());
      if (!*proxy) return direct;
      Url url = **proxy;
      if (url.scheme == "socks5" || url.scheme == "socks5h") {
        url.scheme = "socks5";
        auto dialer = proxy::FromURL(url, proxy_.direct);
        if (!dialer) return std::unexpected(dialer.error());
        return Route{*dialer, std::nullopt};
      }
      return Route{proxy_.direct, std::move(url)};
    }
  }
  return direct;
}

const TrustStore& Transport::Roots() {
  std::call_once(rootsOnce_, [this] {
    roots_ = tls_.embedded_roots ? TrustStore::Embedded() : TrustStore::System(tls_.ca_file);
  });
  return *roots_;
}

Result<HttpResponse> Transport::Do(const HttpRequest& request) {
  auto target = Target::Of(request);
  if (!target) return std::unexpected(target.error());
  auto route = RouteFor(target->scheme, target->host, target->port);
  if (!route) return target->Fail(route.error().message, route.error().cause);
  std::unique_ptr<Slot> slot = TakeSlot(target->Origin());
  if (!slot->ok()) return target->Fail("cannot create a libcurl handle");
  const TrustStore* roots = UsesTls(*target, *route) && !tls_.skip_verify ? &Roots() : nullptr;
  auto response = Exchange(slot->multi, share_->handle, request, *target, *route, settings_, tls_, roots);
  slot->origin = target->Origin();
  ReturnSlot(std::move(slot));
  return response;
}

namespace {

std::mutex defaultMu;
// Never destroyed: tasks that the process abandons at exit (the shutdown
// event's sender) may still be using it while static destructors run.
std::shared_ptr<Transport>& DefaultSlot() {
  static auto* transport = new std::shared_ptr<Transport>;
  return *transport;
}

}  // namespace

std::shared_ptr<Transport> DefaultTransport() {
  std::lock_guard lock(defaultMu);
  auto& transport = DefaultSlot();
  if (!transport) {
    ProxyConfig proxy;
    proxy.mode = ProxyConfig::Mode::Environment;
    proxy.direct = std::make_shared<TimeoutDialer>(TransportSettings{}.dial_timeout);
    proxy.env = EnvProxyRule::FromEnvironment();
    transport = std::make_shared<Transport>(TransportSettings{}, std::move(proxy), TlsConfig{});
  }
  return transport;
}

void InstallTransport(std::shared_ptr<Transport> transport) {
  std::shared_ptr<Transport> old;
  {
    std::lock_guard lock(defaultMu);
    old = std::exchange(DefaultSlot(), std::move(transport));
  }
  // old is released here, outside the lock; requests still using it keep it.
}

}  // namespace detail

void CloseIdleConnections() {
  GlobalInit();
  detail::DefaultTransport()->CloseIdleConnections();
}

Result<HttpResponse> Do(const HttpRequest& request) {
  GlobalInit();
  return detail::DefaultTransport()->Do(request);
}

}  // namespace hm::net
