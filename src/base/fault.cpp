#include <execinfo.h>

#include <cstdlib>
#include <memory>
#include <string_view>

#include "base/error.h"

namespace hm {

namespace {

[[gnu::noinline]] std::string CaptureStack() {
  void* frames[64];
  int n = backtrace(frames, 64);
  std::unique_ptr<char*, decltype(&std::free)> names(backtrace_symbols(frames, n), &std::free);
  // Leave out this function (frame 0, never inlined) and the Fault
  // constructor frames.
  int first = 1;
  while (names && first < n && std::string_view(names.get()[first]).find("_ZN2hm5FaultC") != std::string_view::npos) {
    ++first;
  }
  std::string out;
  for (int i = first; i < n; ++i) {
    out += names ? names.get()[i] : "?";
    out += '\n';
  }
  return out;
}

}  // namespace

Fault::Fault(const std::string& message) : std::runtime_error(message), stack_(CaptureStack()) {}

}  // namespace hm
