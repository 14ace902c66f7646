# Writes OUT, a C++ source holding the PEM file IN as a byte array:
#   cmake -DIN=<bundle.pem> -DOUT=<file.cpp> -P embed_ca_bundle.cmake
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hexLength)
math(EXPR size "${hexLength} / 2")
if(size EQUAL 0)
  message(FATAL_ERROR "CA bundle ${IN} is empty")
endif()
# 32 bytes per line.
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n  " bytes "${bytes}")
file(WRITE "${OUT}.tmp"
"// Generated at build time from ${IN}; do not edit.
#include <cstddef>

namespace hm::net::detail {

extern const char kEmbeddedRootCertsPem[];
extern const size_t kEmbeddedRootCertsPemSize;

alignas(8) const char kEmbeddedRootCertsPem[] = {
  ${bytes}
};
const size_t kEmbeddedRootCertsPemSize = ${size};

}  // namespace hm::net::detail
")
file(RENAME "${OUT}.tmp" "${OUT}")
