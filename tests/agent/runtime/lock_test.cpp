#include "agent/runtime/lock.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "log/log.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace hm::agent::runtime {
namespace {

using ::hm::testing::ReadFile;
using ::hm::testing::ScopedEnv;
using ::hm::testing::TempDir;
using ::testing::HasSubstr;

namespace fs = std::filesystem;

TEST(LockProcessTest, CreatesMissingParentsAndTakesTheLock) {
  TempDir tmp;
  const std::string dir = tmp.File("a/b/lock");
  ASSERT_TRUE(LockProcess(dir, "hm-redis-metrics_42").has_value());
  EXPECT_TRUE(fs::is_directory(dir));
  struct stat st{};
  ASSERT_EQ(::lstat((dir + "/hm-redis-metrics_42").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0400u);
}

// The umask must not loosen what the agent creates: under 002 the new
// directories would otherwise be group-writable and refused by the agent's
// own check, on this start and every later one.
TEST(LockProcessTest, CreatesDirectoriesOwnerWritableOnlyWhateverTheUmask) {
  struct RestoreUmask {
    mode_t old = ::umask(002);
    ~RestoreUmask() { ::umask(old); }
  } restore;
  TempDir tmp;
  const std::string dir = tmp.File("a/b/lock");
  ASSERT_TRUE(LockProcess(dir, "hm-redis-metrics_42").has_value());
  for (const std::string& made : {tmp.File("a"), tmp.File("a/b"), dir}) {
    struct stat st{};
    ASSERT_EQ(::lstat(made.c_str(), &st), 0) << made;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << made;
  }
  EXPECT_TRUE(LockProcess(dir, "hm-redis-metrics_43").has_value());  // the next start finds it fit

  // A directory that was there before keeps its mode, and is refused when
  // others may write to it.
  const std::string existing = tmp.File("existing");
  fs::create_directory(existing);
  ::chmod(existing.c_str(), 0775);
  auto r = LockProcess(existing + "/lock", "hm-redis-metrics_44");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  struct stat st{};
  ASSERT_EQ(::stat(existing.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0775u);
  ::chmod(dir.c_str(), 0775);
  r = LockProcess(dir, "hm-redis-metrics_45");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, kLockDirError);
  EXPECT_THAT(r.error().message, HasSubstr("is writable by group or others (mode 775)"));
}

// flock locks belong to an open file, so a second open in the same process
// conflicts just as another process would; the lock is kept open on purpose.
TEST(LockProcessTest, SecondLockOnTheSameFileConflictsOtherNamesDoNot) {
  TempDir tmp;
  const std::string dir = tmp.File("lock");
  ASSERT_TRUE(LockProcess(dir, "hm-redis-metrics_1").has_value());
  auto again = LockProcess(dir, "hm-redis-metrics_1");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, kLockConflict);
  EXPECT_EQ(again.error().message, "Cannot lock file");
  EXPECT_TRUE(LockProcess(dir, "hm-redis-metrics_2").has_value());

  // Another process sees the same conflict.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto r = LockProcess(dir, "hm-redis-metrics_1");
    ::_exit(!r && r.error().kind == kLockConflict ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(LockProcessTest, RefusesDirectoriesAndFilesOthersCouldHijack) {
  TempDir tmp;
  struct Case {
    const char* what;
    std::string dir;
    std::string wantKind;
  };
  const std::string groupWritable = tmp.File("group");
  fs::create_directory(groupWritable);
  ::chmod(groupWritable.c_str(), 0775);
  const std::string otherWritable = tmp.File("other");
  fs::create_directory(otherWritable);
  ::chmod(otherWritable.c_str(), 01777);
  const std::string real = tmp.File("real");
  fs::create_directory(real);
  ::chmod(real.c_str(), 0755);
  const std::string linked = tmp.File("linked");
  fs::create_directory_symlink(real, linked);
  const std::string notDir = tmp.File("file");
  hm::testing::WriteFile(notDir, "x");

  const Case cases[] = {
      {"group-writable", groupWritable, std::string(kLockDirError)},
      {"world-writable", otherWritable, std::string(kLockDirError)},
      {"a link to a directory", linked, std::string(kLockDirError)},
      {"a plain file", notDir, std::string(kLockDirError)},
  };
  for (const Case& c : cases) {
    auto r = LockProcess(c.dir, "hm-redis-metrics_7");
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().kind, c.wantKind) << c.what << ": " << r.error().message;
  }
  EXPECT_THAT(LockProcess(notDir + "/sub", "x").error().message,
              HasSubstr("error creating locking directory (" + notDir + "/sub): "));

  // A lock file planted as a link, or something other than a regular file.
  const std::string target = tmp.File("target");
  hm::testing::WriteFile(target, "keep");
  fs::create_symlink(target, real + "/hm-redis-metrics_8");
  auto viaLink = LockProcess(real, "hm-redis-metrics_8");
  ASSERT_FALSE(viaLink.has_value());
  EXPECT_EQ(viaLink.error().kind, kLockOpenError);
  ASSERT_EQ(::mkfifo((real + "/hm-redis-metrics_9").c_str(), 0600), 0);
  auto fifo = LockProcess(real, "hm-redis-metrics_9");
  ASSERT_FALSE(fifo.has_value());
  EXPECT_EQ(fifo.error().kind, kLockOpenError);
  EXPECT_EQ(ReadFile(target), "keep");
}

TEST(LockProcessTest, RefusesADirectoryOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a directory to another user";
  TempDir tmp;
  const std::string dir = tmp.File("theirs");
  fs::create_directory(dir);
  ::chmod(dir.c_str(), 0755);
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  auto r = LockProcess(dir, "hm-redis-metrics_3");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, kLockDirError);
  EXPECT_THAT(r.error().message, HasSubstr("belongs to uid 65534"));
}

// The three calls of the test below with the debug log in a file, on the
// first call of the process; what they returned and logged, in one line.
std::string FirstCallsOfTheProcess() {
  hm::testing::LogCapture capture(log::kDebug);
  ScopedEnv env({"__HM_SUPERVISOR"});
  const bool unset = IsSupervisorChild();
  env.Set("__HM_SUPERVISOR", "");
  const bool empty = IsSupervisorChild();
  env.Set("__HM_SUPERVISOR", "1");
  const bool set = IsSupervisorChild();
  const std::string logged = capture.Text();
  const bool once = logged.find("IsSupervisorChild") == logged.rfind("IsSupervisorChild");
  const bool first = logged.find("IsSupervisorChild false") != std::string::npos;
  return fmt::format("results {:d} {:d} {:d}, logged once {:d}, first {:d}\n{}", unset, empty, set, once, first,
                     logged);
}

// "The first call" is once per process: the calls run in a fresh process of
// their own, so that the test holds in any order and when repeated.
TEST(IsSupervisorChildTest, NonEmptyValueMarksAChildAndOnlyTheFirstCallLogs) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::fputs(FirstCallsOfTheProcess().c_str(), stderr);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "results 0 0 1, logged once 1, first 1\n");
}

}  // namespace
}  // namespace hm::agent::runtime
