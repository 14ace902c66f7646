#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "api/client.h"
#include "fakes/fake_service.h"
#include "log/log.h"
#include "log_capture.h"
#include "peers.h"
#include "redis/client/quick_dial.h"
#include "redis/driver.h"
#include "redis_server.h"

namespace hm::redis {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

client::DialOptions Quick() { return hm::testing::QuickDial(std::chrono::seconds(10)); }

TEST(Driver, LaterVariationWinsAndTheFirstErrorIsKept) {
  hm::testing::RedisServer server;  // no password configured
  driver d(Quick());
  // A password the server does not expect: the variation without one works.
  agent::bootstrap::Creds creds = {{"host", "127.0.0.1"},
                                   {"port", server.port_text()},
                                   {"pass", "x"},
                                   {"user", "someone"},
                                   {"db", "3"}};
  auto attempt = d.TryConnecting(creds, "");
  ASSERT_TRUE(attempt.connection.has_value());
  EXPECT_EQ(creds.at("user"), "someone");  // kept: it is tried first
  EXPECT_EQ(creds.at("db"), "");           // blanked in the caller's map
  EXPECT_EQ(attempt.used.at("user"), "");
  EXPECT_EQ(attempt.used.at("pass"), "");
  ASSERT_TRUE(attempt.error.has_value());  // from the first variation
  EXPECT_THAT(attempt.error->message, HasSubstr("WRONGPASS"));

  auto pool = std::any_cast<std::shared_ptr<client::Pool>>(attempt.connection);
  auto conn = pool->Get();
  ASSERT_TRUE(conn.has_value());
  auto pong = (*conn)->Do("PING");
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->str, "PONG");
}

// The user name reaches the server: the ACL user works at the first try,
// and a wrong password for it falls back on the default user only where
// that one works.
TEST(Driver, AclUserIsTriedWithAndWithoutItsPassword) {
  hm::testing::RedisServer server({.users = {"monitor on >m0n-pw +info +ping +config|get"}});
  driver d(Quick());
  hm::testing::LogCapture log{log::kInfo};
  agent::bootstrap::Creds creds = {{"host", "127.0.0.1"},
                                   {"port", server.port_text()},
                                   {"user", "monitor"},
                                   {"pass", "m0n-pw"}};
  auto attempt = d.TryConnecting(creds, "");
  ASSERT_TRUE(attempt.connection.has_value()) << attempt.error->message;
  EXPECT_FALSE(attempt.error.has_value());
  EXPECT_EQ(attempt.used.at("user"), "monitor");
  EXPECT_THAT(log.Text(), HasSubstr("authenticated with creds monitor:****@127.0.0.1:" + server.port_text()));
  EXPECT_THAT(log.Text(), ::testing::Not(HasSubstr("m0n-pw")));
  auto pool = std::any_cast<std::shared_ptr<client::Pool>>(attempt.connection);
  auto conn = pool->Get();
  ASSERT_TRUE(conn.has_value());
  // Only the monitoring user lacks SET.
  auto set = (*conn)->Do("SET", "k", "v");
  ASSERT_FALSE(set.has_value());
  EXPECT_THAT(set.error().message, StartsWith("NOPERM"));

  agent::bootstrap::Creds wrong = creds;
  wrong["pass"] = "guess";
  auto fallback = d.TryConnecting(wrong, "");
  ASSERT_TRUE(fallback.connection.has_value());
  EXPECT_EQ(fallback.used.at("user"), "");  // the default user, open on this server
  EXPECT_THAT(fallback.error->message, StartsWith("WRONGPASS"));
  EXPECT_THAT(log.Text(), HasSubstr("failed for monitor:****@127.0.0.1:"));
  EXPECT_THAT(log.Text(), ::testing::Not(HasSubstr("guess")));
}

TEST(Driver, AllVariationsFailWithTheFirstError) {
  int port = hm::testing::FreePort();  // nothing listens there
  driver d(Quick());
  agent::bootstrap::Creds creds = {{"host", "127.0.0.1"}, {"port", std::to_string(port)}, {"pass", "p"}};
  auto attempt = d.TryConnecting(creds, "");
  EXPECT_FALSE(attempt.connection.has_value());
  ASSERT_TRUE(attempt.error.has_value());
  EXPECT_EQ(attempt.error->cause, Cause::ConnectionRefused);
  EXPECT_TRUE(attempt.used.empty());

  agent::bootstrap::Creds nothing;  // no host: no variation at all
  auto none = d.TryConnecting(nothing, "");
  ASSERT_TRUE(none.error.has_value());
  EXPECT_EQ(none.error->message, "EOF");
}

// How often each "host:port" was tried, from getDB's debug lines.
std::map<std::string, int> Tries(const std::string& log) {
  static const std::regex kLine(R"re(trying credentials: .*"host":"([^"]*)".*"port":"([^"]*)")re");
  std::map<std::string, int> tries;
  for (std::sregex_iterator it(log.begin(), log.end(), kLine), end; it != end; ++it) {
    ++tries[(*it)[1].str() + ":" + (*it)[2].str()];
  }
  return tries;
}

// After a refused connection or an unknown host the walk skips the later
// variations for the same address (here: the one without the password), but
// still tries the others.
TEST(Driver, FailuresPruneTheVariationsThatCannotWork) {
  hm::testing::RedisServer live;  // no password
  const std::string refused = std::to_string(hm::testing::FreePort());
  struct Case {
    std::string name;
    agent::bootstrap::Creds creds;
    std::string binding;
    std::string dead;  // tried once only
    bool connects;
  };
  const Case cases[] = {
      {"refused", {{"host", "127.0.0.1"}, {"port", refused}, {"pass", "p"}}, "", "127.0.0.1:" + refused, false},
      {"refused, another port works",
       {{"host", "127.0.0.1"}, {"port", refused}, {"pass", "p"}},
       "127.0.0.1:" + live.port_text(),
       "127.0.0.1:" + refused,
       true},
      {"unknown host",
       {{"host", "redis.invalid"}, {"port", "6379"}, {"pass", "p"}},
       "",
       "redis.invalid:6379",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hm::testing::LogCapture log(log::kDebug);
    driver d(Quick());
    agent::bootstrap::Creds creds = c.creds;
    auto attempt = d.TryConnecting(creds, c.binding);
    EXPECT_EQ(attempt.connection.has_value(), c.connects);
    const auto tries = Tries(log.Text());
    ASSERT_TRUE(tries.count(c.dead)) << log.Text();
    EXPECT_EQ(tries.at(c.dead), 1) << log.Text();
  }
}

// A socket-only server, named by its path without a port: the socket is
// tried as given and with the credential variations, and the log names it.
TEST(Driver, UnixSocketHostsVaryInCredentialsOnly) {
  hm::testing::RedisServer server({.users = {"monitor on >m0n-pw +info +ping"}, .unix_socket_only = true});
  driver d(Quick());
  hm::testing::LogCapture log{log::kDebug};
  const std::string path = server.socket_path();
  agent::bootstrap::Creds creds = {{"host", path}, {"user", "monitor"}, {"pass", "guess"}};
  auto attempt = d.TryConnecting(creds, "127.0.0.1:6379");
  ASSERT_TRUE(attempt.connection.has_value()) << attempt.error->message;
  EXPECT_EQ(attempt.used.at("host"), path);
  EXPECT_EQ(agent::bootstrap::CredValue(attempt.used, "port"), "");
  EXPECT_EQ(attempt.used.at("user"), "");  // the default user, open here
  EXPECT_THAT(log.Text(),
              HasSubstr("connection failed for monitor:****@" + path + ":/ with redis.Error: WRONGPASS"));
  EXPECT_THAT(log.Text(), HasSubstr("(variation 2) authenticated with creds :***@" + path + ":/"));
  EXPECT_THAT(Tries(log.Text()), ::testing::ElementsAre(::testing::Pair(path + ":", 3)));  // no TCP variation

  creds["pass"] = "m0n-pw";
  auto monitor = d.TryConnecting(creds, "");
  ASSERT_TRUE(monitor.connection.has_value());
  EXPECT_EQ(monitor.used.at("user"), "monitor");
  auto pool = std::any_cast<std::shared_ptr<client::Pool>>(monitor.connection);
  auto conn = pool->Get();
  ASSERT_TRUE(conn.has_value());
  EXPECT_TRUE((*conn)->Do("INFO").has_value());
}

// The whole bootstrap against real servers, with credentials from a file and
// the API switched off.
TEST(ConnectToDB, ReturnsAWorkingPoolForPasswordAndTlsServers) {
  hm::testing::TempDir dir;
  auto certs = hm::testing::RedisTlsCerts::Make(dir);
  hm::testing::RedisServer withPassword({.password = "s3cret"});
  hm::testing::RedisServer withTls({.tls_cert = certs.server_cert, .tls_key = certs.server_key});
  hm::testing::RedisServer withClientCerts(
      {.tls_cert = certs.server_cert, .tls_key = certs.server_key, .tls_client_ca = certs.ca});
  hm::testing::RedisServer withUser({.users = {"monitor on >m0n-pw +ping"}});
  const struct {
    const hm::testing::RedisServer& server;
    std::string extra;
  } cases[] = {
      {withPassword, R"("pass": "s3cret")"},
      {withTls, R"("sslEnabled": "true", "sslCaFile": ")" + certs.ca + R"(")"},
      {withClientCerts, R"("sslEnabled": "true", "sslCaFile": ")" + certs.ca + R"(", "sslCertFile": ")" +
                            certs.client_cert + R"(", "sslKeyFile": ")" + certs.client_key + R"(")"},
      {withUser, R"("user": "monitor", "pass": "m0n-pw")"},
  };
  for (const auto& c : cases) {
    std::string file = dir.File("creds.json");
    hm::testing::WriteFile(file,
                           R"({"host": "127.0.0.1", "port": ")" + c.server.port_text() + R"(", )" + c.extra + "}");
    agent::bootstrap::BootstrapSettings settings;
    settings.fetch_config = false;
    settings.credentials_file = file;
    auto pool = connectToDB(Signal(), settings);
    ASSERT_NE(pool, nullptr) << c.extra;
    auto conn = pool->Get();
    ASSERT_TRUE(conn.has_value()) << conn.error().message;
    auto pong = (*conn)->Do("PING");
    ASSERT_TRUE(pong.has_value()) << pong.error().message;
    EXPECT_EQ(pong->str, "PONG");
  }
}

// An agent started while its server loads the data set connects at the
// first try and tells the service it did: a LOADING answer to PING is no
// credentials failure.
TEST(ConnectToDB, AServerLoadingItsDataSetConnectsAtOnce) {
  hm::testing::TempDir dir;
  hm::testing::RedisServer server(
      {.users = {"monitor on >m0n-pw +info +ping +config|get"}, .loading_keys = 100000});
  hm::fakes::FakeService service;
  api::SetBaseURI(service.url());
  hm::testing::LogCapture log{log::kInfo};
  std::string file = dir.File("creds.json");
  hm::testing::WriteFile(file, R"({"host": "127.0.0.1", "port": ")" + server.port_text() +
                                   R"(", "user": "monitor", "pass": "m0n-pw"})");
  agent::bootstrap::BootstrapSettings settings;
  settings.hostID = 7;
  settings.client = api::NewClient("token");
  settings.fetch_config = false;  // a failure would end the process
  settings.credentials_file = file;
  settings.send_checkin = nullptr;
  auto pool = connectToDB(Signal(), settings);
  api::SetBaseURI(std::string(api::kDefaultBaseURI));
  ASSERT_NE(pool, nullptr);
  EXPECT_THAT(log.Text(), HasSubstr("] authenticated with creds monitor:****@127.0.0.1:" + server.port_text()));
  EXPECT_THAT(log.Text(), HasSubstr("the server is loading its data set"));
  auto asserts = service.Requests("/v2/asserts/asserts");
  ASSERT_EQ(asserts.size(), 1u);
  EXPECT_THAT(asserts[0].body, HasSubstr("\"passed\":true"));
  EXPECT_THAT(asserts[0].body, ::testing::Not(HasSubstr("crit")));
  auto conn = pool->Get();
  ASSERT_TRUE(conn.has_value());
  auto info = (*conn)->Do("INFO");
  ASSERT_TRUE(info.has_value()) << info.error().message;
  EXPECT_THAT(info->str, HasSubstr("loading:1"));
}

TEST(Driver, SetupUserHandsBackTheCredentials) {
  driver d;
  agent::bootstrap::Creds creds = {{"host", "h"}, {"root", "true"}};
  auto out = d.SetupUser(creds, "");
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, creds);
  EXPECT_EQ(d.HostType(), "redis");
}

}  // namespace
}  // namespace hm::redis
