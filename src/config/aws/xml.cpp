/*
 * Scans an XML document once from left to right and collects the text of its leaf elements by
 * path. ReadXmlLeaves keeps a stack of open element names, one text buffer, and a flag that tells
 * whether the innermost element has had a child. DecodeXmlText resolves the references in plain
 * text, and AppendUtf8 writes the code points they stand for. The first construct that is refused
 * ends the scan with an error.
 */
#include "config/aws/xml.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <vector>

#include "base/strings.h"

namespace hm::config::aws {
namespace {

constexpr size_t kMaxXmlDepth = 16;

// Drops a namespace prefix: "sts:Code" becomes "Code".
std::string_view LocalName(std::string_view name) {
  size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Writes one code point as one to four bytes: U+20AC becomes E2 82 AC. The caller must keep cp at
// or below 0x10FFFF.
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
  static const std::map<std::string_view, char> kNamed = {{"lt", '<'},
                                                          {"gt", '>'},
                                                          {"amp", '&'},
                                                          {"quot", '"'},
                                                          {"apos", '\''}};
  for (size_t i = 0; i < in.size();) {
    if (in[i] != '&') {
      out += in[i++];
      continue;
    }
    size_t semi = in.find(';', i);
    // The limit leaves room for "&#x10FFFF;", where semi - i is 9.
    if (semi == std::string_view::npos || semi - i > 10) return false;
    std::string_view ref = in.substr(i + 1, semi - i - 1);
    i = semi + 1;
    if (auto named = kNamed.find(ref); named != kNamed.end()) {
      out += named->second;
      continue;
    }
    if (ref.size() < 2 || ref[0] != '#') return false;
    // Only a lower-case x marks hex, as in XML; "&#X41;" fails at the X.
    bool hex = ref[1] == 'x';
    std::string_view digits = ref.substr(hex ? 2 : 1);
    if (digits.empty()) return false;
    uint32_t cp = 0;
    for (char c : digits) {
      int v = std::isdigit(static_cast<unsigned char>(c))           ? c - '0'
              : hex && std::isxdigit(static_cast<unsigned char>(c)) ? std::tolower(c) - 'a' + 10
                                                                    : -1;
      if (v < 0) return false;
      cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(v);
      // Checked after each digit, so cp cannot overflow 32 bits.
      if (cp > 0x10FFFF) return false;
    }
    // XML allows neither NUL nor lone surrogates as characters.
    if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    AppendUtf8(out, cp);
  }
  return true;
}

}  // namespace

Result<std::map<std::string, std::string>> ReadXmlLeaves(std::string_view doc) {
  auto fail = [](std::string_view why) { return Fail(std::string(why), "xml"); };
  std::map<std::string, std::string> leaves;
  std::vector<std::string> open;  // local names of the open elements
  auto path = [&] {
    std::string out;
    for (const std::string& name : open) out += (out.empty() ? "" : "/") + name;
    return out;
  };
  std::string text;        // of the innermost open element
  bool hasChild = false;   // of the innermost open element
  bool seenRoot = false;
  size_t i = 0;
  while (i < doc.size()) {
    if (doc[i] != '<') {
      size_t next = std::min(doc.find('<', i), doc.size());
      std::string_view chunk = doc.substr(i, next - i);
      i = next;
      // Outside the root only white space may stand between tags.
      if (open.empty()) {
        if (!Trim(chunk).empty()) return fail("text outside the root element");
      } else if (!DecodeXmlText(chunk, text)) {
        return fail("invalid character reference");
      }
      continue;
    }
    std::string_view rest = doc.substr(i);
    // Searching from behind the opening mark keeps "<!-->" from counting as a closed comment.
    auto skipTo = [&](std::string_view start, std::string_view end) -> bool {
      size_t at = doc.find(end, i + start.size());
      if (at == std::string_view::npos) return false;
      i = at + end.size();
      return true;
    };
    if (rest.starts_with("<?")) {
      if (!skipTo("<?", "?>")) return fail("unterminated processing instruction");
      continue;
    }
    if (rest.starts_with("<!--")) {
      if (!skipTo("<!--", "-->")) return fail("unterminated comment");
      continue;
    }
    if (rest.starts_with("<![CDATA[")) {
      // Saved before skipTo moves i past "]]>"; the content then ends at i - 3 and is appended
      // without decoding references.
      size_t start = i + 9;
      if (open.empty() || !skipTo("<![CDATA[", "]]>")) return fail("misplaced or unterminated CDATA section");
      text.append(doc.substr(start, i - 3 - start));
      continue;
    }
    // This test must follow those for comments and CDATA, which also begin with "<!".
    if (rest.starts_with("<!")) return fail("document type declarations are not accepted");

    size_t j = i + 1;
    // Quotes are tracked because '>' may stand inside an attribute value.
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
      if (open.empty() || LocalName(Trim(tag.substr(1))) != open.back()) return fail("mismatched end tag");
      // The end tag of a parent records nothing; path() needs the closing name still on the stack.
      if (!hasChild) leaves.try_emplace(path(), std::move(text));
      open.pop_back();
      // A moved-from string has unspecified content, so it is cleared before it is used again.
      text.clear();
      hasChild = true;  // of the parent, now innermost
      continue;
    }
    // "<A/>" is a leaf with empty text, opened and closed in one step.
    bool selfClosing = tag.ends_with('/');
    if (selfClosing) tag.remove_suffix(1);
    std::string_view name = tag.substr(0, tag.find_first_of(" \t\r\n"));
    if (name.empty()) return fail("a tag without a name");
    if (open.empty() && seenRoot) return fail("more than one root element");
    if (open.size() >= kMaxXmlDepth) return fail("elements nested too deeply");
    seenRoot = true;
    open.emplace_back(LocalName(name));
    text.clear();
    hasChild = false;
    if (selfClosing) {
      leaves.try_emplace(path(), "");
      open.pop_back();
      hasChild = true;
    }
  }
  if (!seenRoot) return fail("no root element");
  // A document cut off between two tags ends here.
  if (!open.empty()) return fail("unterminated element");
  return leaves;
}

}  // namespace hm::config::aws
