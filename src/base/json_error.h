// The JSON library's error messages as the program shows them.
#pragma once

#include <string>
#include <string_view>

namespace hm {

// A parse or type message without the library's "[json.exception.xxx.nnn] "
// tag and without its "; last read: '...'" excerpt, which may quote a secret
// from the document being read.
inline std::string JsonErrorText(std::string_view what) {
  if (what.starts_with("[json.exception.")) {
    size_t end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  if (size_t excerpt = what.find("; last read:"); excerpt != std::string_view::npos) {
    what = what.substr(0, excerpt);
  }
  return std::string(what);
}

}  // namespace hm
