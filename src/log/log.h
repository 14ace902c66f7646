// The process-wide logger: level-gated calls that write one whole line each,
// stamped with the local date and time, to standard error or, once start-up
// has switched it, to a size-rotated log file.
//
//   2024/01/31 23:59:58 [INFO] pid[4242] sending 12 variables to API
//
// Formats use fmt syntax ("{}"); values print in their default text form
// (base/textform.h supplies the forms fmt does not: call text::Quote for a
// quoted text, text::FormatDuration for a duration). A runtime format is
// passed as fmt::runtime(s).
//
// Every call records its caller's file and line; they are printed at level 7
// (SOURCE). The level is tested before anything is formatted.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "log/logfile.h"

namespace hm::log {

enum Level : int {
  kDisabled = 0,
  kFatal = 1,
  kError = 2,
  kWarn = 3,
  kInfo = 4,
  kVerbose = 5,
  kDebug = 6,
  kSource = 7,  // a setting only: DEBUG plus the caller's file:line in each line
};

namespace detail {
inline std::atomic<int> currentLevel{kInfo};
}  // namespace detail

// Name of a level ("INFO"); empty outside 0..7.
std::string_view LevelName(int level);

// Clamps into 0..7 and stores it; 7 is stored as 6 with source locations on,
// any other value turns them off.
void SetLevel(int level);
inline int GetLevel() { return detail::currentLevel.load(std::memory_order_relaxed); }
inline bool Enabled(int level) { return GetLevel() >= level; }

// Switches the logger to a rotating log file (LogFileWriter::New). On
// failure logging stays as it was and the writer's error is returned.
Status UseLogfile(const std::string& path, LogfileOptions options = {});

// A format string together with the caller's source location.
template <typename... Args>
struct Format {
  fmt::format_string<Args...> fmt;
  std::source_location where;

  template <typename S>
    requires std::is_convertible_v<const S&, fmt::string_view>
  consteval Format(const S& s, std::source_location loc = std::source_location::current()) : fmt(s), where(loc) {}
  Format(fmt::basic_runtime<char> s, std::source_location loc = std::source_location::current())
      : fmt(s), where(loc) {}
};

namespace detail {

// Appends a value's default text form to out.
using AppendFn = void (*)(fmt::memory_buffer& out, const void* value);

template <typename T>
void AppendValue(fmt::memory_buffer& out, const void* value) {
  fmt::format_to(fmt::appender(out), "{}", *static_cast<const T*>(value));
}

template <typename T>
inline constexpr bool kIsText =
    std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, std::nullptr_t>;

// The first value of a value-list call. Taking it by conversion lets the
// call record its caller's location and still accept any value types.
struct FirstValue {
  template <typename T>
  FirstValue(const T& v, std::source_location loc = std::source_location::current())
      : value(&v), append(&AppendValue<T>), is_text(kIsText<T>), where(loc) {}

  const void* value;
  AppendFn append;
  bool is_text;
  std::source_location where;
};

// How a value list becomes a message.
enum class Join {
  Line,    // blanks between all values, then a line break
  Plain,   // a blank between two values only when neither is a text
};

// Writes one line at level: the message is vformat(fmt, args).
void EmitFormat(int level, const std::source_location& where, fmt::string_view fmt, fmt::format_args args);
// Writes one line at level whose message joins first and rest.
void EmitValues(int level, Join join, const FirstValue& first, const bool* restIsText, fmt::format_args rest);
// Writes one line at level with an empty value list.
void EmitEmpty(int level, Join join, const std::source_location& where);
[[noreturn]] void ExitFatal();

template <typename... Rest>
void EmitValueList(int level, Join join, const FirstValue& first, const Rest&... rest) {
  static constexpr bool kRestIsText[sizeof...(Rest) + 1] = {kIsText<Rest>..., false};
  EmitValues(level, join, first, kRestIsText, fmt::make_format_args(rest...));
}

// Test hook only: back to standard error at level 4, closing any log file.
void ResetForTest();

}  // namespace detail

// Format calls.

template <typename... Args>
void Debugf(Format<std::type_identity_t<Args>...> f, Args&&... args) {
  if (Enabled(kDebug)) detail::EmitFormat(kDebug, f.where, f.fmt, fmt::make_format_args(args...));
}
template <typename... Args>
void Warnf(Format<std::type_identity_t<Args>...> f, Args&&... args) {
  if (Enabled(kWarn)) detail::EmitFormat(kWarn, f.where, f.fmt, fmt::make_format_args(args...));
}
template <typename... Args>
void Printf(Format<std::type_identity_t<Args>...> f, Args&&... args) {
  if (Enabled(kInfo)) detail::EmitFormat(kInfo, f.where, f.fmt, fmt::make_format_args(args...));
}
// Logs at FATAL (when the level allows) and exits with code 1 in every case.
template <typename... Args>
[[noreturn]] void Fatalf(Format<std::type_identity_t<Args>...> f, Args&&... args) {
  if (Enabled(kFatal)) detail::EmitFormat(kFatal, f.where, f.fmt, fmt::make_format_args(args...));
  detail::ExitFatal();
}

// Value-list calls: Println(a, b, c) prints the values separated by blanks.

template <typename... Rest>
void Println(detail::FirstValue first, const Rest&... rest) {
  if (Enabled(kInfo)) detail::EmitValueList(kInfo, detail::Join::Line, first, rest...);
}
inline void Println(std::source_location where = std::source_location::current()) {
  if (Enabled(kInfo)) detail::EmitEmpty(kInfo, detail::Join::Line, where);
}
template <typename... Rest>
void Warnln(detail::FirstValue first, const Rest&... rest) {
  if (Enabled(kWarn)) detail::EmitValueList(kWarn, detail::Join::Line, first, rest...);
}
inline void Warnln(std::source_location where = std::source_location::current()) {
  if (Enabled(kWarn)) detail::EmitEmpty(kWarn, detail::Join::Line, where);
}
template <typename... Rest>
void Debugln(detail::FirstValue first, const Rest&... rest) {
  if (Enabled(kDebug)) detail::EmitValueList(kDebug, detail::Join::Line, first, rest...);
}
inline void Debugln(std::source_location where = std::source_location::current()) {
  if (Enabled(kDebug)) detail::EmitEmpty(kDebug, detail::Join::Line, where);
}
// Logs at FATAL (when the level allows) and exits with code 1 in every case.
template <typename... Rest>
[[noreturn]] void Fatalln(detail::FirstValue first, const Rest&... rest) {
  if (Enabled(kFatal)) detail::EmitValueList(kFatal, detail::Join::Line, first, rest...);
  detail::ExitFatal();
}
[[noreturn]] inline void Fatalln(std::source_location where = std::source_location::current()) {
  if (Enabled(kFatal)) detail::EmitEmpty(kFatal, detail::Join::Line, where);
  detail::ExitFatal();
}

// Debug(a, b) and Fatal(a, b): the values with a blank between two of them
// only when neither is a text, and no line break of their own.

template <typename... Rest>
void Debug(detail::FirstValue first, const Rest&... rest) {
  if (Enabled(kDebug)) detail::EmitValueList(kDebug, detail::Join::Plain, first, rest...);
}
// Logs at FATAL (when the level allows) and exits with code 1 in every case.
template <typename... Rest>
[[noreturn]] void Fatal(detail::FirstValue first, const Rest&... rest) {
  if (Enabled(kFatal)) detail::EmitValueList(kFatal, detail::Join::Plain, first, rest...);
  detail::ExitFatal();
}

// What other modules hold as their logger: forwards to the calls above.
struct Logger {
  template <typename... Args>
  void Warnf(Format<std::type_identity_t<Args>...> f, Args&&... args) const {
    log::Warnf<Args...>(std::move(f), std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Printf(Format<std::type_identity_t<Args>...> f, Args&&... args) const {
    log::Printf<Args...>(std::move(f), std::forward<Args>(args)...);
  }
  template <typename... Rest>
  [[noreturn]] void Fatalln(detail::FirstValue first, const Rest&... rest) const {
    log::Fatalln(first, rest...);
  }
  [[noreturn]] void Fatalln(std::source_location where = std::source_location::current()) const {
    log::Fatalln(where);
  }
};

}  // namespace hm::log
