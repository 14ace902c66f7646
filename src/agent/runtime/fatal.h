// Fatal exits: log one FATAL line and end the process with a given code,
// and the main task's catcher for faults that nothing else caught.
//
// The line reads "[FATAL] pid[<pid>] <message>" after the logger's date and
// time, and is written only while logging is not DISABLED; the process ends
// in every case. A watchdog ends the process with the same code after 5 s in
// case logging hangs. The exit is std::_Exit: no destructors or exit
// handlers run.
#pragma once

#include <fmt/format.h>

#include <iterator>
#include <source_location>
#include <string>
#include <type_traits>
#include <utility>

#include "log/log.h"

namespace hm::agent::runtime {

// Code of the exit that follows a fault in the main task.
inline constexpr int kPanicExitCode = 125;

// An exit code together with the caller's source position (shown in the
// FATAL line at log level SOURCE).
struct ExitCode {
  ExitCode(int c, std::source_location loc = std::source_location::current()) : code(c), where(loc) {}
  int code;
  std::source_location where;
};

namespace detail {
// Starts the watchdog, logs message fatally, and exits with code.
[[noreturn]] void FatalExit(int code, const std::source_location& where, const std::string& message);
}  // namespace detail

// Logs the values joined with single blanks and a final line break (each in
// its default text form, as log::Println prints them) and exits with code.
template <typename... Values>
[[noreturn]] void Fatalln(ExitCode code, const Values&... values) {
  std::string message;
  bool first = true;
  auto append = [&](const auto& value) {
    if (!first) message += ' ';
    first = false;
    fmt::format_to(std::back_inserter(message), "{}", value);
  };
  (append(values), ...);
  message += '\n';
  detail::FatalExit(code.code, code.where, message);
}

// Logs the formatted message (fmt syntax) and exits with code.
template <typename... Args>
[[noreturn]] void Fatalf(int code, log::Format<std::type_identity_t<Args>...> format, Args&&... args) {
  detail::FatalExit(code, format.where, fmt::format(format.fmt, std::forward<Args>(args)...));
}

// For main's way out. Inside a catch block (or a terminate handler), while an
// exception is in flight: logs fatally "PANIC: <message> <stack>" and exits
// with code 125; the stack is where an hm::Fault was raised, else where the
// exception was caught. Outside of that it does nothing.
void CatchPanic(std::source_location where = std::source_location::current());

// Makes std::terminate end the process through CatchPanic, so that an
// exception leaving any thread (such as the robust runner's give-up fault)
// is logged with PANIC and exits with code 125. Call once at the start of
// main.
void InstallPanicHandler();

}  // namespace hm::agent::runtime
