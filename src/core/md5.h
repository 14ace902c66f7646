// MD5 of a text, for the agent's derived identifiers and schedules (never for
// anything that needs a secure hash).
#pragma once

#include <array>
#include <string_view>

namespace hm {

using Md5Digest = std::array<unsigned char, 16>;

// Throws Fault when the library cannot compute it.
Md5Digest Md5(std::string_view text);

}  // namespace hm
