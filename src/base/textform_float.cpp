// Float texts: shortest forms (plain, option and JSON) and fixed decimals.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/textform.h"

namespace hm::text {

namespace {

// The shortest decimal digits that read back as the same double, as
// 0.d1d2...dn x 10^dp. Zero has no digits.
struct Digits {
  char d[24];
  int nd = 0;
  int dp = 0;
  bool neg = false;
};

// v must be finite. std::to_chars gives the shortest round-trip digits in
// exponent form ("-1.2345e+02"); the forms below are built from them.
Digits ShortestDigits(double v) {
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  Digits out;
  const char* p = buf;
  if (*p == '-') {
    out.neg = true;
    ++p;
  }
  // The exponent is 'e', a sign and two or three digits.
  const char* e = res.ptr - 4;
  if (*e != 'e') --e;
  int exp = (e[2] - '0') * 10 + (e[3] - '0');
  if (e + 4 < res.ptr) exp = exp * 10 + (e[4] - '0');
  if (e[1] == '-') exp = -exp;
  out.d[0] = *p;
  out.nd = 1;
  if (p + 1 < e) {  // ".ddd" after the first digit
    const auto rest = static_cast<size_t>(e - (p + 2));
    std::memcpy(out.d + 1, p + 2, rest);
    out.nd += static_cast<int>(rest);
  }
  if (out.nd == 1 && out.d[0] == '0') {
    out.nd = 0;
  } else {
    out.dp = exp + 1;
  }
  return out;
}

// The special values in the program's float texts; false for finite v.
bool AppendSpecial(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    return false;
  }
  return true;
}

// Plain form with every significant digit: d.ddd, zeros padded on either
// side of the point as the exponent needs. Built in a stack buffer (the
// longest, 5e-324, takes 326 bytes) and appended at once: this runs for
// every metric value sent.
void AppendPlain(std::string& out, const Digits& x) {
  char buf[352];
  char* p = buf;
  if (x.neg) *p++ = '-';
  if (x.dp > 0) {
    const int m = std::min(x.nd, x.dp);
    p = std::copy_n(x.d, m, p);
    p = std::fill_n(p, x.dp - m, '0');
  } else {
    *p++ = '0';
  }
  if (x.nd > x.dp) {
    *p++ = '.';
    if (x.dp < 0) p = std::fill_n(p, -x.dp, '0');
    const int from = std::max(x.dp, 0);
    p = std::copy_n(x.d + from, x.nd - from, p);
  }
  out.append(buf, p);
}

// Exponent form d.ddde±XX; the exponent has at least minExpDigits digits.
void AppendExponent(std::string& out, const Digits& x, int minExpDigits) {
  if (x.neg) out += '-';
  out += x.nd > 0 ? x.d[0] : '0';
  if (x.nd > 1) {
    out += '.';
    out.append(x.d + 1, static_cast<size_t>(x.nd - 1));
  }
  out += 'e';
  int exp = x.nd > 0 ? x.dp - 1 : 0;
  out += exp < 0 ? '-' : '+';
  if (exp < 0) exp = -exp;
  char buf[8];
  const auto res = std::to_chars(buf, buf + sizeof buf, exp);
  const int len = static_cast<int>(res.ptr - buf);
  if (len < minExpDigits) out.append(static_cast<size_t>(minExpDigits - len), '0');
  out.append(buf, res.ptr);
}

}  // namespace

void AppendFloat(std::string& out, double v) {
  if (AppendSpecial(out, v)) return;
  AppendPlain(out, ShortestDigits(v));
}

std::string FormatFloat(double v) {
  std::string out;
  AppendFloat(out, v);
  return out;
}

std::string FormatFloatOption(double v) {
  std::string out;
  if (AppendSpecial(out, v)) return out;
  const Digits x = ShortestDigits(v);
  const int exp = x.dp - 1;
  if (x.nd > 0 && (exp < -4 || exp >= 6)) {
    AppendExponent(out, x, 2);
  } else {
    AppendPlain(out, x);
  }
  return out;
}

std::string FormatFloatFixed(double v, int decimals) {
  if (decimals < 0) return FormatFloat(v);
  std::string out;
  if (AppendSpecial(out, v)) return out;
  // Sign, up to 309 integer digits, the point and the decimals.
  out.resize(static_cast<size_t>(decimals) + 320);
  const auto res = std::to_chars(out.data(), out.data() + out.size(), v, std::chars_format::fixed, decimals);
  out.resize(static_cast<size_t>(res.ptr - out.data()));
  return out;
}

std::string FormatJsonNumber(double v) {
  if (!std::isfinite(v)) return "null";
  std::string out;
  const Digits x = ShortestDigits(v);
  const double abs = std::fabs(v);
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    AppendExponent(out, x, 1);
  } else {
    AppendPlain(out, x);
  }
  return out;
}

}  // namespace hm::text
