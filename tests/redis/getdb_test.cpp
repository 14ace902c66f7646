// getDB: one credential map to a checked pool, against real redis-servers,
// with the masked debug line read back from a real log file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "peers.h"
#include "redis/getdb.h"
#include "redis_server.h"

namespace hm::redis {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::RedisServer;
using testing::RedisTlsCerts;
using testing::TempDir;
using namespace std::chrono_literals;

DialOptions Quick() {
  DialOptions o;
  o.connect_timeout = 300ms;
  o.read_timeout = 300ms;
  o.write_timeout = 300ms;
  return o;
}

CredMap Creds(const RedisServer& server, std::string pass = "") {
  return {{"host", "127.0.0.1"}, {"port", server.port_text()}, {"pass", std::move(pass)},
          {"user", ""},          {"db", ""},                   {"source", "file"}};
}

class GetDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::detail::ResetForTest();
    ASSERT_TRUE(log::UseLogfile(dir_.File("agent.log")).has_value());
    log::SetLevel(log::kDebug);
  }
  void TearDown() override { log::detail::ResetForTest(); }
  std::string Log() const { return testing::ReadFile(dir_.File("agent.log")); }

  TempDir dir_;
};

TEST_F(GetDBTest, LogsTheCredentialsWithThePasswordMasked) {
  RedisServer open;
  RedisServer locked({.password = "s3cret"});

  auto pool = getDB(Creds(open));
  ASSERT_TRUE(pool.has_value()) << pool.error().message;
  ASSERT_NE(*pool, nullptr);
  EXPECT_THAT(Log(), HasSubstr("trying credentials: map[string]string{\"db\":\"\", \"host\":\"127.0.0.1\", "
                               "\"pass\":\"***\", \"port\":\"" + open.port_text() +
                               "\", \"source\":\"file\", \"user\":\"\"}"));

  auto authed = getDB(Creds(locked, "s3cret"));
  ASSERT_TRUE(authed.has_value()) << authed.error().message;
  EXPECT_THAT(Log(), HasSubstr("\"pass\":\"****\", \"port\":\"" + locked.port_text() + "\""));
  EXPECT_THAT(Log(), Not(HasSubstr("s3cret")));

  // The pool works for the collectors afterwards.
  auto conn = (*authed)->Get();
  ASSERT_TRUE(conn.has_value());
  EXPECT_TRUE((*conn)->Do("INFO").has_value());
}

TEST_F(GetDBTest, FailedChecksReturnTheErrorAndClose) {
  RedisServer locked({.password = "s3cret"});

  // Accepted connection, but PING is answered with an error.
  auto noAuth = getDB(Creds(locked));
  ASSERT_FALSE(noAuth.has_value());
  EXPECT_EQ(noAuth.error().message, "NOAUTH Authentication required.");

  auto wrong = getDB(Creds(locked, "guess"));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_THAT(wrong.error().message, HasSubstr("WRONGPASS"));

  // The failed pools closed their connections: only ours is left.
  auto admin = Conn::Dial(locked.addr(), DialOptions{.password = "s3cret"});
  ASSERT_TRUE(admin.has_value());
  long long clients = 0;
  for (int i = 0; i < 500; ++i) {
    auto list = (*admin)->Do("CLIENT", "LIST");
    ASSERT_TRUE(list.has_value());
    clients = std::count(list->str.begin(), list->str.end(), '\n');
    if (clients == 1) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(clients, 1);

  RedisServer gone;
  CredMap goneCreds = Creds(gone);
  gone.Stop();
  auto refused = getDB(goneCreds, Quick());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().cause, Cause::ConnectionRefused);

  auto unresolved = getDB({{"host", "redis.invalid"}, {"port", "6379"}}, Quick());
  ASSERT_FALSE(unresolved.has_value());
  EXPECT_EQ(unresolved.error().cause, Cause::NameResolution);

  testing::SilentListener silent;
  auto timeout = getDB({{"host", "127.0.0.1"}, {"port", std::to_string(silent.port())}}, Quick());
  ASSERT_FALSE(timeout.has_value());
  EXPECT_EQ(timeout.error().cause, Cause::Timeout);
}

TEST_F(GetDBTest, AddressIsHostColonPortAsStored) {
  RedisServer server;
  for (std::string host : {"localhost", "::1", "[::1]"}) {
    CredMap creds = Creds(server);
    creds["host"] = host;
    auto pool = getDB(creds, Quick());
    if (!pool && host == "::1") GTEST_SKIP() << "no IPv6 loopback: " << pool.error().message;
    EXPECT_TRUE(pool.has_value()) << host << ": " << pool.error().message;
  }
}

TEST_F(GetDBTest, TlsOnlyForTheExactWordTrue) {
  TempDir certDir;
  RedisTlsCerts certs = RedisTlsCerts::Make(certDir);
  RedisServer plain;
  RedisServer tls({.password = "", .tls_cert = certs.server_cert, .tls_key = certs.server_key});

  struct Case {
    std::string name;
    const RedisServer* server;
    CredMap extra;
    bool works;
  };
  std::vector<Case> cases = {
      {"True is not true", &plain, {{"sslEnabled", "True"}}, true},
      {"1 is not true", &plain, {{"sslEnabled", "1"}}, true},
      {"absent", &plain, {}, true},
      {"true speaks TLS", &plain, {{"sslEnabled", "true"}, {"sslSkipVerify", "true"}}, false},
      {"system store only", &tls, {{"sslEnabled", "true"}}, false},
      {"own CA file", &tls, {{"sslEnabled", "true"}, {"sslCaFile", certs.ca}}, true},
      {"checks off", &tls, {{"sslEnabled", "true"}, {"sslSkipVerify", "true"}}, true},
      {"checks off needs the exact word", &tls, {{"sslEnabled", "true"}, {"sslSkipVerify", "TRUE"}}, false},
  };
  for (const auto& c : cases) {
    CredMap creds = Creds(*c.server);
    creds.insert(c.extra.begin(), c.extra.end());
    auto pool = getDB(creds, Quick());
    EXPECT_EQ(pool.has_value(), c.works) << c.name << ": " << (pool ? "" : pool.error().message);
  }
}

}  // namespace
}  // namespace hm::redis
