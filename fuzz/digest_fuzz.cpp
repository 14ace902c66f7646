// The digest's comment scan over fuzzed query texts, with a fuzzed length
// limit and column-strip pattern. Properties: the comments come out empty
// or as "/* ... */"; the scan reads no more than the limit plus 63 bytes
// (cutting the text there changes nothing); and it stays linear in the text,
// which scripts/fuzz.sh checks with a short -timeout: long texts are
// scanned four times over, so a scan that is quadratic at the largest limit
// passes it.
//
// Input: NUL-separated parts. Part 0 is option bytes: two bytes of length
// limit (little-endian; 0 or above 65000 is 65000), a byte whose low three
// bits choose the statement kinds of the pattern (none set: all three),
// then the column-strip pattern. Part 1 is the query text.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/digest.h"
#include "fuzz_support.h"

namespace {

using namespace hm;
using fuzz::Broken;

constexpr size_t kExtraBytes = 63;

// The pattern and kinds in force, so that an unchanged pattern is not
// compiled again.
std::string g_pattern;
uint8_t g_kinds = 0xff;

std::string Comments(std::string text) {
  std::string comments;
  digest::Digest(text, digest::kComments, comments);
  return comments;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hm::fuzz::Parts parts(hm::fuzz::AsText(data, size));
  hm::fuzz::Bytes opt(parts[0]);
  const int limit = opt.Byte() | opt.Byte() << 8;
  const uint8_t kinds = opt.Byte() & 7;
  const std::string_view pattern = opt.Rest();
  digest::SetMaxLength(limit);
  if (pattern != g_pattern || kinds != g_kinds) {
    std::vector<std::string> verbs;
    if (kinds & 1) verbs.push_back("insert");
    if (kinds & 2) verbs.push_back("select");
    if (kinds & 4) verbs.push_back("update");
    (void)digest::SetColumnStripRegexp("", {});
    (void)digest::SetColumnStripRegexp(pattern, verbs);
    g_pattern = pattern;
    g_kinds = kinds;
  }

  const std::string text(parts[1]);
  const std::string comments = Comments(text);
  if (!comments.empty() && (!comments.starts_with("/* ") || !comments.ends_with("*/"))) {
    Broken("comments {:?}", comments);
  }
  const size_t reach = static_cast<size_t>(digest::MaxLength()) + kExtraBytes;
  if (text.size() > reach) {
    const std::string cut = Comments(text.substr(0, reach));
    if (cut != comments) Broken("the text cut at {} bytes gives {:?}, whole {:?}", reach, cut, comments);
  }
  for (int round = text.size() > 4096 ? 3 : 0; round > 0; --round) (void)Comments(text);
  return 0;
}
