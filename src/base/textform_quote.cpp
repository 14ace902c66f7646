// Quoted text: the %q form (Quote) and JSON string literals (JsonQuote).
#include <cstdint>

#include "base/textform.h"

namespace hm::text {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char32_t kRuneError = 0xFFFD;

struct Rune {
  char32_t value;  // kRuneError for an invalid sequence
  size_t size;     // bytes consumed; 1 for an invalid sequence
};

// Decodes the UTF-8 sequence at the start of s (not empty). Overlong forms,
// surrogates, values above U+10FFFF and cut sequences are invalid and
// consume one byte, so every bad byte is reported on its own.
Rune DecodeRune(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  const uint8_t b0 = b(0);
  if (b0 < 0x80) return {b0, 1};
  size_t size = 0;
  uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kRuneError, 1};
  }
  if (s.size() < size || b(1) < lo || b(1) > hi) return {kRuneError, 1};
  char32_t r = b0 & (0xFF >> (size + 1));
  r = (r << 6) | (b(1) & 0x3F);
  for (size_t i = 2; i < size; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return {kRuneError, 1};
    r = (r << 6) | (b(i) & 0x3F);
  }
  return {r, size};
}

void AppendHexEscape(std::string& out, char kind, uint32_t v, int digits) {
  out += '\\';
  out += kind;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kLowerHex[(v >> shift) & 0xF];
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s.substr(i));
    const std::string_view bytes = s.substr(i, r.size);
    i += r.size;
    if (r.value == kRuneError && r.size == 1) {
      AppendHexEscape(out, 'x', static_cast<uint8_t>(bytes[0]), 2);
      continue;
    }
    if (r.value == '"' || r.value == '\\') {
      out += '\\';
      out += bytes;
      continue;
    }
    if (IsPrint(r.value)) {
      out += bytes;
      continue;
    }
    switch (r.value) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (r.value < ' ' || r.value == 0x7F) {
          AppendHexEscape(out, 'x', r.value, 2);
        } else if (r.value < 0x10000) {
          AppendHexEscape(out, 'u', r.value, 4);
        } else {
          AppendHexEscape(out, 'U', r.value, 8);
        }
    }
  }
  out += '"';
  return out;
}

std::string JsonQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          // Controls, and the HTML characters so that the text is safe
          // inside a script element.
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            AppendHexEscape(out, 'u', c, 4);
          } else {
            out += static_cast<char>(c);
          }
      }
      continue;
    }
    const Rune r = DecodeRune(s.substr(i));
    if (r.value == kRuneError && r.size == 1) {
      out += "\\ufffd";
    } else if (r.value == 0x2028 || r.value == 0x2029) {
      // Line and paragraph separators end a line in JavaScript source.
      AppendHexEscape(out, 'u', r.value, 4);
    } else {
      out += s.substr(i, r.size);
    }
    i += r.size;
  }
  out += '"';
  return out;
}

}  // namespace hm::text
