// URL escaping of path segments and query strings.
#include "base/textform.h"

namespace hm::text {

namespace {

enum class Part { PathSegment, QueryComponent };

bool ShouldEscape(unsigned char c, Part part) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      // A path segment may hold most reserved characters, but not the
      // ones that split or end a path; a query component escapes them all.
      if (part == Part::PathSegment) return c == '/' || c == ';' || c == ',' || c == '?';
      return true;
    default:
      return true;
  }
}

std::string Escape(std::string_view s, Part part) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == ' ' && part == Part::QueryComponent) {
      out += '+';
    } else if (ShouldEscape(c, part)) {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace

std::string PathEscape(std::string_view s) { return Escape(s, Part::PathSegment); }

std::string QueryEscape(std::string_view s) { return Escape(s, Part::QueryComponent); }

std::string EncodeQuery(const std::multimap<std::string, std::string>& values) {
  std::string out;
  for (const auto& [key, value] : values) {
    if (!out.empty()) out += '&';
    out += QueryEscape(key);
    out += '=';
    out += QueryEscape(value);
  }
  return out;
}

}  // namespace hm::text
