// The service API client: request building, compression, status and body
// handling, traffic counters.
#include "base/json_error.h"
#include "api/client.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/answer.h"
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

std::mutex baseMu;
std::string& baseURI() {
  static std::string* uri = new std::string(kDefaultBaseURI);
  return *uri;
}

constexpr size_t kPayloadPrefix = 50;

bool IsTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// "content-type" -> "Content-Type"; keys with characters that cannot appear
// in a header name are left as they are.
std::string CanonicalHeaderKey(std::string_view key) {
  if (key.empty() || !std::all_of(key.begin(), key.end(), [](char c) {
        return IsTokenChar(static_cast<unsigned char>(c));
      })) {
    return std::string(key);
  }
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

// Reads the first JSON value of an answer body (anything after it is
// ignored). A body of blanks only is the end-of-input condition.
Result<nlohmann::json> ReadJson(const std::string& body) {
  if (IsBlank(body)) return Fail("EOF", "json", Cause::Eof);
  std::istringstream in(body);
  nlohmann::json j;
  try {
    in >> j;
  } catch (const nlohmann::json::exception& e) {
    return Fail("invalid JSON in answer: " + JsonErrorText(e.what()), "json");
  }
  return j;
}

const char* TypeWord(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::null: return "null";
    default: return "number";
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
      first = Fail(fmt::format("json: cannot unmarshal {} into the string value of {}",
                               TypeWord(value), text::Quote(key)),
                   "json");
    }
  }
  return first;
}

Status NotAMap(const nlohmann::json& j) {
  return Fail(fmt::format("json: cannot unmarshal {} into a map of strings", TypeWord(j)), "json");
}

// Text that may appear in a log line: the first bytes of a body, every byte
// outside the printable ASCII range shown as ".".
std::string PayloadPrefix(std::string_view body) {
  std::string out(body.substr(0, kPayloadPrefix));
  for (char& c : out) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 32 || b > 126) c = '.';
  }
  return out;
}

}  // namespace

std::string BaseURI() {
  std::lock_guard lock(baseMu);
  return baseURI();
}

void SetBaseURI(std::string uri) {
  std::lock_guard lock(baseMu);
  baseURI() = std::move(uri);
}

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

Result<std::string> Gzip(std::string_view data, int level) {
  // zlib's default set-up takes about 256 KB while it compresses (a 32 KB
  // window and hash tables to match), allocated and zeroed for every body.
  // A window larger than the body finds nothing more, so the window and the
  // hash grow with the body up to those defaults: a body of a few KB, as
  // most of the agent's are, takes tens of KB and leaves no hole that size
  // in the heap, and large ones compress as before. Every gzip reader takes
  // any window size.
  int windowBits = 9;
  while (windowBits < 15 && (size_t{1} << windowBits) < data.size()) ++windowBits;
  const int memLevel = std::clamp(windowBits - 7, 1, 8);
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, windowBits + 16, memLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Fail(fmt::format("gzip: invalid compression level: {}", level), "gzip");
  }
  // The bound is exact for the default window only (with a small one zlib
  // can need a few bytes more for a stored block): room grows while asked.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(out.data()) + zs.total_out;
    zs.avail_out = static_cast<uInt>(out.size() - zs.total_out);
    rc = deflate(&zs, Z_FINISH);
    if ((rc != Z_OK && rc != Z_BUF_ERROR) || zs.avail_out != 0) break;
    out.resize(out.size() + out.size() / 2 + 64);
  }
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Fail(fmt::format("gzip: compression failed ({})", rc), "gzip");
  return out;
}

namespace {

// The five fixed headers, then the caller's, all under canonical names.
std::map<std::string, std::string> RequestHeaders(const std::string& token,
                                                  const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> headers = {
      {"Accept", "application/json"},
      {"Cache-Control", "no-cache, no-store"},
      {"Pragma", "no-cache"},
      {"Authorization", "Bearer " + token},
      {"User-Agent", fmt::format("halcyonmesh-go-api-client/{}", kLibraryVersion)},
  };
  for (const auto& [key, value] : extra) headers[CanonicalHeaderKey(key)] = value;
  return headers;
}

}  // namespace

Client::Client(std::string token, ClientOptions options)
    : options_(std::move(options)), headers_(RequestHeaders(token, options_.headers)) {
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

Outcome Client::makeRequest(std::string_view method, std::string_view path, const Query& query,
                            const Body& body, const Target& result) {
  if (options_.readOnly && method != "GET" && method != "HEAD") {
    ApiResponse synthetic;
    synthetic.StatusCode = 200;
    synthetic.Status = "200 OK";
    return {synthetic, std::nullopt};
  }
  if (const auto* stream = std::get_if<Stream>(&body)) {
    return send(method, path, query, stream, result);
  }
  Stream json;
  if (const auto* value = std::get_if<JsonValue>(&body)) {
    auto encoded = EncodeJson(*value);
    if (!encoded) return {std::nullopt, encoded.error()};
    json.data = std::move(*encoded);
  } else if (const auto* encoded = std::get_if<EncodedJson>(&body)) {
    json.data = encoded->text;
  } else {
    return send(method, path, query, nullptr, result);
  }
  if (options_.gzipEnabled) {
    json.gzipIt = true;
  } else {
    json.data += '\n';
  }
  return send(method, path, query, &json, result);
}

Outcome Client::send(std::string_view method, std::string_view path, const Query& query,
                     const Stream* body, const Target& result) {
  net::HttpRequest req;
  req.method = std::string(method);
  req.timeout = options_.timeout;
  req.max_body = options_.maxResponseBody;

  std::string contentType = "application/json";
  std::string contentEncoding;
  if (body != nullptr) {
    contentType = body->contentType;
    contentEncoding = body->contentEncoding;
    if (options_.gzipEnabled && body->gzipIt) {
      auto zipped = Gzip(body->data, options_.compressionLevel);
      if (!zipped) return {std::nullopt, zipped.error()};
      req.body = std::move(*zipped);
      contentEncoding = "gzip";
    } else {
      req.body = body->data;
    }
    req.has_body = true;
  }
  const uint64_t sent = req.body.size();

  req.url = fmt::format("{}/{}{}", BaseURI(), ApiVersion, path);
  if (!query.empty()) {
    req.url += '?';
    req.url += text::EncodeQuery({query.begin(), query.end()});
  }
  if (method.empty() || !std::all_of(method.begin(), method.end(), [](char c) {
        return IsTokenChar(static_cast<unsigned char>(c));
      })) {
    return {std::nullopt, Error(fmt::format("invalid method {}", text::Quote(method)))};
  }
  if (std::any_of(req.url.begin(), req.url.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' ';
      })) {
    return {std::nullopt,
            Error(fmt::format("parse {}: invalid character in URL", text::Quote(req.url)))};
  }

  std::map<std::string, std::string> headers = headers_;
  headers["Content-Type"] = contentType;
  if (!contentEncoding.empty()) headers["Content-Encoding"] = contentEncoding;
  if (const auto* writer = std::get_if<StreamWriter>(&result)) {
    if (!writer->contentType.empty()) headers["Accept"] = writer->contentType;
    if (!writer->contentEncoding.empty()) headers["Accept-Encoding"] = writer->contentEncoding;
  }
  req.headers.assign(headers.begin(), headers.end());

  auto answer = net::Do(req);
  count(path, sent);
  if (!answer) return {std::nullopt, answer.error()};

  net::HttpResponse& r = *answer;
  Outcome out;
  out.response = ApiResponse{r.status, r.status_line, r.headers, r.content_length};
  if (IsRedirect(r)) {
    // The answer's body is dropped unread, as for any failed request.
    out.error = RedirectError("api-client", method, req.url);
    return out;
  }
  if (r.status > 299) {
    out.error = Error(fmt::format("HTTP Status Code: {} [sending {} bytes]", r.status_line, sent));
  }

  bool consumed = false;
  if (!std::holds_alternative<std::monostate>(result) && r.content_length != 0 &&
      method != "HEAD") {
    consumed = true;
    Status decoded;
    if (const auto* writer = std::get_if<StreamWriter>(&result)) {
      if (writer->sink != nullptr) writer->sink->append(r.body);
    } else {
      auto j = ReadJson(r.body);
      if (!j) {
        // An empty body of unannounced length is no error.
        if (!(j.error().cause == Cause::Eof && r.content_length <= 0)) {
          decoded = std::unexpected(j.error());
        }
      } else {
        decoded = std::get<JsonTarget>(result)(*j);
      }
    }
    if (!decoded && !out.error) out.error = decoded.error();
  }

  if (!out.error && !consumed && options_.log && !r.body.empty()) {
    options_.log->Warnf("{} {} unexpected payload[{}] {}", method, path, r.body.size(),
               text::Quote(PayloadPrefix(r.body)));
  }
  return out;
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
  s.bytesPerKey = bytesSent_;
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
    for (const auto& [key, bytes] : s.bytesPerKey) total.bytesPerKey[key] += bytes;
  }
  return total;
}

}  // namespace hm::api
