// The two usage outputs: text for people, JSON for tools.
#include <fmt/format.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/textform.h"
#include "config/config.h"

namespace hm::config {
namespace {

// Width of the option column in the text usage.
constexpr size_t kHeadWidth = 30;

// Counts code points rather than bytes by skipping UTF-8 continuation bytes (10xxxxxx), so "é" (C3
// A9) counts as one column when the usage text is padded.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// The JSON writer leaves U+2028 and U+2029 raw; escape them so the output
// can be embedded in script text.
std::string EscapeLineSeparators(std::string s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Both separators take three bytes in UTF-8, E2 80 A8 and E2 80 A9. The bound on i + 2 keeps a
    // sequence cut off at the end from being read past; its bytes are copied as they are.
    if (static_cast<unsigned char>(s[i]) == 0xE2 && i + 2 < s.size() &&
        static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out += s[i];
  }
  return out;
}

}  // namespace

bool Config::IsHidden(std::string_view name) const {
  for (const auto& h : hidden_) {
    if (h == name) return true;
  }
  return false;
}

// The pointers lead into options_, whose map nodes stay put when further options are added.
std::vector<const Config::Option*> Config::Listed(bool all) const {
  std::vector<const Option*> out;
  for (const auto& [name, opt] : options_) {  // ascending by name
    if (all || !IsHidden(name)) out.push_back(&opt);
  }
  return out;
}

std::string Config::UsageText(bool all) const {
  std::string out = fmt::format("{} is {}\n\n", Name, Synopsis);
  const auto listed = Listed(all);
  for (const Option* opt : listed) {
    std::string head = fmt::format("  -{}={}", opt->name, text::Quote(opt->def_value));
    size_t width = RuneCount(head);
    // A head of 12 columns gets 18 blanks. One wider than 30 keeps its own line, and the usage
    // text starts in the same column on the next.
    if (width <= kHeadWidth) {
      head.append(kHeadWidth - width, ' ');
    } else {
      head += '\n';
      head.append(kHeadWidth, ' ');
    }
    out += head;
    out += ' ';
    out += opt->usage;
    out += '\n';
  }
  out += "\n  Flag";
  // "  Flag" and 25 blanks make 31 columns, the same as "  -", a name padded to 27 and one blank
  // in the rows below.
  out.append(25, ' ');
  out += "Current value\n";
  out.append(44, '-');
  out += '\n';
  for (const Option* opt : listed) {
    std::string value = sensitive_.contains(opt->name) ? "<sensitive>" : opt->value->String();
    out += fmt::format("  -{:<27} {}\n", opt->name, text::Quote(value));
  }
  return out;
}

std::string Config::UsageJSONText(bool all, bool indent) const {
  nlohmann::ordered_json doc;
  doc["name"] = Name;
  doc["version"] = Version;
  if (!Synopsis.empty()) doc["synopsis"] = Synopsis;
  doc["buildVersion"] = BuildVersion;
  auto options = nlohmann::ordered_json::array();
  for (const Option* opt : Listed(all)) {
    nlohmann::ordered_json o;
    o["name"] = opt->name;
    o["description"] = opt->usage;
    o["default"] = opt->def_value;
    // Without `all` the list holds public options only, so a scope would tell nothing.
    if (all) o["scope"] = IsHidden(opt->name) ? "hidden" : "public";
    options.push_back(std::move(o));
  }
  doc["options"] = std::move(options);
  // An indent of -1 writes everything on one line. Invalid UTF-8 is replaced by U+FFFD, where the
  // default handler would throw. Separators are escaped afterwards, in the finished text, because
  // the writer would double a backslash put in earlier.
  std::string text = doc.dump(indent ? 2 : -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return EscapeLineSeparators(std::move(text)) + "\n";
}

void Config::Usage(bool all) const {
  std::string text = UsageText(all);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void Config::UsageJSON(bool all, bool indent) const {
  std::string text = UsageJSONText(all, indent);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace hm::config
