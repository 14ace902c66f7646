// Where RESP replies end, for the benches that read Redis's answers with
// nothing parsed: status, error and integer lines, bulk strings, and arrays
// of those (flat: what INFO, CONFIG GET and PING answer). Nothing is
// allocated.
#pragma once

#include <cstddef>
#include <cstring>

namespace hm::bench {

enum class Walk { kDone, kMore, kBad };

// The end of the line starting at p (past its CRLF), or null while it is
// incomplete; *bad when a CR is not followed by LF.
inline const char* LineEnd(const char* p, const char* end, bool* bad) {
  const void* cr = std::memchr(p, '\r', static_cast<size_t>(end - p));
  if (!cr) return nullptr;
  const char* q = static_cast<const char*>(cr);
  if (q + 1 >= end) return nullptr;
  if (q[1] != '\n') {
    *bad = true;
    return nullptr;
  }
  return q + 2;
}

// The length of a bulk string or array header: -1 or 0..limit.
inline bool Length(const char* p, const char* crlf, long limit, long* out) {
  if (crlf - p == 2 && p[0] == '-' && p[1] == '1') {
    *out = -1;
    return true;
  }
  if (p == crlf || crlf - p > 10) return false;
  long n = 0;
  for (; p < crlf; ++p) {
    if (*p < '0' || *p > '9') return false;
    n = n * 10 + (*p - '0');
  }
  if (n > limit) return false;
  *out = n;
  return true;
}

// One reply starting at *p: status, error and integer lines, bulk strings,
// and arrays of those (flat: what these commands answer).
inline Walk WalkReply(const char** p, const char* end, bool nested = false) {
  const char* s = *p;
  if (s == end) return Walk::kMore;
  bool bad = false;
  const char* next = LineEnd(s + 1, end, &bad);
  if (bad) return Walk::kBad;
  if (!next) return Walk::kMore;
  const char* crlf = next - 2;
  long n = 0;
  switch (*s) {
    case '+':
    case '-':
    case ':':
      *p = next;
      return Walk::kDone;
    case '$':
      if (!Length(s + 1, crlf, 512L << 20, &n)) return Walk::kBad;
      if (n < 0) {
        *p = next;
        return Walk::kDone;
      }
      if (end - next < n + 2) return Walk::kMore;
      if (next[n] != '\r' || next[n + 1] != '\n') return Walk::kBad;
      *p = next + n + 2;
      return Walk::kDone;
    case '*':
      if (nested || !Length(s + 1, crlf, 1L << 20, &n)) return Walk::kBad;
      *p = next;
      for (long i = 0; i < n; ++i) {
        if (Walk w = WalkReply(p, end, true); w != Walk::kDone) {
          *p = s;
          return w;
        }
      }
      return Walk::kDone;
    default:
      return Walk::kBad;
  }
}

}  // namespace hm::bench
