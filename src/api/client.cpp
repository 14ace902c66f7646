// The service API client: the service's rules for the exchange, the
// decoding of string maps, traffic counters.
#include "api/client.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/textform.h"

namespace hm::api {

namespace {

// Every client alive, for the process-wide GetStats. Its lock is taken
// before any client's own counter lock.
struct Registry {
  std::mutex mu;
  std::vector<Client*> clients;
};

Registry& registry() {
  static Registry* r = new Registry;  // outlives clients destroyed at exit
  return *r;
}

BaseAddress& ServiceAddress() {
  static auto* address = new BaseAddress(kDefaultBaseURI);  // tasks left running at exit still read it
  return *address;
}

Error StatusError(const net::HttpResponse& answer, uint64_t sent) {
  return Error(fmt::format("HTTP Status Code: {} [sending {} bytes]", answer.status_line, sent));
}

ExchangeRules ServiceRules(const ClientOptions& o) {
  ExchangeRules rules = SharedRules("api-client", o);
  rules.check_request_line = true;
  rules.status_error = StatusError;
  rules.log = o.log;
  return rules;
}

const char* TypeWord(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

// Copies the members of an object into out. A member that is not a string
// is stored as "" and reported (the first one) once all are stored.
Status FillStringMap(StringMap& out, const nlohmann::json& j) {
  Status first;
  for (const auto& [key, value] : j.items()) {
    if (value.is_string()) {
      out[key] = value.get<std::string>();
      continue;
    }
    out[key] = "";
    if (!value.is_null() && first) {
      first = Fail(fmt::format("json: cannot unmarshal {} into the string value of {}", TypeWord(value),
                               text::Quote(key)),
                   "json");
    }
  }
  return first;
}

Status NotAMap(const nlohmann::json& j) {
  return Fail(fmt::format("json: cannot unmarshal {} into a map of strings", TypeWord(j)), "json");
}

}  // namespace

std::string BaseURI() { return ServiceAddress().Get(); }
void SetBaseURI(std::string uri) { ServiceAddress().Set(std::move(uri)); }

JsonTarget DecodeInto(std::optional<StringMap>& out) {
  return [&out](const nlohmann::json& j) -> Status {
    if (j.is_null()) return {};
    if (!j.is_object()) return NotAMap(j);
    if (!out) out.emplace();
    return FillStringMap(*out, j);
  };
}

JsonTarget DecodeInto(StringMap& out) {
  return [&out](const nlohmann::json& j) -> Status {
    if (j.is_null()) return {};
    if (!j.is_object()) return NotAMap(j);
    return FillStringMap(out, j);
  };
}

Client::Client(std::string token, ClientOptions options)
    : exchange_(ServiceRules(options),
                RequestHeaders(token, fmt::format("halcyonmesh-go-api-client/{}", kLibraryVersion),
                               options.headers)) {
  std::lock_guard lock(registry().mu);
  registry().clients.push_back(this);
}

Client::~Client() {
  std::lock_guard lock(registry().mu);
  auto& clients = registry().clients;
  clients.erase(std::remove(clients.begin(), clients.end(), this), clients.end());
}

std::shared_ptr<Client> NewClient(std::string token, ClientOptions options) {
  return std::make_shared<Client>(std::move(token), std::move(options));
}

Outcome Client::makeRequest(std::string_view method, std::string_view path, const Query& query, const Body& body,
                            const Target& result) {
  auto done = exchange_.Run(method, path, ServiceAddress().Url(ApiVersion, path, query), body, result);
  if (done.sent) count(path, *done.sent);
  return std::move(done.outcome);
}

void Client::count(std::string_view path, uint64_t sent) {
  std::string key = "_";
  if (path.starts_with('/')) {
    std::string_view rest = path.substr(1);
    rest = rest.substr(0, rest.find('/'));
    if (!rest.empty()) key = std::string(rest);
  }
  std::lock_guard lock(statsMux_);
  ++requestCount_;
  if (sent != 0) bytesSent_[key] += sent;
}

Stats Client::GetStats() const {
  Stats s;
  std::lock_guard lock(statsMux_);
  s.requests = requestCount_;
  s.bytes_per_key = bytesSent_;
  for (const auto& [key, bytes] : bytesSent_) s.bytes += bytes;
  return s;
}

Stats GetStats() {
  Stats total;
  std::lock_guard lock(registry().mu);
  for (const Client* c : registry().clients) {
    const Stats s = c->GetStats();
    total.requests += s.requests;
    total.bytes += s.bytes;
    for (const auto& [key, bytes] : s.bytes_per_key) total.bytes_per_key[key] += bytes;
  }
  return total;
}

}  // namespace hm::api
