// Duration text (1h0m0s, 1.5s, 300ms), duration input (2h45m, 1.5h) and
// the text form of a time.
#include <cstdint>
#include <ctime>
#include <limits>

#include "base/textform.h"

namespace hm::text {

namespace {

constexpr uint64_t kMicrosecond = 1000;
constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr uint64_t kSecond = 1000 * kMillisecond;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;

// Buffer filled from its end, as the digits come out lowest first.
struct Backward {
  char buf[40];
  size_t w = sizeof buf;

  void Put(char c) { buf[--w] = c; }
  void Put(std::string_view s) {
    for (size_t i = s.size(); i > 0; --i) Put(s[i - 1]);
  }
  // v / 10^prec with the fraction as ".ddd", trailing zeros (and a bare
  // point) left out; returns the integer part.
  uint64_t PutFraction(uint64_t v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      const auto digit = static_cast<char>(v % 10);
      print = print || digit != 0;
      if (print) Put(static_cast<char>('0' + digit));
      v /= 10;
    }
    if (print) Put('.');
    return v;
  }
  void PutInt(uint64_t v) {
    do {
      Put(static_cast<char>('0' + v % 10));
      v /= 10;
    } while (v > 0);
  }
  std::string str() const { return std::string(buf + w, sizeof buf - w); }
};

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  const bool neg = n < 0;
  // Magnitude in unsigned arithmetic, so that the most negative value works.
  uint64_t u = static_cast<uint64_t>(n);
  if (neg) u = 0 - u;

  if (u == 0) return "0s";
  Backward out;
  if (u < kSecond) {
    // Below a second the unit shrinks instead: 1.2ms, 3µs, 5ns.
    out.Put('s');
    int prec = 0;
    if (u < kMicrosecond) {
      out.Put('n');
    } else if (u < kMillisecond) {
      prec = 3;
      out.Put("µ");
    } else {
      prec = 6;
      out.Put('m');
    }
    u = out.PutFraction(u, prec);
    out.PutInt(u);
  } else {
    out.Put('s');
    u = out.PutFraction(u, 9);
    out.PutInt(u % 60);  // seconds
    u /= 60;
    if (u > 0) {
      out.Put('m');
      out.PutInt(u % 60);
      u /= 60;
      // Hours are the largest unit: days differ in length.
      if (u > 0) {
        out.Put('h');
        out.PutInt(u);
      }
    }
  }
  if (neg) out.Put('-');
  return out.str();
}

namespace {

// The input in error texts: quoted, with control and non-ASCII bytes as
// \xNN so that any input prints safely.
std::string QuoteInput(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += ch;
    }
  }
  out += '"';
  return out;
}

std::unexpected<Error> Invalid(std::string_view orig) {
  return Fail("time: invalid duration " + QuoteInput(orig));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

constexpr uint64_t kLimit = uint64_t{1} << 63;  // magnitude of the most negative duration

// Leading [0-9]*; false when the number passes 2^63.
bool LeadingInt(std::string_view& s, uint64_t& x) {
  x = 0;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (x > kLimit / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kLimit) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Leading [0-9]* after a point, as x / scale; digits past what fits in 63
// bits only lose precision.
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (overflow) continue;
    if (x > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    const uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kLimit) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

uint64_t UnitValue(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "µs" /* U+00B5 */ || u == "μs" /* U+03BC */) return kMicrosecond;
  if (u == "ms") return kMillisecond;
  if (u == "s") return kSecond;
  if (u == "m") return kMinute;
  if (u == "h") return kHour;
  return 0;
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds{0};
  if (s.empty()) return Invalid(orig);

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return Invalid(orig);

    const size_t beforeInt = s.size();
    uint64_t v = 0;
    if (!LeadingInt(s, v)) return Invalid(orig);
    const bool pre = s.size() != beforeInt;

    bool post = false;
    uint64_t f = 0;
    double scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const size_t beforeFrac = s.size();
      LeadingFraction(s, f, scale);
      post = s.size() != beforeFrac;
    }
    if (!pre && !post) return Invalid(orig);  // ".s" has no digits

    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) ++i;
    if (i == 0) return Fail("time: missing unit in duration " + QuoteInput(orig));
    const std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    const uint64_t unit = UnitValue(u);
    if (unit == 0) {
      return Fail("time: unknown unit " + QuoteInput(u) + " in duration " + QuoteInput(orig));
    }

    if (v > kLimit / unit) return Invalid(orig);
    v *= unit;
    if (f > 0) {
      // A double keeps fractions of an hour exact to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return Invalid(orig);
    }
    if (v > kLimit - total) return Invalid(orig);
    total += v;
  }
  if (neg) return std::chrono::nanoseconds{static_cast<int64_t>(0 - total)};
  if (total > kLimit - 1) return Invalid(orig);
  return std::chrono::nanoseconds{static_cast<int64_t>(total)};
}

std::string FormatTime(std::chrono::system_clock::time_point t) {
  auto sinceEpoch = t.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
  auto frac = std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    std::string digits = fmt::format("{:09}", frac);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.' + digits;
  }
  long offsetMin = tm.tm_gmtoff / 60;
  char sign = offsetMin < 0 ? '-' : '+';
  if (offsetMin < 0) offsetMin = -offsetMin;
  out += fmt::format(" {}{:02}{:02} {}", sign, offsetMin / 60, offsetMin % 60,
                     tm.tm_zone != nullptr ? tm.tm_zone : "UTC");
  return out;
}

}  // namespace hm::text
