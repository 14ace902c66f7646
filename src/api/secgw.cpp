// The security gateway client: request building, compression, status and
// body handling, and the direct route for loopback gateways.
#include "api/secgw.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "api/answer.h"
#include "base/json_error.h"
#include "base/strings.h"
#include "base/textform.h"
#include "net/proxy.h"
#include "net/transport.h"
#include "net/url.h"

namespace hm::api::secgw {

namespace {

// Guards the string behind baseURI(), which every request reads and SetBaseURI may replace from
// another thread.
std::mutex baseMu;
// Returns the bare reference, so callers must hold baseMu while they use it. The string is
// allocated once and never freed, so it stays usable by code that still runs during static
// destruction.
std::string& baseURI() {
  static std::string* uri = new std::string(kDefaultBaseURI);
  return *uri;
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

// Returns a copy made under the lock, so the caller's string stays valid when the address is
// replaced later.
std::string BaseURI() {
  std::lock_guard lock(baseMu);
  return baseURI();
}

void SetBaseURI(std::string uri) {
  std::lock_guard lock(baseMu);
  baseURI() = std::move(uri);
}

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

// These headers go out with each request and stay fixed for the client's life; makeRequest adds
// the content headers to its own copy.
Client::Client(std::string token, ClientOptions options)
    : options_(std::move(options)),
      headers_({
          {"Accept", "application/json"},
          {"Cache-Control", "no-cache, no-store"},
          {"Pragma", "no-cache"},
          {"Authorization", "Bearer " + token},
          {"User-Agent", fmt::format("halcyonmesh-go-sg-client/{}", kLibraryVersion)},
      }) {}

Client::~Client() = default;

std::shared_ptr<Client> NewClient(std::string token, ClientOptions options) {
  return std::make_shared<Client>(std::move(token), std::move(options));
}

// A URL that does not parse takes the shared route, as do non-loopback hosts. The direct transport
// is built on the first loopback request and then reused; call_once makes concurrent first
// requests wait for that one instance.
Result<net::HttpResponse> Client::Do(const net::HttpRequest& req) {
  auto url = net::ParseUrl(req.url);
  if (!url || !IsLoopbackHost(url->Hostname())) return net::Do(req);
  std::call_once(directOnce_, [this] {
    net::detail::ProxyConfig proxy;
    proxy.mode = net::detail::ProxyConfig::Mode::kNone;
    proxy.direct = net::proxy::Direct();
    net::detail::TlsConfig tls;
    tls.skip_verify = options_.skipVerify;
    tls.ca_file = options_.caFile;
    direct_ = std::make_shared<net::detail::Transport>(net::TransportSettings{}, std::move(proxy), tls);
  });
  return direct_->Do(req);
}

Outcome Client::makeRequest(std::string_view method, std::string_view path, const Body& body,
                            const JsonTarget& result) {
  // Read-only mode answers writes with a made-up 200 before anything is encoded or sent. The
  // result target is not called, so SaveSamples then returns no hashes and zero counters.
  if (options_.readOnly && method != "GET" && method != "HEAD") {
    ApiResponse synthetic;
    synthetic.StatusCode = 200;
    synthetic.Status = "200 OK";
    return {synthetic, std::nullopt};
  }

  net::HttpRequest req;
  req.method = std::string(method);
  req.timeout = options_.timeout;
  req.max_body = options_.maxResponseBody;
  std::map<std::string, std::string> headers = headers_;
  headers["Content-Type"] = "application/json";

  std::string data;
  bool gzipIt = false;
  bool hasBody = true;
  if (const auto* stream = std::get_if<Stream>(&body)) {
    data = stream->data;
    // A stream is compressed only if it asks for it and the client has gzip on; JSON bodies follow
    // the client option alone.
    gzipIt = stream->gzipIt;
    headers["Content-Type"] = stream->contentType;
  } else if (std::holds_alternative<JsonValue>(body) || std::holds_alternative<EncodedJson>(body)) {
    if (const auto* value = std::get_if<JsonValue>(&body)) {
      auto encoded = EncodeJson(*value);
      if (!encoded) return {std::nullopt, encoded.error()};
      data = std::move(*encoded);
    } else {
      data = std::get<EncodedJson>(body).text;
    }
    if (options_.gzipEnabled) {
      gzipIt = true;
    } else {
      // Uncompressed JSON ends in a newline; the compressed form is made from the bare text.
      data += '\n';
    }
  } else {
    hasBody = false;
  }
  if (hasBody) {
    if (options_.gzipEnabled && gzipIt) {
      auto zipped = Gzip(data, options_.compressionLevel);
      if (!zipped) return {std::nullopt, zipped.error()};
      data = std::move(*zipped);
      headers["Content-Encoding"] = "gzip";
    }
    req.body = std::move(data);
    req.has_body = true;
  }
  req.url = fmt::format("{}/{}{}", BaseURI(), ApiVersion, path);
  req.headers.assign(headers.begin(), headers.end());

  auto answer = Do(req);
  if (!answer) return {std::nullopt, answer.error()};
  net::HttpResponse& r = *answer;
  Outcome out;
  out.response = ApiResponse{r.status, r.status_line, r.headers, r.content_length};
  // A redirect is reported as an error with its response attached, and its body is not decoded.
  if (IsRedirect(r)) {
    out.error = RedirectError("sg-client", method, req.url);
    return out;
  }
  // No return here: the body of an error answer is still offered to the target below.
  if (r.status > 299) out.error = Error("HTTP Status Code: " + r.status_line);

  if (result && r.content_length != 0 && method != "HEAD") {
    Status decoded;
    if (IsBlank(r.body)) {
      // A blank body is an error only when a positive length was announced. Otherwise the target
      // is not called and the caller's value keeps its defaults.
      if (r.content_length > 0) decoded = Fail("EOF", "json", Cause::Eof);
    } else {
      std::istringstream in(r.body);
      nlohmann::json j;
      try {
        in >> j;
        // Inside the try because a target may itself throw a JSON exception, which is then
        // reported like a parse failure.
        decoded = result(j);
      } catch (const nlohmann::json::exception& e) {
        decoded = Fail("invalid JSON in answer: " + JsonErrorText(e.what()), "json");
      }
    }
    // The status error takes precedence: a 500 with an undecodable body reports the 500.
    if (!decoded && !out.error) out.error = decoded.error();
  }
  return out;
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
