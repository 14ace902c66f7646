/*
 * Classifies, trims and lowercases ASCII text with fixed byte comparisons, and copies environment
 * values into strings.
 */
#include "base/strings.h"

#include <cstdlib>

namespace hm {

namespace {
constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
}  // namespace

bool IsSpace(char c) { return kWhiteSpace.find(c) != std::string_view::npos; }

std::string_view Trim(std::string_view s) {
  size_t first = s.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  // The result views the caller's bytes and must not outlive them. As first exists, the backward
  // search succeeds too.
  return s.substr(first, s.find_last_not_of(kWhiteSpace) - first + 1);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (IsUpper(c)) c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string GetEnv(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace hm
