// The query digest routine, as far as this agent uses it: in comments mode it
// collects the bodies of a statement's block comments, which is what samples
// keep of their text when they are restricted to query comments.
//
// The scan honours the SQL that surrounds the comments (string literals,
// line comments, value lists, several statements) so that a "/*" inside a
// literal is not taken for a comment, and it reads at most the length limit
// plus 63 bytes of the text, which bounds its cost for very long queries.
//
//   std::string comments;
//   digest::Digest(sample.Text, digest::kComments, comments);
//   // comments: "/* app=web */", or empty when the text has none
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace hm::digest {

enum Mode : unsigned {
  kComments = 1u << 0,  // collect the bodies of block comments
};

inline constexpr int64_t kDefaultMaxLength = 2048;
inline constexpr int64_t kMaxLengthCap = 65000;

// Sets the length limit: how much of a text the top-level scan covers. A value
// of 0 or less, or above 65000, becomes 65000. Set at start-up.
void SetMaxLength(int64_t n);
int64_t MaxLength();

// Sets the column-strip pattern for the given statement kinds ("insert",
// "select", "update"; all three when verbs is empty). An empty pattern removes
// it. A verb outside the three fails with "unsupported verb: " and the verb,
// after the verbs before it are set; a pattern that does not compile is
// removed for those kinds and its compiler error returned. Of the three, only
// the insert pattern changes what comments mode collects. Set at start-up.
Status SetColumnStripRegexp(std::string_view pattern, const std::vector<std::string>& verbs);

// Scans text, which it may overwrite, and in comments mode sets comments to
// "/* ", each collected comment body followed by one blank unless it ends in
// one, and "*/"; or to the empty text when no comment with a non-empty body
// was found.
void Digest(std::string& text, unsigned mode, std::string& comments);

}  // namespace hm::digest
