/*
 * Stress-tests the logger: eight writer threads log to one size-limited file while another thread
 * keeps switching the level. Once all threads are joined, each file left in the directory is
 * parsed line by line, and thread and line numbers are collected to show that nothing was torn,
 * lost or repeated.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "log/log.h"
#include "support/temp_dir.h"

namespace hm::log {
namespace {

using ::hm::testing::ReadFile;
using ::hm::testing::TempDir;

// Many threads log lines of different lengths to a rotating file while
// another thread changes the level; every line must arrive whole, once.
TEST(LogConcurrencyTest, LinesFromManyThreadsNeverInterleave) {
  TempDir dir;
  detail::ResetForTest();
  LogfileOptions options;
  // The 20 characters of date, time and blanks alone make 3200 * 20 = 64000 bytes, so this limit
  // forces several rotations.
  options.max_size = 16 * 1024;
  ASSERT_TRUE(UseLogfile(dir.File("agent.log"), options).has_value());

  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  std::atomic<bool> done{false};
  std::thread levels([&] {
    // INFO lines print at every one of these levels.
    for (int i = 0; !done.load(); ++i) SetLevel(i % 2 ? 7 : 4);
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        // Length and letter follow from t and i, so the reader can rebuild them: t = 2, i = 13
        // gives (91 + 2) % 90 = 3, "ccc".
        std::string pad(static_cast<size_t>((i * 7 + t) % 90), static_cast<char>('a' + t));
        if (i % 2) {
          Printf("t{} i{} {}", t, i, pad);
        } else {
          Println(fmt::format("t{}", t), fmt::format("i{}", i), pad);
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  levels.join();
  detail::ResetForTest();

  // The source location is optional because the level flips between 4 and 7. The padding may be
  // empty, which leaves a blank at the end.
  const std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (?:log_concurrency_test\.cpp:\d+: )?)"
                        R"(\[INFO\] pid\[\d+\] t(\d) i(\d+) ([a-h]*))");
  std::set<std::pair<int, int>> seen;
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    ++files;
    std::istringstream in(ReadFile(e.path().string()));
    for (std::string text; std::getline(in, text);) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(text, m, line)) << text;
      int t = std::stoi(m[1]);
      int i = std::stoi(m[2]);
      EXPECT_EQ(m[3].str(), std::string(static_cast<size_t>((i * 7 + t) % 90), static_cast<char>('a' + t)));
      // A repeated pair makes emplace return false; the size check below finds lost ones.
      EXPECT_TRUE(seen.emplace(t, i).second) << text;
    }
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  EXPECT_GT(files, 1u);  // the test went through rotations
}

}  // namespace
}  // namespace hm::log
