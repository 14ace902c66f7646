/*
 * Checks that trimming strips ASCII white space from both ends only and that lower-casing changes
 * ASCII letters only.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

namespace hm {
namespace {

TEST(Strings, TrimAndLowerTouchOnlyAscii) {
  struct Case {
    std::string_view in, trimmed;
  };
  for (const Case& c : std::initializer_list<Case>{{"", ""},
                                                   {" \t\n\v\f\r", ""},
                                                   {"  a b \r\n", "a b"},
                                                   {"x", "x"},
                                                   {"\xa0x\xa0", "\xa0x\xa0"}}) {
    EXPECT_EQ(Trim(c.in), c.trimmed) << c.in;
  }
  // The last two bytes are an upper case É in UTF-8 and must stay as they are.
  EXPECT_EQ(Lower("Content-TYPE \xc3\x89"), "content-type \xc3\x89");
}

}  // namespace
}  // namespace hm
