// One connection against a real redis-server (plain, with a password, TLS)
// and against scripted sockets for what no real server does on demand: never
// answering, answering garbage, closing mid-reply.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "peers.h"
#include "redis/client/conn.h"
#include "redis/client/conn_cases.h"
#include "redis/client/quick_dial.h"
#include "redis_server.h"

namespace hm::redis::client {
namespace {

using ::testing::HasSubstr;
using testing::kAclUsers;
using testing::RedisServer;
using testing::RedisTlsCerts;
using testing::ScriptedServer;
using ::testing::StartsWith;
using testing::TempDir;
using namespace std::chrono_literals;

// Limits for dials that a live server must answer: a TLS handshake that
// loads the system trust store takes seconds under sanitizers on a busy
// machine. Tests that wait for a silent peer use QuickDial's short default.
DialOptions Quick() { return testing::QuickDial(10s); }

std::unique_ptr<Conn> MustDial(const std::string& addr, const DialOptions& options = {}) {
  auto conn = Conn::Dial(addr, options);
  if (!conn) ADD_FAILURE() << "dial " << addr << ": " << conn.error().message;
  return conn ? std::move(*conn) : nullptr;
}

// The first reply of a fresh connection, or why there was none.
Result<Reply> DialAndPing(const std::string& addr, const DialOptions& options) {
  auto conn = Conn::Dial(addr, options);
  if (!conn) return std::unexpected(conn.error());
  return (*conn)->Do("PING");
}

// Reads one command line ("*1\r\n$4\r\nPING\r\n" arrives in one piece on
// loopback) and answers it with reply, for as long as the client sends.
ScriptedServer::Handler Answer(std::string reply) {
  return [reply](int fd) {
    char buf[4096];
    while (::recv(fd, buf, sizeof buf, 0) > 0) testing::WriteBytes(fd, reply);
  };
}

TEST(SplitAddressTest, SplitsAtTheLastColon) {
  struct Case {
    std::string address, host, port;
  };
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

  std::string binary("a\0\r\nb", 5);
  ASSERT_TRUE(conn->Do("SET", "k", binary).has_value());
  auto got = conn->Do("GET", "k");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->type, Reply::Type::String);
  EXPECT_EQ(got->str, binary);
  EXPECT_EQ(conn->Do("GET", "missing")->type, Reply::Type::Nil);
  EXPECT_EQ(conn->Do("INCRBY", "n", "-7")->integer, -7);

  auto config = conn->Do("CONFIG", "GET", "*");
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->type, Reply::Type::Array);
  EXPECT_GT(config->elements.size(), 100u);

  // INFO as the agent reads it fits the default bounds with room to spare.
  auto info = conn->Do("INFO", "everything");
  ASSERT_TRUE(info.has_value()) << info.error().message;
  EXPECT_THAT(info->str, HasSubstr("# Server"));
  EXPECT_LT(info->str.size() * 10, kDefaultMaxReplyBytes);
  EXPECT_LT(config->elements.size() * 10, kDefaultMaxReplyElements);

  // A big reply arrives in many reads.
  ASSERT_TRUE(conn->Do("SET", "big", std::string(900 << 10, 'x')).has_value());
  EXPECT_EQ(conn->Do("GET", "big")->str.size(), size_t{900} << 10);

  // An error reply is an error with the server's text; the connection stays usable.
  auto unknown = conn->Do("NOSUCHCOMMAND");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_THAT(unknown.error().message, StartsWith("ERR unknown command"));
  EXPECT_EQ(unknown.error().kind, kServerErrorKind);
  EXPECT_FALSE(conn->Broken());
  EXPECT_TRUE(conn->Do("PING").has_value());
}

TEST(ConnTest, PipelinesReadEveryReplyInOrder) {
  RedisServer server;
  auto conn = MustDial(server.addr());
  ASSERT_TRUE(conn);

  static const std::array<Command, 2> kStatus{Command{"INFO"}, Command{"INFO", "commandstats"}};
  auto status = conn->DoPipeline(kStatus);
  ASSERT_TRUE(status.has_value()) << status.error().message;
  ASSERT_EQ(status->size(), 2u);
  ASSERT_TRUE((*status)[0].has_value());
  EXPECT_THAT((*status)[0]->str, HasSubstr("# Server"));
  ASSERT_TRUE((*status)[1].has_value());
  EXPECT_THAT((*status)[1]->str, StartsWith("# Commandstats"));

  // A refused command fails alone; the others and the connection go on.
  const std::array<Command, 4> mixed{Command{"SET", "k", "v"}, Command{"NOSUCHCOMMAND"}, Command{"GET", "k"},
                                     Command{"HGETALL", "k"}};
  auto replies = conn->DoPipeline(mixed);
  ASSERT_TRUE(replies.has_value()) << replies.error().message;
  ASSERT_EQ(replies->size(), 4u);
  EXPECT_EQ((*replies)[0]->str, "OK");
  ASSERT_FALSE((*replies)[1].has_value());
  EXPECT_EQ((*replies)[1].error().kind, kServerErrorKind);
  EXPECT_THAT((*replies)[1].error().message, StartsWith("ERR unknown command"));
  EXPECT_EQ((*replies)[2]->str, "v");
  ASSERT_FALSE((*replies)[3].has_value());
  EXPECT_THAT((*replies)[3].error().message, StartsWith("WRONGTYPE"));
  EXPECT_FALSE(conn->Broken());
  EXPECT_EQ(conn->Do("PING")->str, "PONG");

  // Into the caller's replies, read into again: a refused command stays in
  // its slot as an error reply.
  std::array<Reply, 4> slots;
  for (int round = 0; round < 2; ++round) {
    auto st = conn->DoPipeline(mixed, slots);
    ASSERT_TRUE(st.has_value()) << st.error().message;
    EXPECT_EQ(slots[0].str, "OK");
    EXPECT_EQ(slots[1].type, Reply::Type::Error);
    EXPECT_THAT(slots[1].str, StartsWith("ERR unknown command"));
    EXPECT_EQ(slots[2].str, "v");
    EXPECT_EQ(slots[3].type, Reply::Type::Error);
    EXPECT_THAT(slots[3].str, StartsWith("WRONGTYPE"));
  }

  auto none = conn->DoPipeline({});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(conn->Do(Command{"ECHO", "after"})->str, "after");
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
  // A refusal that quotes the password is masked, in a pipeline's slots
  // too.
  const std::array<Command, 1> echoing{Command{"NOSUCHCOMMAND", "s3cret"}};
  std::array<Reply, 1> slot;
  ASSERT_TRUE(conn->DoPipeline(echoing, slot).has_value());
  EXPECT_EQ(slot[0].type, Reply::Type::Error);
  EXPECT_THAT(slot[0].str, HasSubstr("'****'"));
  auto refusals = conn->DoPipeline(echoing);
  ASSERT_TRUE(refusals.has_value());
  ASSERT_FALSE((*refusals)[0].has_value());
  EXPECT_THAT((*refusals)[0].error().message, HasSubstr("'****'"));

  DialOptions wrong;
  wrong.password = "guess";
  auto bad = Conn::Dial(server.addr(), wrong);
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().message, StartsWith("WRONGPASS"));
  EXPECT_EQ(bad.error().kind, kServerErrorKind);
  EXPECT_THAT(bad.error().message, ::testing::Not(HasSubstr("guess")));
}

// An ACL user authenticates with its name and password; without the name
// the same password is the default user's, which is not what was meant.
void CheckAclUsers(const std::string& addr) {
  DialOptions monitor = Quick();
  monitor.user = "monitor";
  monitor.password = "m0n-pw";
  auto conn = MustDial(addr, monitor);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->Do("PING")->str, "PONG");
  EXPECT_TRUE(conn->Do("CONFIG", "GET", "maxclients").has_value());
  auto refused = conn->Do("SET", "k", "v");
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message, StartsWith("NOPERM"));

  for (const testing::AuthCase& c : testing::kAuthCases) {
    DialOptions options = Quick();
    options.user = c.user;
    options.password = c.password;
    auto dialed = Conn::Dial(addr, options);
    if (c.error.empty()) {
      ASSERT_TRUE(dialed.has_value()) << c.user << ": " << dialed.error().message;
      EXPECT_TRUE((*dialed)->Do("PING").has_value());
      EXPECT_FALSE((*dialed)->Do("INFO").has_value()) << "authenticated as another user than " << c.user;
      continue;
    }
    ASSERT_FALSE(dialed.has_value()) << c.user << "/" << c.password;
    EXPECT_THAT(dialed.error().message, StartsWith(c.error)) << c.user;
    EXPECT_EQ(dialed.error().kind, kServerErrorKind);
  }
}

TEST(ConnTest, AclUsers) {
  RedisServer server({.users = kAclUsers});
  CheckAclUsers(server.addr());
}

// 6.0, the first with ACL users, where its build is at hand.
TEST(ConnTest, AclUsersOnRedis60) {
  const char* folder = std::getenv("HM_REDIS_SERVERS");
  const std::string binary =
      std::string(folder ? folder : "/work/shared/redis-servers") + "/redis-6.0.20/redis-server";
  if (::access(binary.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << binary;
  TempDir dir;
  const int port = testing::FreePort();
  std::vector<std::string> argv = {
      binary,   "--bind", "127.0.0.1",    "--port", std::to_string(port), "--dir", dir.path().string(),
      "--save", "",       "--appendonly", "no"};
  for (const std::string& user : kAclUsers) {
    argv.push_back("--user");
    for (size_t at = 0, next; at < user.size(); at = next + 1) {
      next = std::min(user.find(' ', at), user.size());
      argv.push_back(user.substr(at, next - at));
    }
  }
  testing::ChildProcess server(argv, dir.File("redis.log"));
  ASSERT_TRUE(testing::WaitForPort(port)) << testing::ReadFile(dir.File("redis.log"));
  CheckAclUsers("127.0.0.1:" + std::to_string(port));
}

// A server from before ACL users refuses AUTH with two arguments as it
// refuses any command with too many: the error says what to do.
TEST(ConnTest, TwoArgumentAuthRefusedSaysWhy) {
  Error old = AuthUserError("monitor", Error("ERR wrong number of arguments for 'auth' command",
                                             std::string(kServerErrorKind)));
  EXPECT_THAT(old.message, HasSubstr("AUTH as user \"monitor\" refused: this server has no ACL users"));
  EXPECT_THAT(old.message, HasSubstr("leave \"user\" empty"));
  EXPECT_THAT(old.message, HasSubstr(": ERR wrong number of arguments for 'auth' command"));
  EXPECT_EQ(old.kind, kServerErrorKind);
  for (const Error& other :
       {Error("WRONGPASS invalid username-password pair or user is disabled.", std::string(kServerErrorKind)),
        Error("read tcp: wrong number of arguments", "*net.OpError")}) {
    EXPECT_EQ(AuthUserError("monitor", other).message, other.message);
  }
}

// A server without AUTH quotes the command's argument in its refusal, cut
// at 128 bytes and with CR and LF turned into spaces: none of it may reach
// the error value.
TEST(ConnTest, ErrorTextsNeverCarryThePassword) {
  RedisServer server({.args = {"--rename-command", "AUTH", ""}});
  for (std::string password :
       {std::string("s3cret-Pa55"), std::string(200, 'k') + "tail", std::string("line\r\nbreak-in-it")}) {
    DialOptions options = Quick();
    options.password = password;
    auto conn = Conn::Dial(server.addr(), options);
    ASSERT_FALSE(conn.has_value());
    const std::string& text = conn.error().message;
    EXPECT_EQ(conn.error().kind, kServerErrorKind);
    EXPECT_THAT(text, StartsWith("ERR unknown command 'AUTH', with args beginning with: '****"));
    EXPECT_THAT(text, ::testing::Not(HasSubstr(password.substr(0, 16))));
    EXPECT_THAT(text, ::testing::Not(HasSubstr("break-in-it")));
  }
  // With a user the name shows, the password does not.
  DialOptions options = Quick();
  options.user = "monitor";
  options.password = "s3cret-Pa55";
  auto conn = Conn::Dial(server.addr(), options);
  ASSERT_FALSE(conn.has_value());
  EXPECT_THAT(conn.error().message,
              StartsWith("ERR unknown command 'AUTH', with args beginning with: 'monitor' '****'"));
}

TEST(ConnTest, DialFailuresCarryTheirCause) {
  RedisServer server;
  std::string addr = server.addr();
  server.Stop();
  auto refused = Conn::Dial(addr, Quick());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().cause, Cause::ConnectionRefused);
  EXPECT_THAT(refused.error().message, HasSubstr("connection refused"));

  auto unknown = Conn::Dial("redis.invalid:6379", Quick());
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().cause, Cause::NameResolution);

  auto noPort = Conn::Dial("localhost", Quick());
  ASSERT_FALSE(noPort.has_value());
  EXPECT_THAT(noPort.error().message, HasSubstr("missing port in address"));
}

// A server listening on a unix socket only: the path is the address,
// with or without the port a credential map carries, and never TLS.
TEST(ConnTest, UnixSocket) {
  RedisServer server({.password = "s3cret", .unix_socket_only = true});
  const std::string path = server.socket_path();
  DialOptions options = Quick();
  options.password = "s3cret";
  options.tls = true;  // no TLS on a socket: ignored
  for (const std::string& address : {path + ":6379", path + ":", path}) {
    auto conn = Conn::Dial(address, options);
    ASSERT_TRUE(conn.has_value()) << address << ": " << conn.error().message;
    EXPECT_EQ((*conn)->Do("PING")->str, "PONG") << address;
    auto where = (*conn)->Do("CONFIG", "GET", "port");
    ASSERT_TRUE(where.has_value());
    EXPECT_EQ(where->elements.at(1).str, "0");
  }

  EXPECT_EQ(UnixSocketPath("/a:b/redis.sock:6380"), "/a:b/redis.sock");
  EXPECT_EQ(UnixSocketPath("/a/redis.sock:x"), "/a/redis.sock:x");
  EXPECT_EQ(UnixSocketPath("localhost:6379"), std::nullopt);
  EXPECT_EQ(UnixSocketPath("redis.sock:6379"), std::nullopt);

  server.Stop();
  auto gone = Conn::Dial(path + ":", options);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message, "dial unix " + path + ": connect: no such file or directory");

  // A socket file nobody listens on refuses, as a closed port does.
  TempDir dir;
  const std::string stale = dir.File("stale.sock");
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", stale.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  auto refused = Conn::Dial(stale + ":", options);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().cause, Cause::ConnectionRefused);
  EXPECT_EQ(refused.error().message, "dial unix " + stale + ": connect: connection refused");
  auto tooLong = Conn::Dial("/" + std::string(200, 'x') + ":", options);
  ASSERT_FALSE(tooLong.has_value());
  EXPECT_THAT(tooLong.error().message, HasSubstr("invalid socket path"));
}

// A server that turns a client away writes its reason and closes: the
// reason is the error, not the reset or the unasked bytes that follow.
TEST(ConnTest, TheServersReasonBeforeItCloses) {
  RedisServer full({.password = "s3cret"});
  DialOptions options = Quick();
  options.password = "s3cret";
  auto holder = MustDial(full.addr(), options);
  ASSERT_TRUE(holder);
  // Set once the one client it allows is in (the start-up probe may still
  // count before).
  ASSERT_TRUE(holder->Do("CONFIG", "SET", "maxclients", "1").has_value());
  for (bool withPassword : {true, false}) {
    DialOptions o = options;
    if (!withPassword) o.password.clear();
    // Whether the reason arrives before the first command is written or
    // after, and whatever comes after it.
    for (int i = 0; i < 5; ++i) {
      auto refused = DialAndPing(full.addr(), o);
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().message, "ERR max number of clients reached") << withPassword;
      EXPECT_EQ(refused.error().kind, kServerErrorKind);
    }
  }
}

TEST(ConnTest, IPv6AddressWithAndWithoutBrackets) {
  RedisServer server;
  for (std::string host : {"::1", "[::1]"}) {
    auto conn = Conn::Dial(host + ":" + server.port_text(), Quick());
    if (!conn && host == "::1") GTEST_SKIP() << "no IPv6 loopback: " << conn.error().message;
    ASSERT_TRUE(conn.has_value()) << host << ": " << conn.error().message;
    EXPECT_TRUE((*conn)->Do("PING").has_value()) << host;
  }
}

TEST(ConnTest, SilentServerIsBoundedByTheTimeouts) {
  // The kernel completes the connection; nobody ever reads or answers.
  testing::SilentListener silent;
  std::string addr = "127.0.0.1:" + std::to_string(silent.port());

  auto conn = MustDial(addr, testing::QuickDial());
  ASSERT_TRUE(conn);
  auto ping = conn->Do("PING");
  ASSERT_FALSE(ping.has_value());
  EXPECT_EQ(ping.error().cause, Cause::Timeout);
  EXPECT_THAT(ping.error().message, HasSubstr("i/o timeout"));
  EXPECT_TRUE(conn->Broken());
  // A broken connection is not used again.
  EXPECT_FALSE(conn->Do("PING").has_value());

  DialOptions withPassword = testing::QuickDial();
  withPassword.password = "pw";
  auto auth = Conn::Dial(addr, withPassword);
  ASSERT_FALSE(auth.has_value());
  EXPECT_EQ(auth.error().cause, Cause::Timeout);

  DialOptions tls = testing::QuickDial();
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
    testing::ReadBytes(fd, 14);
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

// Replies over the bounds, from a hostile peer: refused as soon as the
// bounds are passed (a declared length counts at once), the connection broken.
TEST(ConnTest, RepliesOverTheBoundsBreakTheConnection) {
  std::string megabytes(2 << 20, 'x');
  struct Case {
    std::string name;
    std::string answer;
    std::string message;
  };
  std::vector<Case> cases = {
      {"array of a million", "*1000000\r\n", "reply with more than 16384 elements"},
      {"nested arrays", "*8000\r\n*8000\r\n*8000\r\n", "reply with more than 16384 elements"},
      {"huge bulk string", "$1000000000\r\n" + megabytes, "reply larger than 1048576 bytes"},
      {"endless status line", "+" + megabytes, "reply larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    ScriptedServer server(Answer(c.answer));
    auto conn = MustDial(server.addr(), Quick());
    ASSERT_TRUE(conn);
    auto reply = conn->Do("CONFIG", "GET", "*");
    ASSERT_FALSE(reply.has_value()) << c.name;
    EXPECT_EQ(reply.error().kind, kProtocolErrorKind) << c.name;
    EXPECT_EQ(reply.error().message, "redis: " + c.message) << c.name;
    EXPECT_TRUE(conn->Broken()) << c.name;
  }
}

// A server that answers more than it was asked is out of step: the extra
// bytes are never taken for the answer to a later command, whether they
// come with the reply or after it.
TEST(ConnTest, ExtraRepliesBreakTheConnection) {
  ScriptedServer together(Answer("+OK\r\n+STALE\r\n"));
  auto conn = MustDial(together.addr(), Quick());
  ASSERT_TRUE(conn);
  auto reply = conn->Do("PING");
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind, kProtocolErrorKind);
  EXPECT_TRUE(conn->Broken());
  // Three replies to a pipeline of two.
  ScriptedServer three(Answer("+A\r\n+B\r\n+C\r\n"));
  auto pipelined = MustDial(three.addr(), Quick());
  ASSERT_TRUE(pipelined);
  const std::array<Command, 2> two{Command{"PING"}, Command{"PING"}};
  auto replies = pipelined->DoPipeline(two);
  ASSERT_FALSE(replies.has_value());
  EXPECT_EQ(replies.error().kind, kProtocolErrorKind);
  EXPECT_TRUE(pipelined->Broken());

  // The extra reply comes once the client holds the first one.
  std::promise<void> answered, sent;
  ScriptedServer later([&](int fd) {
    testing::ReadBytes(fd, 14);
    testing::WriteBytes(fd, "+OK\r\n");
    answered.get_future().wait();
    testing::WriteBytes(fd, "+STALE\r\n");
    sent.set_value();
    // Later commands get no answer: only the stale one could be taken for it.
    char buf[256];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  });
  conn = MustDial(later.addr(), Quick());
  ASSERT_TRUE(conn);
  auto first = conn->Do("PING");
  answered.set_value();
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(first->str, "OK");
  sent.get_future().wait();
  // Loopback delivers a write at once; the pause only covers a busy machine.
  std::this_thread::sleep_for(100ms);
  auto second = conn->Do("PING");
  ASSERT_FALSE(second.has_value()) << "got " << second->str;
  EXPECT_EQ(second.error().kind, kProtocolErrorKind);
  EXPECT_TRUE(conn->Broken());
}

// The id of conn's own client on the server.
long long ClientId(Conn& conn) {
  auto id = conn.Do("CLIENT", "ID");
  EXPECT_TRUE(id.has_value());
  return id ? id->integer : -1;
}

// Kills the client with id through another connection.
void KillClient(const std::string& addr, const DialOptions& options, long long id) {
  auto admin = MustDial(addr, options);
  ASSERT_TRUE(admin);
  auto killed = admin->Do("CLIENT", "KILL", "ID", std::to_string(id));
  ASSERT_TRUE(killed.has_value()) << killed.error().message;
  EXPECT_EQ(killed->integer, 1);
}

using TlsTest = testing::TlsSuite;

TEST_F(TlsTest, VerifiesTheServerCertificate) {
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
  std::vector<Case> cases = {
      {"trusted by IP", &trusted, "127.0.0.1", certs_->ca, false, ""},
      {"trusted by name", &trusted, "localhost", certs_->ca, false, ""},
      {"system store does not know the test CA", &trusted, "127.0.0.1", "", false,
       "tls: failed to verify certificate: unable to get local issuer certificate"},
      {"wrong host name", &wrongHost, "localhost", certs_->ca, false,
       "tls: failed to verify certificate: hostname mismatch"},
      {"wrong IP", &wrongHost, "127.0.0.1", certs_->ca, false,
       "tls: failed to verify certificate: IP address mismatch"},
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
      EXPECT_EQ(conn.error().message, c.error) << c.name;
      EXPECT_EQ(conn.error().kind, "*tls.CertificateVerificationError") << c.name;
    }
  }

  // The server name may be given apart from the address.
  DialOptions named = Quick();
  named.tls = true;
  named.ca_file = certs_->ca;
  named.server_name = "wrong.example";
  auto conn = Conn::Dial(wrongHost.addr(), named);
  EXPECT_TRUE(conn.has_value()) << conn.error().message;

  // TLS to a plain server fails cleanly.
  RedisServer plain;
  auto mismatch = Conn::Dial(plain.addr(), named);
  ASSERT_FALSE(mismatch.has_value());
}

// A TLS server of our own records the name each client asks for: a host
// name goes out as SNI (whether or not certificates are checked), an IP
// address never does.
TEST_F(TlsTest, SendsTheServerNameForHostNamesOnly) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free);
  ASSERT_TRUE(ctx);
  ASSERT_EQ(SSL_CTX_use_certificate_chain_file(ctx.get(), certs_->server_cert.c_str()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx.get(), certs_->server_key.c_str(), SSL_FILETYPE_PEM), 1);
  // No session tickets: nothing is written after the handshake to a client
  // that may have gone.
  SSL_CTX_set_num_tickets(ctx.get(), 0);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  ScriptedServer server([&](int fd) {
    SSL* ssl = SSL_new(ctx.get());
    SSL_set_fd(ssl, fd);
    std::string name = "(handshake failed)";
    if (SSL_accept(ssl) == 1) {
      const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
      name = sni != nullptr ? sni : "(none)";
    }
    SSL_free(ssl);
    std::lock_guard lock(mu);
    seen.push_back(name);
    cv.notify_all();
  });

  struct Case {
    std::string host;
    std::string server_name;
    bool skip_verify;
    std::string sni;
  };
  std::vector<Case> cases = {
      {"localhost", "", false, "localhost"},
      {"127.0.0.1", "", false, "(none)"},
      {"127.0.0.1", "localhost", false, "localhost"},
      {"localhost", "", true, "localhost"},
      {"127.0.0.1", "", true, "(none)"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    DialOptions options = Quick();
    options.tls = true;
    options.ca_file = certs_->ca;
    options.server_name = c.server_name;
    options.tls_skip_verify = c.skip_verify;
    auto conn = Conn::Dial(c.host + ":" + std::to_string(server.port()), options);
    ASSERT_TRUE(conn.has_value()) << c.host << ": " << conn.error().message;
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return seen.size() > i; })) << c.host;
    EXPECT_EQ(seen[i], c.sni) << c.host << " named '" << c.server_name << "'";
  }
}

// Trust set-ups are loaded once and shared, but one that failed to load is
// not remembered: the CA file is read again at the next dial.
TEST_F(TlsTest, ACaFileThatFailedToLoadIsReadAgain) {
  RedisServer server(Serving(certs_->server_cert, certs_->server_key));
  TempDir dir;
  DialOptions options = Quick();
  options.tls = true;
  options.ca_file = dir.File("later.pem");
  auto missing = Conn::Dial(server.addr(), options);
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().message, HasSubstr("cannot load CA file"));
  testing::WriteFile(options.ca_file, testing::ReadFile(certs_->ca));
  for (int i = 0; i < 2; ++i) {
    auto conn = Conn::Dial(server.addr(), options);
    ASSERT_TRUE(conn.has_value()) << conn.error().message;
    EXPECT_EQ((*conn)->Do("PING")->str, "PONG");
  }
}

TEST_F(TlsTest, PasswordOverTls) {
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

// A server that asks clients for a certificate (tls-auth-clients yes), over
// TLS 1.3 and 1.2: without one the failure says what to set, with one the
// connection works, and the key file is refused unless only the agent may
// read it.
TEST_F(TlsTest, ClientCertificates) {
  RedisServer::Options o = Serving(certs_->server_cert, certs_->server_key);
  o.tls_client_ca = certs_->ca;
  RedisServer tls13(o);
  o.args = {"--tls-protocols", "TLSv1.2"};
  RedisServer tls12(o);
  DialOptions options = Quick();
  options.tls = true;
  options.ca_file = certs_->ca;
  for (const RedisServer* server : {&tls13, &tls12}) {
    auto none = DialAndPing(server->addr(), options);
    ASSERT_FALSE(none.has_value()) << server->Log();
    EXPECT_THAT(none.error().message, StartsWith("tls: the server requires a client certificate: set sslCertFile "
                                                 "and sslKeyFile ("));
  }
  // A server that does not ask is not told about certificates.
  RedisServer open(Serving(certs_->server_cert, certs_->server_key));
  DialOptions withCert = options;
  withCert.cert_file = certs_->client_cert;
  withCert.key_file = certs_->client_key;
  EXPECT_EQ(DialAndPing(open.addr(), withCert)->str, "PONG");

  // Each case in a folder of its own: a context is made once per set-up.
  struct Case {
    std::string name;
    mode_t mode;
    bool link = false;       // the key named through a symbolic link
    bool certOnly = false;   // no key file named
    bool serverKey = false;  // a key of another certificate
    std::string error;       // empty: the connection works
  } cases[] = {
      {"0600", 0600, false, false, false, ""},
      {"0400", 0400, false, false, false, ""},
      {"group-readable", 0640, false, false, false, "permissions 0640 for key file "},
      {"world-readable", 0604, false, false, false, "permissions 0604 for key file "},
      {"group-writable", 0620, false, false, false, "permissions 0620 for key file "},
      {"link", 0600, true, false, false, "is a symbolic link: name the file itself"},
      {"cert only", 0600, false, true, false, "a client certificate needs both sslCertFile and sslKeyFile"},
      {"other key", 0600, false, false, true, "does not match certificate"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string key = dir.File("client.key");
    testing::WriteFile(key, testing::ReadFile(c.serverKey ? certs_->server_key : certs_->client_key));
    ASSERT_EQ(::chmod(key.c_str(), c.mode), 0);
    DialOptions mine = withCert;
    mine.key_file = c.certOnly ? "" : key;
    if (c.link) {
      mine.key_file = dir.File("link.key");
      ASSERT_EQ(::symlink(key.c_str(), mine.key_file.c_str()), 0);
    }
    for (const RedisServer* server : {&tls13, &tls12}) {
      auto got = DialAndPing(server->addr(), mine);
      if (c.error.empty()) {
        ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message;
        EXPECT_EQ(got->str, "PONG");
        continue;
      }
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_THAT(got.error().message, HasSubstr(c.error)) << c.name;
      EXPECT_THAT(got.error().message, StartsWith("tls: ")) << c.name;
      if (c.mode != 0600) {
        EXPECT_THAT(got.error().message,
                    HasSubstr("it must be readable by the agent only (chmod 600 " + key + ")"));
      }
    }
  }

  // Loaded once: the key is read when its set-up is first used, not at
  // every connection; a key refused is read again once put right.
  TempDir dir;
  DialOptions later = withCert;
  later.key_file = dir.File("client.key");
  testing::WriteFile(later.key_file, testing::ReadFile(certs_->client_key));
  ASSERT_EQ(::chmod(later.key_file.c_str(), 0644), 0);
  EXPECT_FALSE(DialAndPing(tls13.addr(), later).has_value());
  ASSERT_EQ(::chmod(later.key_file.c_str(), 0600), 0);
  EXPECT_EQ(DialAndPing(tls13.addr(), later)->str, "PONG");
  ASSERT_EQ(::unlink(later.key_file.c_str()), 0);
  EXPECT_EQ(DialAndPing(tls12.addr(), later)->str, "PONG");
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
  for (const Case& c : {Case{"plain", &plain, DialOptions{}}, Case{"tls", &tls, tlsOptions}}) {
    auto conn = MustDial(c.server->addr(), c.options);
    ASSERT_TRUE(conn);
    KillClient(c.server->addr(), c.options, ClientId(*conn));
    // Several megabytes cannot all fit in the socket buffers: the writes go
    // on after the peer's reset has arrived.
    auto set = conn->Do("SET", "k", std::string(8 << 20, 'x'));
    ASSERT_FALSE(set.has_value()) << c.name;
    EXPECT_TRUE(conn->Broken()) << c.name;
    conn->Close();
  }
}

}  // namespace
}  // namespace hm::redis::client
