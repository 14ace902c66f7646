// The exchange both API clients make: request building, compression,
// redirect and status handling, and the one JSON decoder of answers.
#include "api/exchange.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "base/json_error.h"
#include "base/strings.h"
#include "base/textform.h"
#include "net/transport.h"

namespace hm::api {

namespace {

constexpr size_t kPayloadPrefix = 50;

bool IsTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// "content-type" -> "Content-Type"; keys with characters that cannot appear
// in a header name are left as they are.
std::string CanonicalHeaderKey(std::string_view key) {
  if (key.empty() ||
      !std::all_of(key.begin(), key.end(), [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); })) {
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

// Redirect answers the HTTP layer would follow; others (300, 304) are plain
// non-2xx answers.
bool IsRedirect(const net::HttpResponse& r) {
  const bool followable =
      r.status == 301 || r.status == 302 || r.status == 303 || r.status == 307 || r.status == 308;
  return followable && net::FindHeader(r.headers, "Location") != nullptr;
}

// The error for a redirect answer, which no client follows:
// "Post \"https://...\": api-client does not follow HTTP redirects".
Error RedirectError(std::string_view client, std::string_view method, std::string_view url) {
  return Error(fmt::format("{}{} {}: {} does not follow HTTP redirects", method.substr(0, 1),
                           Lower(method.substr(1)), text::Quote(url), client),
               kind::kUrlError);
}

// A body with nothing but white space in it.
bool IsBlank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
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

// The method and URL checks made before sending, when the rules ask for
// them.
Status CheckRequestLine(std::string_view method, const std::string& url) {
  if (method.empty() || !std::all_of(method.begin(), method.end(),
                                     [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); })) {
    return std::unexpected(Error(fmt::format("invalid method {}", text::Quote(method))));
  }
  if (std::any_of(url.begin(), url.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' '; })) {
    return std::unexpected(Error(fmt::format("parse {}: invalid character in URL", text::Quote(url))));
  }
  return {};
}

// Decodes an answer body into result. An empty body of unannounced length
// is no error.
Status Decode(const net::HttpResponse& r, const Target& result) {
  if (const auto* writer = std::get_if<StreamWriter>(&result)) {
    if (writer->sink != nullptr) writer->sink->append(r.body);
    return {};
  }
  auto j = ReadJson(r.body);
  if (!j) {
    if (j.error().cause == Cause::Eof && r.content_length <= 0) return {};
    return std::unexpected(j.error());
  }
  return std::get<JsonTarget>(result)(*j);
}

}  // namespace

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

std::map<std::string, std::string> RequestHeaders(std::string_view token, std::string_view userAgent,
                                                  const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> headers = {
      {"Accept", "application/json"},
      {"Cache-Control", "no-cache, no-store"},
      {"Pragma", "no-cache"},
      {"Authorization", fmt::format("Bearer {}", token)},
      {"User-Agent", std::string(userAgent)},
  };
  for (const auto& [key, value] : extra) headers[CanonicalHeaderKey(key)] = value;
  return headers;
}

std::string BaseAddress::Get() const {
  std::lock_guard lock(mu_);
  return uri_;
}

void BaseAddress::Set(std::string uri) {
  std::lock_guard lock(mu_);
  uri_ = std::move(uri);
}

std::string BaseAddress::Url(std::string_view version, std::string_view path, const Query& query) const {
  std::string url;
  {
    std::lock_guard lock(mu_);
    url = fmt::format("{}/{}{}", uri_, version, path);
  }
  if (!query.empty()) {
    url += '?';
    url += text::EncodeQuery({query.begin(), query.end()});
  }
  return url;
}

JsonExchange::JsonExchange(ExchangeRules rules, std::map<std::string, std::string> headers)
    : rules_(std::move(rules)), headers_(std::move(headers)) {}

JsonExchange::Done JsonExchange::Run(std::string_view method, std::string_view path, std::string url,
                                     const Body& body, const Target& result,
                                     net::detail::Transport* transport) const {
  if (rules_.readOnly && method != "GET" && method != "HEAD") {
    ApiResponse synthetic;
    synthetic.status_code = 200;
    synthetic.Status = "200 OK";
    return {{synthetic, std::nullopt}, std::nullopt};
  }

  // The body as it goes out: a stream as given, a JSON value encoded.
  Stream json;
  const Stream* stream = std::get_if<Stream>(&body);
  if (stream == nullptr && !std::holds_alternative<std::monostate>(body)) {
    if (const auto* value = std::get_if<JsonValue>(&body)) {
      auto encoded = EncodeJson(*value);
      if (!encoded) return {{std::nullopt, encoded.error()}, std::nullopt};
      json.data = std::move(*encoded);
    } else {
      json.data = std::get<EncodedJson>(body).text;
    }
    if (rules_.gzipEnabled) {
      json.gzipIt = true;
    } else {
      json.data += '\n';
    }
    stream = &json;
  }

  net::HttpRequest req;
  req.method = std::string(method);
  req.timeout = rules_.timeout;
  req.max_body = rules_.max_response_body;
  std::string contentType = "application/json";
  std::string contentEncoding;
  if (stream != nullptr) {
    contentType = stream->contentType;
    contentEncoding = stream->contentEncoding;
    if (rules_.gzipEnabled && stream->gzipIt) {
      auto zipped = Gzip(stream->data, rules_.compressionLevel);
      if (!zipped) return {{std::nullopt, zipped.error()}, std::nullopt};
      req.body = std::move(*zipped);
      contentEncoding = "gzip";
    } else if (stream == &json) {
      req.body = std::move(json.data);
    } else {
      req.body = stream->data;
    }
    req.has_body = true;
  }
  const uint64_t sent = req.body.size();
  req.url = std::move(url);
  if (rules_.check_request_line) {
    if (auto st = CheckRequestLine(method, req.url); !st) return {{std::nullopt, st.error()}, std::nullopt};
  }

  std::map<std::string, std::string> headers = headers_;
  headers["Content-Type"] = contentType;
  if (!contentEncoding.empty()) headers["Content-Encoding"] = contentEncoding;
  if (const auto* writer = std::get_if<StreamWriter>(&result)) {
    if (!writer->contentType.empty()) headers["Accept"] = writer->contentType;
    if (!writer->contentEncoding.empty()) headers["Accept-Encoding"] = writer->contentEncoding;
  }
  req.headers.assign(headers.begin(), headers.end());

  auto answer = transport != nullptr ? transport->Do(req) : net::Do(req);
  if (!answer) return {{std::nullopt, answer.error()}, sent};

  net::HttpResponse& r = *answer;
  Done done{{ApiResponse{r.status, r.status_line, r.headers, r.content_length}, std::nullopt}, sent};
  Outcome& out = done.outcome;
  if (IsRedirect(r)) {
    // The answer's body is dropped unread, as for any failed request.
    out.error = RedirectError(rules_.client, method, req.url);
    return done;
  }
  if (r.status > 299) out.error = rules_.status_error(r, sent);

  bool consumed = false;
  if (!std::holds_alternative<std::monostate>(result) && r.content_length != 0 && method != "HEAD") {
    consumed = true;
    if (auto decoded = Decode(r, result); !decoded && !out.error) out.error = decoded.error();
  }
  if (!out.error && !consumed && rules_.log && !r.body.empty()) {
    rules_.log->Warnf("{} {} unexpected payload[{}] {}", method, path, r.body.size(),
                      text::Quote(PayloadPrefix(r.body)));
  }
  return done;
}

}  // namespace hm::api
