// A redis-server child on a chosen port, so that a test can stop it and
// start it again on the same port, with extra settings; and what the
// collectors' tests check on it.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/health/checkin.h"
#include "redis/client/pool.h"
#include "support/peers.h"
#include "support/temp_dir.h"

namespace hm::testing {

inline std::unique_ptr<ChildProcess> StartRedisOn(int port, const TempDir& dir,
                                                  const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv = {
      "redis-server", "--port", std::to_string(port), "--bind", "127.0.0.1", "--dir", dir.path().string(),
      "--save",       "",       "--appendonly",       "no",     "--logfile", ""};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto child = std::make_unique<ChildProcess>(argv, dir.File("redis.log"));
  if (!WaitForPort(port))
    throw std::runtime_error("redis-server did not start: " + ReadFile(dir.File("redis.log")));
  return child;
}

inline std::shared_ptr<redis::client::Pool> PoolFor(int port, std::string password = "") {
  redis::client::PoolOptions options;
  options.dial = [port, password] {
    redis::client::DialOptions d;
    d.connect_timeout = std::chrono::seconds(10);
    d.password = password;
    return redis::client::Conn::Dial("127.0.0.1:" + std::to_string(port), d);
  };
  return std::make_shared<redis::client::Pool>(std::move(options));
}

// How many commands the server has refused its users for want of
// permission so far: the counts of its ACL log's entries.
inline long long AclRefusals(redis::client::Pool& pool) {
  auto conn = pool.Get();
  if (!conn) throw std::runtime_error(conn.error().message);
  auto log = (*conn)->Do("ACL", "LOG");
  if (!log) throw std::runtime_error(log.error().message);
  long long n = 0;
  for (const redis::client::Reply& entry : log->elements) {
    for (size_t i = 0; i + 1 < entry.elements.size(); i += 2) {
      if (entry.elements[i].str == "count") n += entry.elements[i + 1].integer;
    }
  }
  return n;
}

// How often text occurs in all.
inline size_t Occurrences(const std::string& all, const std::string& text) {
  size_t n = 0;
  for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
  return n;
}

// A collector whose command the server refuses, run second by second: up to
// each step's second, every cycle must leave the check-in at Error; after
// it, the server has refused `refusals` commands in all and the task has
// logged `lines` lines.
struct RefusedStep {
  int until;
  long long refusals;
  size_t lines;
};
template <typename Cycle, typename Lines>
void RunRefusedSteps(int& s, std::initializer_list<RefusedStep> steps, redis::client::Pool& pool,
                     const agent::health::checkin::State& state, Cycle cycle, Lines lines) {
  for (const RefusedStep& step : steps) {
    for (; s <= step.until; ++s) {
      cycle(s);
      ASSERT_EQ(state.Get(), "Error") << "second " << s;
    }
    SCOPED_TRACE(s);
    EXPECT_EQ(AclRefusals(pool), step.refusals);
    EXPECT_EQ(lines(), step.lines);
  }
}

}  // namespace hm::testing
