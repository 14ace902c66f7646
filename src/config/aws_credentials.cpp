/*
 * Finds AWS credentials and the region by asking sources in a fixed order, and holds the HTTP,
 * XML, INI and time handling they need. ResolveAwsCredentials goes from environment keys through
 * the shared files, web identity and a container endpoint to the instance metadata service. A
 * source that names no credentials is passed over, while an error from a profile, web identity or
 * container endpoint ends the search. The network sources each set up a curl handle and run it
 * through PerformAwsRequest, which caps the answer and sorts transport errors. No result is kept
 * between calls.
 */
#include "config/aws_credentials.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "base/file.h"
#include "base/strings.h"
#include "base/textform.h"

#include "net/net.h"

namespace hm::config {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// These limits hold for each request. A credential lookup makes three (token, role list,
// credentials), so it can take up to about 9 seconds.
constexpr long kImdsConnectTimeoutMs = 1000;
constexpr long kImdsTimeoutMs = 3000;
constexpr const char* kImdsDefaultEndpoint = "http://169.254.169.254";
constexpr const char* kContainerHost = "http://169.254.170.2";
// Upper bounds for connecting; the requests take the smaller of these and the whole timeout from
// the options.
constexpr auto kContainerConnectTimeout = 2s;
constexpr auto kStsConnectTimeout = 10s;
// Credential documents are a few kilobytes; tokens of identity providers
// stay well below the 20000 characters STS accepts.
constexpr size_t kMaxCredentialReplyBytes = 64 << 10;
constexpr size_t kMaxTokenFileBytes = 64 << 10;
constexpr size_t kMaxServiceText = 512;
constexpr size_t kMaxXmlDepth = 16;

using CurlPtr = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using SlistPtr = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;
using UrlPtr = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// The cast matters where char is signed: bytes of UTF-8 text from 0x80 up would be negative and
// count as control characters.
bool HasControl(std::string_view s) {
  return std::ranges::any_of(s, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// A service-supplied text for an error, withheld whole when it echoes one of
// the secrets of the request.
std::string ServiceText(std::string_view text, std::initializer_list<std::string_view> secrets) {
  for (std::string_view secret : secrets) {
    // An empty secret is skipped because find("") matches in every text and would withhold them
    // all.
    if (!secret.empty() && text.find(secret) != std::string_view::npos) return "(message withheld: it holds a secret)";
  }
  return SanitizeAwsText(text);
}

// curl copies the string, so header may be a temporary. On failure the list still owns what it
// had.
bool AppendHeader(SlistPtr& list, const std::string& header) {
  curl_slist* head = curl_slist_append(list.get(), header.c_str());
  if (head == nullptr) return false;  // the list is unchanged
  (void)list.release();
  // For a list that already has nodes, curl returns the same head. The old pointer is released
  // first, as reset would otherwise free the nodes that head still uses.
  list.reset(head);
  return true;
}

// A small secret file (a token), read whole. Links are followed: orchestrators
// project such files through symbolic links that they swap on rotation.
// `what` names the file in errors.
Result<std::string> ReadTokenFile(const std::string& path, const std::string& what) {
  auto content = ReadRegularFile(path, kMaxTokenFileBytes);
  if (!content) {
    // Each of these cases returns. A step without a case would run on to the code below, which
    // reads content as if it held a value.
    switch (content.error().step) {
      case FileReadError::Step::Open:
        return Fail(fmt::format("{}: cannot open {}: {}", what, path, std::strerror(content.error().err)),
                    "aws-credentials");
      case FileReadError::Step::NotRegular:
        return Fail(fmt::format("{}: {} is not a regular file", what, path), "aws-credentials");
      case FileReadError::Step::Read:
        return Fail(fmt::format("{}: cannot read {}: {}", what, path, std::strerror(content.error().err)),
                    "aws-credentials");
    }
  }
  // An oversized file is refused and not cut down, since part of a token is of no use.
  if (content->size() > kMaxTokenFileBytes) {
    return Fail(fmt::format("{}: {} is larger than {} bytes", what, path, kMaxTokenFileBytes), "aws-credentials");
  }
  // Such files often end in a line break, which must not get into a header or a form value. A file
  // with nothing but white space counts as empty.
  std::string token(Trim(*content));
  if (token.empty()) return Fail(fmt::format("{}: {} is empty", what, path), "aws-credentials");
  return token;
}

// The span an expiration is kept within. The clock counts nanoseconds in 64
// bits (1677-09-21 to 2262-04-11); these whole years inside it leave room for
// the refresh margin that callers subtract.
constexpr auto kEarliestTime = std::chrono::sys_days(std::chrono::year(1678) / 1 / 1);
// Both bounds are whole days, so they can be compared with whole seconds before a time is turned
// into nanoseconds.
constexpr auto kLatestTime = std::chrono::sys_days(std::chrono::year(2262) / 1 / 1);

// Times in the forms AWS services write: 2006-01-02T15:04:05Z, with an
// optional fraction of a second and a numeric offset in place of the Z.
// A time outside what the clock holds is clamped into kEarliestTime to
// kLatestTime: a year-9999 expiration means one that never comes, and a
// year-1 one credentials already expired, which is what the clamped
// times still say.
std::optional<Clock::time_point> ParseAwsTime(std::string_view s) {
  // Reads exactly n digits at pos, with no sign or space accepted and no read past the end.
  auto number = [&](size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  // The length is checked before fixed positions are indexed. The shortest accepted form,
  // "2006-01-02T15:04:05Z", has 20 characters, so s[19] can be read below.
  if (!number(0, 4, y) || s.size() < 20 || s[4] != '-' || !number(5, 2, mo) || s[7] != '-' || !number(8, 2, d) ||
      (s[10] != 'T' && s[10] != 't') || !number(11, 2, h) || s[13] != ':' || !number(14, 2, mi) ||
      s[16] != ':' || !number(17, 2, sec)) {
    return std::nullopt;
  }
  size_t pos = 19;
  std::chrono::nanoseconds fraction{0};
  if (s[pos] == '.') {
    size_t start = ++pos;
    // scale is the worth of the next digit in nanoseconds: ".25" adds 200000000 and 50000000.
    // After nine digits it is 0, so further digits are accepted but add nothing.
    for (int64_t scale = 100000000; pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos])); ++pos) {
      fraction += std::chrono::nanoseconds((s[pos] - '0') * scale);
      scale /= 10;
    }
    // A point with no digit behind it is malformed.
    if (pos == start) return std::nullopt;
  }
  std::chrono::minutes offset{0};
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh = 0, om = 0;
    // The position of the colon is checked against the length before it is read; number() checks
    // its own range.
    if (!number(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !number(pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    // "+02:00" gives 120 and "-05:30" gives -330 minutes. The offset is subtracted below, so
    // 12:00:00+02:00 becomes 10:00:00 UTC.
    offset = std::chrono::minutes((s[pos] == '-' ? -1 : 1) * (oh * 60 + om));
    pos += 6;
  } else {
    return std::nullopt;
  }
  std::chrono::year_month_day date{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
                                   std::chrono::day(static_cast<unsigned>(d))};
  // Anything left after the zone is refused, and date.ok() refuses days such as 30 February.
  // Second 60 is let in for leap seconds and rolls over into the next minute.
  if (pos != s.size() || !date.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  // Whole seconds in 64 bits hold any four-digit year; nanoseconds do not.
  const std::chrono::sys_seconds whole = std::chrono::sys_days(date) + std::chrono::hours(h) +
                                         std::chrono::minutes(mi) + std::chrono::seconds(sec) - offset;
  // The comparison is made in seconds because year 9999 in nanoseconds would overflow 64 bits
  // before it could be compared.
  if (whole < kEarliestTime) return Clock::time_point(kEarliestTime);
  if (whole >= kLatestTime) return Clock::time_point(kLatestTime);
  // The fraction is added only to a time inside the bounds, which leave room for it.
  return Clock::time_point(whole) + std::chrono::duration_cast<Clock::duration>(fraction);
}

// Reads the Expiration text of an answer into creds; false when malformed.
bool SetExpiration(AwsCredentials& creds, const std::optional<std::string>& text) {
  // A missing Expiration is accepted and leaves creds without one; only text that is present and
  // unreadable is an error.
  if (!text) return true;
  creds.expiration = ParseAwsTime(*text);
  return creds.expiration.has_value();
}

// The credential document of the instance metadata service and of container
// credentials endpoints: a JSON object with AccessKeyId, SecretAccessKey,
// Token and Expiration, and on the metadata service a Code that is "Success".
// The body holds the secret: errors name fields, never its content.
Result<AwsCredentials> DecodeCredentialDocument(std::string_view body, const std::string& what,
                                                const char* kind) {
  // With exceptions off, a parse failure gives a discarded value, which is not an object, so the
  // next check covers broken JSON too.
  auto doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return Fail(fmt::format("{}: malformed answer: not a JSON object", what), kind);
  std::string wrong;
  // A missing field and a null one both give no value. So does one of another type, but the first
  // such name is kept in wrong, so that it can be reported as malformed and not as missing.
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    if (wrong.empty()) wrong = key;
    return std::nullopt;
  };
  // Checked ahead of the keys, so that a refusal is reported with its own code and not as missing
  // keys. An empty or absent Code passes.
  if (std::string code = text("Code").value_or(""); !code.empty() && code != "Success") {
    return Fail(fmt::format("{}: not available: {}", what, SanitizeAwsText(code)), kind);
  }
  AwsCredentials creds{text("AccessKeyId").value_or(""), text("SecretAccessKey").value_or(""),
                       text("Token").value_or(""), std::nullopt};
  std::optional<std::string> expiration = text("Expiration");
  // Stands after the last text() call, which may still set wrong, and before the check for empty
  // keys, which would report a numeric key as missing.
  if (!wrong.empty()) return Fail(fmt::format("{}: malformed answer: {} is not a string", what, wrong), kind);
  // The session token is not required here, unlike in the answer of STS.
  if (creds.access_key_id.empty() || creds.secret_access_key.empty()) {
    return Fail(fmt::format("{}: answer lacks AccessKeyId or SecretAccessKey", what), kind);
  }
  if (!SetExpiration(creds, expiration)) {
    return Fail(fmt::format("{}: malformed answer: Expiration is not a time", what), kind);
  }
  return creds;
}

// ---- a small XML reader for the answers of STS ----

std::string_view LocalName(std::string_view name) {
  // "sts:Error" gives "Error"; a name without a colon is returned whole.
  size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The first byte tells the length and holds the top bits, and each further byte holds six more:
// U+00E9 becomes C3 A9, U+1F600 becomes F0 9F 98 80. The range of cp is not checked here, so the
// caller has to do it.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Character data with the predefined entities and character references
// replaced; false on a reference that is none of these.
bool DecodeXmlText(std::string_view in, std::string& out) {
  static const std::map<std::string_view, char> kNamed = {
      {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
  for (size_t i = 0; i < in.size();) {
    if (in[i] != '&') {
      out += in[i++];
      continue;
    }
    size_t semi = in.find(';', i);
    // Between '&' and ';' at most nine characters may stand. A bare '&' in the text therefore
    // fails here or at the name lookup and is not passed through.
    if (semi == std::string_view::npos || semi - i > 10) return false;
    std::string_view ref = in.substr(i + 1, semi - i - 1);
    i = semi + 1;
    if (auto named = kNamed.find(ref); named != kNamed.end()) {
      out += named->second;
      continue;
    }
    // An unknown name such as "&nbsp;" ends here. The size check comes before ref[1] is read.
    if (ref.size() < 2 || ref[0] != '#') return false;
    bool hex = ref[1] == 'x';
    std::string_view digits = ref.substr(hex ? 2 : 1);
    // Refuses "&#;" and "&#x;".
    if (digits.empty()) return false;
    uint32_t cp = 0;
    for (char c : digits) {
      // In a hex reference 'F' is lowered and gives 15; a letter in a decimal one gives -1 and is
      // refused.
      int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
              : hex && std::isxdigit(static_cast<unsigned char>(c)) ? std::tolower(c) - 'a' + 10
                                                                     : -1;
      if (v < 0) return false;
      cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(v);
      // The largest cp that passes, 0x10FFFF, times 16 plus 15 still fits in 32 bits, so the next
      // round cannot wrap.
      if (cp > 0x10FFFF) return false;
    }
    // "&#0;" and the surrogate range D800 to DFFF are refused, as neither is a character in XML.
    if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    AppendUtf8(out, cp);
  }
  return true;
}

// The text of the leaf elements of a small XML document, keyed by the local
// names from the root joined with '/' ("A/B/C"); of equal paths the first
// wins. Comments, processing instructions, CDATA sections, attributes and
// the predefined and numeric references are understood; document type
// declarations are refused (answers never carry them). Errors say what is
// wrong, never quote the document.
Result<std::map<std::string, std::string>> ReadXmlLeaves(std::string_view doc) {
  auto fail = [](std::string_view why) { return Fail(std::string(why), "xml"); };
  std::map<std::string, std::string> leaves;
  std::vector<std::string> open;  // local names of the open elements
  // With A, B and C open this gives "A/B/C", which is the form of the keys that callers look up.
  auto path = [&] {
    std::string out;
    for (const std::string& name : open) out += (out.empty() ? "" : "/") + name;
    return out;
  };
  std::string text;        // of the innermost open element
  bool has_child = false;  // of the innermost open element
  bool seen_root = false;
  size_t i = 0;
  while (i < doc.size()) {
    if (doc[i] != '<') {
      // find gives npos when no '<' follows, and min turns that into the end of the document.
      size_t next = std::min(doc.find('<', i), doc.size());
      std::string_view chunk = doc.substr(i, next - i);
      i = next;
      if (open.empty()) {
        // A line break before or after the root element is accepted; any other text there is not.
        if (!Trim(chunk).empty()) return fail("text outside the root element");
      } else if (!DecodeXmlText(chunk, text)) {
        // Text is decoded into the same buffer chunk by chunk, so a value split by a comment or a
        // CDATA section comes out joined.
        return fail("invalid character reference");
      }
      continue;
    }
    std::string_view rest = doc.substr(i);
    // Moves i past the closing mark, or leaves it alone and returns false when there is none.
    auto skip_to = [&](std::string_view start, std::string_view end) -> bool {
      size_t at = doc.find(end, i + start.size());
      if (at == std::string_view::npos) return false;
      i = at + end.size();
      return true;
    };
    // The XML declaration at the head of a document is skipped here as well.
    if (rest.starts_with("<?")) {
      if (!skip_to("<?", "?>")) return fail("unterminated processing instruction");
      continue;
    }
    if (rest.starts_with("<!--")) {
      if (!skip_to("<!--", "-->")) return fail("unterminated comment");
      continue;
    }
    if (rest.starts_with("<![CDATA[")) {
      size_t start = i + 9;
      if (open.empty() || !skip_to("<![CDATA[", "]]>")) return fail("misplaced or unterminated CDATA section");
      // i now stands past "]]>", so the content runs from start to i - 3. For "<![CDATA[ab]]>" at
      // 0, start is 9 and i is 14, which leaves 2 characters. References in it are not decoded.
      text.append(doc.substr(start, i - 3 - start));
      continue;
    }
    // Comments and CDATA sections were taken above, so this catches DOCTYPE and the other
    // declarations. No entity definitions are ever read.
    if (rest.starts_with("<!")) return fail("document type declarations are not accepted");

    size_t j = i + 1;
    // quote holds the quotation mark that is open, or 0. In <A b="x>y"> the first '>' is inside
    // quotes and does not end the tag.
    for (char quote = 0; j < doc.size(); ++j) {
      char c = doc[j];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      }
    }
    if (j >= doc.size()) return fail("unterminated tag");
    std::string_view tag = doc.substr(i + 1, j - i - 1);
    i = j + 1;
    if (tag.starts_with('/')) {
      // The test for an empty stack guards back(). Prefixes are dropped on both sides, so only
      // local names must match.
      if (open.empty() || LocalName(Trim(tag.substr(1))) != open.back()) return fail("mismatched end tag");
      // Must run before pop_back, since path() needs the closing element on the stack.
      if (!has_child) leaves.try_emplace(path(), std::move(text));
      open.pop_back();
      // Clears what the move left behind, and for a parent the text between its children.
      text.clear();
      has_child = true;  // of the parent, now innermost
      continue;
    }
    bool self_closing = tag.ends_with('/');
    // The slash is removed before the name is cut out, so "<A/>" gives "A".
    if (self_closing) tag.remove_suffix(1);
    std::string_view name = tag.substr(0, tag.find_first_of(" \t\r\n"));
    if (name.empty()) return fail("a tag without a name");
    if (open.empty() && seen_root) return fail("more than one root element");
    // The test comes before the push, so 16 open elements are allowed and a 17th is refused.
    if (open.size() >= kMaxXmlDepth) return fail("elements nested too deeply");
    seen_root = true;
    open.emplace_back(LocalName(name));
    // Text the parent had before this child is dropped, as only leaves are reported.
    text.clear();
    has_child = false;
    if (self_closing) {
      // Recorded with empty text, so a caller finds the path but an empty value.
      leaves.try_emplace(path(), "");
      open.pop_back();
      has_child = true;
    }
  }
  if (!seen_root) return fail("no root element");
  // Reached when the document stops between tags while elements are still open.
  if (!open.empty()) return fail("unterminated element");
  return leaves;
}

// ---- shared config and credentials files ----

using IniSection = std::map<std::string, std::string>;
using IniFile = std::map<std::string, IniSection>;

// Path of a shared file: the variable's value, else the file under ~/.aws.
std::string SharedFilePath(const char* variable, const char* name) {
  // The variable's value is used as it stands; a leading "~" is not expanded here.
  std::string path = GetEnv(variable);
  if (!path.empty()) return path;
  std::string home = GetEnv("HOME");
  // The empty path is passed on to ReadIniFile, which takes it as a missing file.
  if (home.empty()) return "";
  return home + "/.aws/" + name;
}

// Keeps error messages naming a file even when HOME is not set and there is no path.
std::string DisplayPath(const std::string& path, const char* name) {
  return path.empty() ? fmt::format("~/.aws/{}", name) : path;
}

// Reads the INI form the AWS tools write: [section] heads, key = value lines
// (keys case-insensitive), whole-line comments with '#' or ';', and indented
// sub-keys under a key with an empty value, which are skipped. A missing or
// unreadable file is treated as empty.
IniFile ReadIniFile(const std::string& path) {
  IniFile file;
  if (path.empty()) return file;
  std::ifstream in(path);
  if (!in) return file;
  // Null until the first good head, so keys before it are dropped. The pointer stays valid while
  // sections are added, because a std::map does not move its elements.
  IniSection* section = nullptr;
  bool in_nested = false;
  std::string raw;
  while (std::getline(in, raw)) {
    // Taken from the raw line, since trimming removes the indentation.
    bool indented = !raw.empty() && IsSpace(raw.front());
    std::string_view line = Trim(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      in_nested = false;
      size_t close = line.find(']');
      // "[ profile dev ]" is stored as "profile dev", and text behind ']' is ignored. A head seen
      // twice leads back to the same section.
      section = close == std::string_view::npos ? nullptr
                                                : &file[std::string(Trim(line.substr(1, close - 1)))];
      continue;
    }
    // Lines nested under "s3 =" are skipped, so their keys do not mix with those of the profile.
    // An indented line below a key that has a value is read like any other.
    if (indented && in_nested) continue;
    // The first '=' splits the line, so a value may hold further ones, as base64 text does.
    size_t eq = line.find('=');
    if (section == nullptr || eq == std::string_view::npos) continue;
    std::string key = Lower(Trim(line.substr(0, eq)));
    std::string value(Trim(line.substr(eq + 1)));
    // Must be read before the next line moves value away.
    in_nested = value.empty();
    (*section)[key] = std::move(value);
  }
  return file;
}

// An empty AWS_PROFILE counts as unset.
std::string ProfileName() {
  std::string profile = GetEnv("AWS_PROFILE");
  return profile.empty() ? "default" : profile;
}

// The profile's section of the shared config file: [profile NAME], or
// [default] for the default profile.
const IniSection* ConfigProfile(const IniFile& file, const std::string& profile) {
  // The map is sorted by head, so "default" comes before "profile default" and wins when a file
  // has both. The result points into file, which must outlive it.
  for (const auto& [head, section] : file) {
    if (profile == "default" && head == "default") return &section;
    // The size check guards head[7], and the white space test keeps out a head such as "profiles
    // x".
    if (head.starts_with("profile") && head.size() > 7 &&
        IsSpace(head[7]) && Trim(head.substr(7)) == profile) {
      return &section;
    }
  }
  return nullptr;
}

// A missing section, a missing key and an empty value look the same to the caller. Keys must be
// given in lower case, as ReadIniFile stores them.
std::string Lookup(const IniSection* section, const std::string& key) {
  if (section == nullptr) return "";
  auto it = section->find(key);
  return it == section->end() ? "" : it->second;
}

// ---- web identity ----

struct WebIdentity {
  // A path and not the token itself: the file is read at each exchange, so a rotated token is
  // picked up.
  std::string token_file;
  std::string role_arn;
  std::string session_name;  // empty: one is made up
  std::string origin;        // where these came from, for errors
};

Result<std::string> StsEndpoint(const AwsCredentialOptions& options) {
  if (std::string endpoint = AwsEndpointOverride("STS"); !endpoint.empty()) return endpoint;
  std::string region = options.region;
  // Resolving may read the config file and call the metadata service, so it is done only when the
  // options name no region.
  if (region.empty()) {
    auto resolved = ResolveAwsRegion();
    if (!resolved) return std::string("https://sts.amazonaws.com/");  // the global endpoint serves every region
    region = std::move(*resolved);
  }
  // The region becomes part of the host name, so one with a character such as '/' or '@' is
  // refused before a URL is built from it.
  if (!ValidAwsRegion(region)) return Fail(fmt::format("invalid AWS region {}", text::Quote(region)), "aws-config");
  return AwsServiceEndpoint("sts", region);
}

// Exchanges the web identity token for temporary credentials of the role
// with an unsigned AssumeRoleWithWebIdentity call. The token goes in the
// body, never in the URL, so that no error or proxy log shows it.
Result<AwsCredentials> WebIdentityCredentials(const WebIdentity& identity, const AwsCredentialOptions& options) {
  // Opens the error messages of the exchange; it names the role and where the identity came from,
  // never the token.
  const std::string what = fmt::format("web identity ({}): sts AssumeRoleWithWebIdentity for role {}",
                                       identity.origin, text::Quote(identity.role_arn));
  auto token = ReadTokenFile(identity.token_file, fmt::format("web identity ({})", identity.origin));
  if (!token) return std::unexpected(token.error());
  // Settled before any curl work, so a malformed region fails without a request.
  auto endpoint = StsEndpoint(options);
  if (!endpoint) return std::unexpected(endpoint.error());
  std::string session_name = identity.session_name;
  if (session_name.empty()) {
    // The time in milliseconds sets apart the sessions of different calls that name none.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
    session_name = fmt::format("hm-redis-metrics-{}", ms);
  }
  // Each value is escaped, as a '+' or '&' in it would otherwise change the form's fields.
  const std::string body = "Action=AssumeRoleWithWebIdentity&Version=2011-06-15&RoleArn=" +
                           text::QueryEscape(identity.role_arn) +
                           "&RoleSessionName=" + text::QueryEscape(session_name) +
                           "&WebIdentityToken=" + text::QueryEscape(*token);

  net::GlobalInit();
  // The owning pointers free the handle and the header list on each return below.
  CurlPtr curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return Fail(what + ": cannot create a curl handle", "aws-sts");
  SlistPtr headers(nullptr, &curl_slist_free_all);
  // A header name with nothing after the colon makes curl leave that header out; without "Expect:"
  // it may wait for a 100 Continue before it sends a larger body.
  for (const char* h : {"Content-Type: application/x-www-form-urlencoded; charset=utf-8", "Expect:"}) {
    if (!AppendHeader(headers, h)) return Fail(what + ": out of memory", "aws-sts");
  }
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, endpoint->c_str());
  // Keeps curl from using signals for its timeouts, which does not go well with threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // A redirect comes back as a status other than 200 and is reported as an error, so the token is
  // not sent on to another address.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  ApplyAwsNetworkSettings(h);
  // Connecting gets at most 10 s, and less when sts_timeout is shorter.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::min<std::chrono::milliseconds>(kStsConnectTimeout, options.sts_timeout).count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.sts_timeout.count()));
  // curl keeps only the pointer, so headers must live until the transfer is done.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  // Makes the request a POST. The data is not copied either, so body must stay unchanged until the
  // transfer is done.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  auto reply = PerformAwsRequest(h, what, kMaxCredentialReplyBytes);
  if (!reply) return std::unexpected(reply.error());

  // Parsed for any status, as STS describes its errors in XML too. When parsing fails on an error
  // status, the status itself is still reported.
  auto leaves = ReadXmlLeaves(reply->body);
  if (reply->status != 200) {
    std::string text = fmt::format("{}: HTTP status {}", what, reply->status);
    // operator[] gives an empty string for a path the answer lacks, which the checks below treat
    // as no code or message.
    std::string code = leaves ? (*leaves)["ErrorResponse/Error/Code"] : "";
    std::string message = leaves ? (*leaves)["ErrorResponse/Error/Message"] : "";
    if (code.empty()) code = reply->error_type;
    // The token is passed as a secret, so a service text that repeats it is withheld.
    if (!code.empty()) text += ": " + ServiceText(code, {*token});
    if (!message.empty()) text += ": " + ServiceText(message, {*token});
    return Fail(std::move(text), "aws-sts");
  }
  if (!leaves) return Fail(fmt::format("{}: malformed answer: {}", what, leaves.error().message), "aws-sts");
  const std::string base = "AssumeRoleWithWebIdentityResponse/AssumeRoleWithWebIdentityResult/Credentials/";
  auto field = [&](const char* name) -> std::optional<std::string> {
    auto it = leaves->find(base + name);
    return it == leaves->end() ? std::nullopt : std::optional(it->second);
  };
  AwsCredentials creds{field("AccessKeyId").value_or(""), field("SecretAccessKey").value_or(""),
                       field("SessionToken").value_or(""), std::nullopt};
  // The three belong together: AWS refuses temporary keys without their session token.
  if (creds.access_key_id.empty() || creds.secret_access_key.empty() || creds.session_token.empty()) {
    return Fail(fmt::format("{}: answer lacks AccessKeyId, SecretAccessKey or SessionToken", what), "aws-sts");
  }
  if (!SetExpiration(creds, field("Expiration"))) {
    return Fail(fmt::format("{}: malformed answer: Expiration is not a time", what), "aws-sts");
  }
  return creds;
}

// Credentials of a profile section. No value when the section names none; an
// error when its keys are incomplete or it asks for a kind of credentials
// this agent does not obtain (assumed roles from other profiles, SSO,
// processes).
Result<std::optional<AwsCredentials>> ProfileCredentials(const IniSection* section, const std::string& profile,
                                                         const std::string& path,
                                                         const AwsCredentialOptions& options) {
  // A null section means that the file has no such profile, which is no error.
  if (section == nullptr) return std::nullopt;
  const std::string origin = fmt::format("AWS profile \"{}\" in {}", profile, path);
  // A token file wins over static keys in the same section. Once it is set, a missing role_arn or
  // a failed exchange is an error, with no fall back to the keys.
  if (std::string token_file = Lookup(section, "web_identity_token_file"); !token_file.empty()) {
    WebIdentity identity{token_file, Lookup(section, "role_arn"), Lookup(section, "role_session_name"), origin};
    if (identity.role_arn.empty()) {
      return Fail(origin + " has web_identity_token_file but no role_arn", "aws-credentials");
    }
    auto creds = WebIdentityCredentials(identity, options);
    if (!creds) return std::unexpected(creds.error());
    return std::move(*creds);
  }
  AwsCredentials creds{Lookup(section, "aws_access_key_id"), Lookup(section, "aws_secret_access_key"),
                       Lookup(section, "aws_session_token"), std::nullopt};
  // A session token is passed along when present but is not required, as long-term keys have none.
  if (!creds.access_key_id.empty() && !creds.secret_access_key.empty()) return creds;
  // Both being set has returned above, so exactly one is set here.
  if (!creds.access_key_id.empty() || !creds.secret_access_key.empty()) {
    return Fail(origin + " has only one of aws_access_key_id and aws_secret_access_key", "aws-credentials");
  }
  // Looked at only when there are no static keys. Reporting these settings stops the search, so
  // the agent does not go on with credentials from a later source that the profile did not ask
  // for.
  for (const char* key : {"role_arn", "credential_process", "sso_session", "sso_start_url"}) {
    if (section->contains(key)) {
      return Fail(fmt::format("{} uses {}, which is not supported; give static keys, a web identity "
                              "or use the instance role",
                              origin, key),
                  "aws-credentials");
    }
  }
  return std::nullopt;
}

// ---- container credentials ----

struct ContainerEndpoint {
  std::string url;      // empty: none configured
  std::string display;  // scheme, host and port, for errors (the path may act as a secret)
};

// Decides which hosts may be used without TLS. It expects the host in lower case, with brackets
// around an IPv6 address. Other names are refused without a lookup, since inet_pton reads only
// numeric addresses.
bool AllowedPlainHttpHost(std::string host) {
  if (host == "localhost") return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    // "[::1]" becomes "::1", the form that inet_pton reads.
    host = host.substr(1, host.size() - 2);
    in6_addr addr{};
    in6_addr allowed{};
    if (inet_pton(AF_INET6, host.c_str(), &addr) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&addr)) return true;
    inet_pton(AF_INET6, "fd00:ec2::23", &allowed);
    // Compared as 16 bytes, so a longer spelling of the same address matches too.
    return IN6_ARE_ADDR_EQUAL(&addr, &allowed);
  }
  in_addr addr{};
  if (inet_pton(AF_INET, host.c_str(), &addr) != 1) return false;
  uint32_t ip = ntohl(addr.s_addr);
  return (ip >> 24) == 127 || host == "169.254.170.2" || host == "169.254.170.23";
}

Result<ContainerEndpoint> FindContainerEndpoint() {
  // The relative form wins when both variables are set, and the other one is then not looked at.
  std::string relative = GetEnv("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI");
  if (!relative.empty()) {
    // Anything but a path would let the variable move the request elsewhere
    // ("@host/..."), taking the authorization token along.
    if (relative.front() != '/' || HasControl(relative)) {
      return Fail("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI does not start with \"/\"", "aws-container");
    }
    return ContainerEndpoint{kContainerHost + relative, kContainerHost};
  }
  std::string full = GetEnv("AWS_CONTAINER_CREDENTIALS_FULL_URI");
  // An empty url tells the caller that no container endpoint is configured, which is not an error.
  if (full.empty()) return ContainerEndpoint{};
  UrlPtr url(curl_url(), &curl_url_cleanup);
  // Copies one part of the parsed URL and frees curl's string. A part the URL lacks, such as the
  // port, gives an empty string. Call it only once the URL has been set below.
  auto part = [&](CURLUPart which) -> std::string {
    char* value = nullptr;
    if (curl_url_get(url.get(), which, &value, 0) != CURLUE_OK || value == nullptr) return "";
    std::string out(value);
    curl_free(value);
    return out;
  };
  // The handle is tested first, as the later conditions use it.
  if (!url || HasControl(full) || curl_url_set(url.get(), CURLUPART_URL, full.c_str(), 0) != CURLUE_OK) {
    return Fail("AWS_CONTAINER_CREDENTIALS_FULL_URI is not a valid URL", "aws-container");
  }
  std::string scheme = Lower(part(CURLUPART_SCHEME));
  std::string host = Lower(part(CURLUPART_HOST));
  std::string port = part(CURLUPART_PORT);
  // Only these parts go into messages; the path, the query and any user name are left out.
  std::string display = scheme + "://" + host + (port.empty() ? "" : ":" + port);
  // With https any host is accepted; the list of hosts applies to plain http.
  if (scheme == "https") return ContainerEndpoint{full, display};
  if (scheme != "http") {
    return Fail(fmt::format("AWS_CONTAINER_CREDENTIALS_FULL_URI has the scheme {}; only http and https are "
                            "accepted",
                            text::Quote(scheme)),
                "aws-container");
  }
  if (!AllowedPlainHttpHost(host)) {
    return Fail(fmt::format("AWS_CONTAINER_CREDENTIALS_FULL_URI names {} over plain http; that is accepted only "
                            "for loopback addresses and the container hosts 169.254.170.2, 169.254.170.23 and "
                            "fd00:ec2::23",
                            text::Quote(host)),
                "aws-container");
  }
  return ContainerEndpoint{full, display};
}

// The Authorization value for the container endpoint: the token file's
// content (read anew each time, as it rotates), else the variable's value.
Result<std::string> ContainerAuthorization() {
  const std::string file = GetEnv("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE");
  // With neither variable set the token is empty, and the request goes out without an
  // Authorization header. A token file that is empty is an error instead.
  Result<std::string> token = file.empty() ? Result<std::string>(GetEnv("AWS_CONTAINER_AUTHORIZATION_TOKEN"))
                                           : ReadTokenFile(file, "container credentials authorization token");
  // A line break in the value could start a further header line. The file's content is already
  // trimmed, so only a break inside it fails, while the variable's value is taken as it stands.
  if (token && HasControl(*token)) {
    return Fail(fmt::format("container credentials: the authorization token from {} holds a line break or "
                            "another control character",
                            file.empty() ? "AWS_CONTAINER_AUTHORIZATION_TOKEN" : file),
                "aws-container");
  }
  return token;
}

// Makes one GET to an endpoint that FindContainerEndpoint has accepted, with the authorization
// token read just before. The options' container_timeout bounds the whole request.
Result<AwsCredentials> ContainerCredentials(const ContainerEndpoint& endpoint, const AwsCredentialOptions& options) {
  const std::string what = "container credentials endpoint " + endpoint.display;
  auto token = ContainerAuthorization();
  if (!token) return std::unexpected(token.error());
  net::GlobalInit();
  CurlPtr curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return Fail(what + ": cannot create a curl handle", "aws-container");
  SlistPtr headers(nullptr, &curl_slist_free_all);
  // The second header is added only when there is a token.
  if (!AppendHeader(headers, "Accept: application/json") ||
      (!token->empty() && !AppendHeader(headers, "Authorization: " + *token))) {
    return Fail(what + ": out of memory", "aws-container");
  }
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, endpoint.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  ApplyAwsNetworkSettings(h);
  curl_easy_setopt(h, CURLOPT_PROXY, "");  // a local service: never through a proxy
  // A container_timeout of 1 s also limits connecting to 1 s; one of 5 s leaves the 2 s limit in
  // place.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(
                       std::min<std::chrono::milliseconds>(kContainerConnectTimeout, options.container_timeout).count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.container_timeout.count()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  auto reply = PerformAwsRequest(h, what, kMaxCredentialReplyBytes);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status != 200) {
    std::string text = fmt::format("{}: HTTP status {}", what, reply->status);
    auto doc = nlohmann::json::parse(reply->body, nullptr, /*allow_exceptions=*/false);
    // Both spellings are tried, code before message. A body that is not a JSON object adds
    // nothing, and the status alone is reported.
    for (const char* key : {"code", "Code", "message", "Message"}) {
      auto it = doc.is_object() ? doc.find(key) : doc.end();
      if (it != doc.end() && it->is_string()) text += ": " + ServiceText(it->get<std::string>(), {*token});
    }
    return Fail(std::move(text), "aws-container");
  }
  return DecodeCredentialDocument(reply->body, what, "aws-container");
}

// ---- instance metadata service ----

// What the curl callbacks collect.
struct ReplySink {
  AwsHttpReply reply;
  // PerformAwsRequest replaces this with its caller's limit.
  size_t max_bytes = kMaxAwsReplyBytes;
  // Tells a transfer stopped by the limit from other write errors, which curl reports with the
  // same code.
  bool too_large = false;
};

// Called by curl for each piece of the body, with user set to the sink of the running request. A
// return value other than len makes curl stop with a write error.
size_t AppendBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<ReplySink*>(user);
  size_t len = size * count;
  // Checked before appending, so the body never grows past the limit.
  if (sink->reply.body.size() + len > sink->max_bytes) {
    sink->too_large = true;
    return 0;  // aborts the transfer
  }
  sink->reply.body.append(data, len);
  return len;
}

// Called by curl for each header line, the status line included. It must return the full size, or
// curl ends the transfer.
size_t ReadHeader(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<ReplySink*>(user);
  std::string_view line(data, size * count);
  constexpr std::string_view kErrorType = "x-amzn-errortype:";
  if (line.starts_with("HTTP/")) {
    sink->reply.error_type.clear();  // a new answer (after 100 Continue, say)
  } else if (line.size() > kErrorType.size() && Lower(line.substr(0, kErrorType.size())) == kErrorType) {
    std::string_view value = Trim(line.substr(kErrorType.size()));
    // Keeps what stands before the first colon: "AccessDenied:details" gives "AccessDenied".
    sink->reply.error_type = std::string(value.substr(0, value.find(':')));
  }
  return size * count;
}

// An IMDSv2 session: a token first, then GETs that carry it.
class Imds {
 public:
  // The only way to a usable session: it settles the endpoint, fetches the token, and fails when
  // any of this does, so that Get can count on both fields.
  static Result<Imds> Open() {
    if (Lower(GetEnv("AWS_EC2_METADATA_DISABLED")) == "true") {
      return Fail("the instance metadata service is disabled by AWS_EC2_METADATA_DISABLED",
                  "aws-imds");
    }
    Imds imds;
    imds.endpoint_ = GetEnv("AWS_EC2_METADATA_SERVICE_ENDPOINT");
    if (imds.endpoint_.empty()) imds.endpoint_ = kImdsDefaultEndpoint;
    while (imds.endpoint_.ends_with('/')) imds.endpoint_.pop_back();
    // Asks for a token that lasts 21600 seconds, which is 6 hours. The session does not renew it;
    // a new Open gets a new one.
    auto token = imds.Request("PUT", "/latest/api/token", "X-aws-ec2-metadata-token-ttl-seconds: 21600");
    if (!token) return std::unexpected(token.error());
    imds.token_ = std::string(Trim(*token));
    if (imds.token_.empty()) return Fail("instance metadata service: empty session token", "aws-imds");
    return imds;
  }

  // path must begin with '/', as it is appended to an endpoint without a trailing one.
  Result<std::string> Get(const std::string& path) {
    return Request("GET", path, "X-aws-ec2-metadata-token: " + token_);
  }

 private:
  // Serves both the token PUT and the later GETs; header is the one line that differs between
  // them. Each call uses a curl handle of its own, so the session holds nothing but its two
  // strings.
  Result<std::string> Request(const char* method, const std::string& path, const std::string& header) {
    net::GlobalInit();
    CurlPtr curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) return Fail("instance metadata service: cannot create a curl handle", "aws-imds");
    SlistPtr headers(nullptr, &curl_slist_free_all);
    // The two names without a value make curl leave out headers it would add by itself to a
    // request with form data.
    for (const std::string& h : {header, std::string("Content-Type:"), std::string("Expect:")}) {
      if (!AppendHeader(headers, h)) return Fail("instance metadata service: out of memory", "aws-imds");
    }
    std::string url = endpoint_ + path;
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_PROXY, "");  // a link-local service: never through a proxy
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kImdsConnectTimeoutMs);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kImdsTimeoutMs);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    // Setting POSTFIELDS turns the request into a POST with an empty body, and CUSTOMREQUEST
    // replaces the method's name with PUT.
    if (std::string_view(method) == "PUT") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L);
    }
    auto reply = PerformAwsRequest(h, fmt::format("instance metadata service: {} {}", method, path),
                                   kMaxCredentialReplyBytes);
    if (!reply) return std::unexpected(reply.error());
    // The body is left out of the message; method, path and status are enough to tell which step
    // failed.
    if (reply->status != 200) {
      return Fail(fmt::format("instance metadata service: {} {}: HTTP status {}", method, path, reply->status),
                  "aws-imds");
    }
    return std::move(reply->body);
  }

  // Kept without a trailing slash.
  std::string endpoint_;
  std::string token_;
};

// Asks for the list of roles under base, then for the credential document of the first one. Both
// GETs share the token of one session.
Result<AwsCredentials> ImdsCredentials() {
  auto imds = Imds::Open();
  if (!imds) return std::unexpected(imds.error());
  const std::string base = "/latest/meta-data/iam/security-credentials/";
  auto roles = imds->Get(base);
  if (!roles) return std::unexpected(roles.error());
  std::string_view list = Trim(*roles);
  // Only the first line counts. Without a line break find gives npos, and the whole text is the
  // name.
  std::string role(Trim(list.substr(0, list.find('\n'))));
  if (role.empty()) return Fail("instance metadata service: no instance role attached", "aws-imds");
  auto body = imds->Get(base + role);
  if (!body) return std::unexpected(body.error());
  return DecodeCredentialDocument(*body, fmt::format("instance metadata service: credentials for role {}", role),
                                  "aws-imds");
}

}  // namespace

// Letters, digits and '-' are all that a name such as us-east-1 needs. This keeps out '.', '/',
// ':' and '@', which would change the host of a URL built from it.
bool ValidAwsRegion(std::string_view region) {
  if (region.empty() || region.size() > 64) return false;
  return std::ranges::all_of(region, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; });
}

// A region such as cn-north-1 gets the separate domain for China. Check the region with
// ValidAwsRegion first, as it is put into the URL unchanged.
std::string AwsServiceEndpoint(std::string_view service, std::string_view region) {
  const char* domain = region.starts_with("cn-") ? "amazonaws.com.cn" : "amazonaws.com";
  return fmt::format("https://{}.{}.{}/", service, region, domain);
}

// service is put into the variable's name unchanged, so it must be in upper case: "STS" asks for
// AWS_ENDPOINT_URL_STS. An empty result means no override.
std::string AwsEndpointOverride(std::string_view service) {
  std::string endpoint = GetEnv(fmt::format("AWS_ENDPOINT_URL_{}", service).c_str());
  return endpoint.empty() ? GetEnv("AWS_ENDPOINT_URL") : endpoint;
}

void ApplyAwsNetworkSettings(CURL* curl) {
  // Hosts curl must reach directly although a proxy is configured in the
  // environment: those of no_proxy plus the loopback names, as the AWS tools do.
  std::string no_proxy = GetEnv("no_proxy");
  if (no_proxy.empty()) no_proxy = GetEnv("NO_PROXY");
  if (no_proxy != "*") no_proxy += std::string(no_proxy.empty() ? "" : ",") + "localhost,127.0.0.1,::1";
  // This option takes the place of the environment variable, which is why its content had to be
  // carried over.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, no_proxy.c_str());  // curl keeps its own copy
  if (std::string ca_bundle = GetEnv("AWS_CA_BUNDLE"); !ca_bundle.empty()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca_bundle.c_str());
  }
}

// Makes a service's text fit for one line of an error: it is cut to 512 bytes and its control
// characters become spaces.
std::string SanitizeAwsText(std::string_view text) {
  std::string out(text.substr(0, kMaxServiceText));
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  // Marks the cut, so a result has at most 515 bytes.
  if (text.size() > kMaxServiceText) out += "...";
  return out;
}

// Runs a handle on which the caller has set the URL, headers, timeouts and method. A result means
// only that an answer came in; an HTTP error status is no failure here, so callers must check
// status themselves.
Result<AwsHttpReply> PerformAwsRequest(CURL* curl, std::string_view what, size_t max_bytes) {
  ReplySink sink;
  sink.max_bytes = max_bytes;
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &AppendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &ReadHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &sink);
  CURLcode rc = curl_easy_perform(curl);
  // The buffer is local while the handle belongs to the caller, so curl must not keep the pointer
  // after the return.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  // Tested before rc, because stopping the transfer also makes curl return a write error, which
  // would hide the reason.
  if (sink.too_large) {
    return Fail(fmt::format("{}: answer larger than {} bytes", what, max_bytes), "http");
  }
  if (rc != CURLE_OK) {
    // Sorts curl's codes into a few causes; the rest keep Cause::None and are told apart only by
    // the message.
    Cause cause = Cause::None;
    switch (rc) {
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
        cause = Cause::NameResolution;
        break;
      case CURLE_COULDNT_CONNECT:
        cause = Cause::ConnectionRefused;
        break;
      case CURLE_OPERATION_TIMEDOUT:
        cause = Cause::Timeout;
        break;
      case CURLE_PARTIAL_FILE:
      case CURLE_GOT_NOTHING:
        cause = Cause::Eof;
        break;
      default:
        break;
    }
    // curl's buffer has the more detailed text but may be left empty, and then the general text
    // for the code is used.
    return Fail(fmt::format("{}: {}", what, error[0] != '\0' ? error : curl_easy_strerror(rc)), "http", cause);
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &sink.reply.status);
  return std::move(sink.reply);
}

// Returns the first non-empty value and does not check its form; StsEndpoint does that with
// ValidAwsRegion before it uses one.
Result<std::string> ResolveAwsRegion() {
  for (const char* variable : {"AWS_REGION", "AWS_DEFAULT_REGION"}) {
    if (std::string region = GetEnv(variable); !region.empty()) return region;
  }
  const std::string profile = ProfileName();
  const std::string config_path = SharedFilePath("AWS_CONFIG_FILE", "config");
  IniFile config = ReadIniFile(config_path);
  if (std::string region = Lookup(ConfigProfile(config, profile), "region"); !region.empty()) return region;

  auto imds = Imds::Open();
  // An error from Open is carried into this result, so the message at the end gives the reason for
  // either failure.
  Result<std::string> region = imds ? imds->Get("/latest/meta-data/placement/region")
                                    : std::unexpected(imds.error());
  // White space around the answer is removed, and an answer of white space alone counts as none.
  if (region && !Trim(*region).empty()) return std::string(Trim(*region));
  std::string why = region ? "it gave none" : region.error().message;
  return Fail(fmt::format("missing AWS region: none in AWS_REGION, AWS_DEFAULT_REGION or {} (profile \"{}\"), "
                          "nor from the instance metadata service ({})",
                          DisplayPath(config_path, "config"), profile, why),
              "aws-config");
}

// Runs the same checks as the credential search but makes no request. An empty string means that
// none is configured.
Result<std::string> ContainerCredentialsUrl() {
  auto endpoint = FindContainerEndpoint();
  if (!endpoint) return std::unexpected(endpoint.error());
  return std::move(endpoint->url);
}

// Each source is asked only after the earlier ones gave no credentials, so their order decides
// which wins. Reordering them would change which identity an existing setup gets.
Result<AwsCredentials> ResolveAwsCredentials(const AwsCredentialOptions& options) {
  AwsCredentials env{GetEnv("AWS_ACCESS_KEY_ID"), GetEnv("AWS_SECRET_ACCESS_KEY"), GetEnv("AWS_SESSION_TOKEN"),
                     std::nullopt};
  // With only one of the two keys set, the environment counts as having none and the search goes
  // on.
  if (!env.access_key_id.empty() && !env.secret_access_key.empty()) return env;

  const std::string profile = ProfileName();
  const std::string credentials_path = SharedFilePath("AWS_SHARED_CREDENTIALS_FILE", "credentials");
  IniFile credentials = ReadIniFile(credentials_path);
  // Heads in the credentials file are the bare profile name, while the config file writes "profile
  // NAME", which ConfigProfile handles.
  auto it = credentials.find(profile);
  auto from_credentials = ProfileCredentials(it == credentials.end() ? nullptr : &it->second, profile,
                                             DisplayPath(credentials_path, "credentials"), options);
  // The result has two layers: the outer one holds an error, which ends the search, and the inner
  // one is empty when the section names no credentials.
  if (!from_credentials) return std::unexpected(from_credentials.error());
  if (*from_credentials) return std::move(**from_credentials);

  const std::string config_path = SharedFilePath("AWS_CONFIG_FILE", "config");
  IniFile config = ReadIniFile(config_path);
  // config must stay alive during this call, as ConfigProfile returns a pointer into it.
  auto from_config = ProfileCredentials(ConfigProfile(config, profile), profile, DisplayPath(config_path, "config"),
                                        options);
  if (!from_config) return std::unexpected(from_config.error());
  if (*from_config) return std::move(**from_config);

  // Asked after both files, so a profile with keys wins over these variables.
  if (std::string token_file = GetEnv("AWS_WEB_IDENTITY_TOKEN_FILE"); !token_file.empty()) {
    WebIdentity identity{token_file, GetEnv("AWS_ROLE_ARN"), GetEnv("AWS_ROLE_SESSION_NAME"),
                         "AWS_WEB_IDENTITY_TOKEN_FILE"};
    if (identity.role_arn.empty()) {
      return Fail("AWS_WEB_IDENTITY_TOKEN_FILE is set but AWS_ROLE_ARN is not", "aws-credentials");
    }
    return WebIdentityCredentials(identity, options);
  }

  auto container = FindContainerEndpoint();
  if (!container) return std::unexpected(container.error());
  // Once an endpoint is configured its result is final, and a failure does not lead on to the
  // metadata service.
  if (!container->url.empty()) return ContainerCredentials(*container, options);

  auto from_imds = ImdsCredentials();
  if (from_imds) return from_imds;
  // The last source's error is put into a message that lists all the places searched, since that
  // error alone would suggest that only the metadata service was asked.
  return Fail(fmt::format("no AWS credentials: none in the environment, {} or {} (profile \"{}\"), no web "
                          "identity or container credentials configured, nor from the instance metadata "
                          "service ({})",
                          DisplayPath(credentials_path, "credentials"), DisplayPath(config_path, "config"),
                          profile, from_imds.error().message),
              "aws-credentials");
}

}  // namespace hm::config
