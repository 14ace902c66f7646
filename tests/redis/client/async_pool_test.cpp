// The non-blocking pool on a loop thread against real redis-server builds:
// reuse with a test PING, the idle limit, the idle time-out and deadlines
// (on a fake clock the test moves), replacement of connections that fail
// their test, broken and cancelled connections never reused, host names
// looked up off the loop, TLS and a unix socket, and the server-state
// lines. Every wait is for the event itself.
#include "redis/client/async_pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/fake_loop_clock.h"
#include "redis/client/conn.h"
#include "redis/client/quick_dial.h"
#include "redis/loop_runner.h"
#include "redis/redis_child.h"
#include "support/log_capture.h"
#include "support/redis_server.h"

namespace hm::redis::client {
namespace {

using ::testing::HasSubstr;
using testing::RedisServer;
using namespace std::chrono_literals;

const std::array<Command, 1> kClientId{Command{"CLIENT", "ID"}};
const std::array<Command, 1> kBlock{Command{"BLPOP", "never", "0"}};
const std::array<Command, 1> kUnknown{Command{"NOSUCHCOMMAND"}};

// A batch's outcome, kept past its completion.
struct Outcome {
  Status status;
  bool no_connection = false;
  std::vector<Reply> replies;
};

// How often the server has run PING.
long long Pings(const std::string& address) {
  auto admin = Conn::Dial(address, testing::QuickDial(30s));
  if (!admin) throw std::runtime_error(admin.error().message);
  auto stats = (*admin)->Do("INFO", "commandstats");
  if (!stats) throw std::runtime_error(stats.error().message);
  const std::string& text = stats->str;
  const size_t at = text.find("cmdstat_ping:calls=");
  return at == std::string::npos ? 0 : std::stoll(text.substr(at + 19));
}

void Admin(const std::string& address, std::vector<std::string> args) {
  auto admin = Conn::Dial(address, testing::QuickDial(30s));
  ASSERT_TRUE(admin.has_value()) << admin.error().message;
  std::vector<std::string_view> argv(args.begin(), args.end());
  auto reply = (*admin)->DoArgs(argv);
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
}

// A pool on a loop thread whose clock moves only when the test moves it.
class AsyncPoolTest : public ::testing::Test {
 protected:
  ~AsyncPoolTest() override {
    runner_.Stop();
    calls_.clear();
    pool_.reset();
  }

  AsyncPoolOptions Options(const std::string& address) {
    AsyncPoolOptions o;
    o.address = address;
    o.dial = testing::QuickDial(30s);
    return o;
  }
  void Make(AsyncPoolOptions o) {
    runner_.On([&] { pool_ = std::make_unique<AsyncPool>(runner_.loop(), std::move(o)); });
  }
  // Submits on the loop, times batches in one go; the outcomes come to Next.
  void Submit(std::span<const Command> commands, std::chrono::nanoseconds within = {}, int times = 1) {
    runner_.On([&] {
      const MonoTime deadline = within > 0s ? clock_->MonoNow() + within : MonoTime::max();
      for (int i = 0; i < times; ++i) {
        calls_.push_back(pool_->Submit({.commands = commands, .deadline = deadline}, [this](PoolResult& r) {
          Outcome o{r.status, r.no_connection, {}};
          if (r.status) o.replies.assign(r.replies.begin(), r.replies.end());
          outcomes_.Send(std::move(o));
        }));
      }
    });
  }
  Outcome Next() {
    auto o = outcomes_.RecvFor(60s);
    if (!o) throw std::runtime_error("no outcome");
    return std::move(*o);
  }
  Outcome Do(std::span<const Command> commands) {
    Submit(commands);
    return Next();
  }
  long long ClientId() {
    Outcome o = Do(kClientId);
    EXPECT_TRUE(o.status.has_value()) << o.status.error().message;
    return o.status ? o.replies.at(0).integer : -1;
  }
  AsyncPool::Stats Stats() {
    return runner_.On([this] { return pool_->GetStats(); });
  }
  // Asks the loop until pred holds.
  template <typename Pred>
  void WaitFor(Pred pred) {
    for (int i = 0; i < 6000 && !pred(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(pred());
  }
  // Moves the clock on and wakes the loop, which fires what is due: the
  // timers of a turn run after its posts, so a second post waits for them.
  void Advance(std::chrono::nanoseconds d) {
    clock_->Advance(d);
    runner_.On([] {});
    runner_.On([] {});
  }

  std::shared_ptr<FakeLoopClock> clock_ = std::make_shared<FakeLoopClock>();
  testing::LoopRunner runner_{clock_};
  std::unique_ptr<AsyncPool> pool_;
  std::vector<AsyncPool::Call> calls_;  // loop thread
  Chan<Outcome> outcomes_{64};
};

TEST_F(AsyncPoolTest, ReusesTheIdleConnectionAndLeadsItsBatchWithATestPing) {
  for (bool test : {true, false}) {
    SCOPED_TRACE(test ? "test on borrow" : "no test");
    RedisServer server;
    AsyncPoolOptions o = Options(server.addr());
    o.test_on_borrow = test;
    Make(std::move(o));
    const long long first = ClientId();
    EXPECT_EQ(ClientId(), first);
    EXPECT_EQ(ClientId(), first);
    // The first batch had a fresh connection: no test.
    EXPECT_EQ(Pings(server.addr()), test ? 2 : 0);
    auto stats = Stats();
    EXPECT_EQ(stats.dialed, 1u);
    EXPECT_EQ(stats.active, 1u);
    EXPECT_EQ(stats.idle, 1u);
    EXPECT_EQ(stats.in_flight, 0u);
    EXPECT_EQ(stats.lookups, 0u);  // an IP address: nothing to look up
    runner_.On([this] { pool_.reset(); });
  }
}

TEST_F(AsyncPoolTest, KeepsAtMostMaxIdleConnections) {
  RedisServer server;
  Make(Options(server.addr()));
  Submit(kClientId, {}, 5);
  std::vector<long long> ids;
  for (int i = 0; i < 5; ++i) {
    Outcome o = Next();
    ASSERT_TRUE(o.status.has_value()) << o.status.error().message;
    ids.push_back(o.replies[0].integer);
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());  // five connections
  auto stats = Stats();
  EXPECT_EQ(stats.dialed, 5u);
  EXPECT_EQ(stats.idle, 3u);
  EXPECT_EQ(stats.active, 3u);
}

TEST_F(AsyncPoolTest, ClosesConnectionsIdleForTooLong) {
  RedisServer server;
  Make(Options(server.addr()));
  Submit(kClientId, {}, 2);
  ASSERT_TRUE(Next().status && Next().status);
  ASSERT_EQ(Stats().idle, 2u);

  Advance(239s);
  ASSERT_TRUE(Do(kClientId).status);
  EXPECT_EQ(Stats().dialed, 2u);  // still young enough: reused
  // The one just returned is fresh; the other has now been idle for 240 s.
  Advance(1s);
  ASSERT_TRUE(Do(kClientId).status);
  auto stats = Stats();
  EXPECT_EQ(stats.dialed, 2u);
  EXPECT_EQ(stats.idle, 1u);
  EXPECT_EQ(stats.active, 1u);
  Advance(240s);
  ASSERT_TRUE(Do(kClientId).status);
  EXPECT_EQ(Stats().dialed, 3u);
  EXPECT_EQ(Stats().active, 1u);
}

// Two idle connections whose test PING is refused give way, one after the
// other, to a new one, on which the batch goes again; so does one the
// server has closed.
TEST_F(AsyncPoolTest, ConnectionsThatFailTheirTestAreReplacedUnderTheBatch) {
  RedisServer server;
  Make(Options(server.addr()));
  Submit(kClientId, {}, 2);
  Outcome a = Next(), b = Next();
  ASSERT_TRUE(a.status && b.status);
  Admin(server.addr(), {"ACL", "SETUSER", "default", "-ping"});
  const long long id = ClientId();
  EXPECT_NE(id, a.replies[0].integer);
  EXPECT_NE(id, b.replies[0].integer);
  auto stats = Stats();
  EXPECT_EQ(stats.dialed, 3u);
  EXPECT_EQ(stats.active, 1u);

  Admin(server.addr(), {"ACL", "SETUSER", "default", "+ping"});
  Admin(server.addr(), {"CLIENT", "KILL", "ID", std::to_string(id)});
  EXPECT_NE(ClientId(), id);
  EXPECT_EQ(Stats().dialed, 4u);
  EXPECT_EQ(Stats().active, 1u);
}

TEST_F(AsyncPoolTest, ABrokenConnectionIsNeverReused) {
  RedisServer server;
  Make(Options(server.addr()));
  const long long first = ClientId();
  // An error reply is no failure: the connection stays.
  Outcome refused = Do(kUnknown);
  ASSERT_TRUE(refused.status.has_value());
  EXPECT_EQ(refused.replies[0].type, Reply::Type::Error);
  EXPECT_THAT(refused.replies[0].str, HasSubstr("unknown command"));
  EXPECT_EQ(Stats().idle, 1u);

  // A batch past its deadline breaks its connection.
  Submit(kBlock, 1s);
  EXPECT_EQ(Stats().in_flight, 1u);
  Advance(2s);
  Outcome late = Next();
  ASSERT_FALSE(late.status.has_value());
  EXPECT_THAT(late.status.error().message,
              ::testing::MatchesRegex("read tcp 127.0.0.1:[0-9]+->127.0.0.1:[0-9]+: i/o timeout"));
  EXPECT_EQ(late.status.error().cause, Cause::Timeout);
  EXPECT_FALSE(late.no_connection);
  auto stats = Stats();
  EXPECT_EQ(stats.active, 0u);
  EXPECT_EQ(stats.idle, 0u);
  EXPECT_NE(ClientId(), first);
  EXPECT_EQ(Stats().dialed, 2u);
}

// A cancelled batch's completion never runs, and its connection is closed:
// a value pushed for the BLPOP stays in the list.
TEST_F(AsyncPoolTest, ACancelledBatchClosesItsConnection) {
  RedisServer server;
  Make(Options(server.addr()));
  ASSERT_TRUE(Do(kClientId).status);
  Submit(kBlock);
  runner_.On([this] {
    EXPECT_TRUE(calls_.back().Pending());
    calls_.back().Cancel();
    EXPECT_FALSE(calls_.back().Pending());
  });
  auto stats = Stats();
  EXPECT_EQ(stats.active, 0u);
  EXPECT_EQ(stats.in_flight, 0u);
  Admin(server.addr(), {"RPUSH", "never", "v"});
  auto admin = Conn::Dial(server.addr(), testing::QuickDial(30s));
  ASSERT_TRUE(admin.has_value());
  EXPECT_EQ((*admin)->Do("LLEN", "never")->integer, 1);
  EXPECT_FALSE(outcomes_.TryRecv().has_value());
}

TEST_F(AsyncPoolTest, NoConnectionToBeHad) {
  const int port = testing::FreePort();  // nobody listens there
  struct Case {
    const char* name;
    std::string address;
    bool close;
    std::string message;  // a regular expression
    Cause cause;
  };
  const Case cases[] = {
      {"refused", "127.0.0.1:" + std::to_string(port), false,
       "dial tcp 127.0.0.1:[0-9]+: connect: connection refused", Cause::ConnectionRefused},
      {"no port", "nonsense", false, "dial tcp address nonsense: missing port in address", Cause::None},
      {"closed pool", "127.0.0.1:" + std::to_string(port), true, "redis: get on closed pool", Cause::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make(Options(c.address));
    if (c.close) runner_.On([this] { pool_->Close(); });
    Outcome o = Do(kClientId);
    ASSERT_FALSE(o.status.has_value());
    EXPECT_THAT(o.status.error().message, ::testing::MatchesRegex(c.message));
    EXPECT_EQ(o.status.error().cause, c.cause);
    EXPECT_TRUE(o.no_connection);
    EXPECT_EQ(Stats().active, 0u);
    runner_.On([this] { pool_.reset(); });
  }
}

// A host name is looked up on the pool's thread while the loop goes on;
// the endpoint is kept until a dial to it fails, and a lookup that outlasts
// the deadline fails the batch.
TEST_F(AsyncPoolTest, HostNamesAreLookedUpOffTheLoop) {
  testing::TempDir dir;
  const int port = testing::FreePort();
  auto server = testing::StartRedisOn(port, dir);
  const std::string address = "redis.test:" + std::to_string(port);
  auto lookups = std::make_shared<std::atomic<int>>(0);
  Chan<int> release(8);  // one for each lookup
  AsyncPoolOptions o = Options(address);
  o.lookup = [lookups, release, port](const std::string& name) {
    ++*lookups;
    (void)release.Recv();
    auto endpoint = ResolveEndpoint("127.0.0.1:" + std::to_string(port), 10s);
    if (endpoint) endpoint->address = name;
    return endpoint;
  };
  Make(std::move(o));

  Submit(kClientId);
  runner_.On([] {});  // the loop runs while the lookup waits
  EXPECT_EQ(Stats().in_flight, 1u);
  release.Send(1);
  Outcome first = Next();
  ASSERT_TRUE(first.status.has_value()) << first.status.error().message;
  ASSERT_TRUE(Do(kClientId).status);
  EXPECT_EQ(lookups->load(), 1);

  // The server goes: its idle connection, closed, leaves the pool; the kept
  // endpoint is dialled, and after that failure the name is looked up again.
  server.reset();
  WaitFor([this] { return Stats().idle == 0; });
  EXPECT_EQ(Stats().active, 0u);
  Outcome refused = Do(kClientId);
  ASSERT_FALSE(refused.status.has_value());
  EXPECT_EQ(refused.status.error().cause, Cause::ConnectionRefused);
  EXPECT_TRUE(refused.no_connection);
  EXPECT_EQ(lookups->load(), 1);
  release.Send(1);
  EXPECT_FALSE(Do(kClientId).status.has_value());
  EXPECT_EQ(lookups->load(), 2);
  server = testing::StartRedisOn(port, dir);
  release.Send(1);
  ASSERT_TRUE(Do(kClientId).status);
  ASSERT_TRUE(Do(kClientId).status);
  EXPECT_EQ(lookups->load(), 3);
  EXPECT_EQ(Stats().lookups, 3u);
  EXPECT_EQ(Stats().dialed, 4u);

  // A lookup that hangs past the deadline.
  runner_.On([this] { pool_.reset(); });
  AsyncPoolOptions slow = Options(address);
  slow.lookup = [release](const std::string&) -> Result<Endpoint> {
    (void)release.Recv();
    return Fail("dial tcp: lookup redis.test: no such host", kind::kOpError, Cause::NameResolution);
  };
  Make(std::move(slow));
  Submit(kClientId, 1s);
  Advance(2s);
  Outcome late = Next();
  ASSERT_FALSE(late.status.has_value());
  EXPECT_EQ(late.status.error().message, "dial tcp: lookup redis.test: i/o timeout");
  EXPECT_EQ(late.status.error().cause, Cause::Timeout);
  EXPECT_TRUE(late.no_connection);
  release.Send(1);  // its answer finds no batch waiting
  runner_.On([] {});
}

TEST_F(AsyncPoolTest, OverTlsAndOverAUnixSocket) {
  testing::TempDir dir;
  auto certs = testing::RedisTlsCerts::Make(dir);
  RedisServer tls({.tls_cert = certs.server_cert, .tls_key = certs.server_key});
  AsyncPoolOptions o = Options(tls.addr());
  o.dial.tls = true;
  o.dial.ca_file = certs.ca;
  Make(std::move(o));
  const long long id = ClientId();
  EXPECT_EQ(ClientId(), id);
  EXPECT_EQ(Stats().lookups, 1u);  // the TLS context, read off the loop
  EXPECT_EQ(Stats().dialed, 1u);
  runner_.On([this] { pool_.reset(); });

  RedisServer socketOnly({.unix_socket_only = true});
  Make(Options(socketOnly.socket_path()));
  const long long viaSocket = ClientId();
  EXPECT_EQ(ClientId(), viaSocket);
  EXPECT_EQ(Stats().dialed, 1u);
}

// The test PING of a server loading its data set passes; the pool says once
// that it is loading and once that it has loaded.
TEST_F(AsyncPoolTest, ALoadingServerIsToldOnceAsTheBlockingPoolTellsIt) {
  testing::LogCapture log;
  RedisServer loading({.loading_keys = 100000});
  Make(Options(loading.addr()));
  static const std::array<Command, 1> kPersistence{Command{"INFO", "persistence"}};
  for (int i = 0; i < 3; ++i) {
    Outcome o = Do(kPersistence);
    ASSERT_TRUE(o.status.has_value()) << o.status.error().message;
    EXPECT_THAT(o.replies[0].str, HasSubstr("loading:1"));
  }
  loading.FinishLoading();
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(Do(kPersistence).status);
  EXPECT_EQ(Stats().dialed, 1u);
  const std::string text = log.Text();
  EXPECT_EQ(testing::Occurrences(
                text, "redis: the server is loading its data set; its connections are kept until it is done"),
            1u)
      << text;
  EXPECT_EQ(testing::Occurrences(text, "redis: the server has loaded its data set"), 1u) << text;
}

}  // namespace
}  // namespace hm::redis::client
