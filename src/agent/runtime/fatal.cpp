#include "agent/runtime/fatal.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include "base/error.h"
#include "base/thread.h"

namespace hm::agent::runtime {

namespace {

constexpr std::chrono::seconds kWatchdogDelay{5};

void StartWatchdog(int code) {
  Go("fatalWatchdog", [code] {
    std::this_thread::sleep_for(kWatchdogDelay);
    std::_Exit(code);
  });
}

// The message and stack of the exception in flight, if any.
bool DescribeCurrentException(std::string& message, std::string& stack) {
  std::exception_ptr e = std::current_exception();
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const Fault& f) {
    message = f.what();
    stack = f.stack();
  } catch (const std::exception& ex) {
    message = ex.what();
    stack = Fault(message).stack();  // a Fault records the stack where it is made
  } catch (...) {
    message = "unknown exception";
    stack = Fault(message).stack();
  }
  return true;
}

void PanicExit(const std::source_location& where, const std::string& message, const std::string& stack) {
  detail::FatalExit(kPanicExitCode, where, "PANIC: " + message + " " + stack + "\n");
}

void OnTerminate() {
  CatchPanic();
  PanicExit(std::source_location::current(), "terminate called without an active exception", Fault("").stack());
}

}  // namespace

namespace detail {

void FatalExit(int code, const std::source_location& where, const std::string& message) {
  StartWatchdog(code);
  if (log::Enabled(log::kFatal)) {
    // The logger adds the pid from level INFO on; a FATAL line always has it.
    if (log::GetLevel() >= log::kInfo) {
      log::detail::EmitFormat(log::kFatal, where, "{}", fmt::make_format_args(message));
    } else {
      long pid = ::getpid();
      log::detail::EmitFormat(log::kFatal, where, "pid[{}] {}", fmt::make_format_args(pid, message));
    }
  }
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace detail

void CatchPanic(std::source_location where) {
  std::string message;
  std::string stack;
  if (!DescribeCurrentException(message, stack)) return;
  PanicExit(where, message, stack);
}

void InstallPanicHandler() { std::set_terminate(OnTerminate); }

}  // namespace hm::agent::runtime
