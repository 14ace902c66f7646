#include <execinfo.h>

#include <cstdlib>
#include <memory>

#include "base/error.h"

namespace hm {

namespace {

std::string CaptureStack() {
  void* frames[64];
  int n = backtrace(frames, 64);
  std::unique_ptr<char*, decltype(&std::free)> names(backtrace_symbols(frames, n), &std::free);
  std::string out;
  // Frame 0 is this function and frame 1 the Fault constructor.
  for (int i = 2; i < n; ++i) {
    out += names ? names.get()[i] : "?";
    out += '\n';
  }
  return out;
}

}  // namespace

Fault::Fault(const std::string& message) : std::runtime_error(message), stack_(CaptureStack()) {}

}  // namespace hm
