#include "base/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <string>

#include "base/error.h"

namespace hm {
namespace {

TEST(ThreadTest, RunsNamedOnASmallStackAndJoins) {
  std::string name;
  size_t stack = 0;
  {
    // The lambda captures by reference, so name and stack are declared outside the block and
    // outlive the thread. The name has 19 characters, to show the cut to 15.
    Thread t("statusCollector1234", [&] {
      name = CurrentThreadName();
      pthread_attr_t attr;
      pthread_getattr_np(pthread_self(), &attr);
      pthread_attr_getstacksize(&attr, &stack);
      pthread_attr_destroy(&attr);
    });
    EXPECT_TRUE(t.Joinable());
  }  // joined here: the writes above are visible
  EXPECT_EQ(name, "statusCollector");  // the kernel keeps 15 bytes
  EXPECT_EQ(stack, kThreadStackSize);
}

TEST(ThreadTest, MovedThreadIsJoinedOnceAndDetachedOneIsNot) {
  std::atomic<int> runs{0};
  Thread a("a", [&] { ++runs; });
  Thread b = std::move(a);
  EXPECT_FALSE(a.Joinable());
  b.Join();
  EXPECT_FALSE(b.Joinable());
  b.Join();  // a second join does nothing
  EXPECT_EQ(runs.load(), 1);

  Thread c("c", [] {});
  c.Detach();
  EXPECT_FALSE(c.Joinable());
}

TEST(ThreadTest, NameIsRequired) {
  EXPECT_THROW(Go("", [] {}), Fault);
}

}  // namespace
}  // namespace hm
