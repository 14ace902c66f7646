// Option input: integers with base prefixes, floats, booleans.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>

#include "base/textform.h"

namespace hm::text {

namespace {

Error SyntaxError() { return Error("invalid syntax"); }
Error RangeError() { return Error("value out of range", "error", Cause::OutOfRange); }

// Just sets the ASCII lower-case bit. Other bytes change too, so the result is only good for
// comparing with a letter.
char Lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Underscores may only separate digits, or follow a base prefix: 1_000,
// 0x_1F; not _1, 1_, 1__0.
bool IsSeparatorUse(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  size_t i = 0;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

}  // namespace

Result<uint64_t> ParseUint(std::string_view s, int bits) {
  if (s.empty()) return std::unexpected(SyntaxError());
  if (bits < 1 || bits > 64) throw Fault("ParseUint: bit size out of range");
  const std::string_view whole = s;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  const uint64_t maxValue = bits == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  // The smallest n for which n * base overflows 64 bits.
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / base + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (const char c : s) {
    unsigned d = 0;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a') + 10;
    } else {
      return std::unexpected(SyntaxError());
    }
    if (d >= base) return std::unexpected(SyntaxError());
    if (n >= cutoff) return std::unexpected(RangeError());
    n *= base;
    const uint64_t n1 = n + d;
    if (n1 < n || n1 > maxValue) return std::unexpected(RangeError());
    n = n1;
  }
  if (underscores && !IsSeparatorUse(whole)) return std::unexpected(SyntaxError());
  return n;
}

Result<int64_t> ParseInt(std::string_view s, int bits) {
  if (s.empty()) return std::unexpected(SyntaxError());
  if (bits < 1 || bits > 64) throw Fault("ParseInt: bit size out of range");
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  const Result<uint64_t> un = ParseUint(s, bits);
  if (!un) return std::unexpected(un.error());
  // With bits = 8 this is 128. ParseUint lets through up to 255, then 127 and -128 pass while 128
  // and -129 are out of range.
  const uint64_t cutoff = uint64_t{1} << (bits - 1);
  if (!neg && *un >= cutoff) return std::unexpected(RangeError());
  if (neg && *un > cutoff) return std::unexpected(RangeError());
  // Two's complement negation in unsigned arithmetic covers -2^63.
  return static_cast<int64_t>(neg ? 0 - *un : *un);
}

namespace {

size_t CommonPrefixIgnoreCase(std::string_view s, std::string_view word) {
  size_t n = 0;
  while (n < s.size() && n < word.size() && Lower(s[n]) == word[n]) ++n;
  return n;
}

// inf, infinity (either with a sign) and nan, in any case; the whole text.
bool ParseSpecial(std::string_view s, double& v) {
  double sign = 1;
  std::string_view rest = s;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    sign = rest[0] == '-' ? -1 : 1;
    rest.remove_prefix(1);
  }
  const size_t n = CommonPrefixIgnoreCase(rest, "infinity");
  // Only whole words match: infin has n = 5, and infx has n = 3 but four characters, so both end
  // as syntax errors.
  if ((n == 3 || n == 8) && n == rest.size()) {
    v = sign * std::numeric_limits<double>::infinity();
    return true;
  }
  // Equal sizes mean that no sign was removed, so +nan and -nan are not accepted.
  if (rest.size() == s.size() && s.size() == 3 && CommonPrefixIgnoreCase(s, "nan") == 3) {
    v = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  return false;
}

// Checks the grammar [+-]digits[.digits][e[+-]digits], or with a 0x prefix
// hex digits and a required p exponent, with "_" between digits. On success
// gives the sign, whether the text is hex, the body without sign, prefix
// and underscores, and a rough decimal (or binary) magnitude for telling
// overflow from underflow.
struct FloatSyntax {
  bool neg = false;
  bool hex = false;
  bool zero = true;  // no non-zero mantissa digit
  // Power of ten (of two for hex) when the mantissa is read as 0.ddd with a non-zero first digit:
  // 0.001 gives -2.
  long magnitude = 0;
  std::string body;
};

bool ReadFloatSyntax(std::string_view s, FloatSyntax& out) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    out.neg = s[i] == '-';
    ++i;
  }
  if (i + 2 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    out.hex = true;
    i += 2;
  }
  const char expChar = out.hex ? 'p' : 'e';
  bool underscores = false, sawDot = false, sawDigits = false;
  long nd = 0, dp = 0;  // significant digits, and the point's place
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      if (sawDot) break;
      sawDot = true;
      dp = nd;
      out.body += c;
      continue;
    }
    const bool digit = (c >= '0' && c <= '9') || (out.hex && Lower(c) >= 'a' && Lower(c) <= 'f');
    if (!digit) break;
    sawDigits = true;
    out.body += c;
    if (c == '0' && nd == 0) {
      --dp;  // leading zeros move the point
      continue;
    }
    ++nd;
    out.zero = false;
  }
  if (!sawDigits) return false;
  if (!sawDot) dp = nd;
  if (out.hex) dp *= 4;
  if (i < s.size() && Lower(s[i]) == expChar) {
    out.body += expChar;
    ++i;
    if (i >= s.size()) return false;
    long sign = 1;
    if (s[i] == '+' || s[i] == '-') {
      sign = s[i] == '-' ? -1 : 1;
      out.body += s[i];
      ++i;
    }
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    long e = 0;
    for (; i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_'); ++i) {
      if (s[i] == '_') {
        underscores = true;
        continue;
      }
      out.body += s[i];
      if (e < 100000) e = e * 10 + (s[i] - '0');
    }
    dp += sign * e;
  } else if (out.hex) {
    return false;
  }
  if (i != s.size()) return false;
  if (underscores && !IsSeparatorUse(s)) return false;
  out.magnitude = dp;
  return true;
}

}  // namespace

Result<double> ParseFloat(std::string_view s) {
  double v = 0;
  if (ParseSpecial(s, v)) return v;
  FloatSyntax syntax;
  if (!ReadFloatSyntax(s, syntax)) return std::unexpected(SyntaxError());
  const char* first = syntax.body.data();
  const char* last = first + syntax.body.size();
  const auto res =
      std::from_chars(first, last, v, syntax.hex ? std::chars_format::hex : std::chars_format::general);
  // std::from_chars gives the same code for overflow and underflow, so the magnitude decides:
  // 1e400 has 401 and fails, 1e-400 has -399 and reads as zero.
  if (res.ec == std::errc::result_out_of_range) {
    // Out of range either way: too large is an error, too small is zero.
    if (!syntax.zero && syntax.magnitude > 0) return std::unexpected(RangeError());
    v = 0;
  } else if (res.ec != std::errc() || res.ptr != last) {
    return std::unexpected(SyntaxError());
  }
  // The sign is applied last because body does not carry it; -0 and a negative underflow therefore
  // give negative zero.
  return syntax.neg ? -v : v;
}

// Compares exact spellings, so other mixes of case such as tRUE, or surrounding blanks, are syntax
// errors.
Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return std::unexpected(SyntaxError());
}

}  // namespace hm::text
