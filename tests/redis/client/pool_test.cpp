// The connection pool against a real redis-server: reuse, the idle limit,
// the idle time-out (on an injected clock), test on borrow, broken
// connections and closing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "redis/client/pool.h"
#include "redis_server.h"

namespace hm::redis::client {
namespace {

using ::testing::HasSubstr;
using testing::RedisServer;
using namespace std::chrono_literals;

class PoolTest : public ::testing::Test {
 protected:
  // A pool of the agent's settings on server, with a clock the test moves.
  std::unique_ptr<Pool> NewPool() {
    PoolOptions o;
    o.max_idle = 3;
    o.idle_timeout = 240s;
    o.dial = [this] { return Conn::Dial(server_.addr(), DialOptions{}); };
    o.now = [this] { return start_ + offset_.load(); };
    return std::make_unique<Pool>(std::move(o));
  }
  void Advance(std::chrono::seconds d) { offset_ = offset_.load() + d; }

  static long long ClientId(Conn& conn) {
    auto id = conn.Do("CLIENT", "ID");
    EXPECT_TRUE(id.has_value());
    return id ? id->integer : -1;
  }
  void Kill(long long id) {
    auto admin = Conn::Dial(server_.addr(), DialOptions{});
    ASSERT_TRUE(admin.has_value());
    auto killed = (*admin)->Do("CLIENT", "KILL", "ID", std::to_string(id));
    ASSERT_TRUE(killed.has_value());
    EXPECT_EQ(killed->integer, 1);
  }

  RedisServer server_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::atomic<std::chrono::steady_clock::duration> offset_{std::chrono::steady_clock::duration::zero()};
};

TEST_F(PoolTest, ReusesAReturnedConnection) {
  auto pool = NewPool();
  long long first;
  {
    auto conn = pool->Get();
    ASSERT_TRUE(conn.has_value());
    first = ClientId(**conn);
  }
  EXPECT_EQ(pool->GetStats().idle, 1u);
  auto again = pool->Get();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(ClientId(**again), first);
  EXPECT_EQ(pool->GetStats().dialed, 1u);
  EXPECT_EQ(pool->GetStats().active, 1u);
}

TEST_F(PoolTest, KeepsAtMostThreeIdleConnections) {
  auto pool = NewPool();
  std::vector<PooledConn> borrowed;
  for (int i = 0; i < 5; ++i) {
    auto conn = pool->Get();
    ASSERT_TRUE(conn.has_value());
    borrowed.push_back(std::move(*conn));
  }
  auto stats = pool->GetStats();
  EXPECT_EQ(stats.active, 5u);
  EXPECT_EQ(stats.idle, 0u);
  EXPECT_EQ(stats.dialed, 5u);
  borrowed.clear();
  stats = pool->GetStats();
  EXPECT_EQ(stats.idle, 3u);
  EXPECT_EQ(stats.active, 3u);
}

TEST_F(PoolTest, ClosesConnectionsIdleForTooLong) {
  auto pool = NewPool();
  {
    auto a = pool->Get();
    auto b = pool->Get();
    ASSERT_TRUE(a && b);
  }
  ASSERT_EQ(pool->GetStats().idle, 2u);

  Advance(239s);
  {
    auto conn = pool->Get();
    ASSERT_TRUE(conn.has_value());
    EXPECT_EQ(pool->GetStats().dialed, 2u);  // still young enough: reused
  }
  // The one just returned is fresh; the other has now been idle for 240 s.
  Advance(1s);
  {
    auto conn = pool->Get();
    ASSERT_TRUE(conn.has_value());
    auto stats = pool->GetStats();
    EXPECT_EQ(stats.dialed, 2u);
    EXPECT_EQ(stats.idle, 0u);
    EXPECT_EQ(stats.active, 1u);
  }
  Advance(240s);
  auto conn = pool->Get();
  ASSERT_TRUE(conn.has_value());
  EXPECT_EQ(pool->GetStats().dialed, 3u);
  EXPECT_EQ(pool->GetStats().active, 1u);
}

TEST_F(PoolTest, TestOnBorrowDiscardsADeadConnection) {
  auto pool = NewPool();
  long long dead;
  {
    auto conn = pool->Get();
    ASSERT_TRUE(conn.has_value());
    dead = ClientId(**conn);
  }
  Kill(dead);
  auto conn = pool->Get();
  ASSERT_TRUE(conn.has_value()) << conn.error().message;
  EXPECT_NE(ClientId(**conn), dead);
  auto stats = pool->GetStats();
  EXPECT_EQ(stats.dialed, 2u);
  EXPECT_EQ(stats.active, 1u);
  EXPECT_EQ(stats.idle, 0u);
}

TEST_F(PoolTest, ConnectionsThatFailTheirTestAreReplacedUnderTheCommand) {
  // The test PING goes out with the first command; two idle connections
  // whose PING is refused give way, one after the other, to a new one, on
  // which the command is sent again.
  auto pool = NewPool();
  long long a, b;
  {
    auto first = pool->Get();
    auto second = pool->Get();
    ASSERT_TRUE(first && second);
    a = ClientId(**first);
    b = ClientId(**second);
  }
  ASSERT_EQ(pool->GetStats().idle, 2u);
  auto admin = Conn::Dial(server_.addr(), DialOptions{});
  ASSERT_TRUE(admin.has_value());
  ASSERT_TRUE((*admin)->Do("ACL", "SETUSER", "default", "-ping").has_value());

  auto conn = pool->Get();
  ASSERT_TRUE(conn.has_value());
  auto echo = (*conn)->Do("ECHO", "hello");
  ASSERT_TRUE(echo.has_value()) << echo.error().message;
  EXPECT_EQ(echo->str, "hello");
  long long id = ClientId(**conn);
  EXPECT_NE(id, a);
  EXPECT_NE(id, b);
  auto stats = pool->GetStats();
  EXPECT_EQ(stats.dialed, 3u);
  EXPECT_EQ(stats.active, 1u);
  EXPECT_EQ(stats.idle, 0u);
  // Once tested, the connection sends no more PINGs.
  auto again = (*conn)->Do("ECHO", "again");
  ASSERT_TRUE(again.has_value()) << again.error().message;

  // A pipeline on a connection owing its test reads the PING's answer
  // before its own replies.
  ASSERT_TRUE((*admin)->Do("ACL", "SETUSER", "default", "+ping").has_value());
  conn->Release();
  conn = pool->Get();
  ASSERT_TRUE(conn.has_value());
  const std::array<Command, 2> two{Command{"ECHO", "x"}, Command{"ECHO", "y"}};
  auto replies = (*conn)->DoPipeline(two);
  ASSERT_TRUE(replies.has_value()) << replies.error().message;
  ASSERT_EQ(replies->size(), 2u);
  EXPECT_EQ((*replies)[0]->str, "x");
  EXPECT_EQ((*replies)[1]->str, "y");
  EXPECT_EQ(pool->GetStats().dialed, 3u);
}

TEST_F(PoolTest, AReplyKeptByTheCallerIsReadAgainInPlace) {
  // The answer to the test PING that leads the command must not take the
  // caller's Reply: the reply read again keeps its storage.
  auto pool = NewPool();
  const std::string longText(100, 'v');
  {
    auto conn = pool->Get();
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE((*conn)->Do("RPUSH", "list", longText, "short").has_value());
  }
  static const Command kRange{"LRANGE", "list", "0", "-1"};
  Reply reply;
  const Reply* elements = nullptr;
  const char* text = nullptr;
  for (int round = 0; round < 2; ++round) {
    auto conn = pool->Get();  // owes its test from here on
    ASSERT_TRUE(conn.has_value());
    auto st = (*conn)->Do(kRange, reply);
    ASSERT_TRUE(st.has_value()) << st.error().message;
    ASSERT_EQ(reply.elements.size(), 2u);
    EXPECT_EQ(reply.elements[0].str, longText);
    EXPECT_EQ(reply.elements[1].str, "short");
    if (round == 0) {
      elements = reply.elements.data();
      text = reply.elements[0].str.data();
    }
  }
  EXPECT_EQ(reply.elements.data(), elements);
  EXPECT_EQ(reply.elements[0].str.data(), text);
  EXPECT_EQ(pool->GetStats().dialed, 1u);

  // An error reply is an error, as for Do without a Reply.
  auto conn = pool->Get();
  ASSERT_TRUE(conn.has_value());
  static const Command kWrongType{"GET", "list"};
  auto st = (*conn)->Do(kWrongType, reply);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().kind, kServerErrorKind);
  EXPECT_THAT(st.error().message, HasSubstr("WRONGTYPE"));
  EXPECT_FALSE((*conn)->Broken());
}

TEST_F(PoolTest, BrokenConnectionsAreNotKept) {
  auto pool = NewPool();
  {
    // Broken by the peer while borrowed: the next command fails.
    auto conn = pool->Get();
    ASSERT_TRUE(conn.has_value());
    Kill(ClientId(**conn));
    EXPECT_FALSE((*conn)->Do("PING").has_value());
  }
  EXPECT_EQ(pool->GetStats().active, 0u);
  {
    auto conn = pool->Get();
    ASSERT_TRUE(conn.has_value());
    conn->MarkBroken();
  }
  EXPECT_EQ(pool->GetStats().active, 0u);
  EXPECT_EQ(pool->GetStats().idle, 0u);
  // An error reply does not break a connection.
  {
    auto conn = pool->Get();
    ASSERT_TRUE(conn.has_value());
    EXPECT_FALSE((*conn)->Do("NOSUCHCOMMAND").has_value());
  }
  EXPECT_EQ(pool->GetStats().idle, 1u);
}

TEST_F(PoolTest, ClosedPoolRefusesAndClosesReturns) {
  auto pool = NewPool();
  auto borrowed = pool->Get();
  ASSERT_TRUE(borrowed.has_value());
  {
    auto idle = pool->Get();
  }
  pool->Close();
  EXPECT_EQ(pool->GetStats().idle, 0u);
  EXPECT_EQ(pool->GetStats().active, 1u);
  auto refused = pool->Get();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "redis: get on closed pool");
  borrowed->Release();
  EXPECT_EQ(pool->GetStats().active, 0u);
}

TEST(PoolDialTest, DialFailuresReachTheCaller) {
  PoolOptions refused;
  refused.dial = [] {
    return Result<std::unique_ptr<Conn>>(Fail("dial tcp: refused", "*net.OpError", Cause::ConnectionRefused));
  };
  Pool a(std::move(refused));
  auto conn = a.Get();
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().cause, Cause::ConnectionRefused);
  EXPECT_EQ(a.GetStats().active, 0u);

  PoolOptions nothing;
  nothing.dial = [] { return Result<std::unique_ptr<Conn>>(std::unique_ptr<Conn>()); };
  Pool b(std::move(nothing));
  auto eof = b.Get();
  ASSERT_FALSE(eof.has_value());
  EXPECT_EQ(eof.error().message, "EOF");
  EXPECT_EQ(eof.error().cause, Cause::Eof);
}

}  // namespace
}  // namespace hm::redis::client
