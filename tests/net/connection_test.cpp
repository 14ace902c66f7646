// The transport's connections: host-name checking against a test CA,
// connection reuse, and name resolution inside the request's limits.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "http_server.h"
#include "net/loopback_resolver.h"
#include "net/transport.h"
#include "peers.h"

namespace hm::net {
namespace {

using detail::ProxyConfig;
using detail::TlsConfig;
using detail::Transport;
using hm::testing::TempDir;
using std::chrono::milliseconds;

// A direct transport whose dialer uses resolver.
std::shared_ptr<Transport> MakeTransport(Resolver resolver, TlsConfig tls = {}) {
  GlobalInit();
  ProxyConfig proxy;
  proxy.direct = std::make_shared<TimeoutDialer>(std::chrono::seconds(30), std::move(resolver));
  return std::make_shared<Transport>(TransportSettings{}, std::move(proxy), std::move(tls));
}

HttpRequest Get(const std::string& url) {
  HttpRequest r;
  r.url = url;
  return r;
}

TEST(HostNameCheck, OnlyTheCertificatesNamePasses) {
  TempDir dir;
  auto files = hm::testing::MakeCaSignedCert(dir, "DNS:localhost");
  hm::testing::HttpServer server(files);
  server.server().Get("/x", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  server.Start();
  TlsConfig tls;
  tls.ca_file = dir.File("ca.pem");
  auto transport = MakeTransport(&Loopback, tls);
  std::string port = std::to_string(server.port());

  auto right = transport->Do(Get("https://localhost:" + port + "/x"));
  ASSERT_TRUE(right) << right.error().message;
  EXPECT_EQ(right->body, "ok");
  for (std::string host : {"other.test", "127.0.0.1"}) {
    auto wrong = transport->Do(Get("https://" + host + ":" + port + "/x"));
    ASSERT_FALSE(wrong) << host;
    EXPECT_TRUE(wrong.error().message.ends_with(
        "SSL: no alternative certificate subject name matches target host name '" + host + "'"))
        << wrong.error().message;
  }
  // Without the test CA among the roots nothing passes.
  auto untrusted = MakeTransport(&Loopback)->Do(Get("https://localhost:" + port + "/x"));
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().message.find("SSL certificate problem: unable to get local issuer certificate"),
            std::string::npos)
      << untrusted.error().message;
  transport->CloseIdleConnections();
}

// Answers every request on a connection with a small keep-alive response;
// with closeAfterOne, closes each connection after its first answer.
class KeepAliveServer {
 public:
  explicit KeepAliveServer(bool closeAfterOne)
      : server_([this, closeAfterOne](int fd) {
          std::string head;
          for (;;) {
            std::string c = hm::testing::ReadBytes(fd, 1);
            if (c.empty()) return;
            head += c;
            if (!head.ends_with("\r\n\r\n")) continue;
            head.clear();
            hm::testing::WriteBytes(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
            if (closeAfterOne) {
              ::shutdown(fd, SHUT_RDWR);
              closed_.Close();
              return;
            }
          }
        }) {}
  std::string url() const { return "http://" + server_.addr() + "/x"; }
  int accepted() const { return server_.accepted(); }
  const Signal& closed() const { return closed_; }

 private:
  Signal closed_;
  hm::testing::ScriptedServer server_;
};

TEST(ConnectionReuse, SequentialRequestsShareOneConnection) {
  KeepAliveServer server(false);
  auto transport = MakeTransport({});
  for (int i = 0; i < 5; ++i) {
    auto r = transport->Do(Get(server.url()));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->body, "ok");
  }
  EXPECT_EQ(server.accepted(), 1);
  transport->CloseIdleConnections();
}

TEST(ConnectionReuse, AConnectionTheServerClosedWhileIdleIsReplaced) {
  KeepAliveServer server(true);
  auto transport = MakeTransport({});
  auto first = transport->Do(Get(server.url()));
  ASSERT_TRUE(first) << first.error().message;
  server.closed().Wait();
  auto second = transport->Do(Get(server.url()));
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->body, "ok");
  EXPECT_EQ(server.accepted(), 2);
  transport->CloseIdleConnections();
}

TEST(RequestResolution, TheRequestDeadlineAndCancelEndTheWaitForTheResolver) {
  Signal release;
  auto transport = MakeTransport(
      [release](std::string_view, const std::string&, const std::string&) -> Result<std::vector<ResolvedAddr>> {
        release.Wait();
        return Fail("released", "test");
      });
  HttpRequest timed = Get("http://silent.test/x");
  timed.timeout = milliseconds(100);
  auto late = transport->Do(timed);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().cause, Cause::Timeout);
  EXPECT_EQ(
      late.error().message,
      "Get \"http://silent.test/x\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");

  HttpRequest canceled = Get("http://silent.test/x");
  canceled.timeout = milliseconds::zero();
  std::thread canceller([&] {
    std::this_thread::sleep_for(milliseconds(50));
    canceled.cancel.Close();
  });
  auto stopped = transport->Do(canceled);
  canceller.join();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "Get \"http://silent.test/x\": context canceled");
  release.Close();
}

}  // namespace
}  // namespace hm::net
