#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/digest.h"

namespace hm::digest {
namespace {

class DigestComments : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  // Restoring here as well keeps a changed limit or pattern from reaching tests that do not use
  // this fixture.
  void TearDown() override { Reset(); }
  static void Reset() {
    SetMaxLength(kDefaultMaxLength);
    // An empty pattern removes the stored one, and an empty verb list applies that to all three
    // verbs.
    ASSERT_TRUE(SetColumnStripRegexp("", {}));
  }

  static std::string Comments(std::string text) {
    // The old content must be gone even when no comment is found; otherwise the cases that want ""
    // would see "stale".
    std::string out = "stale";
    Digest(text, kComments, out);
    return out;
  }
};

struct Case {
  std::string text;
  std::string want;
};

// The helper comes in as a pointer because it is a protected static member, which the test bodies
// can name and this free function cannot.
void ExpectAll(const std::vector<Case>& cases, std::string (*comments)(std::string)) {
  for (const Case& c : cases) EXPECT_EQ(comments(c.text), c.want) << c.text;
}

TEST_F(DigestComments, WorkedExamples) {
  ExpectAll(
      {
          {"SELECT 1 /* app=web */", "/*  app=web */"},
          {"/*a*//*b*/ SELECT 1", "/* a b */"},
          {"SELECT 'x /* no */' /* yes */", "/*  yes */"},
          {"SELECT 1 -- note /* x */\n/* y */", "/*  y */"},
          {"SELECT 1 /**/", ""},
          {"SELECT 1 /* open", "/*  open */"},
      },
      Comments);
}

TEST_F(DigestComments, LengthLimit) {
  // A comment that starts past the limit is not collected.
  std::string late(3000, 'x');
  // The replacement is seven bytes for seven, so the text stays 3000 long and the comment starts
  // at exactly 2500.
  late.replace(2500, 7, "/* c */");
  EXPECT_EQ(Comments(late), "");

  // One that starts before it is cut with the text, at L + 63 bytes.
  std::string cut(3000, 'x');
  cut.replace(2040, 2, "/*");
  cut.replace(2198, 2, "*/");
  EXPECT_EQ(Comments(cut), "/* " + std::string(2111 - 2042, 'x') + " */");
}

TEST_F(DigestComments, ScanningRules) {
  ExpectAll(
      {
          {"/*", ""},
          {"SELECT /*   */", "/*    */"},
          {"SELECT /*\xc3\xa9*/", "/*   */"},  // bytes above 126 become blanks
          {"SELECT 1 /*\x7f\xff\x80~abcdefgh\xe9*/", "/*    ~abcdefgh */"},
          {"SELECT 1 /* ~~~~~~~~~~ */", "/*  ~~~~~~~~~~ */"},
          {"SELECT /* a\n  b */", "/*  a\n  b */"},
          {"SELECT /*!50000 x*/ 1", "/* !50000 x */"},
                // literals
          {"SELECT 1 -- it's\n/* c */", "/*  c */"},
          {"SELECT '-- x' /* c */", "/*  c */"},
          {"SELECT 'a'\n '/* no */' /* yes */", "/*  yes */"},
          {"SELECT 'it''s /* no */' /* yes */", "/*  yes */"},
          {"SELECT 'a\\' /* no */' /* yes */", "/*  yes */"},
          {"SELECT 'a\\\\' /* yes */", "/*  yes */"},
          {"SELECT x'ff' /* yes */", "/*  yes */"},
          {"SELECT 'open /* no */", ""},
                // line comments
          {"SELECT 1 --/* c */", "/*  c */"},
          {"SELECT 1 -- /* no */", ""},
          {"SELECT 1 -- a\n\n  /* c */", "/*  c */"},
                // "*/" outside a comment swallows its slash
          {"SELECT */* c */ FROM t", ""},
          {"SELECT * /* c */ FROM t", "/*  c */"},
                // double quotes mean nothing outside value lists
          {"SELECT \"/* c */\"", "/*  c */"},
          {"SELECT `/* c */` #/*d*/", "/*  c d */"},
                // value lists
          {"INSERT INTO t VALUES (\"/* no */\") /* yes */", "/*  yes */"},
          {"SELECT 1 FROM t WHERE a in(\"a\" \"/* no */\")", ""},
          {"SELECT FIELD (a, \"/* no */\")", ""},
          {"INSERT INTO t VALUE(\"x\", (\"/* no */\"))", ""},
          {"SELECT LOGIN(\"/* c */\")", "/*  c */"},
          {"SELECT 1 FROM t WHERE a IN (1, -- /* c */\n 2)", "/*  c */"},
          {"SELECT f(1, -- /* c */\n 2)", ""},
          {"SELECT 1 FROM t WHERE a IN (1 /* v */)", "/*  v */"},
          {"SELECT 1 FROM t WHERE a IN (1) AND b = \"/* c */\"", "/*  c */"},
                // statements and parentheses
          {"SELECT 1; /* c */ SELECT 2", "/*  c */"},
          {"SELECT f(a) /* c */", "/*  c */"},
          {"SELECT a) /* c */", "/*  c */"},
      },
      Comments);
}

TEST_F(DigestComments, NestedScansReachPastTheTopLevelLimit) {
  SetMaxLength(10);
  ExpectAll(
      {
          {"SELECT 1, /* c */", ""},             // starts at the limit
          {"SELECT 1/* c */", ""},               // "*" is the last byte before it
          {"SELECT (1, /* c */ 2)", "/*  c */"},  // inside parentheses
          {"SELECT 1;/* c */", "/*  c */"},       // a statement after ";"
          {"SELECT 1 -- a\n /* c */", ""},
      },
      Comments);
}

TEST_F(DigestComments, InsertStripPatternStopsAtTheColumnList) {
  ASSERT_TRUE(SetColumnStripRegexp("t1", {"insert"}));
  ExpectAll(
      {
          {"INSERT INTO t1 /* a */ (x) VALUES (1) /* b */", "/*  a */"},
          {"insert /* a */ into t1 set x = 1 /* b */", "/*  a */"},
          {"REPLACE INTO t1 (x) /* b */", ""},
          {"INSERT INTO t1 VALUES (1); /* b */", ""},
          {"INSERT INTO settings_t1 /* a */", "/*  a */"},  // SET only as a word
          {"INSERT INTO t2 (x) /* b */", "/*  b */"},         // no match
          {"SELECT * FROM t1 WHERE a IN (1) /* b */", "/*  b */"},
          {"SELECT 1; INSERT INTO t1 /* a */ (x) /* b */", "/*  a */"},
                // Each statement is matched alone, up to the ";" that ends it.
          {"INSERT INTO t2 (x) /* a */; SELECT 1 FROM t1 /* b */", "/*  a  b */"},
          {"INSERT INTO t1 (x) /* a */; SELECT 1 FROM t1 /* b */", ""},
          {"INSERT INTO t2 (x ';' t1) /* a */", ""},  // a ";" in a literal ends nothing
          {"INSERT INTO t2 (x /* ; */) t1 /* a */", ""},
      },
      Comments);

  // Only the insert pattern matters here.
  ASSERT_TRUE(SetColumnStripRegexp("", {"insert"}));
  ASSERT_TRUE(SetColumnStripRegexp("t1", {"select", "update"}));
  EXPECT_EQ(Comments("INSERT INTO t1 (x) /* b */"), "/*  b */");
}

TEST_F(DigestComments, SetColumnStripRegexp) {
  // An empty verb list means all three.
  ASSERT_TRUE(SetColumnStripRegexp("t1", {}));
  EXPECT_EQ(Comments("INSERT INTO t1 (x) /* b */"), "");

  // Verbs before a bad one are set.
  ASSERT_TRUE(SetColumnStripRegexp("", {}));
  // Verbs are handled in order and a failure undoes nothing, so "insert" is active although the
  // call reports an error.
  auto st = SetColumnStripRegexp("t1", {"insert", "delete"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "unsupported verb: delete");
  EXPECT_EQ(Comments("INSERT INTO t1 (x) /* b */"), "");

  // A pattern that does not compile is removed.
  st = SetColumnStripRegexp("t1(", {"insert"});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message, "");
  // The valid "t1" from the previous step was still set, so getting the comment back shows that
  // the failed call removed it.
  EXPECT_EQ(Comments("INSERT INTO t1 (x) /* b */"), "/*  b */");
}

// Zero, negative and too large values all become 65000; values from 1 up to that are meant to be
// kept, as 100 is.
TEST(DigestLimit, Clamped) {
  const struct {
    int64_t set, want;
  } cases[] = {{-1, 65000}, {0, 65000}, {70000, 65000}, {65000, 65000}, {100, 100}};
  for (const auto& c : cases) {
    SetMaxLength(c.set);
    EXPECT_EQ(MaxLength(), c.want) << c.set;
  }
  // The last case leaves the shared limit at 100, and no fixture restores it here.
  SetMaxLength(kDefaultMaxLength);
}

}  // namespace
}  // namespace hm::digest
