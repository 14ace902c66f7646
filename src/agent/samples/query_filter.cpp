/*
 * Decides which query samples pass and how much of their text they keep. Patterns are compiled
 * once, in the New functions, so a bad one fails there and not on a sample. CanSample judges a
 * text by two optional patterns, while Apply edits a sample in place: it clears the text with a
 * reason, cuts it down to its comments or leaves it alone. The id whitelist exempts single queries
 * from disabled text and takes a lock, so ids can change while samples are processed.
 */
#include "agent/samples/query_filter.h"

#include <re2/re2.h>

#include <charconv>
#include <mutex>

#include <fmt/format.h>

#include "base/textform.h"
#include "core/digest.h"

namespace hm::agent::samples {
namespace {

// A compiled pattern, or the compiler's message.
Result<std::shared_ptr<const RE2>> Compile(std::string_view pattern) {
  RE2::Options options;
  options.set_log_errors(false);  // the caller reports the error
  auto re = std::make_shared<const RE2>(pattern, options);
  if (!re->ok()) return Fail(re->error());
  return re;
}

bool Matches(const std::shared_ptr<const RE2>& re, std::string_view text) { return RE2::PartialMatch(text, *re); }

Result<uint64_t> ParseBase(std::string_view s, int base) {
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // Syntax is judged before range: from_chars consumes all the digits even on overflow, so an
  // overlong number with a stray letter behind it is a syntax error.
  if (s.empty() || ec == std::errc::invalid_argument || end != s.data() + s.size())
    return Fail(fmt::format("parsing {}: invalid syntax", text::Quote(s)));
  if (ec == std::errc::result_out_of_range)
    return Fail(fmt::format("parsing {}: value out of range", text::Quote(s)));
  return v;
}

void RemoveText(api::QuerySample& sample, std::string_view reason) {
  sample.Text.clear();
  sample.TextEmptyReason = reason;
}

}  // namespace

Result<PatternFilter> PatternFilter::New(std::string_view whitelist, std::string_view blacklist) {
  PatternFilter f;
  if (!whitelist.empty()) {
    auto re = Compile(whitelist);
    if (!re) return Fail("Invalid whitelist pattern: " + re.error().message);
    f.whitelist_ = std::move(*re);
  }
  if (!blacklist.empty()) {
    auto re = Compile(blacklist);
    if (!re) return Fail("Invalid blacklist pattern: " + re.error().message);
    f.blacklist_ = std::move(*re);
  }
  return f;
}

bool PatternFilter::CanSample(std::string_view text) const {
  // The blacklist wins when both patterns match. A match anywhere in the text counts.
  if (blacklist_ && Matches(blacklist_, text)) return false;
  return !whitelist_ || Matches(whitelist_, text);
}

Result<uint64_t> parseQueryID(std::string_view text) {
  // Sixteen characters are read as hex even when all are decimal digits. Otherwise decimal goes
  // first: "255" and "ff" both give 255.
  if (text.size() != 16) {
    auto dec = ParseBase(text, 10);
    if (dec && *dec != 0) return dec;
  }
  return ParseBase(text, 16);
}

void SampleTextWhitelist::Set(uint64_t id, bool value) {
  std::unique_lock lock(mu_);
  ids_[id] = value;
}

bool SampleTextWhitelist::Get(uint64_t id) const {
  std::shared_lock lock(mu_);
  auto it = ids_.find(id);
  return it != ids_.end() && it->second;
}

Result<TextRules> TextRules::New(bool disableText, std::shared_ptr<const SampleTextWhitelist> whitelist,
                                 std::string commentPattern) {
  TextRules r;
  r.disableText_ = disableText;
  r.whitelist_ = std::move(whitelist);
  // "*" alone is no valid regex; it stays in commentPattern_ without a commentRe_, which makes
  // Apply keep all comments.
  if (!commentPattern.empty() && commentPattern != "*") {
    auto re = Compile(commentPattern);
    if (!re) return std::unexpected(re.error());
    r.commentRe_ = std::move(*re);
  }
  r.commentPattern_ = std::move(commentPattern);
  return r;
}

void TextRules::Apply(api::QuerySample& sample) const {
  if (disableText_ && !(whitelist_ && whitelist_->Get(sample.Query))) {
    RemoveText(sample, kTextDisabled);
  } else if (sample.Text.empty() || sample.Text == "/**/") {
    sample.Text.clear();
    // A reason already in the sample is kept.
    if (sample.TextEmptyReason.empty()) sample.TextEmptyReason = kTextEmpty;
  } else if (!commentPattern_.empty()) {
    std::string comments;
    digest::Digest(sample.Text, digest::kComments, comments);
    if (comments.empty()) {
      RemoveText(sample, kCommentsEmpty);
    } else if (!commentRe_) {
      sample.Text = std::move(comments);
    } else {
      re2::StringPiece match;
      if (!commentRe_->Match(comments, 0, comments.size(), RE2::UNANCHORED, &match, 1)) {
        RemoveText(sample, kCommentsMismatch);
      } else {
        const std::string_view m(match.data(), match.size());
        std::string text;
        if (!m.starts_with("/*")) text = "/* ";
        text += m;
        if (!m.ends_with("*/")) text += " */";
        sample.Text = std::move(text);
      }
    }
  } else {
    return;  // the text stays as received
  }
  sample.Truncated = false;
}

}  // namespace hm::agent::samples
