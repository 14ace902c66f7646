// Small string helpers shared by every area. All of them work on ASCII and
// never consult the locale, so a text reads the same on every host.
#pragma once

#include <string>
#include <string_view>

namespace hm {

// An ASCII white-space byte (space, \t \n \v \f \r).
bool IsSpace(char c);

// s without leading and trailing ASCII white space (space, \t \n \v \f \r).
std::string_view Trim(std::string_view s);

// s with ASCII letters in lower case; other bytes unchanged.
std::string Lower(std::string_view s);

// The environment variable's value; empty when it is unset.
std::string GetEnv(const char* name);

}  // namespace hm
