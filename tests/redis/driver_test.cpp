#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "peers.h"
#include "redis/driver.h"
#include "redis_server.h"

namespace hm::redis {
namespace {

using ::testing::HasSubstr;

DialOptions Quick() {
  DialOptions o;
  o.connect_timeout = o.read_timeout = o.write_timeout = std::chrono::seconds(2);
  return o;
}

TEST(Driver, LaterVariationWinsAndTheFirstErrorIsKept) {
  hm::testing::RedisServer server;  // no password configured
  driver d(Quick());
  // A password the server does not expect: the variation without one works.
  agent::Creds creds = {{"host", "127.0.0.1"}, {"port", server.port_text()}, {"pass", "x"},
                        {"user", "someone"}, {"db", "3"}};
  auto attempt = d.TryConnecting(creds, "");
  ASSERT_TRUE(attempt.connection.has_value());
  EXPECT_EQ(creds.at("user"), "");  // blanked in the caller's map
  EXPECT_EQ(creds.at("db"), "");
  EXPECT_EQ(attempt.used.at("pass"), "");
  ASSERT_TRUE(attempt.error.has_value());  // from the first variation
  EXPECT_THAT(attempt.error->message, HasSubstr("AUTH"));

  auto pool = std::any_cast<std::shared_ptr<Pool>>(attempt.connection);
  auto conn = pool->Get();
  ASSERT_TRUE(conn.has_value());
  auto pong = (*conn)->Do("PING");
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->str, "PONG");
}

TEST(Driver, AllVariationsFailWithTheFirstError) {
  int port = hm::testing::FreePort();  // nothing listens there
  driver d(Quick());
  agent::Creds creds = {{"host", "127.0.0.1"}, {"port", std::to_string(port)}, {"pass", "p"}};
  auto attempt = d.TryConnecting(creds, "");
  EXPECT_FALSE(attempt.connection.has_value());
  ASSERT_TRUE(attempt.error.has_value());
  EXPECT_EQ(attempt.error->cause, Cause::ConnectionRefused);
  EXPECT_TRUE(attempt.used.empty());

  agent::Creds nothing;  // no host: no variation at all
  auto none = d.TryConnecting(nothing, "");
  ASSERT_TRUE(none.error.has_value());
  EXPECT_EQ(none.error->message, "EOF");
}

TEST(Driver, SetupUserHandsBackTheCredentials) {
  driver d;
  agent::Creds creds = {{"host", "h"}, {"root", "true"}};
  auto out = d.SetupUser(creds, "");
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, creds);
  EXPECT_EQ(d.HostType(), "redis");
}

}  // namespace
}  // namespace hm::redis
