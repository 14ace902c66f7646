// The text forms: every input goes to each reader (durations, floats,
// integers, booleans), and what a reader accepts must come back the same
// through its writer; the input is also quoted, JSON-quoted and
// URL-escaped, and each form must read back as the input. The first eight
// bytes, taken as a number, go through the writers the other way round.
// Any broken property aborts.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/textform.h"
#include "fuzz_support.h"

namespace {

using namespace hm;
using fuzz::Broken;

// Gives -1 for anything but a hex digit, so callers can report a bad escape instead of folding it
// into the value.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes one code point as one to four bytes: U+00E9 becomes 0xC3 0xA9. It checks nothing itself;
// Unquote rejects surrogates and values above 0x10FFFF before calling.
void AppendUtf8(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    // Three bytes carry 4, 6 and 6 bits: U+2028 becomes 0xE2 0x80 0xA8.
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Reads back what Quote writes; aborts on anything Quote must not write.
std::string Unquote(std::string_view q) {
  // The length test comes first: a lone '"' would otherwise count as both the opening and the
  // closing quote.
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') Broken("Quote gave {:?}: not in quotes", q);
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (size_t i = 0; i < q.size(); ++i) {
    const auto c = static_cast<unsigned char>(q[i]);
    // An escaped quote is consumed with its backslash further down, so one met here stands bare.
    if (c == '"') Broken("Quote left a bare quote in {:?}", q);
    // Bytes from 0x80 up pass: only ASCII control bytes have to be escaped.
    if (c < 0x20 || c == 0x7f) Broken("Quote left control byte {:#x} in {:?}", c, q);
    if (c != '\\') {
      out += q[i];
      continue;
    }
    // Moves on to the escape's letter. A backslash in last place would have escaped the closing
    // quote.
    if (++i == q.size()) Broken("Quote ended {:?} in a backslash", q);
    int digits = 0;
    // One-letter escapes continue the for loop at once; x, u and U only set the digit count and
    // break to the hex reading below.
    switch (q[i]) {
      case 'a':
        out += '\a';
        continue;
      case 'b':
        out += '\b';
        continue;
      case 'f':
        out += '\f';
        continue;
      case 'n':
        out += '\n';
        continue;
      case 'r':
        out += '\r';
        continue;
      case 't':
        out += '\t';
        continue;
      case 'v':
        out += '\v';
        continue;
      case '\\':
        out += '\\';
        continue;
      case '"':
        out += '"';
        continue;
      case 'x':
        digits = 2;
        break;
      case 'u':
        digits = 4;
        break;
      case 'U':
        digits = 8;
        break;
      default:
        Broken("Quote wrote the unknown escape \\{} in {:?}", q[i], q);
    }
    // i is at the letter, so the last digit is at i + digits. For "\x4", i is 1 and 1 + 2 reaches
    // the size 3: cut.
    if (i + digits >= q.size()) Broken("Quote cut an escape in {:?}", q);
    uint32_t v = 0;
    for (int k = 1; k <= digits; ++k) {
      int d = HexDigit(q[i + k]);
      if (d < 0) Broken("Quote wrote a bad hex escape in {:?}", q);
      v = v * 16 + static_cast<uint32_t>(d);
    }
    // Stops on the last digit; the loop's own ++i steps past it.
    i += digits;
    if (digits == 2) {
      out += static_cast<char>(v);
    } else {
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) Broken("Quote escaped a non-rune {:#x} in {:?}", v, q);
      AppendUtf8(out, v);
    }
  }
  return out;
}

// Reads back a URL escape; plus: '+' stands for a blank.
std::string Unescape(std::string_view s, bool plus) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Both digits must lie inside the text: "%4" has size 2, and 0 + 2 reaches it.
      if (i + 2 >= s.size()) Broken("escape cut in {:?}", s);
      int hi = HexDigit(s[i + 1]), lo = HexDigit(s[i + 2]);
      if (hi < 0 || lo < 0) Broken("bad escape in {:?}", s);
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (plus && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// Compares bits, so that 0.0 and -0.0 differ; a lost sign of zero is a broken round trip. NaNs
// count as the same whatever their payload.
bool SameDouble(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// A plain decimal number: sign, digits, point, digits, exponent. These
// strtod reads too, correctly rounded, so the two must agree.
bool PlainDecimal(std::string_view s) {
  // Forms that strtod also takes, such as "inf", "0x1p3" or leading blanks, are turned down, since
  // the comparison in Floats is meant for plain numbers only.
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // Counts the digits on both sides of the point together, so "5." and ".5" pass but "." does not.
  size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp;
    // strtod would read "1e" as 1 and leave the "e" unread, so an exponent without digits is not
    // plain.
    if (exp == 0) return false;
  }
  return i == s.size();
}

// Values are compared, not texts, as a duration may be spelled in more than one way. The second
// half starts from n, which can be any int64_t, the minimum included.
void Durations(std::string_view s, int64_t n) {
  if (auto d = text::ParseDuration(s)) {
    std::string shown = text::FormatDuration(*d);
    auto again = text::ParseDuration(shown);
    if (!again || *again != *d)
      Broken("duration {:?} read as {}ns, written {:?}, not read back", s, d->count(), shown);
  }
  std::chrono::nanoseconds d(n);
  std::string shown = text::FormatDuration(d);
  auto back = text::ParseDuration(shown);
  if (!back || *back != d) Broken("duration {}ns written {:?}, not read back", n, shown);
}

void Floats(std::string_view s, double v, int decimals) {
  if (auto f = text::ParseFloat(s)) {
    for (const std::string& shown : {text::FormatFloat(*f), text::FormatFloatOption(*f)}) {
      auto again = text::ParseFloat(shown);
      if (!again || !SameDouble(*again, *f))
        Broken("float {:?} read as {}, written {:?}, not read back", s, *f, shown);
    }
  }
  if (PlainDecimal(s) && s.size() < 400) {
    // strtod needs a terminating NUL, which a string_view does not promise.
    std::string z(s);
    double want = std::strtod(z.c_str(), nullptr);
    auto got = text::ParseFloat(s);
    // strtod returns infinity on overflow, as for "1e999"; ParseFloat has to fail there. Underflow
    // is no error: "-1e-999" must read as -0.0, sign included.
    if (std::isinf(want)) {
      if (got) Broken("float {:?} overflows, but read as {}", s, *got);
    } else if (!got || !SameDouble(*got, want)) {
      Broken("float {:?}: strtod reads {}, ParseFloat {}", s, want,
             got ? fmt::format("{}", *got) : got.error().message);
    }
  }
  // v comes from raw bits, so NaN, infinities and subnormals pass through the writers here too.
  for (const std::string& shown : {text::FormatFloat(v), text::FormatFloatOption(v)}) {
    auto back = text::ParseFloat(shown);
    if (!back || !SameDouble(*back, v)) Broken("float {} written {:?}, not read back", v, shown);
  }
  if (std::isfinite(v)) {
    std::string fixed = text::FormatFloatFixed(v, decimals);
    // Large enough for any finite double: sign, 309 digits, point, at most 23 decimals and the NUL
    // make 335 bytes.
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    std::string want = buf;
    if (fixed != want) Broken("float {} to {} decimals: {:?}, printf gives {:?}", v, decimals, fixed, want);
    std::string json = text::FormatJsonNumber(v);
    // With exceptions off, bad JSON gives a discarded value, which is_number() turns down.
    auto parsed = nlohmann::json::parse(json, nullptr, false);
    if (!parsed.is_number() || parsed.get<double>() != v)
      Broken("float {} as JSON {:?} does not read back", v, json);
  } else if (text::FormatJsonNumber(v) != "null") {
    // JSON has no spelling for NaN or the infinities.
    Broken("float {} as JSON is {:?}, not null", v, text::FormatJsonNumber(v));
  }
}

// Expects bits from 1 to 64; the shifts below rely on it.
void Integers(std::string_view s, int bits) {
  if (auto i = text::ParseInt(s, bits)) {
    // 64 bits are handled apart because the shifted limits would overflow int64_t. For 8 bits the
    // range is -128 to 127, for 1 bit -1 to 0.
    const int64_t lo = bits == 64 ? std::numeric_limits<int64_t>::min() : -(int64_t{1} << (bits - 1));
    const int64_t hi = bits == 64 ? std::numeric_limits<int64_t>::max() : (int64_t{1} << (bits - 1)) - 1;
    if (*i < lo || *i > hi) Broken("int {:?} read as {}, outside {} bits", s, *i, bits);
    auto again = text::ParseInt(std::to_string(*i), bits);
    if (!again || *again != *i) Broken("int {:?} read as {}, not read back", s, *i);
  }
  if (auto u = text::ParseUint(s, bits)) {
    // Shifting by 64 would be undefined, hence the test first. For 8 bits, 255 >> 8 is 0, while
    // 256 >> 8 is 1 and is reported.
    if (bits < 64 && *u >> bits != 0) Broken("uint {:?} read as {}, outside {} bits", s, *u, bits);
    auto again = text::ParseUint(std::to_string(*u), bits);
    if (!again || *again != *u) Broken("uint {:?} read as {}, not read back", s, *u);
  }
  (void)text::ParseBool(s);
}

void Quoting(std::string_view s) {
  std::string quoted = text::Quote(s);
  if (Unquote(quoted) != s) Broken("{:?} quoted as {}, reads back otherwise", s, quoted);

  std::string json = text::JsonQuote(s);
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(json);
  } catch (const nlohmann::json::exception& e) {
    Broken("JsonQuote gave {:?}, not JSON: {}", json, e.what());
  }
  if (!parsed.is_string()) Broken("JsonQuote gave {:?}, not a JSON string", json);
  // A JSON string holds Unicode text, so bytes that are not UTF-8 cannot come back unchanged; for
  // those, only being a JSON string is required.
  if (hm::fuzz::ValidUtf8(s) && parsed.get<std::string>() != s)
    Broken("JsonQuote of {:?} reads back otherwise", s);
  // These must appear only as escapes. The parser undoes escapes, so the comparison above holds
  // all the same.
  for (std::string_view raw : {"<", ">", "&", "\u2028", "\u2029"}) {
    if (json.find(raw) != std::string::npos) Broken("JsonQuote left {:?} in {:?}", raw, json);
  }

  std::string path = text::PathEscape(s);
  if (path.find_first_of("/;,? ") != std::string::npos) Broken("path segment {:?} keeps a separator", path);
  // In a path '+' is an ordinary character, so it is not turned into a blank; in the query below
  // it is.
  if (Unescape(path, false) != s) Broken("path segment {:?} of {:?} reads back otherwise", path, s);
  std::string query = text::QueryEscape(s);
  if (query.find_first_of("&= ") != std::string::npos) Broken("query component {:?} keeps a separator", query);
  if (Unescape(query, true) != s) Broken("query {:?} of {:?} reads back otherwise", query, s);

  // Pairs cut from the input at blanks, each at its first '='.
  std::multimap<std::string, std::string> pairs;
  // at may equal the size, so a trailing blank yields a last empty item, and empty input still
  // gives one pair with empty key and value.
  for (size_t at = 0; at <= s.size() && pairs.size() < 8;) {
    size_t end = std::min(s.find(' ', at), s.size());
    std::string_view item = s.substr(at, end - at);
    // "a=b=c" gives key "a" and value "b=c"; an item without '=' is all key.
    size_t eq = item.find('=');
    pairs.emplace(std::string(item.substr(0, eq)),
                  eq == std::string_view::npos ? "" : std::string(item.substr(eq + 1)));
    at = end + 1;
  }
  std::string encoded = text::EncodeQuery(pairs);
  auto it = pairs.begin();
  // Walks the encoded items beside the multimap: keys must come sorted, and equal keys in the
  // order they were added. Each item needs its '=', even for an empty value.
  for (size_t at = 0; at <= encoded.size(); ++it) {
    size_t end = std::min(encoded.find('&', at), encoded.size());
    std::string_view item = std::string_view(encoded).substr(at, end - at);
    size_t eq = item.find('=');
    // The end test comes first, so that a surplus item is reported rather than compared through an
    // end iterator.
    if (it == pairs.end() || eq == std::string_view::npos || Unescape(item.substr(0, eq), true) != it->first ||
        Unescape(item.substr(eq + 1), true) != it->second) {
      Broken("query {:?} does not read back as its pairs", encoded);
    }
    at = end + 1;
  }
  if (it != pairs.end()) Broken("query {:?} lost pairs", encoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s = hm::fuzz::AsText(data, size);
  uint64_t word = 0;
  // An input shorter than eight bytes leaves the rest of word zero.
  std::memcpy(&word, data, std::min<size_t>(size, sizeof word));
  double v;
  std::memcpy(&v, &word, sizeof v);
  Durations(s, static_cast<int64_t>(word));
  // The byte after the number picks 0 to 23 decimals, and the last byte picks a width of 1 to 64
  // bits.
  Floats(s, v, size > 8 ? data[8] % 24 : 2);
  Integers(s, size > 0 ? 1 + data[size - 1] % 64 : 64);
  Quoting(s);
  return 0;
}
