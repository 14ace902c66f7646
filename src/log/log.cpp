/*
 * Builds each log line in a buffer of its own, head first and then the message, and hands it whole
 * to the log file or to standard error. The Emit functions do not test the level; their callers in
 * the header do that before any formatting. The sink is shared by all threads and is used and
 * replaced under one lock, so it can be switched while others log.
 */
#include "log/log.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

namespace hm::log {

namespace {

constexpr std::array<std::string_view, 8> kLevelNames = {
    "DISABLED", "FATAL", "ERROR", "WARN", "INFO", "VERBOSE", "DEBUG", "SOURCE",
};

// Module state. Allocated once and never destroyed, so that threads still
// logging while the process exits find it intact.
struct State {
  std::mutex level_mu;  // taken by SetLevel
  std::atomic<bool> with_source{false};

  std::mutex line_mu;  // one whole line at a time; guards file
  std::unique_ptr<LogFileWriter> file;  // none: standard error
};

State& state() {
  static State* s = new State;
  return *s;
}

// Date, time, optional source location and level prefix of a line.
void AppendHead(fmt::memory_buffer& out, int level, const std::source_location& where) {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  localtime_r(&now, &tm);
  fmt::format_to(fmt::appender(out), "{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1,
                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (state().with_source.load(std::memory_order_relaxed)) {
    std::string_view file = where.file_name();
    // Keeps only the base name: "src/log/log.cpp" prints as "log.cpp".
    if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
    fmt::format_to(fmt::appender(out), "{}:{}: ", file, where.line());
  }
  // The configured level decides here, not the line's own: an error reads "[ERROR] " with the
  // setting at WARN, but "[ERROR] pid[4242] " at INFO.
  if (GetLevel() < kInfo) {
    fmt::format_to(fmt::appender(out), "[{}] ", LevelName(level));
  } else {
    fmt::format_to(fmt::appender(out), "[{}] pid[{}] ", LevelName(level), ::getpid());
  }
}

// Ends the line and writes it whole. A line that cannot be written is dropped.
void WriteLine(fmt::memory_buffer& line) {
  // A message that brings its own line break gets no second one. The size test comes first because
  // an empty buffer has no last byte to look at.
  if (line.size() == 0 || line.data()[line.size() - 1] != '\n') line.push_back('\n');
  std::string_view bytes(line.data(), line.size());
  State& s = state();
  std::lock_guard lock(s.line_mu);
  if (s.file) {
    (void)s.file->Write(bytes);
  } else {
    (void)detail::WriteAll(STDERR_FILENO, bytes);
  }
}

}  // namespace

std::string_view LevelName(int level) {
  if (level < 0 || level >= static_cast<int>(kLevelNames.size())) return {};
  return kLevelNames[static_cast<size_t>(level)];
}

void SetLevel(int level) {
  level = std::clamp(level, static_cast<int>(kDisabled), static_cast<int>(kSource));
  State& s = state();
  // Keeps the two stores together when threads set levels at once. Readers take no lock and may
  // briefly see one store without the other.
  std::lock_guard lock(s.level_mu);
  s.with_source.store(level == kSource, std::memory_order_relaxed);
  detail::currentLevel.store(level == kSource ? kDebug : level, std::memory_order_relaxed);
}

Status UseLogfile(const std::string& path, LogfileOptions options) {
  // Opened before the lock is taken, so a failure returns with the current sink untouched and a
  // slow open does not hold up other threads.
  auto writer = LogFileWriter::New(path, std::move(options));
  if (!writer) return std::unexpected(writer.error());
  State& s = state();
  std::lock_guard lock(s.line_mu);
  // Destroys the previous writer, which closes its file; under the line lock no thread can be
  // writing through it.
  s.file = std::move(*writer);
  return {};
}

namespace detail {

void EmitFormat(int level, const std::source_location& where, fmt::string_view fmt, fmt::format_args args) {
  fmt::memory_buffer line;
  AppendHead(line, level, where);
  fmt::vformat_to(fmt::appender(line), fmt, args);
  WriteLine(line);
}

void EmitValues(int level, Join join, const FirstValue& first, const bool* restIsText, fmt::format_args rest) {
  fmt::memory_buffer line;
  AppendHead(line, level, first.where);
  first.append(line, first.value);
  bool prevIsText = first.is_text;
  for (int i = 0;; ++i) {
    // Reading past the last argument yields an empty one, which ends the loop before restIsText is
    // read at that index.
    fmt::format_context::format_arg arg = rest.get(i);
    if (!arg) break;
    bool isText = restIsText[i];
    // For the values "n=", 3, 4 the Plain join gives "n=3 4" and the Line join "n= 3 4".
    if (join == Join::Line || (!prevIsText && !isText)) line.push_back(' ');
    fmt::vformat_to(fmt::appender(line), "{}", fmt::format_args(&arg, 1));
    prevIsText = isText;
  }
  if (join == Join::Line) line.push_back('\n');
  WriteLine(line);
}

void EmitEmpty(int level, Join join, const std::source_location& where) {
  fmt::memory_buffer line;
  AppendHead(line, level, where);
  if (join == Join::Line) line.push_back('\n');
  WriteLine(line);
}

void ExitFatal() {
  // _Exit runs no destructors or exit handlers and need not flush stdio, so buffered output has to
  // go out first.
  std::fflush(nullptr);
  std::_Exit(1);
}

void ResetForTest() {
  State& s = state();
  {
    std::lock_guard lock(s.line_mu);
    s.file.reset();
  }
  SetLevel(kInfo);
}

}  // namespace detail

}  // namespace hm::log
