// Default and debugging forms of lists, string maps and records.
#include "base/textform.h"

namespace hm::text {

// Items go in unquoted, so the lists {"a b"} and {"a", "b"} both print as [a b].
std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

std::string FormatMap(const std::map<std::string, std::string>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [key, value] : m) {
    if (!first) out += ' ';
    first = false;
    out += key;
    out += ':';
    out += value;
  }
  out += ']';
  return out;
}

std::string FormatMapDebug(const std::map<std::string, std::string>& m) {
  std::string out = "map[string]string{";
  bool first = true;
  for (const auto& [key, value] : m) {
    if (!first) out += ", ";
    first = false;
    out += Quote(key);
    out += ':';
    out += Quote(value);
  }
  out += '}';
  return out;
}

DebugRecord::DebugRecord(std::string_view typeName) : out_(typeName) { out_ += '{'; }

// Every Field overload ends here, which keeps the separator and first_ in one place. The form is
// written as given, so text has to be quoted before the call.
DebugRecord& DebugRecord::Raw(std::string_view name, std::string_view form) {
  if (!first_) out_ += ", ";
  first_ = false;
  out_ += name;
  out_ += ':';
  out_ += form;
  return *this;
}

DebugRecord& DebugRecord::Field(std::string_view name, std::string_view text) { return Raw(name, Quote(text)); }

// Without this overload a string literal would pick the bool one, since pointer to bool is a
// standard conversion and beats the one to string_view. Null prints as <nil> without quotes,
// unlike any text.
DebugRecord& DebugRecord::Field(std::string_view name, const char* text) {
  if (text == nullptr) return Raw(name, kNil);
  return Field(name, std::string_view(text));
}

DebugRecord& DebugRecord::Field(std::string_view name, int64_t v) { return Raw(name, std::to_string(v)); }

DebugRecord& DebugRecord::Field(std::string_view name, uint64_t v) { return Raw(name, std::to_string(v)); }

DebugRecord& DebugRecord::Field(std::string_view name, bool v) { return Raw(name, v ? "true" : "false"); }

DebugRecord& DebugRecord::Field(std::string_view name, double v) { return Raw(name, FormatFloatOption(v)); }

// The closing brace goes on a copy, so out_ stays open and more fields can be added after a call.
std::string DebugRecord::str() const { return out_ + '}'; }

}  // namespace hm::text
