// A redis-server child on a chosen port, so that a test can stop it and
// start it again on the same port, with extra settings.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "redis/pool.h"
#include "support/peers.h"
#include "support/temp_dir.h"

namespace hm::testing {

inline std::unique_ptr<ChildProcess> StartRedisOn(int port, const TempDir& dir,
                                                  const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv = {"redis-server", "--port", std::to_string(port), "--bind", "127.0.0.1",
                                   "--dir", dir.path().string(), "--save", "", "--appendonly", "no",
                                   "--logfile", ""};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto child = std::make_unique<ChildProcess>(argv, dir.File("redis.log"));
  if (!WaitForPort(port)) throw std::runtime_error("redis-server did not start: " + ReadFile(dir.File("redis.log")));
  return child;
}

inline std::shared_ptr<redis::Pool> PoolFor(int port, std::string password = "") {
  redis::PoolOptions options;
  options.dial = [port, password] {
    redis::DialOptions d;
    d.connect_timeout = std::chrono::seconds(10);
    d.password = password;
    return redis::Conn::Dial("127.0.0.1:" + std::to_string(port), d);
  };
  return std::make_shared<redis::Pool>(std::move(options));
}

// How many commands the server has refused its users for want of
// permission so far: the counts of its ACL log's entries.
inline long long AclRefusals(redis::Pool& pool) {
  auto conn = pool.Get();
  if (!conn) throw std::runtime_error(conn.error().message);
  auto log = (*conn)->Do("ACL", "LOG");
  if (!log) throw std::runtime_error(log.error().message);
  long long n = 0;
  for (const redis::Reply& entry : log->elements) {
    for (size_t i = 0; i + 1 < entry.elements.size(); i += 2) {
      if (entry.elements[i].str == "count") n += entry.elements[i + 1].integer;
    }
  }
  return n;
}

}  // namespace hm::testing
