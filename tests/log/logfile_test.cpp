/*
 * Tests the log file writer on real files: how it opens and appends, when it rotates, how it names
 * and prunes backups, and how it recovers when the file is moved, removed or closed. The fixture
 * owns a temporary directory and a clock that stands still until a test moves it, which makes
 * backup names predictable. Most rotation tests write 60-byte lines, so the size limit tells which
 * write must rotate.
 */
#include "log/logfile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include "support/temp_dir.h"

namespace hm::log {
namespace {

using ::hm::testing::ReadFile;
using ::hm::testing::TempDir;
using ::hm::testing::WriteFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// 2024-01-31 23:59:10 UTC
constexpr std::chrono::sys_seconds kMinute{
    std::chrono::sys_days{std::chrono::year{2024} / std::chrono::January / 31} + 23h + 59min + 10s};

class LogFileTest : public ::testing::Test {
 protected:
  // Options with a clock the test sets.
  LogfileOptions Options(int64_t maxSize, int maxBackups) {
    LogfileOptions o;
    o.max_size = maxSize;
    o.max_backups = maxBackups;
    // Reads now_ at each call, so a test can move time under an open writer. The lambda holds the
    // fixture's address and must not outlive it.
    o.now = [this] { return now_; };
    return o;
  }

  std::unique_ptr<LogFileWriter> Open(LogfileOptions options) {
    auto w = LogFileWriter::New(path_, std::move(options));
    EXPECT_TRUE(w.has_value()) << w.error().message;
    // Null after a failed open; callers assert on the pointer before they use it.
    return w ? std::move(*w) : nullptr;
  }

  // Names in the directory, sorted.
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      names.insert(e.path().filename().string());
    }
    return names;
  }

  // Exactly 60 bytes with the line break: a limit of 100 holds one line, 120 two and 200 three.
  static std::string Line(char c) { return std::string(59, c) + "\n"; }

  TempDir dir_;
  std::string path_ = dir_.File("agent.log");
  // Starts at 23:59:10 on the last day of January, so one more minute changes hour, day and month
  // in the backup name.
  std::chrono::system_clock::time_point now_ = kMinute;
};

TEST_F(LogFileTest, NewCreatesFileWithMode0640) {
  // A umask of 022 takes nothing from 0640, so the mode seen is the one asked for. It belongs to
  // the whole process and is restored before any assertion can leave the test.
  mode_t old = ::umask(022);
  auto w = Open({});
  ::umask(old);
  ASSERT_TRUE(w);
  struct stat st{};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_size, 0);
}

TEST_F(LogFileTest, NewAppendsToExistingFile) {
  WriteFile(path_, "old\n");
  auto w = Open({});
  ASSERT_TRUE(w);
  // value_or(0) turns a failed write into a plain mismatch with the 4 bytes expected.
  ASSERT_EQ(w->Write("new\n").value_or(0), 4u);
  EXPECT_EQ(ReadFile(path_), "old\nnew\n");
}

TEST_F(LogFileTest, NewFailsInMissingDirectory) {
  auto w = LogFileWriter::New(dir_.File("no/such/dir.log"));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().message, "open " + dir_.File("no/such/dir.log") + ": no such file or directory");
}

TEST_F(LogFileTest, RotationsWithinOneMinuteGetIncreasingIndex) {
  auto w = Open(Options(100, 0));
  ASSERT_TRUE(w);
  // The second line would make 60 + 60 = 120 bytes, past 100, so each line after the first
  // rotates. The clock stands still, so the three backups share a stamp and get no index, then 1,
  // then 2.
  for (char c : {'1', '2', '3', '4'}) ASSERT_TRUE(w->Write(Line(c)).has_value());

  EXPECT_THAT(Names(), ElementsAre("agent.log", "agent.log.20240131.2359", "agent.log.20240131.2359.1",
                                   "agent.log.20240131.2359.2"));
  EXPECT_EQ(ReadFile(path_ + ".20240131.2359"), Line('1'));
  EXPECT_EQ(ReadFile(path_ + ".20240131.2359.1"), Line('2'));
  EXPECT_EQ(ReadFile(path_ + ".20240131.2359.2"), Line('3'));
  EXPECT_EQ(ReadFile(path_), Line('4'));

  // A new minute starts over without an index.
  now_ += 1min;
  ASSERT_TRUE(w->Write(Line('5')).has_value());
  EXPECT_EQ(ReadFile(path_ + ".20240201.0000"), Line('4'));
  EXPECT_EQ(ReadFile(path_), Line('5'));
}

// The next index is one above the highest found for the same minute: 4 gives 5, and the gap from 1
// to 3 is not filled. Index 9 belongs to 23:58 and does not count.
TEST_F(LogFileTest, FirstRotationContinuesIndexOfExistingBackups) {
  WriteFile(path_ + ".20240131.2359", "a");
  WriteFile(path_ + ".20240131.2359.4", "b");
  WriteFile(path_ + ".20240131.2358.9", "c");
  WriteFile(path_, Line('1'));
  auto w = Open(Options(100, 0));
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->Write(Line('2')).has_value());
  EXPECT_EQ(ReadFile(path_ + ".20240131.2359.5"), Line('1'));
  EXPECT_EQ(ReadFile(path_ + ".20240131.2359.4"), "b");
}

TEST_F(LogFileTest, NoRotationWhileSizeFitsOrWhenDisabled) {
  {
    auto w = Open(Options(120, 0));
    ASSERT_TRUE(w);
    // 60 + 60 = 120 is not past the limit.
    ASSERT_TRUE(w->Write(Line('1')).has_value());
    ASSERT_TRUE(w->Write(Line('2')).has_value());
    EXPECT_THAT(Names(), ElementsAre("agent.log"));
  }
  // A limit of 0 turns rotation off. The two lines from the first writer are still there, so five
  // more make 7 * 60 bytes.
  auto w = Open(Options(0, 0));
  ASSERT_TRUE(w);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(w->Write(Line('x')).has_value());
  EXPECT_THAT(Names(), ElementsAre("agent.log"));
  EXPECT_EQ(ReadFile(path_).size(), 7 * 60u);
}

// With the new backup there are six well-formed names and two may stay: 20240131.2359 and
// 20240131.0900.2, since a higher index is newer within a minute. Names ending in .x or .gz are
// neither deleted nor counted, and they do not push the new backup to an index.
TEST_F(LogFileTest, RotationPrunesOldestBackupsButNoForeignNames) {
  for (const char* stamp : {"20231231.2359", "20240130.1200", "20240131.0900", "20240131.0900.1",
                            "20240131.0900.2", "20240131.2359.x", "20240131.2359.1.gz"}) {
    WriteFile(path_ + "." + stamp, stamp);
  }
  WriteFile(path_, Line('1'));
  auto w = Open(Options(100, 2));
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->Write(Line('2')).has_value());

  EXPECT_THAT(Names(), ElementsAre("agent.log", "agent.log.20240131.0900.2", "agent.log.20240131.2359",
                                   "agent.log.20240131.2359.1.gz", "agent.log.20240131.2359.x"));
  EXPECT_EQ(ReadFile(path_ + ".20240131.2359"), Line('1'));
  EXPECT_EQ(ReadFile(path_), Line('2'));
}

// Size is checked before writing: 0 + 150 is past 100, so even an empty file is rotated. The text
// then goes into the new file in one piece, although it exceeds the limit.
TEST_F(LogFileTest, WriteLargerThanMaxSizeRotatesEmptyFileAndIsWrittenWhole) {
  auto w = Open(Options(100, 0));
  ASSERT_TRUE(w);
  std::string big(150, 'b');
  ASSERT_EQ(w->Write(big).value_or(0), 150u);
  EXPECT_EQ(ReadFile(path_ + ".20240131.2359"), "");
  EXPECT_EQ(ReadFile(path_), big);
}

TEST_F(LogFileTest, FailedRotationWarnsOnceAndRetriesAtTheNextRotationPoint) {
  auto w = Open(Options(200, 0));
  ASSERT_TRUE(w);
  for (char c : {'1', '2', '3', '4'}) ASSERT_TRUE(w->Write(Line(c)).has_value());  // 4 rotates
  // A non-empty directory where the next backup would go: rename refuses.
  now_ += 1min;
  const std::string blocked = path_ + ".20240201.0000";
  std::filesystem::create_directories(blocked + "/x");
  for (char c : {'5', '6', '7'}) ASSERT_TRUE(w->Write(Line(c)).has_value());  // 7 fails to rotate
  // With the obstacle gone, a retry at 8 or 9 would succeed and leave a second backup, which the
  // check of the names would show.
  std::filesystem::remove_all(blocked);
  // Not retried on every line: only once another 200 bytes went in.
  for (char c : {'8', '9'}) ASSERT_TRUE(w->Write(Line(c)).has_value());
  EXPECT_THAT(Names(), ElementsAre("agent.log", "agent.log.20240131.2359"));
  std::string text = ReadFile(path_);
  EXPECT_THAT(text, HasSubstr("[WARN] pid["));
  EXPECT_THAT(text, HasSubstr("cannot rotate the log file: rename " + path_ + " " + blocked + ": "));
  // First and last match at the same place mean a single warning.
  EXPECT_EQ(text.find("[WARN]"), text.rfind("[WARN]")) << text;
  EXPECT_TRUE(text.starts_with(Line('4') + Line('5') + Line('6'))) << text;
  EXPECT_TRUE(text.ends_with(Line('7') + Line('8') + Line('9'))) << text;

  ASSERT_TRUE(w->Write(Line('a')).has_value());
  EXPECT_EQ(ReadFile(blocked), text);
  EXPECT_EQ(ReadFile(path_), Line('a'));
}

// Before each write the writer has to notice that its path no longer leads to the file it has
// open. Otherwise the text would go on into the unlinked or moved file.
TEST_F(LogFileTest, FileRemovedOrReplacedOnDiskIsReopened) {
  auto w = Open({});
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->Write("a\n").has_value());

  ASSERT_EQ(::unlink(path_.c_str()), 0);
  ASSERT_TRUE(w->Write("b\n").has_value());
  EXPECT_EQ(ReadFile(path_), "b\n");

  ASSERT_EQ(::rename(path_.c_str(), (path_ + ".moved").c_str()), 0);
  ASSERT_TRUE(w->Write("c\n").has_value());
  EXPECT_EQ(ReadFile(path_), "c\n");
  EXPECT_EQ(ReadFile(path_ + ".moved"), "b\n");

  // Moved away and replaced by a new file under the same name.
  ASSERT_EQ(::rename(path_.c_str(), (path_ + ".moved").c_str()), 0);
  WriteFile(path_, "new\n");
  ASSERT_TRUE(w->Write("d\n").has_value());
  EXPECT_EQ(ReadFile(path_), "new\nd\n");
  EXPECT_EQ(ReadFile(path_ + ".moved"), "c\n");
}

TEST_F(LogFileTest, WriteFailsWhenFileCannotBeReopened) {
  std::filesystem::create_directory(dir_.File("sub"));
  // Open uses path_, so it has to be changed first.
  path_ = dir_.File("sub/agent.log");
  auto w = Open({});
  ASSERT_TRUE(w);
  // Removes the directory too, so reopening cannot create the file, and the write must report that
  // instead of dropping the text silently.
  std::filesystem::remove_all(dir_.File("sub"));
  auto r = w->Write("lost\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message, HasSubstr("no such file or directory"));
}

// Closing twice is an error, but a closed writer is not finished: the next write opens the file
// again.
TEST_F(LogFileTest, CloseWithoutOpenFileIsInvalidArgumentAndWriteReopens) {
  auto w = Open({});
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->Close().has_value());
  auto second = w->Close();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message, "invalid argument");
  ASSERT_TRUE(w->Write("again\n").has_value());
  EXPECT_EQ(ReadFile(path_), "again\n");
}

}  // namespace
}  // namespace hm::log
