#include "net/exchange.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/textform.h"
#include "log/log.h"
#include "net/address.h"
#include "net/cancel_watch.h"
#include "net/dial.h"
#include "net/url.h"

namespace hm::net::detail {

namespace {

using std::chrono::milliseconds;

using kind::kUrlError;
// The longest single wait of the exchange loop (libcurl takes an int).
constexpr milliseconds kLongestSleep{1 << 30};
// Response heads of the service and of proxies are a few hundred bytes.
constexpr size_t kMaxHeaderBytes = 64 << 10;

std::string DefaultPort(std::string_view scheme) { return scheme == "https" ? "443" : "80"; }

// s without leading and trailing blanks (space and tab).
std::string_view TrimBlanks(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// A header name or method: a token of visible characters, no separators.
bool ValidToken(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (c <= ' ' || c >= 0x7f || std::string_view("\"(),/:;<=>?@[\\]{}").find(c) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool ValidHeaderValue(std::string_view value) {
  for (char c : value) {
    if ((static_cast<unsigned char>(c) < ' ' && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// The announced length of the final response's body; -1 when unknown.
int64_t ContentLength(const HttpResponse& r) {
  if (r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200)) return 0;
  if (const auto* te = FindHeader(r.headers, "Transfer-Encoding"); te && Lower(*te) != "identity") return -1;
  const auto* cl = FindHeader(r.headers, "Content-Length");
  if (cl == nullptr) return -1;
  int64_t value = -1;
  auto [end, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), value);
  if (ec != std::errc() || end != cl->data() + cl->size() || value < 0) return -1;
  return value;
}

// Why the exchange loop stopped a transfer itself.
enum class Stop { None, Canceled, Deadline, HeaderTimeout, TlsTimeout };

// State of one exchange, reached from libcurl's callbacks.
struct State {
  // Dialling.
  std::shared_ptr<Dialer> dialer;
  std::string dial_address;  // the request's host:port; empty: dial what libcurl resolved
  Context ctx;
  std::optional<Error> dial_error;
  std::optional<Clock::time_point> connected_at;  // a new connection was handed to libcurl
  // Response.
  HttpResponse response;
  bool header_seen = false;
  size_t header_bytes = 0;
  bool headers_too_large = false;
  size_t max_body = 0;
  bool body_too_large = false;
  // What a callback of ours threw; the transfer was aborted.
  std::optional<std::string> callback_fault;
  char errbuf[CURL_ERROR_SIZE] = {};
};

// Runs a callback's body; an exception must not unwind through libcurl,
// so it ends the transfer with failed instead.
template <typename F, typename R>
R Contained(State* x, R failed, F&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    if (!x->callback_fault) x->callback_fault = e.what();
  } catch (...) {
    if (!x->callback_fault) x->callback_fault = "unknown exception";
  }
  return failed;
}

curl_socket_t OpenSocket(void* clientp, curlsocktype purpose, struct curl_sockaddr* address) {
  auto* x = static_cast<State*>(clientp);
  return Contained(x, CURL_SOCKET_BAD, [&]() -> curl_socket_t {
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
    std::string target = x->dial_address;
    if (target.empty()) {
      target = SockaddrString(&address->addr);
    } else if (x->dial_error) {
      return CURL_SOCKET_BAD;  // the same name again: it failed already
    }
    auto conn = x->dialer->DialContext(&x->ctx, "tcp", target);
    if (!conn) {
      if (!x->dial_error) x->dial_error = conn.error();
      return CURL_SOCKET_BAD;
    }
    x->connected_at = Clock::now();
    return conn->Release();
  });
}

int SocketIsConnected(void*, curl_socket_t, curlsocktype) noexcept { return CURL_SOCKOPT_ALREADY_CONNECTED; }

size_t OnHeader(char* data, size_t size, size_t n, void* clientp) {
  auto* x = static_cast<State*>(clientp);
  size_t len = size * n;
  x->header_bytes += len;
  if (x->header_bytes > kMaxHeaderBytes) {
    x->headers_too_large = true;
    return 0;
  }
  return Contained(x, size_t{0}, [&] {
    if (ReadHeaderLine(std::string_view(data, len), x->response)) x->header_seen = true;
    return len;
  });
}

size_t OnBody(char* data, size_t size, size_t n, void* clientp) {
  auto* x = static_cast<State*>(clientp);
  size_t len = size * n;
  if (x->response.body.size() + len > x->max_body) {
    x->body_too_large = true;
    return 0;
  }
  return Contained(x, size_t{0}, [&] {
    x->response.body.append(data, len);
    return len;
  });
}

// A fault ends the handshake (the callback's data is the trust store, so
// there is no State to note it in).
CURLcode InstallRoots(CURL*, void* sslCtx, void* roots) noexcept {
  try {
    static_cast<const TrustStore*>(roots)->InstallOn(sslCtx);
    return CURLE_OK;
  } catch (...) {
    return CURLE_SSL_CERTPROBLEM;
  }
}

// The libcurl options of one request. Owns the lists libcurl points to.
class Options {
 public:
  explicit Options(CURL* e) : e_(e) {}
  ~Options() {
    curl_slist_free_all(headers_);
    curl_slist_free_all(connectTo_);
  }
  Options(const Options&) = delete;
  Options& operator=(const Options&) = delete;

  void Common(const HttpRequest& request, const TransportSettings& settings, State& x) {
    curl_easy_setopt(e_, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(e_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e_, CURLOPT_FOLLOWLOCATION, 0L);
    auto idle = std::chrono::ceil<std::chrono::seconds>(settings.idle_conn_timeout).count();
    curl_easy_setopt(e_, CURLOPT_MAXAGE_CONN, static_cast<long>(std::max<int64_t>(1, idle)));
    // A backstop only: our dialer and the exchange loop enforce the limits.
    curl_easy_setopt(e_, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>((settings.dial_timeout + settings.tls_handshake_timeout).count()));
    curl_easy_setopt(e_, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(e_, CURLOPT_ERRORBUFFER, x.errbuf);
    curl_easy_setopt(e_, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(e_, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(e_, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(e_, CURLOPT_WRITEDATA, &x);
    curl_easy_setopt(e_, CURLOPT_OPENSOCKETFUNCTION, &OpenSocket);
    curl_easy_setopt(e_, CURLOPT_OPENSOCKETDATA, &x);
    curl_easy_setopt(e_, CURLOPT_SOCKOPTFUNCTION, &SocketIsConnected);
    curl_easy_setopt(e_, CURLOPT_NOPROXY, "");  // the environment's proxies are ours to apply
  }

  // The caller's headers, in order; libcurl adds none of its defaults.
  void HeaderFields(const HttpRequest& request) {
    for (const auto& [name, value] : request.headers) {
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      headers_ = curl_slist_append(headers_, line.c_str());
    }
    for (const char* name : {"Accept", "Content-Type"}) {
      if (FindHeader(request.headers, name) == nullptr) {
        headers_ = curl_slist_append(headers_, (std::string(name) + ":").c_str());
      }
    }
    headers_ = curl_slist_append(headers_, "Expect:");
    curl_easy_setopt(e_, CURLOPT_HTTPHEADER, headers_);
  }

  // POST, PUT and PATCH always announce their length.
  void MethodAndBody(const HttpRequest& request, const std::string& method) {
    if (method == "HEAD") {
      curl_easy_setopt(e_, CURLOPT_NOBODY, 1L);
    } else if (SendsBody(request, method)) {
      curl_easy_setopt(e_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(e_, CURLOPT_POSTFIELDS, request.body.data());
      if (method != "POST") curl_easy_setopt(e_, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method != "GET") {
      curl_easy_setopt(e_, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
  }

  static bool SendsBody(const HttpRequest& request, const std::string& method) {
    return method != "HEAD" && (request.has_body || method == "POST" || method == "PUT" || method == "PATCH");
  }

  void Routing(const Route& route, const Target& target, State& x) {
    if (route.http_proxy) {
      // libcurl resolves the proxy's name; our dialer connects to the
      // address, and libcurl speaks HTTP (or TLS) to the proxy.
      const Url& p = *route.http_proxy;
      std::string scheme = p.scheme == "https" ? "https" : "http";
      std::string port = p.Port().empty() ? DefaultPort(scheme) : p.Port();
      std::string url = scheme + "://" + JoinHostPort(p.Hostname(), port);
      curl_easy_setopt(e_, CURLOPT_PROXY, url.c_str());
      if (p.has_user) {
        curl_easy_setopt(e_, CURLOPT_PROXYUSERNAME, p.user.c_str());
        curl_easy_setopt(e_, CURLOPT_PROXYPASSWORD, p.password.c_str());
      }
      curl_easy_setopt(e_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
      return;
    }
    // Our dialer connects to the request's host by name (a SOCKS5 proxy
    // resolves it remotely), so libcurl gets a numeric stand-in and
    // resolves nothing. TLS still checks the URL's host name.
    curl_easy_setopt(e_, CURLOPT_PROXY, "");
    x.dial_address = target.host_port;
    connectTo_ = curl_slist_append(connectTo_, "::127.0.0.1:");
    curl_easy_setopt(e_, CURLOPT_CONNECT_TO, connectTo_);
  }

  // libcurl reads no CA file or directory itself: roots, parsed once per
  // transport, is handed to each new TLS context.
  void Tls(const TlsConfig& tls, const TrustStore* roots) {
    if (tls.skip_verify) {
      curl_easy_setopt(e_, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(e_, CURLOPT_SSL_VERIFYHOST, 0L);
      curl_easy_setopt(e_, CURLOPT_PROXY_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(e_, CURLOPT_PROXY_SSL_VERIFYHOST, 0L);
    }
    for (CURLoption file : {CURLOPT_CAINFO, CURLOPT_CAPATH, CURLOPT_PROXY_CAINFO, CURLOPT_PROXY_CAPATH}) {
      curl_easy_setopt(e_, file, nullptr);
    }
    if (roots != nullptr) {
      curl_easy_setopt(e_, CURLOPT_SSL_CTX_FUNCTION, &InstallRoots);
      curl_easy_setopt(e_, CURLOPT_SSL_CTX_DATA, const_cast<TrustStore*>(roots));
    }
  }

 private:
  CURL* e_;
  curl_slist* headers_ = nullptr;
  curl_slist* connectTo_ = nullptr;
};

// Runs the transfer until libcurl finishes it or a limit or the cancel
// signal stops it. Between libcurl's own events the loop sleeps until the
// next time limit falls due; a cancel wakes it (CancelWatch).
class Loop {
 public:
  Loop(CURLM* multi, CURL* e, const HttpRequest& request, const TransportSettings& settings, State& x)
      : multi_(multi), e_(e), request_(request), settings_(settings), x_(x) {}

  // The stop reason, and libcurl's result when it finished.
  std::pair<Stop, CURLcode> Run(std::optional<Clock::time_point> deadline, bool usesTls, bool sendsBody) {
    for (;;) {
      int running = 0;
      curl_multi_perform(multi_, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg == CURLMSG_DONE) return {Stop::None, msg->data.result};
      }
      auto now = Clock::now();
      if (request_.cancel.Closed()) return {Stop::Canceled, CURLE_OK};
      if (deadline && now >= *deadline) return {Stop::Deadline, CURLE_OK};
      Clock::time_point due = deadline.value_or(Clock::time_point::max());
      if (Stop stop = HeadLimits(now, usesTls, sendsBody, &due); stop != Stop::None) return {stop, CURLE_OK};
      // libcurl shortens the wait itself for its own timers.
      auto wait = due == Clock::time_point::max() ? kLongestSleep : std::chrono::ceil<milliseconds>(due - now);
      wait = std::clamp(wait, milliseconds(1), kLongestSleep);
      curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
  }

 private:
  // The TLS handshake time-out (from a new connection being handed over
  // until libcurl starts sending; reused connections skip it) and the
  // response-header time-out (from the whole request being sent). Moves
  // *due forward to the earliest of them still running.
  Stop HeadLimits(Clock::time_point now, bool usesTls, bool sendsBody, Clock::time_point* due) {
    if (x_.header_seen) return Stop::None;
    curl_off_t tlsUs = 0, pretransferUs = 0, uploaded = 0;
    curl_easy_getinfo(e_, CURLINFO_APPCONNECT_TIME_T, &tlsUs);
    curl_easy_getinfo(e_, CURLINFO_PRETRANSFER_TIME_T, &pretransferUs);
    if (usesTls && x_.connected_at && tlsUs == 0 && pretransferUs == 0) {
      auto limit = *x_.connected_at + settings_.tls_handshake_timeout;
      if (now >= limit) return Stop::TlsTimeout;
      *due = std::min(*due, limit);
    }
    if (!sentAt_ && pretransferUs > 0) {
      curl_easy_getinfo(e_, CURLINFO_SIZE_UPLOAD_T, &uploaded);
      if (!sendsBody || uploaded >= static_cast<curl_off_t>(request_.body.size())) sentAt_ = now;
    }
    if (sentAt_) {
      auto limit = *sentAt_ + settings_.response_header_timeout;
      if (now >= limit) return Stop::HeaderTimeout;
      *due = std::min(*due, limit);
    }
    return Stop::None;
  }

  CURLM* multi_;
  CURL* e_;
  const HttpRequest& request_;
  const TransportSettings& settings_;
  State& x_;
  std::optional<Clock::time_point> sentAt_;
};

// The error of a transfer libcurl ended with result.
std::unexpected<Error> TransferError(const Target& target, const HttpRequest& request, const State& x,
                                     CURLcode result) {
  if (x.body_too_large) return target.Fail(fmt::format("response body larger than {} bytes", request.max_body));
  if (x.headers_too_large)
    return target.Fail(fmt::format("response headers larger than {} bytes", kMaxHeaderBytes));
  if (x.callback_fault) return target.Fail("fault while reading the response: " + *x.callback_fault);
  if (x.dial_error && result == CURLE_COULDNT_CONNECT)
    return target.Fail(x.dial_error->message, x.dial_error->cause);
  std::string detail = x.errbuf[0] != '\0' ? std::string(x.errbuf) : std::string(curl_easy_strerror(result));
  switch (result) {
    case CURLE_BAD_FUNCTION_ARGUMENT:  // libcurl refused a header line, e.g. a fold with nothing to fold onto
    case CURLE_WEIRD_SERVER_REPLY:
      if (x.header_seen) return target.Fail("malformed HTTP response header: " + detail);
      return target.Fail(detail);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return target.Fail(detail, Cause::NameResolution);
    case CURLE_OPERATION_TIMEDOUT:
      return target.Fail(detail, Cause::Timeout);
    case CURLE_GOT_NOTHING:
      return target.Fail("EOF", Cause::Eof);
    default:
      return target.Fail(detail);
  }
}

}  // namespace

Result<Target> Target::Of(const HttpRequest& request) {
  Target t;
  t.method = request.method.empty() ? "GET" : request.method;
  t.shown_url = RedactUrlText(request.url);
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), 0); rc != CURLUE_OK) {
    return hm::Fail(fmt::format("parse {}: {}", text::Quote(MaskUrlUserinfo(request.url)), curl_url_strerror(rc)),
                    std::string(kUrlError));
  }
  auto part = [&](CURLUPart which) {
    char* value = nullptr;
    std::string out;
    if (curl_url_get(url.get(), which, &value, 0) == CURLUE_OK && value != nullptr) out = value;
    curl_free(value);
    return out;
  };
  t.scheme = Lower(part(CURLUPART_SCHEME));
  t.host = Lower(part(CURLUPART_HOST));
  if (t.host.size() >= 2 && t.host.front() == '[' && t.host.back() == ']')
    t.host = t.host.substr(1, t.host.size() - 2);
  t.port = part(CURLUPART_PORT);
  t.host_port = JoinHostPort(t.host, t.port.empty() ? DefaultPort(t.scheme) : t.port);
  t.request_uri = part(CURLUPART_PATH);
  if (std::string query = part(CURLUPART_QUERY); !query.empty()) t.request_uri += "?" + query;

  if (t.scheme != "http" && t.scheme != "https") {
    return t.Fail(fmt::format("unsupported protocol scheme {}", text::Quote(t.scheme)));
  }
  if (t.host.empty()) return t.Fail("http: no Host in request URL");
  if (!ValidToken(t.method)) return t.Fail(fmt::format("net/http: invalid method {}", text::Quote(t.method)));
  for (const auto& [name, value] : request.headers) {
    if (!ValidToken(name)) return t.Fail(fmt::format("net/http: invalid header field name {}", text::Quote(name)));
    if (!ValidHeaderValue(value)) {
      return t.Fail(fmt::format("net/http: invalid header field value for {}", text::Quote(name)));
    }
  }
  return t;
}

bool ReadHeaderLine(std::string_view line, HttpResponse& r) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response head (interim 1xx heads come first).
    r.headers.clear();
    size_t space = line.find(' ');
    r.status_line = space == std::string_view::npos ? "" : std::string(line.substr(space + 1));
    int status = 0;
    std::from_chars(r.status_line.data(), r.status_line.data() + std::min<size_t>(3, r.status_line.size()),
                    status);
    r.status = status;
    return true;
  }
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    // An obsolete fold: the line continues the last header's value, joined
    // by one space. A fold of blanks only adds nothing.
    std::string_view more = TrimBlanks(line);
    if (!r.headers.empty() && !more.empty()) {
      std::string& value = r.headers.back().second;
      if (!value.empty()) value += ' ';
      value += more;
    }
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(TrimBlanks(line.substr(colon + 1))));
  }
  return false;
}

bool UsesTls(const Target& target, const Route& route) {
  return target.scheme == "https" || (route.http_proxy && route.http_proxy->scheme == "https");
}

std::unexpected<Error> Target::Fail(std::string_view detail, Cause cause) const {
  // The operation word: "Get", "Post".
  std::string op = Lower(method);
  if (!op.empty()) op[0] = method[0];
  return hm::Fail(fmt::format("{} {}: {}", op, text::Quote(shown_url), detail), std::string(kUrlError), cause);
}

Result<HttpResponse> Exchange(CURLM* multi, CURLSH* share, const HttpRequest& request, const Target& target,
                              const Route& route, const TransportSettings& settings, const TlsConfig& tls,
                              const TrustStore* roots) {
  const auto start = Clock::now();
  State x;  // outlives the easy handle, which points into it
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
  if (!handle) return target.Fail("cannot create a libcurl handle");
  CURL* easy = handle.get();
  curl_easy_setopt(easy, CURLOPT_SHARE, share);
  x.dialer = route.dialer;
  x.max_body = request.max_body;
  x.ctx.cancel = request.cancel;
  std::optional<Clock::time_point> deadline;
  if (request.timeout > milliseconds::zero()) deadline = start + request.timeout;
  x.ctx.deadline = deadline;

  Options options(easy);
  options.Common(request, settings, x);
  options.HeaderFields(request);
  options.MethodAndBody(request, target.method);
  options.Routing(route, target, x);
  options.Tls(tls, roots);

  if (CURLMcode rc = curl_multi_add_handle(multi, easy); rc != CURLM_OK)
    return target.Fail(curl_multi_strerror(rc));
  auto [stop, result] = [&] {
    CancelWatch watch(request.cancel, multi);
    return Loop(multi, easy, request, settings, x)
        .Run(deadline, UsesTls(target, route), Options::SendsBody(request, target.method));
  }();

  // The caller's limit or cancel signal ended the request (also while it
  // was still dialling): the request is cancelled, and that is logged.
  if (stop == Stop::None && result != CURLE_OK && x.dial_error) {
    if (x.dial_error->cause == Cause::Canceled) {
      stop = Stop::Canceled;
    } else if (x.dial_error->cause == Cause::Timeout && deadline && Clock::now() >= *deadline) {
      stop = Stop::Deadline;
    }
  }
  bool cancelled = stop == Stop::Canceled || stop == Stop::Deadline;
  auto cancelStart = Clock::now();
  if (cancelled) log::Warnf("Cancelling request with uri {}", text::Quote(target.request_uri));
  curl_multi_remove_handle(multi, easy);
  if (cancelled) {
    log::Warnf("Request with uri {} successfully cancelled after {}", text::Quote(target.request_uri),
               text::FormatDuration(Clock::now() - cancelStart));
  }
  handle.reset();  // the connection stays in multi's cache

  switch (stop) {
    case Stop::Canceled:
      return target.Fail("context canceled", Cause::Canceled);
    case Stop::Deadline:
      return target.Fail(
          x.header_seen ? "context deadline exceeded (Client.Timeout or context cancellation while reading body)"
                        : "context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
          Cause::Timeout);
    case Stop::HeaderTimeout:
      return target.Fail("net/http: timeout awaiting response headers", Cause::Timeout);
    case Stop::TlsTimeout:
      return target.Fail("net/http: TLS handshake timeout", Cause::Timeout);
    case Stop::None:
      break;
  }
  if (result != CURLE_OK) return TransferError(target, request, x, result);
  x.response.content_length = ContentLength(x.response);
  return std::move(x.response);
}

}  // namespace hm::net::detail
