#include <gtest/gtest.h>

#include "base/error.h"

namespace hm {
namespace {

Fault Raise() { return Fault("broken rule"); }

TEST(Fault, CarriesMessageAndStackOfRaiser) {
  try {
    throw Raise();
  } catch (const Fault& f) {
    EXPECT_STREQ(f.what(), "broken rule");
    EXPECT_FALSE(f.stack().empty());
  }
}

TEST(Error, FailBuildsUnexpected) {
  Result<int> r = Fail("connection refused", "net.OpError", Cause::ConnectionRefused);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "connection refused");
  EXPECT_EQ(r.error().kind, "net.OpError");
  EXPECT_EQ(r.error().cause, Cause::ConnectionRefused);
}

}  // namespace
}  // namespace hm
