#include <execinfo.h>

#include <algorithm>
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
  // Leave out this function and the Fault constructor: everything up to the
  // last constructor frame near the top (compilers and sanitizers add or
  // merge frames there).
  int first = 1;
  for (int i = 0; names && i < std::min(n, 8); ++i) {
    if (std::string_view(names.get()[i]).find("_ZN2hm5FaultC") != std::string_view::npos) first = i + 1;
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
