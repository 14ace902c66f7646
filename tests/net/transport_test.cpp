// The process-wide transport against real peers: a local HTTP(S) server,
// tinyproxy, microsocks, and sockets that never answer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "http_server.h"
#include "log/log.h"
#include "log_capture.h"
#include "net/env_proxy.h"
#include "net/http.h"
#include "net/net.h"
#include "peers.h"
#include "raw_http_server.h"
#include "scoped_env.h"

namespace hm::net {
namespace {

using hm::testing::HttpServer;
using hm::testing::MicroSocks;
using hm::testing::RawServer;
using hm::testing::SilentListener;
using hm::testing::TempDir;
using hm::testing::TinyProxy;
using std::chrono::milliseconds;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Answers /echo with the request it saw: the method, "Name: value" lines of
// the headers, a blank line and the body. Also /redirect, /missing, /big.
class EchoServer {
 public:
  // Routes also starts the server, so url() and port() can be used as soon as either constructor
  // returns.
  EchoServer() { Routes(); }
  explicit EchoServer(const hm::testing::TlsFiles& tls) : http_(tls) { Routes(); }

  std::string url(const std::string& path = "/echo") const { return http_.url() + path; }
  int port() const { return http_.port(); }

 private:
  void Routes() {
    auto echo = [](const httplib::Request& req, httplib::Response& res) {
      std::string out = req.method + "\n";
      for (const auto& [k, v] : req.headers) {
        // httplib adds these entries to the header map itself. They were never on the wire and
        // would make the echo show headers the client did not send.
        if (k != "REMOTE_ADDR" && k != "REMOTE_PORT" && k != "LOCAL_ADDR" && k != "LOCAL_PORT")
          out += k + ": " + v + "\n";
      }
      // The client's port identifies its connection: two responses with the same number travelled
      // over one socket.
      res.set_header("X-Remote-Port", std::to_string(req.remote_port));
      // Each header line already ends in a newline, so the one added here makes the blank line,
      // and tests can look for two newlines followed by the body.
      res.set_content(out + "\n" + req.body, "text/plain");
    };
    auto& s = http_.server();
    s.Get("/echo", echo);
    s.Post("/echo", echo);
    s.Put("/echo", echo);
    s.Delete("/echo", echo);
    // The target answers 200, so a client that followed the redirect would be noticed by its
    // status.
    s.Get("/redirect", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo"); });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("{\"error\":\"no\"}", "application/json");
    });
    s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(1000, 'x'), "text/plain");
    });
    // Comes last so that no request can arrive before its route is registered.
    http_.Start();
  }

  HttpServer http_;
};

// Matches the name by exact case and returns the first hit, so a repeated header hides its later
// values. The pointer refers into r and must not outlive it; null means the header is absent.
const std::string* Header(const HttpResponse& r, const std::string& name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return &v;
  }
  return nullptr;
}

// Leaves all other fields at their defaults. A caller that adds a body must also set has_body.
HttpRequest Request(const std::string& url, const std::string& method = "GET") {
  HttpRequest r;
  r.url = url;
  r.method = method;
  return r;
}

class TransportTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(NetSetup("", false, false)); }
  void CaptureLog(int level = log::kInfo) { log_.emplace(level); }
  std::string LogText() const { return log_->Text(); }

  std::optional<hm::testing::LogCapture> log_;
};

TEST_F(TransportTest, SendsOnlyTheCallersHeadersInOrder) {
  ASSERT_TRUE(NetSetup("", false, false));
  RawServer server(
      "HTTP/1.1 201 Created\r\nContent-Length: 5\r\nX-Folded: a\r\n  b\r\nSet-Cookie: 1\r\nSet-Cookie: 2\r\n"
      "Connection: close\r\n\r\nhello");
  HttpRequest req = Request(server.url("/v2/x?a=1&b=%20"));
  req.headers = {{"Z-Last", "z"}, {"Authorization", "Bearer t"}, {"X-Empty", ""}, {"accept", "application/json"}};
  auto r = Do(req);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(server.heads().size(), 1u);
  EXPECT_EQ(server.heads()[0],
            "GET /v2/x?a=1&b=%20 HTTP/1.1\r\nHost: " + server.addr() +
                "\r\nZ-Last: z\r\nAuthorization: Bearer t\r\nX-Empty:\r\naccept: application/json\r\n\r\n");
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->status_line, "201 Created");
  EXPECT_EQ(r->content_length, 5);
  EXPECT_EQ(r->body, "hello");
  Headers want = {{"Content-Length", "5"},
                  {"X-Folded", "a b"},
                  {"Set-Cookie", "1"},
                  {"Set-Cookie", "2"},
                  {"Connection", "close"}};
  EXPECT_EQ(r->headers, want);
}

// Any server, proxy or middlebox on the way can send these heads.
TEST_F(TransportTest, FoldedHeaderLinesAreJoinedOrRefused) {
  ASSERT_TRUE(NetSetup("", false, false));
  struct Case {
    const char* reply;
    Headers headers;  // empty: the answer is refused
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nX-A: a\r\n \r\nContent-Length: 2\r\n\r\n{}", {{"X-A", "a"}, {"Content-Length", "2"}}},
      {"HTTP/1.1 200 OK\r\nX-A: a\r\n\t \t\r\nX-B: b\r\n \t c  \r\nContent-Length: 2\r\n\r\n{}",
       {{"X-A", "a"}, {"X-B", "b c"}, {"Content-Length", "2"}}},
      {"HTTP/1.1 200 OK\r\n y: a\r\nContent-Length: 2\r\n\r\n{}", {}},
  };
  for (const auto& c : cases) {
    RawServer server(c.reply);
    auto r = Do(Request(server.url("/")));
    if (c.headers.empty()) {
      ASSERT_FALSE(r) << c.reply;
      EXPECT_EQ(r.error().message.rfind("Get \"" + server.url("/") + "\": malformed HTTP response header", 0), 0u)
          << r.error().message;
      continue;
    }
    ASSERT_TRUE(r) << c.reply << ": " << r.error().message;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->headers, c.headers);
    EXPECT_EQ(r->body, "{}");
  }
}

// A fold right after the status line, to a request on the transport's
// handle of an earlier request: libcurl 7.88 must not look for the
// previous request's last header (a use-after-free that the address
// sanitizer reports from inside libcurl).
TEST_F(TransportTest, AFoldAfterTheStatusLineOfALaterAnswerIsRefused) {
  ASSERT_TRUE(NetSetup("", false, false));
  const std::string ok = "HTTP/1.1 200 OK\r\nX-Last: longer than a short string\r\nContent-Length: 2\r\n\r\n{}";
  RawServer server({ok, "HTTP/1.1 200 OK\r\n y: a\r\nContent-Length: 2\r\n\r\n{}", ok});
  auto first = Do(Request(server.url("/config")));
  ASSERT_TRUE(first) << first.error().message;
  auto folded = Do(Request(server.url("/config/current"), "PUT"));
  ASSERT_FALSE(folded);
  EXPECT_TRUE(Contains(folded.error().message, "malformed HTTP response header")) << folded.error().message;
  auto after = Do(Request(server.url("/config")));
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(after->body, "{}");
  EXPECT_EQ(server.heads().size(), 3u);
}

TEST_F(TransportTest, ReadsBodiesOfUnannouncedLength) {
  ASSERT_TRUE(NetSetup("", false, false));
  RawServer chunked("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  auto r = Do(Request(chunked.url("/")));
  ASSERT_TRUE(r) << r.error().message;
  // No length was announced, so the field is -1 and not the 3 bytes received. The body comes
  // without the chunk framing.
  EXPECT_EQ(r->content_length, -1);
  EXPECT_EQ(r->body, "abc");

  RawServer closing("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
  auto empty = Do(Request(closing.url("/")));
  ASSERT_TRUE(empty) << empty.error().message;
  // Here the end of the connection marks the end of the body. An empty body is still a successful
  // response, because the status line and headers arrived.
  EXPECT_EQ(empty->content_length, -1);
  EXPECT_EQ(empty->body, "");

  // Closes without sending a single byte, so there is no status line to report and the result must
  // be an error, not an empty response.
  RawServer nothing("");
  auto eof = Do(Request(nothing.url("/")));
  ASSERT_FALSE(eof);
  EXPECT_EQ(eof.error().cause, Cause::Eof);
}

TEST_F(TransportTest, SendsBodiesWholeWithoutExpect) {
  ASSERT_TRUE(NetSetup("", false, false));
  EchoServer server;
  HttpRequest post = Request(server.url(), "POST");
  post.headers = {{"Content-Type", "application/json"}};
  post.body = std::string(2 << 20, 'b');  // large enough for libcurl to want 100-continue
  post.has_body = true;
  // The echo adds the request's headers to the 2 MiB body, so a limit of exactly 2 MiB would
  // refuse it.
  post.max_body = 4 << 20;  // the echo carries the body back
  auto r = Do(post);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->body.starts_with("POST\n"));
  // 2 << 20 is 2 times 1048576, hence 2097152.
  EXPECT_TRUE(Contains(r->body, "Content-Length: 2097152\n"));
  EXPECT_TRUE(Contains(r->body, "Content-Type: application/json\n"));
  EXPECT_FALSE(Contains(r->body, "Expect:"));
  // Comparing the full tail, not just the length, shows that the large body arrived complete and
  // unchanged.
  EXPECT_TRUE(r->body.ends_with("\n\n" + post.body));

  auto empty = Do(Request(server.url(), "POST"));  // POST always announces its length
  ASSERT_TRUE(empty);
  EXPECT_TRUE(Contains(empty->body, "Content-Length: 0\n"));

  HttpRequest put = Request(server.url(), "PUT");
  put.body = "x=1";
  put.has_body = true;
  auto putDone = Do(put);
  ASSERT_TRUE(putDone);
  EXPECT_TRUE(putDone->body.starts_with("PUT\n"));
  EXPECT_TRUE(putDone->body.ends_with("\n\nx=1"));

  auto del = Do(Request(server.url(), "DELETE"));
  ASSERT_TRUE(del);
  EXPECT_TRUE(del->body.starts_with("DELETE\n"));
}

TEST_F(TransportTest, HeadRedirectsAndErrorStatusesComeBackAsResponses) {
  ASSERT_TRUE(NetSetup("", false, false));
  EchoServer server;
  // httplib answers HEAD from the GET route. The announced length of 1000 must be reported without
  // the client waiting for a body that never comes.
  auto head = Do(Request(server.url("/big"), "HEAD"));
  ASSERT_TRUE(head) << head.error().message;
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->content_length, 1000);
  EXPECT_TRUE(head->body.empty());

  auto redirect = Do(Request(server.url("/redirect")));
  ASSERT_TRUE(redirect);
  // The transport hands the redirect to its caller instead of following it; following would have
  // produced the 200 from /echo.
  EXPECT_EQ(redirect->status, 302);
  ASSERT_TRUE(Header(*redirect, "Location"));
  EXPECT_EQ(*Header(*redirect, "Location"), "/echo");

  // An HTTP error status is still a successful Do, so callers have to look at status themselves;
  // only a failed exchange gives an error.
  auto missing = Do(Request(server.url("/missing")));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->status_line, "404 Not Found");
  EXPECT_EQ(missing->body, "{\"error\":\"no\"}");
}

TEST_F(TransportTest, RefusesBodiesOverTheLimit) {
  ASSERT_TRUE(NetSetup("", false, false));
  EchoServer server;
  HttpRequest req = Request(server.url("/big"));
  req.max_body = 100;
  auto r = Do(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Get \"" + server.url("/big") + "\": response body larger than 100 bytes");
  // The limit is inclusive: 1000 bytes pass with a limit of 1000, while the limit of 100 above
  // refuses the same body.
  req.max_body = 1000;
  EXPECT_TRUE(Do(req));
}

TEST_F(TransportTest, ReusesConnections) {
  ASSERT_TRUE(NetSetup("", false, false));
  EchoServer server;
  auto first = Do(Request(server.url()));
  auto second = Do(Request(server.url()));
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(Header(*first, "X-Remote-Port") && Header(*second, "X-Remote-Port"));
  // A new connection would normally come from another local port, so equal ports show that the
  // second request used the first one's socket.
  EXPECT_EQ(*Header(*first, "X-Remote-Port"), *Header(*second, "X-Remote-Port"));
}

TEST_F(TransportTest, TellsConnectionFailuresApart) {
  ASSERT_TRUE(NetSetup("", false, false));
  // The failed dial is logged at debug level, so the default level of CaptureLog would leave the
  // file without the line checked below.
  CaptureLog(log::kDebug);
  int port = hm::testing::FreePort();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  auto refused = Do(Request(url, "POST"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().cause, Cause::ConnectionRefused);
  std::string dialError = "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused";
  // The method is written as "Post" in front of the quoted URL, and the dial error follows
  // unchanged, so the text names both the request and the address that failed.
  EXPECT_EQ(refused.error().message, "Post \"" + url + "\": " + dialError);
  EXPECT_TRUE(Contains(LogText(), "[DEBUG]")) << LogText();
  EXPECT_TRUE(
      Contains(LogText(), "Dial(true, tcp, 127.0.0.1:" + std::to_string(port) + ", 30s, 0s) failed: " + dialError))
      << LogText();

  // The .invalid domain is reserved and never resolves, which makes this a lookup failure on any
  // network and keeps it apart from a refused connection.
  auto unknown = Do(Request("http://no-such-host.invalid/"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().cause, Cause::NameResolution);
  EXPECT_TRUE(Contains(unknown.error().message, "lookup no-such-host.invalid")) << unknown.error().message;

  // The scheme is refused by name, with no dial error in the message although nothing need listen
  // at that address.
  auto ftp = Do(Request("ftp://127.0.0.1/"));
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error().message, "Get \"ftp://127.0.0.1/\": unsupported protocol scheme \"ftp\"");

  HttpRequest injected = Request("http://127.0.0.1:1/");
  // A line break in the value would end this header and begin another on the wire, so the request
  // has to fail with an error that names X-A.
  injected.headers = {{"X-A", "1\r\nX-B: 2"}};
  EXPECT_TRUE(Contains(Do(injected).error().message, "invalid header field value for \"X-A\""));
}

// The peer never answers, so only the request's own limit can end the wait. That limit gives the
// Timeout cause, and it is logged as a cancellation.
TEST_F(TransportTest, TheRequestLimitCancelsAndLogsIt) {
  ASSERT_TRUE(NetSetup("", false, false));
  CaptureLog();
  SilentListener silent;
  HttpRequest req = Request("http://127.0.0.1:" + std::to_string(silent.port()) + "/slow?x=1");
  req.timeout = milliseconds(300);
  auto r = Do(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().cause, Cause::Timeout);
  EXPECT_TRUE(Contains(r.error().message, "Client.Timeout exceeded while awaiting headers")) << r.error().message;
  std::string log = LogText();
  EXPECT_TRUE(Contains(log, "[WARN] ")) << log;
  // The log shows only the path and query, not the scheme and host. One line marks the start of
  // the cancellation and a second its end.
  EXPECT_TRUE(Contains(log, "Cancelling request with uri \"/slow?x=1\"\n")) << log;
  EXPECT_TRUE(Contains(log, "Request with uri \"/slow?x=1\" successfully cancelled after ")) << log;
}

TEST_F(TransportTest, TheCancelSignalStopsTheRequest) {
  ASSERT_TRUE(NetSetup("", false, false));
  CaptureLog();
  SilentListener silent;
  HttpRequest req = Request("http://127.0.0.1:" + std::to_string(silent.port()) + "/wait");
  // The copy shares its state with req.cancel, so closing it from the other thread reaches the
  // request.
  Signal cancel = req.cancel;
  // The pause lets Do get as far as waiting for an answer, so the signal interrupts a running
  // request. The jthread joins by itself at the end of the test.
  std::jthread canceller([cancel] {
    std::this_thread::sleep_for(milliseconds(100));
    cancel.Close();
  });
  auto r = Do(req);
  ASSERT_FALSE(r);
  // Distinct from the Timeout cause that the request's own limit produces, so callers can tell a
  // deliberate stop from a slow peer.
  EXPECT_EQ(r.error().cause, Cause::Canceled);
  EXPECT_EQ(r.error().message, "Get \"" + req.url + "\": context canceled");
  EXPECT_TRUE(Contains(LogText(), "Cancelling request with uri \"/wait\"")) << LogText();
  EXPECT_TRUE(Contains(LogText(), "Request with uri \"/wait\" successfully cancelled after ")) << LogText();

  // Already cancelled: nothing is sent.
  auto again = Do(req);
  // The signal stays closed once closed, so a request that reuses it fails at once and needs a
  // fresh one to run.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().cause, Cause::Canceled);
}

// These limits belong to the transport, not to the request. They give the same Timeout cause as a
// request limit but have texts of their own.
TEST_F(TransportTest, TransportTimeoutsEndRequestsWithoutCancelling) {
  TransportSettings quick;
  quick.response_header_timeout = milliseconds(300);
  quick.tls_handshake_timeout = milliseconds(300);
  ASSERT_TRUE(NetSetup("", false, false, quick));
  CaptureLog();
  SilentListener silent;
  std::string where = "127.0.0.1:" + std::to_string(silent.port());

  // Plain HTTP has no handshake, so the request is sent and the limit on response headers is the
  // one that expires.
  auto header = Do(Request("http://" + where + "/"));
  ASSERT_FALSE(header);
  EXPECT_EQ(header.error().cause, Cause::Timeout);
  EXPECT_EQ(header.error().message, "Get \"http://" + where + "/\": net/http: timeout awaiting response headers");

  // The same silent peer leaves the handshake unanswered, so the TLS limit ends the attempt before
  // any request could wait for headers.
  auto tls = Do(Request("https://" + where + "/"));
  ASSERT_FALSE(tls);
  EXPECT_EQ(tls.error().cause, Cause::Timeout);
  EXPECT_EQ(tls.error().message, "Get \"https://" + where + "/\": net/http: TLS handshake timeout");

  // Cancellation lines are kept for the request limit and the cancel signal; a transport timeout
  // must not write them.
  EXPECT_FALSE(Contains(LogText(), "Cancelling")) << LogText();
}

TEST_F(TransportTest, SkipCertsAcceptsSelfSignedCertificates) {
  TempDir certs;
  EchoServer server(hm::testing::MakeSelfSignedCert(certs));
  ASSERT_TRUE(NetSetup("", false, false));
  // First shows that verification is on by default. Otherwise the success further down would prove
  // nothing about the flag.
  auto checked = Do(Request(server.url()));
  ASSERT_FALSE(checked);
  EXPECT_TRUE(checked.error().message.ends_with(": SSL certificate problem: self-signed certificate"))
      << checked.error().message;

  // The third argument turns certificate checking off. Setting up again replaces the transport, so
  // the same server and URL are now accepted.
  ASSERT_TRUE(NetSetup("", false, true));
  auto skipped = Do(Request(server.url()));
  ASSERT_TRUE(skipped) << skipped.error().message;
  EXPECT_EQ(skipped->status, 200);
}

TEST_F(TransportTest, OverrideOsCertsTrustsTheBuiltInRoots) {
  EXPECT_TRUE(EmbeddedRootCerts().starts_with("-----BEGIN CERTIFICATE-----"));
  size_t count = LoadCaRootCerts();
  EXPECT_GT(count, 50u);
  EXPECT_EQ(LoadCaRootCerts(), count);

  TempDir certs;
  EchoServer server(hm::testing::MakeSelfSignedCert(certs));
  ASSERT_TRUE(NetSetup("", true, false));
  auto r = Do(Request(server.url()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.ends_with(": SSL certificate problem: self-signed certificate"))
      << r.error().message;

  ASSERT_TRUE(NetSetup("", true, true));  // skip-certs still applies
  EXPECT_TRUE(Do(Request(server.url())));
}

TEST_F(TransportTest, HttpProxyCarriesRequestsExceptLinkLocal) {
  TinyProxy proxy;
  ASSERT_TRUE(NetSetup(proxy.url(), false, false));
  EchoServer server;
  // The target is on loopback, yet a proxy given explicitly still carries the request. With
  // "auto", loopback addresses go direct instead.
  auto r = Do(Request(server.url()));
  ASSERT_TRUE(r) << r.error().message;
  // The proxy adds Via on the way to the server, so finding it in the echo proves the path the
  // request took.
  EXPECT_TRUE(Contains(r->body, std::string("Via: 1.1 ") + TinyProxy::kVia)) << r->body;
  EXPECT_TRUE(Contains(proxy.Log(), "GET " + server.url())) << proxy.Log();

  EXPECT_EQ(*DescribeRoute("http://169.254.169.254/latest/meta-data"), "direct");
  EXPECT_EQ(*DescribeRoute("http://10.0.0.1/"), "proxy " + proxy.url());
  EXPECT_EQ(*DescribeRoute("https://api.example/"), "proxy " + proxy.url());
}

TEST_F(TransportTest, HttpProxyTunnelsTls) {
  TinyProxy proxy;
  TempDir certs;
  EchoServer server(hm::testing::MakeSelfSignedCert(certs));
  ASSERT_TRUE(NetSetup(proxy.url(), false, true));
  auto r = Do(Request(server.url()));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  // For https the proxy sees only a CONNECT with host and port, and TLS runs inside the tunnel.
  // That is why the certificate flag is still needed above.
  EXPECT_TRUE(Contains(proxy.Log(), "CONNECT 127.0.0.1:" + std::to_string(server.port()))) << proxy.Log();
}

TEST_F(TransportTest, HttpProxyCredentialsComeFromTheUrl) {
  TinyProxy proxy("agent", "s3cret");
  EchoServer server;
  std::string where = "127.0.0.1:" + std::to_string(proxy.port());
  ASSERT_TRUE(NetSetup("http://agent:s3cret@" + where, false, false));
  auto ok = Do(Request(server.url()));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->status, 200);
  // The route description masks the password but keeps the user name, so it can be printed without
  // revealing the secret.
  EXPECT_EQ(*DescribeRoute(server.url()), "proxy http://agent:xxxxx@" + where);

  ASSERT_TRUE(NetSetup("http://agent:wrong@" + where, false, false));
  auto denied = Do(Request(server.url()));
  // For plain HTTP the proxy's refusal is itself an HTTP response, so Do succeeds and only the
  // status shows that access was denied.
  ASSERT_TRUE(denied) << denied.error().message;
  EXPECT_TRUE(denied->status == 407 || denied->status == 401) << denied->status_line;
}

TEST_F(TransportTest, Socks5ProxyCarriesEveryConnection) {
  EchoServer server;
  // Held by pointer so that the proxy can be stopped in the middle of the test; its address is
  // copied first because it is needed afterwards.
  auto proxy = std::make_unique<MicroSocks>();
  std::string proxyAddr = proxy->addr();
  ASSERT_TRUE(NetSetup("socks5://" + proxyAddr, false, false));
  // A SOCKS proxy works below HTTP, where connections are opened, so the route reads "dialer" and
  // not "proxy" with a URL.
  EXPECT_EQ(*DescribeRoute(server.url()), "dialer");
  auto r = Do(Request(server.url()));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);

  TempDir certs;
  EchoServer tlsServer(hm::testing::MakeSelfSignedCert(certs));
  // The shorter socks scheme is accepted too, and TLS passes through the tunnel to the server.
  ASSERT_TRUE(NetSetup("socks://" + proxyAddr, false, true));
  auto tls = Do(Request(tlsServer.url()));
  ASSERT_TRUE(tls) << tls.error().message;

  // With the proxy gone, requests fail at the proxy.
  proxy.reset();
  auto gone = Do(Request(server.url("/other")));
  // The server is still running, so a silent fallback to a direct connection would succeed here
  // and break the guarantee.
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Contains(gone.error().message, "dial tcp " + proxyAddr + ": connect: connection refused"))
      << gone.error().message;
  EXPECT_EQ(gone.error().cause, Cause::ConnectionRefused);
}

TEST_F(TransportTest, Socks5ProxyAuthentication) {
  EchoServer server;
  MicroSocks proxy("agent", "s3cret");
  ASSERT_TRUE(NetSetup("socks5://agent:s3cret@" + proxy.addr(), false, false));
  auto ok = Do(Request(server.url()));
  ASSERT_TRUE(ok) << ok.error().message;

  ASSERT_TRUE(NetSetup("socks5://agent:wrong@" + proxy.addr(), false, false));
  auto denied = Do(Request(server.url()));
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message, "Get \"" + server.url() + "\": proxy: SOCKS5 proxy at " + proxy.addr() +
                                        " rejected username/password");
}

TEST_F(TransportTest, NetSetupRejectsBadProxiesAndKeepsTheTransport) {
  TinyProxy proxy;
  ASSERT_TRUE(NetSetup(proxy.url(), false, false));
  struct Case {
    const char* uri;
    const char* error;
  } cases[] = {
      {"ftp://proxy.example", "unknown scheme ftp"},
      {"socks5://127.0.0.1:0", "proxy: invalid port in 127.0.0.1:0"},
      {"socks5://127.0.0.1:70000", "proxy: invalid port in 127.0.0.1:70000"},
      {"http://user:pw@h:x", "parse \"http://xxxxx@h:x\": invalid port \":x\" after host"},
      {"proxy.example:3128", "unknown scheme proxy.example"},
  };
  for (const auto& c : cases) {
    auto st = NetSetup(c.uri, false, false);
    ASSERT_FALSE(st) << c.uri;
    EXPECT_EQ(st.error().message, c.error);
  }
  EXPECT_EQ(*DescribeRoute("http://api.example/"), "proxy " + proxy.url());
}

using hm::testing::ProxyFreeEnv;

TEST_F(TransportTest, AutoUsesASocksServerFromTheEnvironment) {
  EchoServer server;
  auto proxy = std::make_unique<MicroSocks>();
  std::string proxyAddr = proxy->addr();
  {
    // Both kinds of proxy are set and the SOCKS one has to win. The block ends before the
    // requests, so NetSetup must keep what it read and not depend on the variables later.
    ProxyFreeEnv env({{"ALL_PROXY", "socks5://" + proxyAddr}, {"HTTPS_PROXY", "http://127.0.0.1:1"}});
    ASSERT_TRUE(NetSetup("auto", false, false));
  }
  EXPECT_EQ(*DescribeRoute("https://api.example/"), "dialer");
  auto r = Do(Request(server.url()));
  ASSERT_TRUE(r) << r.error().message;
  proxy.reset();
  auto gone = Do(Request(server.url("/other")));
  ASSERT_FALSE(gone);
  // The error names the proxy's address although the target is on loopback, so with a SOCKS server
  // from the environment that request went through it too.
  EXPECT_TRUE(Contains(gone.error().message, "dial tcp " + proxyAddr)) << gone.error().message;
}

TEST_F(TransportTest, AutoFallsBackToTheHttpProxyVariables) {
  TinyProxy proxy;
  {
    // No SOCKS variable is set, so the HTTP ones are used. Only the https variable is present,
    // which leaves http requests direct.
    ProxyFreeEnv env({{"HTTPS_PROXY", proxy.url()}, {"NO_PROXY", "internal.example"}});
    ASSERT_TRUE(NetSetup("auto", false, false));
  }
  EXPECT_EQ(*DescribeRoute("https://api.example/"), "proxy " + proxy.url());
  EXPECT_EQ(*DescribeRoute("http://api.example/"), "direct");  // no HTTP_PROXY
  EXPECT_EQ(*DescribeRoute("https://internal.example/"), "direct");
  EXPECT_EQ(*DescribeRoute("https://127.0.0.1:8443/"), "direct");  // loopback never
  // The HTTPS request reaches the proxy as a tunnel request for its host.
  auto r = Do(Request("https://hm-target.invalid:9443/"));
  ASSERT_FALSE(r);
  // The request itself fails because the name does not resolve, but the log shows that the proxy
  // received the unresolved name with its port.
  EXPECT_TRUE(Contains(proxy.Log(), "CONNECT hm-target.invalid:9443")) << proxy.Log();
}

TEST(EnvProxyRule, ChoosesByScheme) {
  EnvProxyRule rule("hp:3128", "https://user:pw@sp:3129",
                    " 10.0.0.0/8, .corp.example,db1:5432, 192.168.1.5, fd00::1, [fd00::2]:443 ", false);
  auto proxyFor = [&](const char* scheme, const char* host, const char* port) -> std::string {
    auto p = rule.ProxyFor(scheme, host, port);
    if (!p) return "error: " + p.error().message;
    return *p ? (*p)->Redacted() : "direct";
  };
  EXPECT_EQ(proxyFor("http", "api.example", ""), "http://hp:3128");
  EXPECT_EQ(proxyFor("https", "api.example", ""), "https://user:xxxxx@sp:3129");
  EXPECT_EQ(proxyFor("ftp", "api.example", ""), "direct");
  EXPECT_EQ(proxyFor("https", "localhost", ""), "direct");
  EXPECT_EQ(proxyFor("https", "127.0.0.2", ""), "direct");
  EXPECT_EQ(proxyFor("https", "::1", ""), "direct");
  EXPECT_EQ(proxyFor("https", "10.2.3.4", ""), "direct");
  EXPECT_EQ(proxyFor("https", "x.corp.example", ""), "direct");
  EXPECT_EQ(proxyFor("https", "corp.example", ""), "https://user:xxxxx@sp:3129");  // ".corp.example" only below
  EXPECT_EQ(proxyFor("https", "db1", "5432"), "direct");
  EXPECT_EQ(proxyFor("https", "db1", ""), "https://user:xxxxx@sp:3129");  // other port
  EXPECT_EQ(proxyFor("https", "sub.db1", "5432"), "direct");
  EXPECT_EQ(proxyFor("https", "192.168.1.5", ""), "direct");
  EXPECT_EQ(proxyFor("https", "fd00::1", ""), "direct");
  EXPECT_EQ(proxyFor("https", "fd00::2", ""), "direct");
  EXPECT_EQ(proxyFor("https", "fd00::2", "8443"), "https://user:xxxxx@sp:3129");
  EXPECT_EQ(proxyFor("https", "API.CORP.EXAMPLE", ""), "direct");

  EnvProxyRule all("hp:3128", "", "*", false);
  EXPECT_FALSE(*all.ProxyFor("http", "api.example", ""));

  EnvProxyRule cgi("hp:3128", "", "", true);
  EXPECT_FALSE(cgi.ProxyFor("http", "api.example", ""));

  EnvProxyRule bad("http://u:pw@h\tx", "", "", false);
  auto err = bad.ProxyFor("http", "api.example", "");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message,
            "invalid proxy address \"http://xxxxx@h\\tx\": parse \"http://xxxxx@h\\tx\": net/url: invalid control "
            "character in URL");
}

}  // namespace
}  // namespace hm::net
