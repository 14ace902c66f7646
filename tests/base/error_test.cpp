#include <gtest/gtest.h>

#include <cerrno>

#include "base/error.h"

namespace hm {

// Outside the anonymous namespace so that its name shows in stacks.
[[gnu::noinline]] Fault RaiseForStackTest() { return Fault("broken rule"); }

namespace {

TEST(Fault, CarriesMessageAndStackOfRaiser) {
  try {
    throw RaiseForStackTest();
  } catch (const Fault& f) {
    EXPECT_STREQ(f.what(), "broken rule");
    // The stack starts at the function that raised the fault.
    EXPECT_NE(f.stack().find("RaiseForStackTest"), std::string::npos) << f.stack();
    EXPECT_EQ(f.stack().find("_ZN2hm5FaultC"), std::string::npos) << f.stack();
  }
}

TEST(Error, FailBuildsUnexpected) {
  Result<int> r = Fail("connection refused", "net.OpError", Cause::ConnectionRefused);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "connection refused");
  EXPECT_EQ(r.error().kind, "net.OpError");
  EXPECT_EQ(r.error().cause, Cause::ConnectionRefused);
}

TEST(Error, ErrnoTextIsLowerCaseButKeepsAcronyms) {
  EXPECT_EQ(ErrnoText(ECONNREFUSED), "connection refused");
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EDOTDOT), "RFS specific error");
}

}  // namespace
}  // namespace hm
