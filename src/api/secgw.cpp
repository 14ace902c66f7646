// The security gateway client: the gateway's rules for the exchange, its
// records, and the direct route for loopback gateways.
#include "api/secgw.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <utility>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/textform.h"
#include "net/proxy.h"
#include "net/transport.h"
#include "net/url.h"

namespace hm::api::secgw {

namespace {

BaseAddress& GatewayAddress() {
  static auto* address = new BaseAddress(kDefaultBaseURI);  // tasks left running at exit still read it
  return *address;
}

Error StatusError(const net::HttpResponse& answer, uint64_t /*sent*/) {
  return Error("HTTP Status Code: " + answer.status_line);
}

ExchangeRules GatewayRules(const ClientOptions& o) {
  ExchangeRules rules = SharedRules("sg-client", o);
  rules.status_error = StatusError;
  return rules;
}

// A missing or null member counts as 0, so the service may leave counters out. A number written as
// 3.0 or "3" is not an integer here and fails.
Result<int64_t> IntMember(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return 0;
  if (!it->is_number_integer()) return Fail(fmt::format("json: {} is not an integer", key), "json");
  return it->get<int64_t>();
}

}  // namespace

std::string BaseURI() { return GatewayAddress().Get(); }
void SetBaseURI(std::string uri) { GatewayAddress().Set(std::move(uri)); }

JsonValue ToJson(const RawJsonString& r) {
  // Empty text must not reach JsonRaw, since it is not a JSON value; a sample without a plan thus
  // carries "plan": null.
  if (r.text.empty()) return nullptr;
  return JsonRaw(r.text);
}

JsonValue ToJson(const QuerySample& q) {
  JsonValue j = JsonValue::object();
  j["text"] = q.Text;
  j["plan"] = ToJson(q.Plan);
  j["planErrMsg"] = q.PlanErrMsg;
  if (!q.HmSgID.empty()) j["hmsgId"] = q.HmSgID;
  return j;
}

// Decides in Client::Do whether a request skips the proxy. Names are compared in lower case and
// after dropping one trailing dot, so "LOCALHOST." matches. No name is resolved: other host names
// give false even if they would resolve to 127.0.0.1.
bool IsLoopbackHost(std::string_view host) {
  std::string h = Lower(host);
  if (h.ends_with('.')) h.pop_back();
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

Client::Client(std::string token, ClientOptions options)
    : options_(std::move(options)),
      exchange_(GatewayRules(options_),
                RequestHeaders(token, fmt::format("halcyonmesh-go-sg-client/{}", kLibraryVersion))) {}

Client::~Client() = default;

std::shared_ptr<Client> NewClient(std::string token, ClientOptions options) {
  return std::make_shared<Client>(std::move(token), std::move(options));
}

net::detail::Transport* Client::RouteFor(const std::string& url) {
  auto parsed = net::ParseUrl(url);
  if (!parsed || !IsLoopbackHost(parsed->Hostname())) return nullptr;
  std::call_once(directOnce_, [this] {
    net::detail::ProxyConfig proxy;
    proxy.mode = net::detail::ProxyConfig::Mode::None;
    proxy.direct = net::proxy::Direct();
    net::detail::TlsConfig tls;
    tls.skip_verify = options_.skip_verify;
    tls.ca_file = options_.ca_file;
    direct_ = std::make_shared<net::detail::Transport>(net::TransportSettings{}, std::move(proxy), tls);
  });
  return direct_.get();
}

Outcome Client::makeRequest(std::string_view method, std::string_view path, const Body& body,
                            const JsonTarget& result) {
  std::string url = GatewayAddress().Url(ApiVersion, path);
  net::detail::Transport* route = RouteFor(url);
  return exchange_.Run(method, path, std::move(url), body, result ? Target(result) : Target(), route).outcome;
}

SaveSamplesOutcome QueriesService::SaveSamples(const std::vector<QuerySample>& samples) {
  JsonValue list = JsonValue::array();
  for (const auto& s : samples) list.push_back(ToJson(s));
  SaveSamplesOutcome out;
  SaveSamplesResponse& v = out.value;
  // The target writes through a reference to out.value, which is sound because makeRequest calls
  // it before returning.
  JsonTarget target = [&v](const nlohmann::json& j) -> Status {
    if (!j.is_object()) return Fail("json: answer is not an object", "json");
    if (auto it = j.find("hashes"); it != j.end() && !it->is_null()) {
      if (!it->is_array()) return Fail("json: hashes is not a list", "json");
      for (const auto& h : *it) {
        if (!h.is_string()) return Fail("json: a hash is not a string", "json");
        // Hashes are stored as they are read, so a bad third entry leaves the first two in
        // SampleIds beside the error.
        v.SampleIds.push_back(h.get<std::string>());
      }
    }
    auto known = IntMember(j, "known");
    auto queued = IntMember(j, "queued");
    auto overload = IntMember(j, "overload");
    // All three counters are checked before the first is stored, so a bad one leaves all of them
    // at 0.
    if (!known) return std::unexpected(known.error());
    if (!queued) return std::unexpected(queued.error());
    if (!overload) return std::unexpected(overload.error());
    v.Known = *known;
    v.Queued = *queued;
    v.Overload = *overload;
    return {};
  };
  // Assigns only the Outcome base; the value part, filled by the target during the call, is kept.
  static_cast<Outcome&>(out) = c_->makeRequest("POST", "/queries/samples", list, target);
  return out;
}

}  // namespace hm::api::secgw
