#include "base/textform.h"

#include <cstdlib>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <random>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/scoped_env.h"

namespace hm::text {
namespace {

using nlohmann::json;
using std::chrono::nanoseconds;

// The file is parsed on the first call and shared by all later ones. If opening or parsing throws,
// the static stays uninitialised and the next call tries again.
const json& Vectors() {
  static const json vectors = [] {
    std::ifstream in(HM_TEST_DATA "/textforms.json");
    if (!in) throw std::runtime_error("cannot open textforms.json");
    return json::parse(in);
  }();
  return vectors;
}

std::string Base64Decode(std::string_view in) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (const char c : in) {
    if (c == '=') break;
    const size_t v = kAlphabet.find(c);
    if (v == std::string_view::npos) throw std::runtime_error("bad base64");
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

// Takes the IEEE 754 bits as hex, so "3ff0000000000000" gives 1.0. Infinities, NaN and negative
// zero can be written this way too.
double FromBits(const std::string& hex) {
  return std::bit_cast<double>(static_cast<uint64_t>(std::stoull(hex, nullptr, 16)));
}

// --- Quote ---------------------------------------------------------------

TEST(Quote, MatchesVectors) {
  for (const auto& c : Vectors().at("quote")) {
    const std::string in = Base64Decode(c.at("in_b64").get<std::string>());
    EXPECT_EQ(Quote(in), c.at("out").get<std::string>()) << c.dump();
  }
  EXPECT_EQ(Quote("a\x01"
                  "b\xc3\xa9\xff"),
            Vectors().at("q_of_unprintable").get<std::string>());
}

TEST(Quote, EscapesEdgeCases) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"\x7f", R"("\x7f")"},
      {"\b\f\v", R"("\b\f\v")"},
      {"it's", R"("it's")"},                                      // single quote kept
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                       // a real U+FFFD is printable
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                      // surrogate
      {"\xc0\x80", R"("\xc0\x80")"},                              // overlong NUL
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},              // above U+10FFFF
      {"\xee\x80\x80", R"("\ue000")"},                            // private use
      {"\xcd\xb8", R"("\u0378")"},                                // unassigned
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},                    // format character
      {"\xe2\x80\x83", R"("\u2003")"},                            // em space
      {"\xcc\x81", "\"\xcc\x81\""},                               // combining mark
      {"\xf0\x91\xbc\x80", "\"\xf0\x91\xbc\x80\""},               // U+11F00, new in Unicode 15
      {std::string("a\0b", 3), R"("a\x00b")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.out;
}

// The plain space is the only white space tested that counts as printable. The last value lies
// just past the end of Unicode and must give false, not fail.
TEST(Quote, IsPrintBoundaries) {
  EXPECT_TRUE(IsPrint(' '));
  EXPECT_TRUE(IsPrint('~'));
  EXPECT_FALSE(IsPrint(0x1f));
  EXPECT_FALSE(IsPrint(0x7f));
  EXPECT_FALSE(IsPrint(0xa0));   // no-break space
  EXPECT_TRUE(IsPrint(0xa1));
  EXPECT_FALSE(IsPrint(0xd800));
  EXPECT_TRUE(IsPrint(0x1f600));
  EXPECT_FALSE(IsPrint(0x10ffff));
  EXPECT_FALSE(IsPrint(0x110000));
}

// --- Durations -----------------------------------------------------------

TEST(Duration, FormatMatchesVectors) {
  for (const auto& c : Vectors().at("duration_string")) {
    EXPECT_EQ(FormatDuration(nanoseconds{c.at(0).get<int64_t>()}), c.at(1).get<std::string>());
  }
}

TEST(Duration, ParseMatchesVectors) {
  for (const auto& c : Vectors().at("duration_parse")) {
    const auto in = c.at("in").get<std::string>();
    const auto got = ParseDuration(in);
    // An entry holds either "error" or "ns". The assertions leave the test before the wrong side
    // of the result is read.
    if (c.contains("error")) {
      ASSERT_FALSE(got) << in;
      EXPECT_EQ(got.error().message, c.at("error").get<std::string>());
    } else {
      ASSERT_TRUE(got) << in << ": " << got.error().message;
      EXPECT_EQ(got->count(), c.at("ns").get<int64_t>()) << in;
    }
  }
}

TEST(Duration, ParseEdgeCases) {
  // The lowest value has a magnitude one above the highest, so a parser that reads the digits as a
  // positive int64_t and negates afterwards would reject it.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const struct {
    std::string in;
    int64_t ns;
  } ok[] = {
      {"-9223372036854775808ns", kMin},
      {"-0", 0},
      {"+0", 0},
      {"0s", 0},
      {"1h1h", 7200'000'000'000},
      {"1.0000000000000000000000001s", 1'000'000'000},  // excess fraction digits ignored
      {"0.1ns", 0},
      {"2562047h47m16.854775807s", std::numeric_limits<int64_t>::max()},
  };
  for (const auto& c : ok) {
    const auto got = ParseDuration(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().message;
    EXPECT_EQ(got->count(), c.ns) << c.in;
  }
  // Overflow is caught at every stage, not just in single numbers. 2562047h still fits, but the
  // .9h adds 3240 s and passes the limit of about 9223372036.85 s. A sign is accepted only at the
  // very front, so in "1h-5m" the unit runs on to the next digit and reads "h-". These messages
  // write a newline as \x0a, whereas Quote uses short escapes for control characters such as tab.
  const struct {
    std::string in;
    std::string error;
  } bad[] = {
      {"9223372036854775807ns1ns", R"(time: invalid duration "9223372036854775807ns1ns")"},
      {"-9223372036854775808ns9223372036854775808ns",
       R"(time: invalid duration "-9223372036854775808ns9223372036854775808ns")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"2562047.9h", R"(time: invalid duration "2562047.9h")"},
      {".s", R"(time: invalid duration ".s")"},
      {"-", R"(time: invalid duration "-")"},
      {"1h-5m", R"(time: unknown unit "h-" in duration "1h-5m")"},
      {"1\xc2\xb5x", R"(time: unknown unit "\xc2\xb5x" in duration "1\xc2\xb5x")"},
      {"1\"q", R"(time: unknown unit "\"q" in duration "1\"q")"},
      {"3\n", R"(time: unknown unit "\x0a" in duration "3\x0a")"},
  };
  for (const auto& c : bad) {
    const auto got = ParseDuration(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().message, c.error);
  }
}

TEST(Duration, FormatReadsBack) {
  for (const int64_t ns : {int64_t{1}, int64_t{1'234'567}, int64_t{-59'999'999'999}, int64_t{3'723'000'000'001},
                           std::numeric_limits<int64_t>::min()}) {
    const auto back = ParseDuration(FormatDuration(nanoseconds{ns}));
    ASSERT_TRUE(back) << ns;
    EXPECT_EQ(back->count(), ns);
  }
}

// --- Float texts ---------------------------------------------------------

TEST(Float, FormsMatchVectors) {
  for (const auto& c : Vectors().at("float_f_shortest")) {
    const double v = FromBits(c.at(0).get<std::string>());
    EXPECT_EQ(FormatFloat(v), c.at(1).get<std::string>()) << c.at(0);
  }
  for (const auto& c : Vectors().at("float_g_shortest")) {
    const double v = FromBits(c.at(0).get<std::string>());
    EXPECT_EQ(FormatFloatOption(v), c.at(1).get<std::string>()) << c.at(0);
  }
  for (const auto& c : Vectors().at("float_json")) {
    const double v = FromBits(c.at(0).get<std::string>());
    EXPECT_EQ(FormatJsonNumber(v), c.at(1).get<std::string>()) << c.at(0);
  }
  for (const auto& c : Vectors().at("float_fixed_2_and_6")) {
    const double v = FromBits(c.at(0).get<std::string>());
    EXPECT_EQ(FormatFloatFixed(v, 2) + "|" + FormatFloatFixed(v, 6), c.at(1).get<std::string>()) << c.at(0);
  }
}

TEST(Float, FixedEdgeCases) {
  // 0.5, 1.5 and 2.5 are exact in binary, so these are true ties and not rounding noise.
  EXPECT_EQ(FormatFloatFixed(0.5, 0), "0");  // ties go to even
  EXPECT_EQ(FormatFloatFixed(1.5, 0), "2");
  EXPECT_EQ(FormatFloatFixed(2.5, 0), "2");
  EXPECT_EQ(FormatFloatFixed(1e22, 1), "10000000000000000000000.0");
  // The largest double has 309 digits before the point, and the minus sign makes 310.
  EXPECT_EQ(FormatFloatFixed(-std::numeric_limits<double>::max(), 0).size(), 310u);
  EXPECT_EQ(FormatFloatFixed(std::nan(""), 2), "NaN");
  EXPECT_EQ(FormatFloatFixed(-INFINITY, 2), "-Inf");
  // A negative precision asks for the shortest digits that read back.
  EXPECT_EQ(FormatFloatFixed(0.1, -1), "0.1");
}

// NaN loses its sign, while positive infinity gains one. JSON has no notation for either, hence
// null. The option form pads the exponent to two digits, as in e-05.
TEST(Float, SpecialValues) {
  EXPECT_EQ(FormatFloatOption(-std::nan("")), "NaN");
  EXPECT_EQ(FormatFloatOption(INFINITY), "+Inf");
  EXPECT_EQ(FormatJsonNumber(std::nan("")), "null");
  EXPECT_EQ(FormatJsonNumber(-INFINITY), "null");
  EXPECT_EQ(FormatJsonNumber(-1.5e-300), "-1.5e-300");
  EXPECT_EQ(FormatJsonNumber(1e-6), "0.000001");
  EXPECT_EQ(FormatFloatOption(1e-300), "1e-300");
  EXPECT_EQ(FormatFloatOption(-1.5e-5), "-1.5e-05");
}

// Text already in the string must survive, and 1e-7 is written out in full because this form uses
// no exponent.
TEST(Float, AppendFloatKeepsPrefix) {
  std::string out = "x:";
  AppendFloat(out, 0.25);
  out += '|';
  AppendFloat(out, -INFINITY);
  out += '|';
  AppendFloat(out, 1e-7);
  EXPECT_EQ(out, "x:0.25|-Inf|0.0000001");
}

// Every form is built by hand from the shortest digits; whatever the
// exponent, each must read back as the same double.
TEST(Float, FormsReadBackForRandomDoubles) {
  // The fixed seed makes a failure repeatable. Random bits, unlike random values from a range,
  // spread the inputs over the whole span of exponents.
  std::mt19937_64 rng(20240611);
  for (int i = 0; i < 20000; ++i) {
    const double v = std::bit_cast<double>(rng());
    // Infinities and NaN are skipped: their JSON form is null, which is no number to read back.
    if (!std::isfinite(v)) continue;
    for (const std::string& text : {FormatFloat(v), FormatFloatOption(v), FormatJsonNumber(v)}) {
      const auto back = ParseFloat(text);
      ASSERT_TRUE(back) << text;
      // Comparing bits also catches a lost sign on zero, which == would let pass.
      ASSERT_EQ(std::bit_cast<uint64_t>(*back), std::bit_cast<uint64_t>(v)) << text;
    }
  }
}

// --- Option input --------------------------------------------------------

TEST(NumberParse, MatchesVectors) {
  // Each input goes through all three parsers, and each has its own error key, so "1.5" can fail
  // as an integer and still pass as a float.
  for (const auto& c : Vectors().at("number_parse")) {
    const auto in = c.at("in").get<std::string>();
    SCOPED_TRACE("input \"" + in + "\"");
    const auto i = ParseInt(in);
    if (c.contains("int64_error")) {
      ASSERT_FALSE(i);
      EXPECT_EQ(i.error().message, c.at("int64_error").get<std::string>());
    } else {
      ASSERT_TRUE(i) << i.error().message;
      EXPECT_EQ(*i, c.at("int64").get<int64_t>());
    }
    const auto u = ParseUint(in);
    if (c.contains("uint64_error")) {
      ASSERT_FALSE(u);
      EXPECT_EQ(u.error().message, c.at("uint64_error").get<std::string>());
    } else {
      ASSERT_TRUE(u) << u.error().message;
      EXPECT_EQ(std::to_string(*u), c.at("uint64").get<std::string>());
    }
    const auto f = ParseFloat(in);
    if (c.contains("float64_error")) {
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().message, c.at("float64_error").get<std::string>());
    } else {
      ASSERT_TRUE(f) << f.error().message;
      // Comparing texts lets NaN match, which it would never do as a double.
      EXPECT_EQ(FormatFloatOption(*f), c.at("float64_g").get<std::string>());
    }
  }
}

// The limits are tested on both sides: -0x80000001 is -2147483649, one below the 32-bit minimum. A
// bad number is an ordinary error result, but an impossible bit size is a mistake by the caller
// and throws Fault.
TEST(NumberParse, BitSizeLimits) {
  EXPECT_EQ(ParseInt("2147483647", 32).value(), 2147483647);
  EXPECT_EQ(ParseInt("-2147483648", 32).value(), -2147483648LL);
  EXPECT_EQ(ParseInt("2147483648", 32).error().message, "value out of range");
  EXPECT_EQ(ParseInt("-0x80000001", 32).error().message, "value out of range");
  EXPECT_EQ(ParseUint("0xFFFFFFFF", 32).value(), 0xFFFFFFFFu);
  EXPECT_EQ(ParseUint("4294967296", 32).error().message, "value out of range");
  EXPECT_EQ(ParseUint("0b_1_0", 64).value(), 2u);
  EXPECT_EQ(ParseUint("0o8", 64).error().message, "invalid syntax");
  EXPECT_THROW((void)ParseInt("1", 65), Fault);
}

TEST(NumberParse, FloatForms) {
  const struct {
    std::string in;
    double v;
  } ok[] = {
      {"inf", INFINITY},
      {"+Inf", INFINITY},
      {"-Infinity", -INFINITY},
      {"0x1p-2", 0.25},
      {"0X1.8P1", 3},
      {"-0x_1p0", -1},
      {".5", 0.5},
      {"5.", 5},
      {"1_000.5", 1000.5},
      {"1.5E+3", 1500},
      {"1e-400", 0},
      {"0e99999999999", 0},
      {"0.1000000000000000055511151231257827021181583404541015625", 0.1},
      {"4.9406564584124654e-324", 5e-324},
  };
  for (const auto& c : ok) {
    const auto got = ParseFloat(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().message;
    EXPECT_EQ(*got, c.v) << c.in;
  }
  EXPECT_TRUE(std::isnan(ParseFloat("nAn").value()));
  EXPECT_TRUE(std::signbit(ParseFloat("-1e-400").value()));
  EXPECT_EQ(ParseFloat("1e400").error().message, "value out of range");
  EXPECT_EQ(ParseFloat("-0x1p99999").error().message, "value out of range");
  for (const std::string bad : {"+nan", "infin", "infinityx", "0x1", "0x1.8", ".", "1e", "1e+", "1_e5", "1e_5",
                                "1.5.5", "1 ", "--1", "0x", "e5", "\xff"}) {
    const auto got = ParseFloat(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().message, "invalid syntax") << bad;
  }
}

TEST(BoolParse, MatchesVectors) {
  for (const auto& c : Vectors().at("bool_parse")) {
    const auto in = c.at("in").get<std::string>();
    const auto got = ParseBool(in);
    if (c.contains("error")) {
      ASSERT_FALSE(got) << in;
      EXPECT_EQ(got.error().message, c.at("error").get<std::string>());
    } else {
      ASSERT_TRUE(got) << in;
      EXPECT_EQ(*got, c.at("value").get<bool>()) << in;
    }
  }
}

// --- Lists, maps, records ------------------------------------------------

TEST(Collections, MatchVectors) {
  const auto& v = Vectors();
  EXPECT_EQ(FormatList({"/var/run/halcyonmesh/hm-aggregator/ipc.gob", "127.0.0.1:8034"}),
            v.at("list_v").get<std::string>());
  EXPECT_EQ(FormatList({}), v.at("empty_list_v").get<std::string>());
  // Inserted out of order: both forms sort the keys.
  const std::map<std::string, std::string> creds = {
      {"user", ""}, {"port", "6379"}, {"pass", "****"}, {"quote\"d", "a\tb"}, {"host", "localhost"}, {"db", ""},
  };
  EXPECT_EQ(FormatMap(creds), v.at("map_v").get<std::string>());
  EXPECT_EQ(FormatMapDebug(creds), v.at("map_sharp_v").get<std::string>());
  EXPECT_EQ(kNil, v.at("nil_error_v").get<std::string>());
  EXPECT_EQ(FormatMap({}), "map[]");
  EXPECT_EQ(FormatMapDebug({}), "map[string]string{}");
}

TEST(Collections, DebugRecord) {
  EXPECT_EQ(DebugRecord("config.Redis")
                .Field("Host", "localhost")
                .Field("Port", 6379)
                .Field("Ok", true)
                .Field("Ratio", 0.5)
                .Field("Big", 2.5e6)
                .Field("Max", std::numeric_limits<uint64_t>::max())
                .Field("Delta", int64_t{-3})
                .Field("Note", std::string_view("tab\there"))
                .str(),
            "config.Redis{Host:\"localhost\", Port:6379, Ok:true, Ratio:0.5, Big:2.5e+06, "
            "Max:18446744073709551615, Delta:-3, Note:\"tab\\there\"}");
  const std::string inner = DebugRecord("Inner").Field("A", false).str();
  EXPECT_EQ(DebugRecord("Outer").Raw("In", inner).Raw("Err", kNil).str(), "Outer{In:Inner{A:false}, Err:<nil>}");
  EXPECT_EQ(DebugRecord("Empty").str(), "Empty{}");
}

// --- JSON and URLs -------------------------------------------------------

TEST(JsonQuote, MatchesVectors) {
  for (const auto& c : Vectors().at("json_string")) {
    const std::string in = Base64Decode(c.at("in_b64").get<std::string>());
    EXPECT_EQ(JsonQuote(in), c.at("json").get<std::string>()) << c.dump();
  }
}

TEST(JsonQuote, EdgeCases) {
  EXPECT_EQ(JsonQuote("\b\f\r"), R"("\b\f\r")");
  EXPECT_EQ(JsonQuote("\xef\xbf\xbd"), "\"\xef\xbf\xbd\"");
  EXPECT_EQ(JsonQuote("\xed\xa0\x80"), R"("\ufffd\ufffd\ufffd")");  // surrogate
  EXPECT_EQ(JsonQuote("x\xe2\x82"), R"("x\ufffd\ufffd")");           // cut sequence
  EXPECT_EQ(JsonQuote(std::string("\0", 1)), R"("\u0000")");
  // Every output parses back as JSON to the (repaired) input.
  const std::string mixed = "<a href=\"x\">\xc3\xa9\\\n\xe2\x80\xa8</a>";
  // This holds for valid UTF-8 only, since replaced bytes cannot be recovered.
  EXPECT_EQ(json::parse(JsonQuote(mixed)).get<std::string>(), mixed);
}

TEST(Url, MatchesVectors) {
  const auto& v = Vectors();
  EXPECT_EQ(PathEscape("a b/c?d"), v.at("url_path_escape").get<std::string>());
  const std::multimap<std::string, std::string> query = {{"type", "redis"}, {"b", "x y&z=/?"}, {"a", "\xc3\xbc"}};
  EXPECT_EQ(EncodeQuery(query), v.at("url_query").get<std::string>());
}

// The two escapes differ: a path keeps : @ & = + $ but escapes the comma and semicolon, while a
// query escapes all of these and turns a space into a plus. A literal plus must therefore become
// %2B there.
TEST(Url, EscapeSets) {
  EXPECT_EQ(PathEscape("-_.~:@&=+$,;"), "-_.~:@&=+$%2C%3B");
  EXPECT_EQ(QueryEscape("-_.~:@&=+$ %"), "-_.~%3A%40%26%3D%2B%24+%25");
  EXPECT_EQ(EncodeQuery({}), "");
  // Values of one key keep their order.
  EXPECT_EQ(EncodeQuery({{"k", "2"}, {"a b", ""}, {"k", "1"}}), "a+b=&k=2&k=1");
}

TEST(ErrorFormatter, PrintsMessage) {
  const Error e("dial tcp: refused", "net.OpError");
  EXPECT_EQ(fmt::format("err: {}", e), "err: dial tcp: refused");
  // Width and alignment apply to the message: one character is padded to six.
  EXPECT_EQ(fmt::format("[{:>6}]", Error("x")), "[     x]");
}

TEST(FormatTime, LocalTimeWithFractionAndZone) {
  using namespace std::chrono;
  system_clock::time_point t{seconds(1706745598)};
  {
    hm::testing::ScopedEnv tz({}, {{"TZ", "UTC"}});
    // The C library caches the zone, so each change of TZ needs this call before times are
    // formatted.
    tzset();
    EXPECT_EQ(FormatTime(t), "2024-01-31 23:59:58 +0000 UTC");
    EXPECT_EQ(FormatTime(t + milliseconds(500)), "2024-01-31 23:59:58.5 +0000 UTC");
    // POSIX counts offsets westward, so -5:30 means five and a half hours ahead of UTC. 23:59:58
    // then becomes 05:29:58 the next day. The name in angle brackets is itself +0530, which is why
    // the expected text shows it twice.
    tz.Set("TZ", "<+0530>-5:30");
    tzset();
    EXPECT_EQ(FormatTime(t + nanoseconds(1)), "2024-02-01 05:29:58.000000001 +0530 +0530");
  }
  // Stands outside the block so that it runs after tz is destroyed and the library picks up the TZ
  // then in force.
  tzset();
}

}  // namespace
}  // namespace hm::text
