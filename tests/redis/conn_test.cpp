// One connection against a real redis-server (plain, with a password, TLS)
// and against scripted sockets for what no real server does on demand: never
// answering, answering garbage, closing mid-reply.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "peers.h"
#include "redis/conn.h"
#include "quick_dial.h"
#include "redis_server.h"

namespace hm::redis {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::RedisServer;
using testing::RedisTlsCerts;
using testing::ScriptedServer;
using testing::TempDir;
using namespace std::chrono_literals;

// Connect, read and write are each limited to QuickDial's default of 300 ms, so a test that
// expects a time-out waits only that long for it.
DialOptions Quick() { return testing::QuickDial(); }

// Dials where success is expected. A failed dial is recorded with ADD_FAILURE, because the ASSERT
// macros cannot be used in a function that returns a value. The test goes on after that with a
// null pointer, so callers assert the result before using it.
std::unique_ptr<Conn> MustDial(const std::string& addr, const DialOptions& options = {}) {
  auto conn = Conn::Dial(addr, options);
  if (!conn) ADD_FAILURE() << "dial " << addr << ": " << conn.error().message;
  return conn ? std::move(*conn) : nullptr;
}

// Reads one command line ("*1\r\n$4\r\nPING\r\n" arrives in one piece on
// loopback) and answers it with reply, for as long as the client sends.
ScriptedServer::Handler Answer(std::string reply) {
  // The reply is captured by value because the handler runs after Answer has returned. The loop
  // ends when recv gives 0, the client having closed, or a negative value on an error.
  return [reply](int fd) {
    char buf[4096];
    while (::recv(fd, buf, sizeof buf, 0) > 0) testing::WriteBytes(fd, reply);
  };
}

TEST(SplitAddressTest, SplitsAtTheLastColon) {
  struct Case {
    std::string address, host, port;
  };
  // Splitting at the last colon is what lets a bare IPv6 address work: "::1:6379" gives "::1" and
  // "6379". Brackets are dropped from the host, a zone such as %eth0 stays in it, and an empty
  // host or port is accepted.
  std::vector<Case> cases = {
      {"localhost:6379", "localhost", "6379"},
      {"127.0.0.1:6380", "127.0.0.1", "6380"},
      {"::1:6379", "::1", "6379"},
      {"[::1]:6379", "::1", "6379"},
      {"[fe80::1%eth0]:1", "fe80::1%eth0", "1"},
      {":6379", "", "6379"},
      {"host:", "host", ""},
  };
  for (const auto& c : cases) {
    auto hp = SplitAddress(c.address);
    ASSERT_TRUE(hp.has_value()) << c.address;
    EXPECT_EQ(hp->first, c.host) << c.address;
    EXPECT_EQ(hp->second, c.port) << c.address;
  }
  // Without a colon there is nothing to split at, and the error quotes the address it was given.
  auto bad = SplitAddress("localhost");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "address localhost: missing port in address");
}

TEST(ConnTest, CommandsAndRepliesOverPlainTcp) {
  RedisServer server;
  auto conn = MustDial(server.addr());
  ASSERT_TRUE(conn);

  auto pong = conn->Do("PING");
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->type, Reply::Type::Status);
  EXPECT_EQ(pong->str, "PONG");

  // The explicit length of 5 matters: built from the literal alone, the string would stop at the
  // NUL after "a". The value also holds CR LF, so it survives the round trip only if bulk strings
  // are read by length and not by line.
  std::string binary("a\0\r\nb", 5);
  ASSERT_TRUE(conn->Do("SET", "k", binary).has_value());
  auto got = conn->Do("GET", "k");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->type, Reply::Type::String);
  EXPECT_EQ(got->str, binary);
  // A missing key is a successful reply of type Nil, not an error.
  EXPECT_EQ(conn->Do("GET", "missing")->type, Reply::Type::Nil);
  // INCRBY counts from 0 on a key that does not exist, so the answer is -7, which also covers a
  // negative integer reply.
  EXPECT_EQ(conn->Do("INCRBY", "n", "-7")->integer, -7);

  // CONFIG GET answers with names and values in turn, so each setting adds two elements and a full
  // listing passes 100 easily.
  auto config = conn->Do("CONFIG", "GET", "*");
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->type, Reply::Type::Array);
  EXPECT_GT(config->elements.size(), 100u);

  // A big reply arrives in many reads.
  ASSERT_TRUE(conn->Do("SET", "big", std::string(1 << 20, 'x')).has_value());
  EXPECT_EQ(conn->Do("GET", "big")->str.size(), size_t{1} << 20);

  // An error reply is an error with the server's text; the connection stays usable.
  auto unknown = conn->Do("NOSUCHCOMMAND");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_THAT(unknown.error().message, StartsWith("ERR unknown command"));
  EXPECT_EQ(unknown.error().kind, kServerErrorKind);
  // The error reply was read to its end, so the stream is still in step and the next command gets
  // its own answer.
  EXPECT_FALSE(conn->Broken());
  EXPECT_TRUE(conn->Do("PING").has_value());
}

TEST(ConnTest, Passwords) {
  RedisServer server({.password = "s3cret"});

  // No password: the dial succeeds (no AUTH is sent), commands are refused.
  auto anonymous = MustDial(server.addr());
  ASSERT_TRUE(anonymous);
  auto refused = anonymous->Do("PING");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "NOAUTH Authentication required.");

  DialOptions right;
  right.password = "s3cret";
  auto conn = MustDial(server.addr(), right);
  ASSERT_TRUE(conn);
  EXPECT_TRUE(conn->Do("PING").has_value());

  DialOptions wrong;
  wrong.password = "guess";
  // AUTH is part of the dial, so a wrong password makes Dial itself fail and no connection is
  // handed out. Conn::Dial is called directly because MustDial would record this expected failure
  // as a test failure.
  auto bad = Conn::Dial(server.addr(), wrong);
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().message, StartsWith("WRONGPASS"));
  EXPECT_EQ(bad.error().kind, kServerErrorKind);
  // Errors may end up in logs, so the password that was tried must not appear in the text.
  EXPECT_THAT(bad.error().message, ::testing::Not(HasSubstr("guess")));
}

TEST(ConnTest, DialFailuresCarryTheirCause) {
  RedisServer server;
  // The address is taken while the server runs. Once it has stopped, nothing listens on that port
  // and the kernel refuses the connection.
  std::string addr = server.addr();
  server.Stop();
  auto refused = Conn::Dial(addr, Quick());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().cause, Cause::ConnectionRefused);
  EXPECT_THAT(refused.error().message, HasSubstr("connection refused"));

  // The .invalid top-level domain is reserved and never resolves, so the dial fails at the name
  // lookup, before any connection is tried.
  auto unknown = Conn::Dial("redis.invalid:6379", Quick());
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().cause, Cause::NameResolution);

  auto noPort = Conn::Dial("localhost", Quick());
  ASSERT_FALSE(noPort.has_value());
  EXPECT_THAT(noPort.error().message, HasSubstr("missing port in address"));
}

TEST(ConnTest, IPv6AddressWithAndWithoutBrackets) {
  RedisServer server;
  for (std::string host : {"::1", "[::1]"}) {
    auto conn = Conn::Dial(host + ":" + server.port_text(), Quick());
    // Only the first form may skip the test, since a machine can lack an IPv6 loopback. Once "::1"
    // has connected, a failure of "[::1]" is a real one.
    if (!conn && host == "::1") GTEST_SKIP() << "no IPv6 loopback: " << conn.error().message;
    ASSERT_TRUE(conn.has_value()) << host << ": " << conn.error().message;
    EXPECT_TRUE((*conn)->Do("PING").has_value()) << host;
  }
}

TEST(ConnTest, SilentServerIsBoundedByTheTimeouts) {
  // The kernel completes the connection; nobody ever reads or answers.
  testing::SilentListener silent;
  std::string addr = "127.0.0.1:" + std::to_string(silent.port());

  auto conn = MustDial(addr, Quick());
  ASSERT_TRUE(conn);
  auto ping = conn->Do("PING");
  ASSERT_FALSE(ping.has_value());
  EXPECT_EQ(ping.error().cause, Cause::Timeout);
  EXPECT_THAT(ping.error().message, HasSubstr("i/o timeout"));
  EXPECT_TRUE(conn->Broken());
  // A broken connection is not used again.
  EXPECT_FALSE(conn->Do("PING").has_value());

  // With a password the dial has to wait for the answer to AUTH, so the time-out comes from Dial
  // and not from the first command.
  DialOptions withPassword = Quick();
  withPassword.password = "pw";
  auto auth = Conn::Dial(addr, withPassword);
  ASSERT_FALSE(auth.has_value());
  EXPECT_EQ(auth.error().cause, Cause::Timeout);

  // The TLS handshake needs the server's answer too, so it must be bounded in the same way.
  DialOptions tls = Quick();
  tls.tls = true;
  auto handshake = Conn::Dial(addr, tls);
  ASSERT_FALSE(handshake.has_value());
  EXPECT_EQ(handshake.error().cause, Cause::Timeout);
}

TEST(ConnTest, BrokenStreamsBreakTheConnection) {
  struct Case {
    std::string name;
    std::string answer;
    std::string kind;
    Cause cause;
  };
  std::vector<Case> cases = {
      {"http", "HTTP/1.1 400 Bad Request\r\n\r\n", std::string(kProtocolErrorKind), Cause::None},
      {"bad integer", ":12x\r\n", std::string(kProtocolErrorKind), Cause::None},
      {"too large", "$2000\r\n" + std::string(2000, 'x') + "\r\n", std::string(kProtocolErrorKind), Cause::None},
  };
  for (const auto& c : cases) {
    ScriptedServer server(Answer(c.answer));
    DialOptions options = Quick();
    // The limit of 1024 bytes is there for the last case, whose bulk string has 2000. The other
    // two answers are far shorter and fail by their form alone.
    options.max_reply_bytes = 1024;
    auto conn = MustDial(server.addr(), options);
    ASSERT_TRUE(conn);
    auto reply = conn->Do("PING");
    ASSERT_FALSE(reply.has_value()) << c.name;
    EXPECT_EQ(reply.error().kind, c.kind) << c.name << ": " << reply.error().message;
    EXPECT_TRUE(conn->Broken()) << c.name;
  }

  // The peer goes away in the middle of a reply.
  ScriptedServer cut([](int fd) {
    // The PING command is 14 bytes long: 4 for "*1", 4 for "$4" and 6 for "PING", each with its CR
    // LF. Reading it all first means the client has sent its command before the cut.
    testing::ReadBytes(fd, 14);
    // Ten bytes are announced and three sent, so the client is still waiting for seven when the
    // stream ends. That must be reported as EOF, not as a short string.
    testing::WriteBytes(fd, "$10\r\nabc");
  });
  auto conn = MustDial(cut.addr(), Quick());
  ASSERT_TRUE(conn);
  auto reply = conn->Do("PING");
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().cause, Cause::Eof);
  EXPECT_EQ(reply.error().message, "EOF");
  EXPECT_TRUE(conn->Broken());
}

// The id of conn's own client on the server.
long long ClientId(Conn& conn) {
  // Returns -1 when the command fails. The check is an EXPECT because a function that returns a
  // value cannot use ASSERT.
  auto id = conn.Do("CLIENT", "ID");
  EXPECT_TRUE(id.has_value());
  return id ? id->integer : -1;
}

// Kills the client with id through another connection.
void KillClient(const std::string& addr, const DialOptions& options, long long id) {
  // The options must suit the server, as a TLS port needs a TLS connection here as well. A failed
  // ASSERT leaves only this function, and the calling test carries on.
  auto admin = MustDial(addr, options);
  ASSERT_TRUE(admin);
  auto killed = admin->Do("CLIENT", "KILL", "ID", std::to_string(id));
  ASSERT_TRUE(killed.has_value()) << killed.error().message;
  // CLIENT KILL with a filter answers with the number of clients it closed; 0 would mean the id
  // was already gone.
  EXPECT_EQ(killed->integer, 1);
}

// The certificates are made once and shared by the tests of the suite, which only read them; each
// test starts its own servers.
class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The directory comes first because the certificates are made in it, and it has to outlive
    // them; the tear-down deletes in the reverse order.
    dir_ = new TempDir;
    certs_ = new RedisTlsCerts(RedisTlsCerts::Make(*dir_));
  }
  static void TearDownTestSuite() {
    delete certs_;
    delete dir_;
  }
  static RedisServer::Options Serving(const std::string& cert, const std::string& key) {
    return {.password = "", .tls_cert = cert, .tls_key = key};
  }

  static TempDir* dir_;
  static RedisTlsCerts* certs_;
};
TempDir* TlsTest::dir_ = nullptr;
RedisTlsCerts* TlsTest::certs_ = nullptr;

TEST_F(TlsTest, VerifiesTheServerCertificate) {
  // One server for each outcome: a certificate that matches, one from the known CA for another
  // host, and one from a CA the client is not given.
  RedisServer trusted(Serving(certs_->server_cert, certs_->server_key));
  RedisServer wrongHost(Serving(certs_->wrong_host_cert, certs_->wrong_host_key));
  RedisServer unknown(Serving(certs_->unknown_ca_cert, certs_->unknown_ca_key));

  struct Case {
    std::string name;
    const RedisServer* server;
    std::string host;
    std::string ca_file;
    bool skip_verify;
    std::string error;  // empty: PING works
  };
  // The first five error-free or failing pairs differ in one input at a time: host form, CA file
  // or certificate. An empty ca_file means the default trust store. The last two rows repeat
  // failing set-ups with skip_verify, where both the chain and the host check must be off.
  std::vector<Case> cases = {
      {"trusted by IP", &trusted, "127.0.0.1", certs_->ca, false, ""},
      {"trusted by name", &trusted, "localhost", certs_->ca, false, ""},
      {"system store does not know the test CA", &trusted, "127.0.0.1", "", false,
       "tls: failed to verify certificate: unable to get local issuer certificate"},
      {"wrong host name", &wrongHost, "localhost", certs_->ca, false,
       "tls: failed to verify certificate: hostname mismatch"},
      {"wrong IP", &wrongHost, "127.0.0.1", certs_->ca, false, "tls: failed to verify certificate: IP address mismatch"},
      {"unknown authority", &unknown, "localhost", certs_->ca, false,
       "tls: failed to verify certificate: unable to get local issuer certificate"},
      {"unknown authority, checks off", &unknown, "localhost", "", true, ""},
      {"wrong host name, checks off", &wrongHost, "127.0.0.1", "", true, ""},
  };
  for (const auto& c : cases) {
    DialOptions options = Quick();
    options.tls = true;
    options.ca_file = c.ca_file;
    options.tls_skip_verify = c.skip_verify;
    auto conn = Conn::Dial(c.host + ":" + c.server->port_text(), options);
    if (c.error.empty()) {
      ASSERT_TRUE(conn.has_value()) << c.name << ": " << conn.error().message;
      auto pong = (*conn)->Do("PING");
      EXPECT_TRUE(pong.has_value()) << c.name;
    } else {
      ASSERT_FALSE(conn.has_value()) << c.name;
      // The whole message is compared, so that a failure for the wrong reason, such as a host
      // mismatch reported as an unknown issuer, does not pass.
      EXPECT_EQ(conn.error().message, c.error) << c.name;
      EXPECT_EQ(conn.error().kind, "*tls.CertificateVerificationError") << c.name;
    }
  }

  // The server name may be given apart from the address.
  DialOptions named = Quick();
  named.tls = true;
  named.ca_file = certs_->ca;
  // This server's certificate failed above for both localhost and 127.0.0.1. With server_name set,
  // the certificate is checked against that name while the address only says where to connect.
  named.server_name = "wrong.example";
  auto conn = Conn::Dial(wrongHost.addr(), named);
  EXPECT_TRUE(conn.has_value()) << conn.error().message;

  // TLS to a plain server fails cleanly.
  RedisServer plain;
  // A plain server does not answer the handshake with TLS, so the dial has to give an error and no
  // connection.
  auto mismatch = Conn::Dial(plain.addr(), named);
  ASSERT_FALSE(mismatch.has_value());
}

TEST_F(TlsTest, PasswordOverTls) {
  // Serving leaves the password empty, so it is added here. AUTH then travels inside the TLS
  // session, after the handshake.
  RedisServer::Options o = Serving(certs_->server_cert, certs_->server_key);
  o.password = "s3cret";
  RedisServer server(o);
  DialOptions options = Quick();
  options.tls = true;
  options.ca_file = certs_->ca;
  options.password = "s3cret";
  auto conn = MustDial(server.addr(), options);
  ASSERT_TRUE(conn);
  auto pong = conn->Do("PING");
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->str, "PONG");
}

// Writing to a peer that has gone must fail with an error, not kill the
// process with SIGPIPE: plain and TLS alike.
TEST_F(TlsTest, WritingToAClosedPeerRaisesNoSignal) {
  RedisServer plain;
  RedisServer tls(Serving(certs_->server_cert, certs_->server_key));
  DialOptions tlsOptions;
  tlsOptions.tls = true;
  tlsOptions.ca_file = certs_->ca;
  struct Case {
    std::string name;
    const RedisServer* server;
    DialOptions options;
  };
  // Both transports run the same steps, since each has its own way of writing to the socket.
  for (const Case& c : {Case{"plain", &plain, DialOptions{}}, Case{"tls", &tls, tlsOptions}}) {
    auto conn = MustDial(c.server->addr(), c.options);
    ASSERT_TRUE(conn);
    // The server drops the client before the large write starts, while this side still holds its
    // socket open.
    KillClient(c.server->addr(), c.options, ClientId(*conn));
    // Several megabytes cannot all fit in the socket buffers: the writes go
    // on after the peer's reset has arrived.
    auto set = conn->Do("SET", "k", std::string(8 << 20, 'x'));
    // Reaching this line is half of the check: an unhandled SIGPIPE would have ended the whole
    // test process inside Do.
    ASSERT_FALSE(set.has_value()) << c.name;
    EXPECT_TRUE(conn->Broken()) << c.name;
    // Closing a connection that is already broken must also work, and is done here explicitly so
    // that it falls within the test.
    conn->Close();
  }
}

}  // namespace
}  // namespace hm::redis
