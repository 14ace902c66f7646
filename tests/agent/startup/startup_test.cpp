// Steps of the start-up sequence that can be driven in process: the sample
// settings and their order, the fatal patterns, the processor limit, the
// configuration report and the release of start-up's pages.
#include "agent/startup/startup.h"

#include <sched.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "api/records.h"
#include "base/fake_loop_clock.h"
#include "base/loop.h"
#include "base/signal.h"
#include "base/thread.h"
#include "log/log.h"

namespace hm::agent::startup {
namespace {

// ApplySampleSettings writes back into the Options it is given, so the flag is checked as false
// before the call and as true after it. With text off, the whitelist decides which queries still
// carry any text.
TEST(StartupTest, CommentPatternForcesSampleTextOff) {
  Options o;
  o.query_comment_pattern = "app=\\w+";
  o.sample_text_whitelist = "1";
  ASSERT_FALSE(o.disable_sampling_text);
  Runtime rt;
  ApplySampleSettings(rt, o);
  EXPECT_TRUE(o.disable_sampling_text);
  const auto& sampling = rt.sampling;

  api::QuerySample listed;
  listed.Query = 1;
  listed.Text = "SELECT /* app=web */ 1";
  sampling.rules->Apply(listed);
  EXPECT_EQ(listed.Text, "/* app=web */") << "a listed query keeps the matching part of its comments";

  // Query 2 is not in the whitelist, so the same text is emptied and the reason is recorded in its
  // place.
  api::QuerySample other;
  other.Query = 2;
  other.Text = "SELECT /* app=web */ 1";
  sampling.rules->Apply(other);
  EXPECT_EQ(other.Text, "");
  EXPECT_EQ(other.TextEmptyReason, "text-disabled");
}

TEST(StartupTest, SamplePatternsFilter) {
  Options o;
  o.query_whitelist_pattern = "^SELECT";
  o.query_blacklist_pattern = "secret";
  Runtime rt;
  ApplySampleSettings(rt, o);
  // Without a comment pattern, sample text stays enabled.
  EXPECT_FALSE(o.disable_sampling_text);
  const auto& sampling = rt.sampling;
  EXPECT_TRUE(sampling.filter->CanSample("SELECT 1"));
  // It matches the whitelist too, so the blacklist has the last word. The UPDATE below fails
  // because it does not match the whitelist at all.
  EXPECT_FALSE(sampling.filter->CanSample("SELECT secret"));
  EXPECT_FALSE(sampling.filter->CanSample("UPDATE t"));
}

struct FatalCase {
  // Spoils a fresh Options in one place, so the exit can be put down to that setting.
  std::function<void(Options&)> set;
  std::string message;  // regular expression
};

// Each case's sample settings end start-up with code 1, and what is logged
// matches prefix + its message.
void ExpectFatal(const std::vector<FatalCase>& cases, const std::string& prefix) {
  // Each case runs in a child of its own, so one exit neither stops the loop nor leaves state
  // behind for the next case.
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          log::detail::ResetForTest();
          Options o;
          c.set(o);
          Runtime rt;
          ApplySampleSettings(rt, o);
        },
        ::testing::ExitedWithCode(1), prefix + c.message)
        << c.message;
  }
}

TEST(StartupDeathTest, BadPatternsEndStartup) {
  const std::vector<FatalCase> cases = {
      {[](Options& o) { o.query_comment_pattern = "("; }, "Invalid query-comment-pattern regexp \"\\(\" : "},
      {[](Options& o) { o.query_whitelist_pattern = "("; }, "Invalid whitelist pattern: "},
      {[](Options& o) { o.query_blacklist_pattern = "[a"; }, "Invalid blacklist pattern: "},
      {[](Options& o) { o.strip_columns_regexp = "("; }, "Invalid strip-columns-regexp regexp \"\\(\" : "},
      {[](Options& o) { o.strip_columns_regexp_update = "("; }, "Invalid strip-columns-regexp-update regexp "},
      {[](Options& o) { o.digest_protect_regexp = "("; }, "Invalid digest-protect-regexp regexp \"\\(\" : "},
  };
  ExpectFatal(cases, "\\[FATAL\\].*");
}

// What an operator sees of the order of the sample settings: each warning
// or announcement of an earlier step is logged before a later step ends
// start-up.
TEST(StartupDeathTest, EarlierSampleStepsAreLoggedBeforeALaterOneEndsStartup) {
  // Each pattern names the earlier message first, so it matches only if that message was logged
  // before the fatal one. Swapping two steps would end the process with the first message missing.
  const std::vector<FatalCase> cases = {
      {[](Options& o) {
         // The bad whitelist item only causes a warning; the namespaced binding is what ends the
         // process.
         o.sample_text_whitelist = "x";
         o.binding = "ns@(127.0.0.1:6379)";
       },
       "Ignoring sample-text-whitelist due to error:.*\\[FATAL\\].*invalid binding namespace"},
      {[](Options& o) {
         // The patterns are checked even with sampling off, so a broken whitelist is still fatal.
         o.disable_sampling = true;
         o.query_whitelist_pattern = "(";
       },
       "Sampling is disabled: Samples will not be sent to the API.*\\[FATAL\\].*Invalid whitelist pattern"},
  };
  ExpectFatal(cases, "");
}

// The processors a thread may run on, in ascending order. A tid of 0 means the calling thread.
std::vector<int> CpusOf(pid_t tid) {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(sched_getaffinity(tid, sizeof(set), &set), 0);
  std::vector<int> cpus;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &set)) cpus.push_back(i);
  }
  return cpus;
}

TEST(StartupTest, OneCpuAndBatchPolicyForEveryThreadAlsoThoseStartedBefore) {
  // Read before PinToOneCpu narrows the set, as the choice is later checked against it.
  std::vector<int> allowed = CpusOf(0);
  Signal release;
  std::atomic<pid_t> earlyTid{0};
  Thread early("early", [&] {
    // Storing the id also tells the test that the thread is running. It then waits on release, so
    // it is still alive when its affinity and policy are read.
    earlyTid = gettid();
    release.Wait();
  });
  while (earlyTid == 0) sched_yield();

  int cpu = PinToOneCpu();
  ASSERT_GE(cpu, 0);
  EXPECT_THAT(allowed, ::testing::Contains(cpu)) << "chosen from the inherited set";
  EXPECT_THAT(CpusOf(0), ::testing::ElementsAre(cpu));
  EXPECT_THAT(CpusOf(earlyTid), ::testing::ElementsAre(cpu));
  EXPECT_EQ(sched_getscheduler(0), SCHED_BATCH);
  EXPECT_EQ(sched_getscheduler(earlyTid), SCHED_BATCH);
  // Plain variables are enough, because Join returns before they are read. On Linux a new thread
  // inherits affinity and policy from the one that starts it.
  std::vector<int> later;
  int laterPolicy = -1;
  Thread("later", [&] {
    later = CpusOf(0);
    laterPolicy = sched_getscheduler(0);
  }).Join();
  EXPECT_THAT(later, ::testing::ElementsAre(cpu));
  EXPECT_EQ(laterPolicy, SCHED_BATCH);
  // Lets the early thread finish; it would otherwise wait for ever.
  release.Close();
}

// Start-up's pages go back on the loop 10 s after the start and 60 s after
// that, and never again.
TEST(StartupTest, StartupMemoryIsReleasedTwiceOnTheLoop) {
  using std::chrono::milliseconds, std::chrono::seconds;
  auto clock = std::make_shared<FakeLoopClock>();
  auto loop = Loop::Create(clock);
  ASSERT_TRUE(loop.has_value());
  // No atomic is needed: the callback runs inside RunReady, on the thread that drives the loop.
  int released = 0;
  ReleaseStartupMemoryLater(loop->get(), [&] {
    EXPECT_TRUE((*loop)->InLoopThread());
    ++released;
  });
  struct Step {
    milliseconds advance;
    int released;
  };
  // The advances add up to 0, 9.999, 10, 69, 70 and 3670 seconds. The count changes at exactly 10
  // and 70, and one hour later it is still 2.
  for (const Step& s : {Step{milliseconds(0), 0}, Step{milliseconds(9'999), 0}, Step{milliseconds(1), 1},
                        Step{seconds(59), 1}, Step{seconds(1), 2}, Step{seconds(3600), 2}}) {
    clock->Advance(s.advance);
    (*loop)->RunReady();
    EXPECT_EQ(released, s.released) << "after " << s.advance.count() << " ms more";
  }
}

TEST(StartupTest, ReportHidesSensitiveValues) {
  // Each entry holds the value, where it came from and whether it is sensitive.
  config::CurrentOptions current = {
      {"api-token", {"tok-s3cr3t", "cmdline", true}},
      {"proxy-uri", {"", "", true}},
      {"info-freq", {"0", "api", false}},
  };
  auto report = ConfigReport(current);
  EXPECT_EQ(report["api-token"], (api::ConfigElem{"<sensitive>", "cmdline", true}));
  // An empty sensitive value is replaced as well, so the value shown does not tell whether one was
  // set. The source is passed on unchanged.
  EXPECT_EQ(report["proxy-uri"], (api::ConfigElem{"<sensitive>", "", true}));
  EXPECT_EQ(report["info-freq"], (api::ConfigElem{"0", "api", false}));
}

}  // namespace
}  // namespace hm::agent::startup
