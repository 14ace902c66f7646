#include "config/aws/credentials.h"

#include <fmt/format.h>

#include <cctype>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/strings.h"
#include "config/aws/http.h"

namespace hm::config::aws {
namespace {

using Clock = std::chrono::system_clock;

// Tokens of identity providers stay well below the 20000 characters STS
// accepts.
constexpr size_t kMaxTokenFileBytes = 64 << 10;

// The span an expiration is kept within. The clock counts nanoseconds in 64
// bits (1677-09-21 to 2262-04-11); these whole years inside it leave room for
// the refresh margin that callers subtract.
constexpr auto kEarliestTime = std::chrono::sys_days(std::chrono::year(1678) / 1 / 1);
constexpr auto kLatestTime = std::chrono::sys_days(std::chrono::year(2262) / 1 / 1);

}  // namespace

Result<std::string> ReadTokenFile(const std::string& path, const std::string& what) {
  auto content = ReadRegularFile(path, kMaxTokenFileBytes);
  if (!content) {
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
  if (content->size() > kMaxTokenFileBytes) {
    return Fail(fmt::format("{}: {} is larger than {} bytes", what, path, kMaxTokenFileBytes), "aws-credentials");
  }
  std::string token(Trim(*content));
  if (token.empty()) return Fail(fmt::format("{}: {} is empty", what, path), "aws-credentials");
  return token;
}

std::optional<Clock::time_point> ParseAwsTime(std::string_view s) {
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
  if (!number(0, 4, y) || s.size() < 20 || s[4] != '-' || !number(5, 2, mo) || s[7] != '-' || !number(8, 2, d) ||
      (s[10] != 'T' && s[10] != 't') || !number(11, 2, h) || s[13] != ':' || !number(14, 2, mi) || s[16] != ':' ||
      !number(17, 2, sec)) {
    return std::nullopt;
  }
  size_t pos = 19;
  std::chrono::nanoseconds fraction{0};
  if (s[pos] == '.') {
    size_t start = ++pos;
    for (int64_t scale = 100000000; pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos])); ++pos) {
      fraction += std::chrono::nanoseconds((s[pos] - '0') * scale);
      scale /= 10;
    }
    if (pos == start) return std::nullopt;
  }
  std::chrono::minutes offset{0};
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh = 0, om = 0;
    if (!number(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !number(pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = std::chrono::minutes((s[pos] == '-' ? -1 : 1) * (oh * 60 + om));
    pos += 6;
  } else {
    return std::nullopt;
  }
  std::chrono::year_month_day date{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
                                   std::chrono::day(static_cast<unsigned>(d))};
  if (pos != s.size() || !date.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  // Whole seconds in 64 bits hold any four-digit year; nanoseconds do not.
  const std::chrono::sys_seconds whole = std::chrono::sys_days(date) + std::chrono::hours(h) +
                                         std::chrono::minutes(mi) + std::chrono::seconds(sec) - offset;
  if (whole < kEarliestTime) return Clock::time_point(kEarliestTime);
  if (whole >= kLatestTime) return Clock::time_point(kLatestTime);
  return Clock::time_point(whole) + std::chrono::duration_cast<Clock::duration>(fraction);
}

bool SetExpiration(AwsCredentials& creds, const std::optional<std::string>& text) {
  if (!text) return true;
  creds.expiration = ParseAwsTime(*text);
  return creds.expiration.has_value();
}

Result<AwsCredentials> DecodeCredentialDocument(std::string_view body, const std::string& what, const char* kind) {
  auto doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return Fail(fmt::format("{}: malformed answer: not a JSON object", what), kind);
  std::string wrong;
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    if (wrong.empty()) wrong = key;
    return std::nullopt;
  };
  if (std::string code = text("Code").value_or(""); !code.empty() && code != "Success") {
    return Fail(fmt::format("{}: not available: {}", what, SanitizeAwsText(code)), kind);
  }
  AwsCredentials creds{text("AccessKeyId").value_or(""), text("SecretAccessKey").value_or(""),
                       text("Token").value_or(""), std::nullopt};
  std::optional<std::string> expiration = text("Expiration");
  if (!wrong.empty()) return Fail(fmt::format("{}: malformed answer: {} is not a string", what, wrong), kind);
  if (creds.access_key_id.empty() || creds.secret_access_key.empty()) {
    return Fail(fmt::format("{}: answer lacks AccessKeyId or SecretAccessKey", what), kind);
  }
  if (!SetExpiration(creds, expiration)) {
    return Fail(fmt::format("{}: malformed answer: Expiration is not a time", what), kind);
  }
  return creds;
}

}  // namespace hm::config::aws
