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
#include "log_capture.h"
#include "peers.h"
#include "redis/client/quick_dial.h"
#include "redis/getdb.h"
#include "redis_server.h"

namespace hm::redis {
namespace {

using agent::bootstrap::Creds;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::QuickDial;
using testing::RedisServer;
using testing::RedisTlsCerts;
using testing::TempDir;
using namespace std::chrono_literals;

// Builds the map for a server on the loopback address. Keys without a value are present but empty,
// and they show up that way in the logged map.
Creds CredsFor(const RedisServer& server, std::string pass = "") {
  return {{"host", "127.0.0.1"}, {"port", server.port_text()}, {"pass", std::move(pass)}, {"user", ""}, {"db", ""},
          {"source", "file"}};
}

// Captures the log from before the test body starts, so the lines of every getDB call in it are
// there. The level has to be debug, or the line with the credentials would be missing.
class GetDBTest : public ::testing::Test {
 protected:
  std::string Log() const { return log_.Text(); }

  testing::LogCapture log_{log::kDebug};
};

TEST_F(GetDBTest, LogsTheCredentialsWithThePasswordMasked) {
  RedisServer open;
  RedisServer locked({.password = "s3cret"});

  auto pool = getDB(CredsFor(open));
  // The streamed text is evaluated only when the assertion fails, so error() is not called on a
  // result that holds a pool.
  ASSERT_TRUE(pool.has_value()) << pool.error().message;
  ASSERT_NE(*pool, nullptr);
  // An empty password is logged as three stars and a set one, below, as four. The closing quote in
  // the expected text keeps the two apart.
  EXPECT_THAT(Log(), HasSubstr("trying credentials: map[string]string{\"db\":\"\", \"host\":\"127.0.0.1\", "
                               "\"pass\":\"***\", \"port\":\"" +
                               open.port_text() + "\", \"source\":\"file\", \"user\":\"\"}"));

  auto authed = getDB(CredsFor(locked, "s3cret"));
  ASSERT_TRUE(authed.has_value()) << authed.error().message;
  EXPECT_THAT(Log(), HasSubstr("\"pass\":\"****\", \"port\":\"" + locked.port_text() + "\""));
  EXPECT_THAT(Log(), Not(HasSubstr("s3cret")));

  // The pool works for the collectors afterwards.
  auto conn = (*authed)->Get();
  ASSERT_TRUE(conn.has_value());
  EXPECT_TRUE((*conn)->Do("INFO").has_value());
}

// A server loading its data set answers PING with LOADING, yet it took the
// credentials: the pool is kept, its connections too (not dialled again at
// every borrow), INFO goes on, and the log says once that it is loading and
// once that it is done.
TEST_F(GetDBTest, ALoadingServerKeepsItsPoolAndConnections) {
  RedisServer loading({.password = "s3cret", .loading_keys = 100000});
  auto pool = getDB(CredsFor(loading, "s3cret"), QuickDial(10s));
  ASSERT_TRUE(pool.has_value()) << pool.error().message;
  const std::string kLoading =
      "redis: the server is loading its data set; its connections are kept until it is done";
  EXPECT_THAT(Log(), HasSubstr(kLoading));
  // Each round gives its connection back when conn goes out of scope, so the next one can borrow
  // it again. PING is refused while INFO and CONFIG GET are answered, and the refusal must not
  // mark the connection as broken.
  for (int i = 0; i < 3; ++i) {
    auto conn = (*pool)->Get();
    ASSERT_TRUE(conn.has_value());
    auto info = (*conn)->Do("INFO", "persistence");
    ASSERT_TRUE(info.has_value()) << info.error().message;
    EXPECT_THAT(info->str, HasSubstr("loading:1"));
    EXPECT_TRUE((*conn)->Do("CONFIG", "GET", "maxclients").has_value());
    auto ping = (*conn)->Do("PING");
    ASSERT_FALSE(ping.has_value());
    EXPECT_FALSE((*conn)->Broken());
  }
  // The one dial was made by getDB for its own check. Dropping the connection after a LOADING
  // answer would push the count up with the next borrow.
  EXPECT_EQ((*pool)->GetStats().dialed, 1u);

  loading.FinishLoading();
  // Two rounds, so that a message written at every good answer would be counted twice below.
  for (int i = 0; i < 2; ++i) {
    auto conn = (*pool)->Get();
    ASSERT_TRUE(conn.has_value());
    auto pong = (*conn)->Do("PING");
    ASSERT_TRUE(pong.has_value()) << pong.error().message;
    EXPECT_EQ(pong->str, "PONG");
  }
  EXPECT_EQ((*pool)->GetStats().dialed, 1u);
  const std::string log = Log();
  auto count = [&log](const std::string& line) {
    size_t n = 0;
    // Searching again from at + 1 moves past the hit just found; from at it would find the same
    // one for ever.
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  };
  // Three PINGs were refused in the loop above, yet the line may appear only once.
  EXPECT_EQ(count(kLoading), 1u) << log;
  EXPECT_EQ(count("redis: the server has loaded its data set"), 1u) << log;

  // While loading, wrong credentials are still wrong.
  RedisServer other({.password = "s3cret", .loading_keys = 100000});
  auto wrong = getDB(CredsFor(other, "guess"), QuickDial(10s));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_THAT(wrong.error().message, HasSubstr("WRONGPASS"));
  // With no password there is no AUTH to refuse, so the error is the NOAUTH answer to a later
  // command rather than WRONGPASS.
  auto none = getDB(CredsFor(other), QuickDial(10s));
  ASSERT_FALSE(none.has_value());
  EXPECT_THAT(none.error().message, HasSubstr("NOAUTH"));
}

// A script that runs on past the busy threshold: the pool's connections
// are kept while the server answers BUSY, and serve again once it is killed.
TEST_F(GetDBTest, ABusyServerKeepsItsConnections) {
  // The limit is in milliseconds: a script that runs for more than 10 ms makes the server answer
  // other clients with BUSY. The pool is filled before the script starts, so it meets the busy
  // server with a connection already open.
  RedisServer server({.args = {"--lua-time-limit", "10"}});
  auto pool = getDB(CredsFor(server), QuickDial(10s));
  ASSERT_TRUE(pool.has_value()) << pool.error().message;
  // EVAL doesn't return until the script is killed, so it runs in a process of its own.
  testing::ChildProcess script({"redis-cli", "-p", server.port_text(), "EVAL", "while true do end", "0"});
  // The polling uses its own connection and leaves the pool's dial count alone.
  auto probe = client::Conn::Dial(server.addr(), QuickDial(10s));
  ASSERT_TRUE(probe.has_value());
  bool busy = false;
  // Waits up to 3000 times 10 ms, about 30 s, for the first BUSY. A PING that gets through before
  // the script runs is answered normally and just leads to another try.
  for (int i = 0; i < 3000 && !busy; ++i) {
    auto ping = (*probe)->Do("PING");
    busy = !ping && ping.error().message.starts_with("BUSY");
    if (!busy) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(busy) << server.Log();
  for (int i = 0; i < 2; ++i) {
    auto conn = (*pool)->Get();
    ASSERT_TRUE(conn.has_value());
    // Unlike a loading server, a busy one refuses INFO as well.
    auto info = (*conn)->Do("INFO");
    ASSERT_FALSE(info.has_value());
    EXPECT_THAT(info.error().message, ::testing::StartsWith("BUSY"));
    EXPECT_FALSE((*conn)->Broken());
  }
  EXPECT_EQ((*pool)->GetStats().dialed, 1u);
  EXPECT_THAT(Log(),
              HasSubstr("redis: the server is busy running a script; its connections are kept until it is done"));

  // Redis accepts SCRIPT KILL while busy, and can stop this script because it has written nothing.
  server.Cli({"SCRIPT", "KILL"});
  EXPECT_GE(script.Wait(10s), 0);
  auto conn = (*pool)->Get();
  ASSERT_TRUE(conn.has_value());
  EXPECT_TRUE((*conn)->Do("INFO").has_value());
  // The arrow on conn reaches the borrowed handle, while (*conn)-> reaches the connection inside
  // it.
  conn->Release();
  EXPECT_EQ((*pool)->GetStats().dialed, 1u);
  EXPECT_THAT(Log(), HasSubstr("redis: the server is no longer busy"));
}

// The first word of the answer must match as a whole. A plain prefix test would take BUSYKEY or
// BUSYGROUP for a busy server, and a search anywhere in the text would take "ERR LOADING" for a
// loading one.
TEST(ServerStateTest, OnlyLoadingAndBusyTellOfALiveServer) {
  EXPECT_EQ(client::StateOfRefusal("LOADING Redis is loading the dataset in memory"),
            client::ServerState::Loading);
  EXPECT_EQ(client::StateOfRefusal(
                "BUSY Redis is busy running a script. You can only call SCRIPT KILL or SHUTDOWN NOSAVE."),
            client::ServerState::Busy);
  EXPECT_EQ(client::StateOfRefusal("BUSY"), client::ServerState::Busy);
  for (const char* other :
       {"BUSYKEY Target key name already exists.", "BUSYGROUP Consumer Group name already exists",
        "NOAUTH Authentication required.", "ERR LOADING", "LOADINGX", ""}) {
    EXPECT_EQ(client::StateOfRefusal(other), client::ServerState::Unknown) << other;
  }
}

TEST_F(GetDBTest, FailedChecksReturnTheErrorAndClose) {
  RedisServer locked({.password = "s3cret"});

  // Accepted connection, but PING is answered with an error.
  auto noAuth = getDB(CredsFor(locked));
  ASSERT_FALSE(noAuth.has_value());
  EXPECT_EQ(noAuth.error().message, "NOAUTH Authentication required.");

  auto wrong = getDB(CredsFor(locked, "guess"));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_THAT(wrong.error().message, HasSubstr("WRONGPASS"));

  // The failed pools closed their connections: only ours is left.
  auto admin = client::Conn::Dial(locked.addr(), client::DialOptions{.password = "s3cret"});
  ASSERT_TRUE(admin.has_value());
  long long clients = 0;
  // CLIENT LIST answers with one line per client, so the newlines count the connections and
  // admin's own makes 1. The server may notice a closed connection a little late, hence up to 500
  // tries 10 ms apart, about 5 s.
  for (int i = 0; i < 500; ++i) {
    auto list = (*admin)->Do("CLIENT", "LIST");
    ASSERT_TRUE(list.has_value());
    clients = std::count(list->str.begin(), list->str.end(), '\n');
    if (clients == 1) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(clients, 1);

  RedisServer gone;
  // The port is read while the server still runs; after Stop() nothing accepts connections there.
  Creds goneCreds = CredsFor(gone);
  gone.Stop();
  auto refused = getDB(goneCreds, QuickDial());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().cause, Cause::ConnectionRefused);

  // The .invalid domain is reserved and never resolves. This map also lacks the user, password and
  // database keys, so getDB has to cope with absent ones.
  auto unresolved = getDB({{"host", "redis.invalid"}, {"port", "6379"}}, QuickDial());
  ASSERT_FALSE(unresolved.has_value());
  EXPECT_EQ(unresolved.error().cause, Cause::NameResolution);

  testing::SilentListener silent;
  auto timeout = getDB({{"host", "127.0.0.1"}, {"port", std::to_string(silent.port())}}, QuickDial());
  ASSERT_FALSE(timeout.has_value());
  EXPECT_EQ(timeout.error().cause, Cause::Timeout);
}

TEST_F(GetDBTest, AddressIsHostColonPortAsStored) {
  RedisServer server;
  for (std::string host : {"localhost", "::1", "[::1]"}) {
    Creds creds = CredsFor(server);
    creds["host"] = host;
    auto pool = getDB(creds, QuickDial(10s));
    // GTEST_SKIP returns from the whole test, so "[::1]" is not tried either. "localhost" comes
    // first and has been checked by then.
    if (!pool && host == "::1") GTEST_SKIP() << "no IPv6 loopback: " << pool.error().message;
    EXPECT_TRUE(pool.has_value()) << host << ": " << pool.error().message;
  }
}

TEST_F(GetDBTest, TlsOnlyForTheExactWordTrue) {
  TempDir certDir;
  RedisTlsCerts certs = RedisTlsCerts::Make(certDir);
  RedisServer plain;
  RedisServer tls({.password = "", .tls_cert = certs.server_cert, .tls_key = certs.server_key});

  // Only a failing check waits for a time-out here; a loaded machine may
  // take a while for a handshake.
  const client::DialOptions patient = QuickDial(10s);
  const std::string unverified = "tls: failed to verify certificate: ";
  // The cause is compared only when an error is expected. Its default means that the certificate
  // failures, which don't set it, must come back with Cause::None.
  struct Case {
    std::string name;
    const RedisServer* server;
    Creds extra;
    std::string error;  // the start of the message; "" when the pool works
    Cause cause = Cause::None;
  };
  // The plain server shows whether TLS was used: if "True" counted as true, that case would fail
  // in the handshake as "true speaks TLS" does. The TLS server's certificate is accepted only with
  // the test's own CA file or with the checks off.
  std::vector<Case> cases = {
      {"True is not true", &plain, {{"sslEnabled", "True"}}, ""},
      {"1 is not true", &plain, {{"sslEnabled", "1"}}, ""},
      {"absent", &plain, {}, ""},
      // A plain server waits for the rest of a command that never comes.
      {"true speaks TLS",
       &plain,
       {{"sslEnabled", "true"}, {"sslSkipVerify", "true"}},
       "tls handshake ",
       Cause::Timeout},
      {"system store only", &tls, {{"sslEnabled", "true"}}, unverified},
      {"own CA file", &tls, {{"sslEnabled", "true"}, {"sslCaFile", certs.ca}}, ""},
      {"checks off", &tls, {{"sslEnabled", "true"}, {"sslSkipVerify", "true"}}, ""},
      {"checks off needs the exact word", &tls, {{"sslEnabled", "true"}, {"sslSkipVerify", "TRUE"}}, unverified},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Creds creds = CredsFor(*c.server);
    // insert keeps keys that are already there. The extra maps hold only ssl keys, which CredsFor
    // doesn't set; a case that tried to change "host" or "pass" this way would have no effect.
    creds.insert(c.extra.begin(), c.extra.end());
    auto pool = getDB(creds, patient);
    if (c.error.empty()) {
      EXPECT_TRUE(pool.has_value()) << pool.error().message;
    } else {
      ASSERT_FALSE(pool.has_value());
      EXPECT_THAT(pool.error().message, ::testing::StartsWith(c.error));
      EXPECT_EQ(pool.error().cause, c.cause);
    }
  }
}

}  // namespace
}  // namespace hm::redis
