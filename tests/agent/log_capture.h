// Sends the logger's lines to a fresh file at DEBUG for one test, so that
// the test can read what was logged.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "log/log.h"
#include "support/temp_dir.h"

namespace hm::testing {

class LogCapture {
 public:
  LogCapture() {
    log::detail::ResetForTest();
    EXPECT_TRUE(log::UseLogfile(path_).has_value());
    log::SetLevel(log::kDebug);
  }
  ~LogCapture() { log::detail::ResetForTest(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Output() const { return ReadFile(path_); }
  bool Contains(const std::string& text) const { return Output().find(text) != std::string::npos; }

 private:
  TempDir dir_;
  std::string path_ = dir_.File("agent.log");
};

}  // namespace hm::testing
