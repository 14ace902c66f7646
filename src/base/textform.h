// The program's text forms: how values are written in log lines, reports,
// option values and usage output, and how option input is read. Every place
// that formats one of these kinds of value calls this module.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"

namespace hm::text {

// How an absent value or error prints (the %v form of nil).
inline constexpr std::string_view kNil = "<nil>";

// Double-quoted text with escapes (the %q form): printable UTF-8 is kept,
// \a \b \f \n \r \t \v \\ \" are escaped, other control and invalid bytes
// as \xNN, non-printable runes as \uNNNN or \UNNNNNNNN.
std::string Quote(std::string_view s);
// Whether a rune is kept as is by Quote: letters, marks, numbers,
// punctuation, symbols (Unicode 15.0) and the ASCII space.
bool IsPrint(char32_t r);

// Duration text: 1h0m0s, 2m0s, 1.5s, 300ms, 1.5µs, 999ns, 0s.
std::string FormatDuration(std::chrono::nanoseconds d);
// Duration input: one or more decimal numbers with optional fraction and a
// unit (ns, us, µs, μs, ms, s, m, h), optional sign; a bare 0. Errors read
// like: time: missing unit in duration "1" (control and non-ASCII bytes of
// the input shown as \xNN).
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// Default text form of a wall-clock time: local date and time with the
// fraction of a second when there is one, zone offset and zone name, e.g.
// 2024-01-31 23:59:58.5 +0100 CET.
std::string FormatTime(std::chrono::system_clock::time_point t);

// Shortest decimal text that reads back as the same double, never in
// exponent notation (wire form): 3, 0.5, 1000000000000000000000, NaN, +Inf.
std::string FormatFloat(double v);
// FormatFloat appended to out, for encoders that build one buffer.
void AppendFloat(std::string& out, double v);
// Shortest text in the option-value form: exponent form when the decimal
// exponent is below -4 or at least 6 (1e+06, 1e-05), else plain (0.5, 360).
std::string FormatFloatOption(double v);
// Fixed number of decimals, rounded half to even on the exact binary value
// (the %.2f and %f forms); NaN, +Inf, -Inf as in FormatFloat. A negative
// count means the shortest form (FormatFloat).
std::string FormatFloatFixed(double v, int decimals);
// A double as a JSON number: shortest form, exponent form below 1e-6 and
// from 1e21 (1e-7, 1e+21). NaN and infinities have no JSON form and give
// "null".
std::string FormatJsonNumber(double v);

// Integer option input: optional sign (ParseInt only), "0x"/"0X" hex,
// "0o"/"0O" or leading "0" octal, "0b"/"0B" binary, "_" only between digits
// or after a base prefix (1_000, 0x_1F). Errors: "invalid syntax", "value
// out of range". bits limits the range (1 to 64; other sizes raise Fault).
Result<int64_t> ParseInt(std::string_view s, int bits = 64);
Result<uint64_t> ParseUint(std::string_view s, int bits = 64);
// Decimal or hexadecimal floating input (0x1.8p3, exponent required),
// "inf", "infinity", "nan" in any case, "_" between digits. Errors:
// "invalid syntax"; "value out of range" when the value overflows (values
// too small for a double read as zero).
Result<double> ParseFloat(std::string_view s);
// 1 t T TRUE true True / 0 f F FALSE false False; else "invalid syntax".
Result<bool> ParseBool(std::string_view s);

// Default form of a list: [a b c]; empty list: [].
std::string FormatList(const std::vector<std::string>& items);
// Default form of a string map, keys sorted: map[k1:v1 k2:v2].
std::string FormatMap(const std::map<std::string, std::string>& m);
// Debugging form of a string map, keys sorted:
// map[string]string{"k1":"v1", "k2":"v2"}.
std::string FormatMapDebug(const std::map<std::string, std::string>& m);

// Debugging form of a record: TypeName{Field1:"text", Field2:3, Ok:true}.
// Texts are quoted with Quote, numbers in decimal, floats as in
// FormatFloatOption; fields keep the order in which they were added.
class DebugRecord {
 public:
  explicit DebugRecord(std::string_view typeName);
  DebugRecord& Field(std::string_view name, std::string_view text);  // quoted
  DebugRecord& Field(std::string_view name, const char* text);       // quoted
  DebugRecord& Field(std::string_view name, int64_t v);
  DebugRecord& Field(std::string_view name, uint64_t v);
  DebugRecord& Field(std::string_view name, int v) { return Field(name, int64_t{v}); }
  DebugRecord& Field(std::string_view name, unsigned v) { return Field(name, uint64_t{v}); }
  DebugRecord& Field(std::string_view name, bool v);
  DebugRecord& Field(std::string_view name, double v);
  // A field whose value is already in its debugging form.
  DebugRecord& Raw(std::string_view name, std::string_view form);
  std::string str() const;

 private:
  std::string out_;
  bool first_ = true;
};

// JSON string literal, quotes included: "<", ">", "&" as \u003c \u003e
// \u0026, U+2028 and U+2029 escaped, control characters escaped (\b \f \n
// \r \t, else \u00XX), invalid UTF-8 replaced by \ufffd.
std::string JsonQuote(std::string_view s);

// URL escaping: a path segment ("a b/c?d" -> a%20b%2Fc%3Fd) and a query
// (keys sorted, values in order, blanks as "+").
std::string PathEscape(std::string_view s);
std::string QueryEscape(std::string_view s);
std::string EncodeQuery(const std::multimap<std::string, std::string>& values);

}  // namespace hm::text

// Errors print as their message wherever they are formatted.
template <>
struct fmt::formatter<hm::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const hm::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message, ctx);
  }
};
