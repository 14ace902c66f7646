// Name resolution inside the dial limits, with a resolver that never
// answers, and the SOCKS5 dial bounded without a context.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "net/dial.h"
#include "net/loopback_resolver.h"
#include "net/proxy.h"
#include "peers.h"

namespace hm::net {
namespace {

using std::chrono::milliseconds;

// A resolver that never answers until the test ends (its threads are then
// let go), noting each call.
class SilentResolver {
 public:
  ~SilentResolver() { release_.Close(); }

  Resolver Get() {
    return [release = release_, called = called_](std::string_view, const std::string&,
                                                  const std::string&) -> Result<std::vector<ResolvedAddr>> {
      called.Close();
      release.Wait();
      return Fail("released", "test");
    };
  }
  const Signal& called() const { return called_; }

 private:
  Signal release_;
  Signal called_;
};

TEST(DialResolution, TheDialTimeoutEndsTheWaitForTheResolver) {
  SilentResolver resolver;
  TimeoutDialer dialer(milliseconds(100), resolver.Get());
  auto conn = dialer.Dial("tcp", "silent.test:6379");
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message, "dial tcp: lookup silent.test: i/o timeout");
  EXPECT_EQ(conn.error().cause, Cause::Timeout);
  EXPECT_TRUE(resolver.called().Closed());
}

TEST(DialResolution, TheContextDeadlineAndCancelEndTheWait) {
  SilentResolver resolver;
  Context deadline{Clock::now() + milliseconds(100), std::nullopt};
  auto timedOut = Dial(&deadline, "tcp", "silent.test:6379", std::chrono::nanoseconds::zero(), resolver.Get());
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(timedOut.error().cause, Cause::Timeout);

  // No deadline at all: only the cancel signal ends it.
  SilentResolver second;
  Context cancel{std::nullopt, Signal()};
  std::thread canceller([&] {
    second.called().Wait();
    cancel.cancel->Close();
  });
  auto canceled = Dial(&cancel, "tcp", "silent.test:6379", std::chrono::nanoseconds::zero(), second.Get());
  canceller.join();
  ASSERT_FALSE(canceled);
  EXPECT_EQ(canceled.error().message, "dial tcp: lookup silent.test: operation was canceled");
  EXPECT_EQ(canceled.error().cause, Cause::Canceled);
}

TEST(DialResolution, TheSocksDialerResolvesItsProxyWithinTheLimits) {
  SilentResolver resolver;
  proxy::Socks5 socks("", "", "silent.test:1080",
                      std::make_shared<TimeoutDialer>(milliseconds(100), resolver.Get()));
  auto conn = socks.Dial("tcp", "db.example:6379");
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message, "dial tcp: lookup silent.test: i/o timeout");
}

TEST(DialResolution, ResolvedNamesAndNumericHostsConnect) {
  hm::testing::ScriptedServer server([](int) {});
  TimeoutDialer byName(std::chrono::seconds(30), &Loopback);
  auto named = byName.Dial("tcp", "db.example:" + std::to_string(server.port()));
  ASSERT_TRUE(named) << named.error().message;
  // Numeric hosts never reach the resolver.
  SilentResolver silent;
  TimeoutDialer numeric(std::chrono::seconds(30), silent.Get());
  auto direct = numeric.Dial("tcp", server.addr());
  ASSERT_TRUE(direct) << direct.error().message;
  EXPECT_FALSE(silent.called().Closed());
}

TEST(Socks5Dial, WithoutAContextTheDialTimeoutBoundsTheExchange) {
  hm::testing::SilentListener proxy;  // accepts, never answers the greeting
  proxy::Socks5 socks("", "", "127.0.0.1:" + std::to_string(proxy.port()),
                      std::make_shared<TimeoutDialer>(milliseconds(200)));
  auto conn = socks.Dial("tcp", "db.example:6379");
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().cause, Cause::Timeout);
  EXPECT_TRUE(conn.error().message.starts_with("proxy: failed to read greeting from SOCKS5 proxy at 127.0.0.1:"))
      << conn.error().message;
}

}  // namespace
}  // namespace hm::net
