// Several threads borrowing from and returning to one pool at once, against
// a real redis-server (run under ThreadSanitizer in CI).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "redis/client/pool.h"
#include "redis_server.h"

namespace hm::redis::client {
namespace {

TEST(PoolConcurrencyTest, ConcurrentGetAndPut) {
  testing::RedisServer server;
  PoolOptions options;
  options.dial = [&server] { return Conn::Dial(server.addr(), DialOptions{}); };
  Pool pool(std::move(options));

  constexpr int kThreads = 6;
  constexpr int kRounds = 150;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        auto conn = pool.Get();
        if (!conn) {
          ++failures;
          continue;
        }
        if (!(*conn)->Do("INCR", "counter")) ++failures;
        // Now and then a connection is thrown away instead of kept.
        if ((i + t) % 17 == 0) conn->MarkBroken();
        (void)pool.GetStats();
      }
    });
  }
  for (auto& th : threads) th.join();

  EXPECT_EQ(failures.load(), 0);
  auto stats = pool.GetStats();
  EXPECT_LE(stats.idle, 3u);
  EXPECT_EQ(stats.active, stats.idle);
  auto conn = pool.Get();
  ASSERT_TRUE(conn.has_value());
  auto counter = (*conn)->Do("GET", "counter");
  ASSERT_TRUE(counter.has_value());
  EXPECT_EQ(counter->str, std::to_string(kThreads * kRounds));
  pool.Close();
}

}  // namespace
}  // namespace hm::redis::client
