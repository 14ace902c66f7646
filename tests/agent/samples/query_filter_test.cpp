/*
 * Checks the decisions made about a sampled query: whether its text passes the filter, how a
 * written query id becomes a 64-bit number, and how much of the text is kept. PatternFilter and
 * TextRules are built through New, which gives an error instead of an object when a pattern is
 * malformed, so the tests check the result before using it. TextRules takes the whitelist by
 * shared pointer and changes the sample in place, recording in TextEmptyReason why a text was
 * removed.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "agent/samples/query_filter.h"

namespace hm::agent::samples {
namespace {

TEST(PatternFilter, CanSample) {
  // An empty pattern sets no limit. The blacklist wins when both match: "SELECT 1 FROM t" contains
  // FROM but is refused for SELECT. "UPDATE t SET a=1" matches neither and is refused, because a
  // non-empty whitelist has to match. Patterns are searched for anywhere in the text, so it takes
  // the anchor in ^DEL to let "SELECT 'DEL'" through.
  const struct {
    std::string whitelist, blacklist, text;
    bool want;
  } cases[] = {
      {"", "", "anything", true},
      {"FROM", "SELECT", "SELECT 1 FROM t", false},
      {"FROM", "SELECT", "UPDATE t SET a=1 FROM u", true},
      {"FROM", "SELECT", "UPDATE t SET a=1", false},
      {"", "^DEL", "DELETE FROM t", false},
      {"", "^DEL", "SELECT 'DEL'", true},
      {"get|set", "", "HSET k f v", false},  // case matters
      {"(?i)get|set", "", "HSET k f v", true},
  };
  for (const auto& c : cases) {
    auto f = PatternFilter::New(c.whitelist, c.blacklist);
    ASSERT_TRUE(f) << f.error().message;
    EXPECT_EQ(f->CanSample(c.text), c.want) << c.whitelist << " / " << c.blacklist << " / " << c.text;
  }
}

TEST(PatternFilter, BadPatterns) {
  auto f = PatternFilter::New("(", "");
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().message.starts_with("Invalid whitelist pattern: ")) << f.error().message;
  // A message longer than its prefix shows that some detail follows, without pinning the wording.
  EXPECT_GT(f.error().message.size(), std::string_view("Invalid whitelist pattern: ").size());
  f = PatternFilter::New("ok", "[z-a]");
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().message.starts_with("Invalid blacklist pattern: ")) << f.error().message;
}

TEST(ParseQueryID, Forms) {
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  // Length matters first: 16 characters are read as hexadecimal, so "0000000000000012" is 0x12 =
  // 18, while the short "18" is read as decimal. "ff" is no decimal number and is taken as
  // hexadecimal, 255. The 20-digit maximum is decimal and just fits 64 bits.
  const struct {
    std::string text;
    uint64_t want;
  } good[] = {
      {"0000000000000012", 18},  // 16 characters: hexadecimal
      {"1234567890123456", 0x1234567890123456},
      {"ffffffffffffffff", max},
      {"18", 18},
      {"ff", 255},
      {"FF", 255},
      {"0", 0},
      {"00", 0},
      {"18446744073709551615", max},
  };
  for (const auto& c : good) {
    auto id = parseQueryID(c.text);
    ASSERT_TRUE(id) << c.text << ": " << id.error().message;
    EXPECT_EQ(*id, c.want) << c.text;
  }
  // The error quotes the input unchanged. Signs, spaces and a 0x prefix are syntax errors, while
  // 21 well-formed digits that overflow 64 bits are reported as out of range.
  const struct {
    std::string text, want;
  } bad[] = {
      {"", R"(parsing "": invalid syntax)"},
      {"x", R"(parsing "x": invalid syntax)"},
      {"12,34", R"(parsing "12,34": invalid syntax)"},
      {"0x12", R"(parsing "0x12": invalid syntax)"},
      {"-1", R"(parsing "-1": invalid syntax)"},
      {" 1", R"(parsing " 1": invalid syntax)"},
      {"100000000000000000000", R"(parsing "100000000000000000000": value out of range)"},
  };
  for (const auto& c : bad) {
    auto id = parseQueryID(c.text);
    ASSERT_FALSE(id) << c.text;
    EXPECT_EQ(id.error().message, c.want);
  }
}

TEST(SampleTextWhitelist, SetAndGet) {
  SampleTextWhitelist w;
  // An id that was not set reads the same as one set to false.
  EXPECT_FALSE(w.Get(12));
  w.Set(12, true);
  w.Set(34, false);
  EXPECT_TRUE(w.Get(12));
  EXPECT_FALSE(w.Get(34));
  w.Set(12, false);
  EXPECT_FALSE(w.Get(12));
}

struct Outcome {
  std::string text;
  bool truncated;
  std::string reason;
};

TEST(TextRules, FirstMatchingRuleWins) {
  constexpr uint64_t kListed = 7, kOther = 8;
  auto whitelist = std::make_shared<SampleTextWhitelist>();
  whitelist->Set(kListed, true);
  const std::string commented = "SELECT 1 /* app=web */";
  const struct {
    std::string name;
    bool disable_text;
    std::string pattern;
    uint64_t query;
    std::string text, reason;
    Outcome want;
  } cases[] = {
      {"no rule", false, "", kOther, commented, "", {commented, true, ""}},
      {"text disabled", true, "", kOther, commented, "", {"", false, "text-disabled"}},
      {"text disabled, query listed", true, "", kListed, commented, "", {commented, true, ""}},
      {"empty comment as text", false, "", kOther, "/**/", "", {"", false, "text-empty"}},
      {"empty text", false, "", kOther, "", "", {"", false, "text-empty"}},
      {"empty text keeps its reason", false, "", kOther, "", "too-long", {"", false, "too-long"}},
      {"all comments", true, "*", kListed, commented, "", {"/*  app=web */", false, ""}},
      {"all comments, query not listed", true, "*", kOther, commented, "", {"", false, "text-disabled"}},
      {"pattern", true, R"(app=\w+)", kListed, commented, "", {"/* app=web */", false, ""}},
      {"pattern with the opener", true, R"(/\*\s*app=\w+)", kListed, commented, "", {"/*  app=web */", false, ""}},
      {"pattern with the closer", true, R"(\w+ \*/)", kListed, commented, "", {"/* web */", false, ""}},
      {"no comments", true, "*", kListed, "SELECT 1", "", {"", false, "comments-empty"}},
      {"comments not matching", true, "user=", kListed, commented, "", {"", false, "comments-mismatch"}},
      {"first match of several comments",
       true,
       R"(a=\d)",
       kListed,
       "/* a=1 */ SELECT /* a=2 */",
       "",
       {"/* a=1 */", false, ""}},
  };
  for (const auto& c : cases) {
    auto rules = TextRules::New(c.disable_text, whitelist, c.pattern);
    ASSERT_TRUE(rules) << c.name;
    api::QuerySample s;
    s.Query = c.query;
    s.User = "alice";
    s.Text = c.text;
    // Starting from true shows that the flag is cleared when the text is replaced or empty, and
    // kept when the text passes unchanged.
    s.Truncated = true;
    s.TextEmptyReason = c.reason;
    rules->Apply(s);
    EXPECT_EQ(s.Text, c.want.text) << c.name;
    EXPECT_EQ(s.Truncated, c.want.truncated) << c.name;
    EXPECT_EQ(s.TextEmptyReason, c.want.reason) << c.name;
    EXPECT_EQ(s.User, "alice") << c.name;
    EXPECT_EQ(s.Query, c.query) << c.name;
  }
}

TEST(TextRules, BadCommentPattern) {
  auto rules = TextRules::New(true, nullptr, "(");
  ASSERT_FALSE(rules);
  EXPECT_NE(rules.error().message, "");
  // Without a whitelist no query keeps its text.
  rules = TextRules::New(true, nullptr, "");
  ASSERT_TRUE(rules);
  api::QuerySample s;
  s.Text = "GET k";
  rules->Apply(s);
  EXPECT_EQ(s.TextEmptyReason, "text-disabled");
}

}  // namespace
}  // namespace hm::agent::samples
