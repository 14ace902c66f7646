// The non-blocking connection against real redis-server builds (plain, unix
// socket, TLS with client certificates, ACL users, a server stopped with
// SIGSTOP) and against raw sockets the test itself answers in lockstep with
// the driver, for what no real server does on demand. Deadlines run on a
// fake clock that the tests move; every wait is for the event itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "redis/client/async_conn.h"
#include "redis/client/async_driver.h"
#include "redis/client/conn_cases.h"
#include "redis/client/endpoint.h"
#include "redis/client/quick_dial.h"
#include "redis/redis_child.h"
#include "support/peers.h"
#include "support/redis_server.h"

namespace hm::redis::client {
namespace {

using testing::AsyncDriver;
using ::testing::HasSubstr;
using testing::RedisServer;
using testing::RedisTlsCerts;
using ::testing::StartsWith;
using testing::TempDir;
using namespace std::chrono_literals;
using Clock = AsyncConn::Clock;

// Time-outs long enough for a loaded machine; they pass only when a test
// moves the fake clock.
DialOptions Patient() { return testing::QuickDial(30s); }

// A batch's outcome, kept past its completion.
struct Outcome {
  bool done = false;
  Status status;
  std::vector<Reply> replies;
  ServerState server = ServerState::Unknown;
  bool test_failed = false;
};

AsyncConn::Completion Into(Outcome& out) {
  return [&out](BatchResult& r) {
    out.done = true;
    out.status = r.status;
    out.replies.assign(std::make_move_iterator(r.replies.begin()), std::make_move_iterator(r.replies.end()));
    out.server = r.server;
    out.test_failed = r.test_failed;
  };
}

// The connections of a test on one fake clock and one driver.
class AsyncConns {
 protected:
  ~AsyncConns() {
    for (auto& conn : conns_) driver_.Remove(*conn);
  }

  AsyncConn& Open(const std::string& address, const DialOptions& options = Patient()) {
    auto endpoint = ResolveEndpoint(address, 10s);
    if (!endpoint) throw std::runtime_error(endpoint.error().message);
    conns_.push_back(std::make_unique<AsyncConn>(std::move(*endpoint), AsyncConn::Options{options, Now()}));
    driver_.Add(*conns_.back());
    return *conns_.back();
  }
  void Forget(AsyncConn& conn) {
    driver_.Remove(conn);
    std::erase_if(conns_, [&](const auto& c) { return c.get() == &conn; });
  }

  std::function<Clock::time_point()> Now() {
    return [this] { return now_; };
  }
  void Advance(Clock::duration d) { now_ += d; }

  Outcome Await(AsyncConn& conn, std::span<const Command> commands, bool test = false) {
    Outcome out;
    conn.Submit({.commands = commands, .test = test}, Into(out));
    EXPECT_TRUE(driver_.RunUntil([&] { return out.done; })) << "no answer from " << conn.address();
    return out;
  }
  Outcome Await(AsyncConn& conn, const Command& command) { return Await(conn, std::span(&command, 1)); }
  // The one reply of a batch that worked.
  Reply Reply1(AsyncConn& conn, const Command& command) {
    Outcome out = Await(conn, command);
    EXPECT_TRUE(out.status.has_value()) << out.status.error().message;
    return out.replies.empty() ? Reply{} : out.replies[0];
  }
  // The failure of a batch of one command.
  Error Failure(AsyncConn& conn, const Command& command) {
    Outcome out = Await(conn, command);
    EXPECT_FALSE(out.status.has_value()) << "it worked";
    return out.status ? Error() : out.status.error();
  }
  bool Settled(AsyncConn& conn) {
    return driver_.RunUntil([&] { return conn.Ready() || conn.Broken(); });
  }

  Clock::time_point now_ = Clock::time_point() + 24h;
  AsyncDriver driver_{Now()};
  std::vector<std::unique_ptr<AsyncConn>> conns_;
};

class AsyncConnTest : public ::testing::Test, protected AsyncConns {};

const Command kPingCmd{"PING"};

TEST_F(AsyncConnTest, CommandsAndPipelinesOverPlainTcp) {
  RedisServer server;
  // Submitted before the connect is done: it goes out once it is.
  AsyncConn& conn = Open(server.addr());
  EXPECT_FALSE(conn.Ready());
  EXPECT_EQ(Reply1(conn, kPingCmd).str, "PONG");
  EXPECT_TRUE(conn.Ready());
  // Idle, it watches for the server closing or talking out of turn.
  EXPECT_EQ(conn.Wants(), AsyncConn::kReadable);
  EXPECT_EQ(conn.Deadline(), Clock::time_point::max());

  // A refused command fails alone, in its slot; the others and the
  // connection go on.
  const std::array<Command, 4> mixed{Command{"SET", "k", "v"}, Command{"NOSUCHCOMMAND"}, Command{"GET", "k"},
                                     Command{"HGETALL", "k"}};
  Outcome out = Await(conn, mixed);
  ASSERT_TRUE(out.status.has_value()) << out.status.error().message;
  ASSERT_EQ(out.replies.size(), 4u);
  EXPECT_EQ(out.replies[0].str, "OK");
  EXPECT_EQ(out.replies[1].type, Reply::Type::Error);
  EXPECT_THAT(out.replies[1].str, StartsWith("ERR unknown command"));
  EXPECT_EQ(out.replies[2].str, "v");
  EXPECT_EQ(out.replies[3].type, Reply::Type::Error);
  EXPECT_THAT(out.replies[3].str, StartsWith("WRONGTYPE"));
  EXPECT_TRUE(conn.Ready());

  // The collectors' pipeline into slots they keep, read into again.
  static const std::array<Command, 2> kStatus{Command{"INFO"}, Command{"INFO", "commandstats"}};
  std::array<Reply, 2> slots;
  for (int round = 0; round < 2; ++round) {
    bool done = false;
    conn.Submit({.commands = kStatus, .replies = slots}, [&](BatchResult& r) {
      done = true;
      EXPECT_TRUE(r.status.has_value()) << r.status.error().message;
      EXPECT_EQ(r.replies.data(), slots.data());
    });
    ASSERT_TRUE(driver_.RunUntil([&] { return done; }));
    EXPECT_THAT(slots[0].str, HasSubstr("# Server"));
    EXPECT_THAT(slots[1].str, StartsWith("# Commandstats"));
  }

  // Batches queued back to back share the stream and finish in order.
  std::vector<std::string> order;
  const Command echoA{"ECHO", "a"}, echoB{"ECHO", "b"};
  for (const Command* c : {&echoA, &echoB}) {
    conn.Submit({.commands = std::span(c, 1)}, [&](BatchResult& r) { order.push_back(r.replies[0].str); });
  }
  ASSERT_TRUE(driver_.RunUntil([&] { return order.size() == 2; }));
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b"}));

  // A big reply arrives over many reads.
  EXPECT_TRUE(Await(conn, Command{"SET", "big", std::string(900 << 10, 'x')}).status.has_value());
  EXPECT_EQ(Reply1(conn, Command{"GET", "big"}).str.size(), size_t{900} << 10);

  // Nothing to send: done from the next turn, never inside Submit.
  Outcome none;
  conn.Submit({}, Into(none));
  EXPECT_FALSE(none.done);
  EXPECT_EQ(conn.Deadline(), Clock::time_point::min());
  ASSERT_TRUE(driver_.RunUntil([&] { return none.done; }));
  EXPECT_TRUE(none.status.has_value());
  EXPECT_TRUE(none.replies.empty());
}

// A server listening on a unix socket only: the path is the address, with
// or without the port a credential map carries, and never TLS.
TEST_F(AsyncConnTest, UnixSocket) {
  RedisServer server({.password = "s3cret", .unix_socket_only = true});
  const std::string path = server.socket_path();
  DialOptions options = Patient();
  options.password = "s3cret";
  options.tls = true;  // no TLS on a socket: ignored
  for (const std::string& address : {path + ":6379", path}) {
    AsyncConn& conn = Open(address, options);
    Reply port = Reply1(conn, Command{"CONFIG", "GET", "port"});
    ASSERT_EQ(port.elements.size(), 2u) << address;
    EXPECT_EQ(port.elements[1].str, "0");
  }
  // A refusal that quotes the password is masked in its slot.
  Reply echoed = Reply1(Open(path, options), Command{"NOSUCHCOMMAND", "s3cret"});
  EXPECT_EQ(echoed.type, Reply::Type::Error);
  EXPECT_THAT(echoed.str, HasSubstr("'****'"));
  EXPECT_THAT(echoed.str, ::testing::Not(HasSubstr("s3cret")));
  EXPECT_FALSE(NeedsLookup(path + ":6379"));

  server.Stop();
  Error gone = Failure(Open(path + ":", options), kPingCmd);
  EXPECT_EQ(gone.message, "dial unix " + path + ": connect: no such file or directory");
  Error tooLong = Failure(Open("/" + std::string(200, 'x') + ":", options), kPingCmd);
  EXPECT_THAT(tooLong.message, HasSubstr("invalid socket path"));
}

// A unix socket whose backlog is full does not connect in the background:
// it is tried again until there is room, or until the time is up.
TEST_F(AsyncConnTest, UnixSocketWithAFullBacklog) {
  TempDir dir;
  const std::string path = dir.File("full.sock");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  net::Conn listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::bind(listener.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.fd(), 0), 0);
  std::vector<net::Conn> clients;
  auto fill = [&] {
    for (int i = 0; i < 64; ++i) {
      net::Conn c(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      if (::connect(c.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
      clients.push_back(std::move(c));
    }
    FAIL() << "the backlog never filled";
  };
  auto drain = [&] {
    std::vector<net::Conn> accepted;
    for (net::Conn c; c = net::Conn(::accept(listener.fd(), nullptr, nullptr)), c.valid();) {
      accepted.push_back(std::move(c));
    }
    return accepted;
  };

  fill();
  AsyncConn& waiting = Open(path);
  EXPECT_FALSE(waiting.Ready());
  EXPECT_FALSE(waiting.Broken());
  EXPECT_EQ(waiting.Wants(), AsyncConn::kNone);
  EXPECT_EQ(waiting.fd(), -1) << "an unconnected unix socket shows as hung up";
  EXPECT_GT(waiting.Deadline(), now_);
  // Room made: the next try connects.
  drain();
  Advance(1s);
  ASSERT_TRUE(Settled(waiting));
  EXPECT_TRUE(waiting.Ready());
  Outcome pong;
  waiting.Submit({.commands = std::span(&kPingCmd, 1)}, Into(pong));
  std::vector<net::Conn> ours = drain();
  ASSERT_EQ(ours.size(), 1u);
  EXPECT_EQ(testing::ReadBytes(ours[0].fd(), kPingCmd.wire().size()), kPingCmd.wire());
  testing::WriteBytes(ours[0].fd(), "+PONG\r\n");
  ASSERT_TRUE(driver_.RunUntil([&] { return pong.done; }));
  ASSERT_TRUE(pong.status.has_value()) << pong.status.error().message;
  EXPECT_EQ(pong.replies.at(0).str, "PONG");

  // Full again and never drained: the connect time-out ends it.
  fill();
  AsyncConn& stuck = Open(path);
  Outcome never;
  stuck.Submit({.commands = std::span(&kPingCmd, 1)}, Into(never));
  Advance(31s);
  ASSERT_TRUE(driver_.RunUntil([&] { return never.done; }));
  ASSERT_FALSE(never.status.has_value());
  EXPECT_EQ(never.status.error().message, "dial unix " + path + ": i/o timeout");
  EXPECT_EQ(never.status.error().cause, Cause::Timeout);
}

// A real server stopped with SIGSTOP: the batch fails at its deadline with
// the blocking connection's time-out text and breaks its connection, while
// a connection to another server goes on; a write that cannot go out
// fails at the write time-out.
TEST_F(AsyncConnTest, AStoppedServerFailsItsBatchAtTheDeadline) {
  TempDir dir;
  const int port = testing::FreePort();
  auto stopped = testing::StartRedisOn(port, dir);
  RedisServer other;
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  AsyncConn& hung = Open(addr);
  AsyncConn& writer = Open(addr);
  AsyncConn& alive = Open(other.addr());
  for (AsyncConn* c : {&hung, &writer, &alive}) EXPECT_EQ(Reply1(*c, kPingCmd).str, "PONG");

  stopped->Signal(SIGSTOP);
  static const Command kInfo{"INFO"};
  Outcome late, fine;
  hung.Submit({.commands = std::span(&kInfo, 1), .deadline = now_ + 900ms}, Into(late));
  alive.Submit({.commands = std::span(&kInfo, 1), .deadline = now_ + 900ms}, Into(fine));
  EXPECT_EQ(hung.Deadline(), now_ + 900ms);
  ASSERT_TRUE(driver_.RunUntil([&] { return fine.done; }));
  EXPECT_TRUE(fine.status.has_value());
  EXPECT_FALSE(late.done);

  const Command big{"SET", "k", std::string(32 << 20, 'x')};
  Outcome stalled;
  writer.Submit({.commands = std::span(&big, 1)}, Into(stalled));
  EXPECT_TRUE(writer.Wants() & AsyncConn::kWritable);

  Advance(1s);
  ASSERT_TRUE(driver_.RunUntil([&] { return late.done; }));
  ASSERT_FALSE(late.status.has_value());
  EXPECT_THAT(late.status.error().message,
              ::testing::MatchesRegex("read tcp 127\\.0\\.0\\.1:[0-9]+->" + std::string("127\\.0\\.0\\.1:") +
                                      std::to_string(port) + ": i/o timeout"));
  EXPECT_EQ(late.status.error().cause, Cause::Timeout);
  EXPECT_TRUE(hung.Broken());
  EXPECT_EQ(hung.fd(), -1);
  EXPECT_FALSE(stalled.done) << "the write time-out is 30 s";
  EXPECT_EQ(Reply1(alive, kInfo).type, Reply::Type::String);

  // Never used again, and told so from the next turn, not inside Submit.
  Outcome after;
  hung.Submit({.commands = std::span(&kPingCmd, 1)}, Into(after));
  EXPECT_FALSE(after.done);
  ASSERT_TRUE(driver_.RunUntil([&] { return after.done; }));
  EXPECT_EQ(after.status.error().message, "redis: connection is closed or broken");

  Advance(30s);
  ASSERT_TRUE(driver_.RunUntil([&] { return stalled.done; }));
  ASSERT_FALSE(stalled.status.has_value());
  EXPECT_THAT(stalled.status.error().message, StartsWith("write tcp 127.0.0.1:"));
  EXPECT_THAT(stalled.status.error().message, HasSubstr(": i/o timeout"));
  EXPECT_TRUE(writer.Broken());
  stopped->Signal(SIGCONT);
}

// A server that turns a client away writes its reason and closes: the
// reason is what the batch gets, not the reset or the unasked bytes. With a
// password it answers the AUTH; without, it arrives before the command goes
// out (the batch fails with it) or after (the command's error reply).
TEST_F(AsyncConnTest, TheServersReasonBeforeItCloses) {
  RedisServer full({.password = "s3cret"});
  DialOptions options = Patient();
  options.password = "s3cret";
  AsyncConn& holder = Open(full.addr(), options);
  ASSERT_TRUE(Await(holder, Command{"CONFIG", "SET", "maxclients", "1"}).status.has_value());
  for (bool withPassword : {true, false}) {
    DialOptions o = options;
    if (!withPassword) o.password.clear();
    for (int i = 0; i < 5; ++i) {
      Outcome out = Await(Open(full.addr(), o), kPingCmd);
      if (!out.status) {
        EXPECT_EQ(out.status.error().message, "ERR max number of clients reached") << withPassword;
        EXPECT_EQ(out.status.error().kind, kServerErrorKind);
        continue;
      }
      ASSERT_FALSE(withPassword) << "a refused AUTH fails the batch";
      EXPECT_EQ(out.replies.at(0).type, Reply::Type::Error);
      EXPECT_EQ(out.replies.at(0).str, "ERR max number of clients reached");
    }
  }
}

// ACL users authenticate with name and password; refusals are the
// server's texts, and an echoed password never shows.
TEST_F(AsyncConnTest, AuthWithUsersAndPasswords) {
  RedisServer server({.users = testing::kAclUsers});
  for (const testing::AuthCase& c : testing::kAuthCases) {
    DialOptions options = Patient();
    options.user = c.user;
    options.password = c.password;
    AsyncConn& conn = Open(server.addr(), options);
    Outcome out = Await(conn, kPingCmd);
    if (c.error.empty()) {
      ASSERT_TRUE(out.status.has_value()) << c.user << ": " << out.status.error().message;
      EXPECT_EQ(out.replies[0].str, "PONG");
      continue;
    }
    ASSERT_FALSE(out.status.has_value()) << c.user;
    EXPECT_THAT(out.status.error().message, StartsWith(c.error)) << c.user;
    EXPECT_EQ(out.status.error().kind, kServerErrorKind);
    EXPECT_TRUE(conn.Broken());
  }
  // The user's rights, not the default user's.
  DialOptions monitor = Patient();
  monitor.user = "monitor";
  monitor.password = "m0n-pw";
  AsyncConn& conn = Open(server.addr(), monitor);
  EXPECT_THAT(Reply1(conn, Command{"SET", "k", "v"}).str, StartsWith("NOPERM"));

  RedisServer noAuth({.args = {"--rename-command", "AUTH", ""}});
  DialOptions echoed = Patient();
  echoed.user = "monitor";
  echoed.password = "s3cret-Pa55";
  Error refusal = Failure(Open(noAuth.addr(), echoed), kPingCmd);
  EXPECT_THAT(refusal.message,
              StartsWith("ERR unknown command 'AUTH', with args beginning with: 'monitor' '****'"));
  EXPECT_THAT(refusal.message, ::testing::Not(HasSubstr("s3cret")));
}

class AsyncTlsTest : public testing::TlsSuite, protected AsyncConns {
 protected:
  static DialOptions Tls(const std::string& ca) {
    DialOptions o = Patient();
    o.tls = true;
    o.ca_file = ca;
    return o;
  }
};

TEST_F(AsyncTlsTest, VerifiesTheServerAndAuthenticates) {
  RedisServer::Options o = Serving(certs_->server_cert, certs_->server_key);
  o.password = "s3cret";
  RedisServer trusted(o);
  RedisServer wrongHost(Serving(certs_->wrong_host_cert, certs_->wrong_host_key));
  struct Case {
    std::string name;
    const RedisServer* server;
    std::string host, ca, error;  // error empty: PING works
  } cases[] = {
      {"by IP", &trusted, "127.0.0.1", certs_->ca, ""},
      {"by name", &trusted, "localhost", certs_->ca, ""},
      {"system store", &trusted, "127.0.0.1", "",
       "tls: failed to verify certificate: unable to get local issuer certificate"},
      {"wrong host name", &wrongHost, "localhost", certs_->ca,
       "tls: failed to verify certificate: hostname mismatch"},
      {"wrong IP", &wrongHost, "127.0.0.1", certs_->ca, "tls: failed to verify certificate: IP address mismatch"},
  };
  for (const Case& c : cases) {
    DialOptions options = Tls(c.ca);
    options.password = "s3cret";
    Outcome out = Await(Open(c.host + ":" + c.server->port_text(), options), kPingCmd);
    if (c.error.empty()) {
      ASSERT_TRUE(out.status.has_value()) << c.name << ": " << out.status.error().message;
      EXPECT_EQ(out.replies[0].str, "PONG") << c.name;
      continue;
    }
    ASSERT_FALSE(out.status.has_value()) << c.name;
    EXPECT_EQ(out.status.error().message, c.error) << c.name;
    EXPECT_EQ(out.status.error().kind, "*tls.CertificateVerificationError") << c.name;
  }

  // The context loads ahead of the first connection (off a loop).
  EXPECT_TRUE(LoadTlsContext({.server_name = "localhost", .ca_file = certs_->ca}).has_value());
  auto missing = LoadTlsContext({.ca_file = dir_->File("none.pem")});
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().message, HasSubstr("tls: cannot load CA file"));

  // A pipeline over TLS, with a reply larger than one TLS record.
  AsyncConn& conn = Open(trusted.addr(), [] {
    DialOptions d = Tls(certs_->ca);
    d.password = "s3cret";
    return d;
  }());
  const std::array<Command, 3> batch{Command{"SET", "big", std::string(300 << 10, 'y')}, Command{"GET", "big"},
                                     Command{"CONFIG", "GET", "*"}};
  Outcome out = Await(conn, batch);
  ASSERT_TRUE(out.status.has_value()) << out.status.error().message;
  EXPECT_EQ(out.replies[1].str.size(), size_t{300} << 10);
  EXPECT_GT(out.replies[2].elements.size(), 100u);
}

// Over TLS 1.3 and 1.2 a server that asks for a client certificate: without
// one the failure says what to set, with one the connection works.
TEST_F(AsyncTlsTest, ClientCertificates) {
  RedisServer::Options o = Serving(certs_->server_cert, certs_->server_key);
  o.tls_client_ca = certs_->ca;
  RedisServer tls13(o);
  o.args = {"--tls-protocols", "TLSv1.2"};
  RedisServer tls12(o);
  for (const RedisServer* server : {&tls13, &tls12}) {
    Error none = Failure(Open(server->addr(), Tls(certs_->ca)), kPingCmd);
    EXPECT_THAT(none.message,
                StartsWith("tls: the server requires a client certificate: set sslCertFile and sslKeyFile ("));
    DialOptions withCert = Tls(certs_->ca);
    withCert.cert_file = certs_->client_cert;
    withCert.key_file = certs_->client_key;
    EXPECT_EQ(Reply1(Open(server->addr(), withCert), kPingCmd).str, "PONG");
  }
}

// A peer that accepts and never answers: the handshake, and an AUTH sent
// in plain, end at their time-outs.
TEST_F(AsyncTlsTest, ASilentPeerEndsAtTheTimeOuts) {
  testing::SilentListener silent;
  const std::string addr = "127.0.0.1:" + std::to_string(silent.port());
  AsyncConn& handshake = Open(addr, Tls(certs_->ca));
  DialOptions withPassword = Patient();
  withPassword.password = "pw";
  AsyncConn& auth = Open(addr, withPassword);
  Outcome tls, plain;
  handshake.Submit({.commands = std::span(&kPingCmd, 1)}, Into(tls));
  auth.Submit({.commands = std::span(&kPingCmd, 1)}, Into(plain));
  // Each waits for the peer: the handshake for its hello, the AUTH for its
  // answer.
  ASSERT_TRUE(driver_.RunUntil(
      [&] { return handshake.Wants() == AsyncConn::kReadable && auth.Wants() == AsyncConn::kReadable; }));
  EXPECT_FALSE(auth.Ready());
  Advance(31s);
  ASSERT_TRUE(driver_.RunUntil([&] { return tls.done && plain.done; }));
  EXPECT_THAT(tls.status.error().message,
              ::testing::MatchesRegex("tls handshake tcp .*->127\\.0\\.0\\.1:[0-9]+: i/o timeout"));
  EXPECT_THAT(plain.status.error().message, ::testing::MatchesRegex("read tcp .*: i/o timeout"));
  EXPECT_EQ(plain.status.error().cause, Cause::Timeout);
}

// A peer of the test's own, answered in lockstep with the driver.
class RawPeer {
 public:
  RawPeer() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_.fd(), 8) != 0 ||
        ::getsockname(listener_.fd(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("listen failed");
    }
    port_ = ntohs(a.sin_port);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // The connection the client made (the kernel completed it already).
  int Accept() {
    peer_ = net::Conn(::accept(listener_.fd(), nullptr, nullptr));
    timeval tv{30, 0};
    ::setsockopt(peer_.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return peer_.fd();
  }
  std::string Read(size_t n) { return testing::ReadBytes(peer_.fd(), n); }
  void Write(const std::string& bytes) { testing::WriteBytes(peer_.fd(), bytes); }
  void Close() { peer_.Close(); }

 private:
  net::Conn listener_;
  net::Conn peer_;
  int port_ = 0;
};

// Bytes received on fd and not read yet.
int Unread(int fd) {
  int n = 0;
  ::ioctl(fd, FIONREAD, &n);
  return n;
}

TEST_F(AsyncConnTest, RepliesArrivingOneByteAtATime) {
  RawPeer peer;
  AsyncConn& conn = Open(peer.addr());
  ASSERT_TRUE(Settled(conn));
  peer.Accept();
  static const std::array<Command, 2> kTwo{Command{"CONFIG", "GET", "*"}, Command{"INFO"}};
  Outcome out;
  conn.Submit({.commands = kTwo, .test = true}, Into(out));
  // One send: the test PING ahead of the commands.
  const std::string sent =
      std::string(Command{"PING"}.wire()) + std::string(kTwo[0].wire()) + std::string(kTwo[1].wire());
  EXPECT_EQ(peer.Read(sent.size()), sent);
  const std::string replies =
      "+PONG\r\n*4\r\n$7\r\ntimeout\r\n$1\r\n0\r\n$9\r\nmaxmemory\r\n:0\r\n$11\r\n# Server\r\nx\r\n";
  for (size_t i = 0; i < replies.size(); ++i) {
    ASSERT_FALSE(out.done) << "done after " << i << " bytes";
    peer.Write(replies.substr(i, 1));
    const int turns = driver_.turns;
    ASSERT_TRUE(
        driver_.RunUntil([&] { return driver_.turns > turns && (conn.Broken() || Unread(conn.fd()) == 0); }));
  }
  ASSERT_TRUE(out.done);
  ASSERT_TRUE(out.status.has_value()) << out.status.error().message;
  EXPECT_EQ(out.server, ServerState::Ready);
  ASSERT_EQ(out.replies.size(), 2u);
  ASSERT_EQ(out.replies[0].elements.size(), 4u);
  EXPECT_EQ(out.replies[0].elements[2].str, "maxmemory");
  EXPECT_EQ(out.replies[0].elements[3].integer, 0);
  EXPECT_EQ(out.replies[1].str, "# Server\r\nx");
  EXPECT_TRUE(conn.Ready());
}

// What a peer sends back, and what the batch comes to: the blocking
// connection's errors, the connection broken.
TEST_F(AsyncConnTest, BrokenStreamsBreakTheConnection) {
  struct Case {
    std::string name, answer;
    bool close;
    std::string message, kind;
    Cause cause = Cause::None;
  } cases[] = {
      {"closed mid-reply", "$10\r\nabc", true, "EOF", kind::kErrorString, Cause::Eof},
      {"closed before replying", "", true, "EOF", kind::kErrorString, Cause::Eof},
      {"http", "HTTP/1.1 400 Bad Request\r\n\r\n", false, "", std::string(kProtocolErrorKind)},
      {"bad integer", ":12x\r\n", false, "", std::string(kProtocolErrorKind)},
      {"too large", "$2000\r\n" + std::string(2000, 'x') + "\r\n", false, "redis: reply larger than 1024 bytes",
       std::string(kProtocolErrorKind)},
      {"too many elements", "*1000000\r\n", false, "redis: reply with more than 16384 elements",
       std::string(kProtocolErrorKind)},
      {"one reply too many", "+OK\r\n+STALE\r\n", false, "redis: the server sent more than the replies asked for",
       std::string(kProtocolErrorKind)},
  };
  for (const Case& c : cases) {
    RawPeer peer;
    DialOptions options = Patient();
    options.max_reply_bytes = 1024;
    AsyncConn& conn = Open(peer.addr(), options);
    ASSERT_TRUE(Settled(conn));
    peer.Accept();
    Outcome out;
    conn.Submit({.commands = std::span(&kPingCmd, 1)}, Into(out));
    peer.Read(kPingCmd.wire().size());
    peer.Write(c.answer);
    if (c.close) peer.Close();
    ASSERT_TRUE(driver_.RunUntil([&] { return out.done; })) << c.name;
    ASSERT_FALSE(out.status.has_value()) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(out.status.error().message, c.message) << c.name;
    }
    EXPECT_EQ(out.status.error().kind, c.kind) << c.name << ": " << out.status.error().message;
    EXPECT_EQ(out.status.error().cause, c.cause) << c.name;
    EXPECT_TRUE(conn.Broken()) << c.name;
  }
}

// Bytes while nothing is asked, or the end of the stream, break an idle
// connection at once; the next batch is told why.
TEST_F(AsyncConnTest, AnIdleConnectionNoticesThePeer) {
  struct Case {
    std::string name, unasked;
    bool close;
    std::string message, kind;
  } cases[] = {
      {"unasked reply", "+STALE\r\n", false, "redis: the server sent data nobody asked for",
       std::string(kProtocolErrorKind)},
      {"reason, then gone", "-ERR max number of clients reached\r\n", true, "ERR max number of clients reached",
       std::string(kServerErrorKind)},
      {"gone", "", true, "EOF", kind::kErrorString},
  };
  for (const Case& c : cases) {
    RawPeer peer;
    AsyncConn& conn = Open(peer.addr());
    ASSERT_TRUE(Settled(conn));
    peer.Accept();
    peer.Write(c.unasked);
    if (c.close) peer.Close();
    ASSERT_TRUE(driver_.RunUntil([&] { return conn.Broken(); })) << c.name;
    EXPECT_EQ(conn.Wants(), AsyncConn::kNone);
    Error first = Failure(conn, kPingCmd);
    EXPECT_EQ(first.message, c.message) << c.name;
    EXPECT_EQ(first.kind, c.kind) << c.name;
    EXPECT_EQ(Failure(conn, kPingCmd).message, "redis: connection is closed or broken") << c.name;
  }

  // Before the loop has noticed: the look before the write finds the
  // reason (loopback has delivered it when the peer's write returns).
  RawPeer peer;
  AsyncConn& conn = Open(peer.addr());
  ASSERT_TRUE(Settled(conn));
  peer.Accept();
  peer.Write("-ERR max number of clients reached\r\n");
  peer.Close();
  Error first = Failure(conn, kPingCmd);
  EXPECT_EQ(first.message, "ERR max number of clients reached");
  EXPECT_EQ(first.kind, kServerErrorKind);
}

// The commands wait behind the set-up's AUTH, and go once it has passed.
TEST_F(AsyncConnTest, CommandsWaitForTheAuth) {
  RawPeer peer;
  DialOptions options = Patient();
  options.user = "monitor";
  options.password = "pw";
  AsyncConn& conn = Open(peer.addr(), options);
  Outcome out;
  conn.Submit({.commands = std::span(&kPingCmd, 1)}, Into(out));
  ASSERT_TRUE(driver_.RunUntil([&] { return conn.Wants() == AsyncConn::kReadable; }));
  const int fd = peer.Accept();
  const Command auth{"AUTH", "monitor", "pw"};
  EXPECT_EQ(peer.Read(auth.wire().size()), auth.wire());
  EXPECT_EQ(Unread(fd), 0) << "a command went out ahead of the AUTH's answer";
  EXPECT_FALSE(conn.Ready());
  peer.Write("+OK\r\n");
  ASSERT_TRUE(driver_.RunUntil([&] { return conn.Ready(); }));
  EXPECT_EQ(peer.Read(kPingCmd.wire().size()), kPingCmd.wire());
  peer.Write("+PONG\r\n");
  ASSERT_TRUE(driver_.RunUntil([&] { return out.done; }));
  EXPECT_EQ(out.replies.at(0).str, "PONG");
}

// The pool's test PING ahead of a batch: a live, loading or busy server
// passes it; any other answer, or none, fails the test, which tells the
// caller that the commands may go again on another connection.
TEST_F(AsyncConnTest, TheTestPing) {
  struct Case {
    std::string name, answer;
    bool close;
    ServerState server;
    bool works, testFailed;
    std::string message;
  } cases[] = {
      {"pong", "+PONG\r\n+OK\r\n", false, ServerState::Ready, true, false, ""},
      {"loading", "-LOADING Redis is loading the dataset in memory\r\n-LOADING Redis is loading\r\n", false,
       ServerState::Loading, true, false, ""},
      {"busy", "-BUSY Redis is busy running a script\r\n+OK\r\n", false, ServerState::Busy, true, false, ""},
      {"refused", "-NOAUTH Authentication required.\r\n-NOAUTH Authentication required.\r\n", false,
       ServerState::Unknown, false, true, "NOAUTH Authentication required."},
      {"no pong", "+OK\r\n+OK\r\n", false, ServerState::Unknown, false, true,
       "redis: unexpected answer to the test PING"},
      {"gone", "", true, ServerState::Unknown, false, true, "EOF"},
      {"gone after the test", "+PONG\r\n", true, ServerState::Ready, false, false, "EOF"},
  };
  const Command set{"SET", "k", "v"};
  for (const Case& c : cases) {
    RawPeer peer;
    AsyncConn& conn = Open(peer.addr());
    ASSERT_TRUE(Settled(conn));
    peer.Accept();
    Outcome out;
    conn.Submit({.commands = std::span(&set, 1), .test = true}, Into(out));
    peer.Read(kPingCmd.wire().size() + set.wire().size());
    peer.Write(c.answer);
    if (c.close) peer.Close();
    ASSERT_TRUE(driver_.RunUntil([&] { return out.done; })) << c.name;
    EXPECT_EQ(out.server, c.server) << c.name;
    EXPECT_EQ(out.test_failed, c.testFailed) << c.name;
    EXPECT_EQ(out.status.has_value(), c.works) << c.name;
    if (!c.works) {
      EXPECT_EQ(out.status.error().message, c.message) << c.name;
    }
    EXPECT_EQ(conn.Broken(), !c.works) << c.name;
  }
}

// Completions may submit more and may destroy their connection; those still
// due run all the same.
TEST_F(AsyncConnTest, CompletionsMaySubmitAndDestroy) {
  RedisServer server;
  AsyncConn& conn = Open(server.addr());
  std::vector<std::string> got;
  const Command echo{"ECHO", "second"};
  conn.Submit({.commands = std::span(&kPingCmd, 1)}, [&](BatchResult& r) {
    got.push_back(r.replies[0].str);
    conn.Submit({.commands = std::span(&echo, 1)},
                [&](BatchResult& again) { got.push_back(again.replies[0].str); });
  });
  ASSERT_TRUE(driver_.RunUntil([&] { return got.size() == 2; }));
  EXPECT_EQ(got, (std::vector<std::string>{"PONG", "second"}));

  RawPeer peer;
  AsyncConn& doomed = Open(peer.addr());
  ASSERT_TRUE(Settled(doomed));
  peer.Accept();
  int ran = 0;
  for (int i = 0; i < 2; ++i) {
    doomed.Submit({.commands = std::span(&kPingCmd, 1)}, [&](BatchResult& r) {
      EXPECT_EQ(r.status.error().message, "EOF");
      if (++ran == 1) Forget(doomed);
    });
  }
  peer.Read(2 * kPingCmd.wire().size());
  peer.Close();
  ASSERT_TRUE(driver_.RunUntil([&] { return ran == 2; }));
}

TEST(EndpointTest, ResolvesWithoutALookupWherePossible) {
  EXPECT_FALSE(NeedsLookup("127.0.0.1:6379"));
  EXPECT_FALSE(NeedsLookup("::1:6379"));
  EXPECT_FALSE(NeedsLookup("[::1]:6379"));
  EXPECT_FALSE(NeedsLookup("/run/redis.sock:6379"));
  EXPECT_TRUE(NeedsLookup("localhost:6379"));
  auto v6 = ResolveEndpoint("::1:6379", 0s);
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->host, "::1");
  ASSERT_EQ(v6->addrs.size(), 1u);
  EXPECT_EQ(v6->addrs[0].family, AF_INET6);

  auto noPort = ResolveEndpoint("localhost", 0s);
  ASSERT_FALSE(noPort.has_value());
  EXPECT_EQ(noPort.error().message, "dial tcp address localhost: missing port in address");
  auto unknown = ResolveEndpoint("redis.invalid:6379", 10s);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().cause, Cause::NameResolution);
  EXPECT_EQ(unknown.error().message, "dial tcp: lookup redis.invalid: no such host");
}

}  // namespace
}  // namespace hm::redis::client
