// Writer of the service's JSON encoding.
#include "api/json.h"
#include "base/json_error.h"

#include <openssl/evp.h>

#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "base/textform.h"

namespace hm::api {

namespace {

// Binary nodes with this subtype hold raw JSON text; those without one hold
// a byte array.
constexpr std::uint64_t kRawSubtype = 0x4a;

std::vector<std::uint8_t> ToBytes(std::string_view s) { return {s.begin(), s.end()}; }

// Valid JSON text without blanks between tokens, with the same escaping of
// "<", ">", "&", U+2028 and U+2029 inside strings as the rest of the output.
Status AppendRaw(std::string& out, std::string_view text) {
  // The parse only validates and its result is dropped. The loop below copies from the original
  // text, so number spelling, member order and repeated keys survive: 1.0 stays 1.0. The loop also
  // relies on this check, because it does no syntax checks of its own.
  try {
    [[maybe_unused]] const nlohmann::json parsed = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail("json: invalid raw JSON value: " + JsonErrorText(e.what()), "json");
  }
  // Blanks are dropped only while this is false, so {"a": "x y"} becomes {"a":"x y"}.
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!inString) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c == '"') inString = true;
      out += c;
      continue;
    }
    if (c == '\\') {  // an escape: copy it and the character it escapes
      out += c;
      out += text[++i];
    } else if (c == '"') {
      inString = false;
      out += c;
    } else if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
      out += text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      // U+2028 and U+2029 take three bytes in UTF-8. With the first at index 5, i becomes 7 here
      // and the loop's own increment moves on to 8.
      i += 2;
    } else {
      out += c;
    }
  }
  return {};
}

}  // namespace

// Walks the value recursively and stops at the first failure, which leaves the text written so far
// in out. A caller that passes its own buffer has to discard or cut back that tail.
Status AppendJson(std::string& out, const JsonValue& v) {
  using T = JsonValue::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      out += "null";
      return {};
    case T::boolean:
      out += v.get<bool>() ? "true" : "false";
      return {};
    case T::number_integer:
      fmt::format_to(std::back_inserter(out), "{}", v.get<std::int64_t>());
      return {};
    case T::number_unsigned:
      fmt::format_to(std::back_inserter(out), "{}", v.get<std::uint64_t>());
      return {};
    case T::number_float:
      return AppendJsonFloat(out, v.get<double>());
    case T::string:
      AppendJsonString(out, v.get_ref<const std::string&>());
      return {};
    case T::binary: {
      const auto& bin = v.get_binary();
      const std::string_view data(reinterpret_cast<const char*>(bin.data()), bin.size());
      // JsonRaw and JsonBytes both make binary nodes, and the subtype alone tells them apart. A
      // binary node with a different subtype is written as base64 too.
      if (bin.has_subtype() && bin.subtype() == kRawSubtype) return AppendRaw(out, data);
      AppendJsonBytes(out, data);
      return {};
    }
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        if (auto st = AppendJson(out, item); !st) return st;
      }
      out += ']';
      return {};
    }
    case T::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.get_ref<const JsonValue::object_t&>()) {
        if (!first) out += ',';
        first = false;
        AppendJsonString(out, key);
        out += ':';
        if (auto st = AppendJson(out, item); !st) return st;
      }
      out += '}';
      return {};
    }
  }
  return {};
}

void AppendJsonString(std::string& out, std::string_view s) {
  // Most texts need no escape at all: printable ASCII other than the quote,
  // the backslash and the three HTML characters.
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // Nothing has been appended yet, so a single such byte can hand the whole string to JsonQuote.
    // Bytes from 0x7f up are included because non-ASCII text may contain U+2028 or U+2029.
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      out += text::JsonQuote(s);
      return;
    }
  }
  out += '"';
  out += s;
  out += '"';
}

void AppendJsonBytes(std::string& out, std::string_view data) {
  const size_t at = out.size();
  out.resize(at + 4 * ((data.size() + 2) / 3) + 3);
  out[at] = '"';
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at + 1),
                      reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(at + 1 + static_cast<size_t>(n));
  out += '"';
}

Status AppendJsonFloat(std::string& out, double v) {
  // The check comes before any append, so a failure here leaves out unchanged.
  if (!std::isfinite(v)) return Fail("json: unsupported value: " + text::FormatFloat(v), "json");
  out += text::FormatJsonNumber(v);
  return {};
}

JsonValue JsonBytes(std::string_view data) { return JsonValue::binary(ToBytes(data)); }

JsonValue JsonRaw(std::string_view text) { return JsonValue::binary(ToBytes(text), kRawSubtype); }

JsonValue JsonStringMap(const std::map<std::string, std::string>& m) {
  JsonValue out = JsonValue::object();
  // ordered_json keeps insertion order, and std::map iterates by key, which is what makes the
  // output sorted.
  for (const auto& [key, value] : m) out[key] = value;
  return out;
}

// The buffer is local, so a failure part way through never hands partial text to the caller.
Result<std::string> EncodeJson(const JsonValue& v) {
  std::string out;
  if (auto st = AppendJson(out, v); !st) return std::unexpected(st.error());
  return out;
}

std::string Base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace hm::api
