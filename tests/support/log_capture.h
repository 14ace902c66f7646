// The process logger's lines captured in a file of a fresh folder, for one
// test: the logger starts from scratch at the given level and is reset again
// when the capture ends. Hold one as a fixture member.
#pragma once

#include <unistd.h>

#include <stdexcept>
#include <string>

#include "log/log.h"
#include "temp_dir.h"

namespace hm::testing {

class LogCapture {
 public:
  explicit LogCapture(int level = log::kInfo) {
    log::detail::ResetForTest();
    if (!log::UseLogfile(path_)) throw std::runtime_error("cannot log to " + path_);
    log::SetLevel(level);
  }
  ~LogCapture() { log::detail::ResetForTest(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged so far.
  std::string Text() const { return ReadFile(path_); }
  bool Contains(const std::string& text) const { return Text().find(text) != std::string::npos; }
  const std::string& path() const { return path_; }
  // "pid[<pid>] ", as every line carries it after its level.
  static std::string Pid() { return "pid[" + std::to_string(::getpid()) + "] "; }

 private:
  TempDir dir_;
  std::string path_ = dir_.File("agent.log");
};

}  // namespace hm::testing
