// What the agent keeps of a query sample before it uploads it: the pattern
// filter that drops samples by their text, and the text rules that remove a
// sample's text or reduce it to its comments. Everything here is built once
// at start-up and only read afterwards, from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/records.h"
#include "base/error.h"

namespace re2 {
class RE2;
}

namespace hm::agent::samples {

// The reasons a sample's text is empty, as the service knows them.
inline constexpr std::string_view kTextDisabled = "text-disabled";
inline constexpr std::string_view kTextEmpty = "text-empty";
inline constexpr std::string_view kCommentsEmpty = "comments-empty";
inline constexpr std::string_view kCommentsMismatch = "comments-mismatch";

// Chooses samples by their text with two independent patterns (RE2 syntax,
// matched anywhere in the text).
class PatternFilter {
 public:
  // Compiles the non-empty patterns; an empty one means none. Errors:
  // "Invalid whitelist pattern: " or "Invalid blacklist pattern: " followed
  // by the compiler's message.
  static Result<PatternFilter> New(std::string_view whitelist, std::string_view blacklist);

  // False when the blacklist matches; otherwise true when there is no
  // whitelist or it matches.
  bool CanSample(std::string_view text) const;

 private:
  std::shared_ptr<const re2::RE2> whitelist_;
  std::shared_ptr<const re2::RE2> blacklist_;
};

// A query identifier as the options give it: a text of exactly 16 characters
// is hexadecimal; any other is read as decimal and, when that fails or gives
// 0, as hexadecimal. Errors: parsing "<text>": invalid syntax / value out of
// range.
Result<uint64_t> parseQueryID(std::string_view text);

// The query identifiers whose text stays when sample texts are disabled.
class SampleTextWhitelist {
 public:
  void Set(uint64_t id, bool value);
  // False for identifiers never set.
  bool Get(uint64_t id) const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<uint64_t, bool> ids_;
};

// The sample-text rules and the settings they read.
class TextRules {
 public:
  // commentPattern is the option query-comment-pattern: empty keeps the
  // text, "*" reduces it to all its comments, anything else is a pattern
  // (RE2 syntax) for the part of the comments to keep. A pattern that does
  // not compile gives the compiler's message. Start-up turns on
  // disableText whenever commentPattern is not empty.
  static Result<TextRules> New(bool disableText, std::shared_ptr<const SampleTextWhitelist> whitelist,
                               std::string commentPattern);

  // Applies the first rule that holds: text disabled and the query not in
  // the whitelist; text empty or "/**/"; the comment restriction. Each one
  // clears Truncated and, where the text goes, says why in TextEmptyReason.
  void Apply(api::QuerySample& sample) const;

 private:
  bool disableText_ = false;
  std::shared_ptr<const SampleTextWhitelist> whitelist_;
  std::string commentPattern_;
  std::shared_ptr<const re2::RE2> commentRe_;
};

}  // namespace hm::agent::samples
