// AWS credentials, the settings of the sources that fetch them, and what
// those sources share in reading them: token files, expiration times and
// the JSON credential document.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace hm::config {

struct AwsCredentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // empty for long-term keys
  // When temporary credentials stop working; none for long-term keys.
  std::optional<std::chrono::system_clock::time_point> expiration;
};

struct AwsCredentialOptions {
  // Region of the STS endpoint for web identity; when empty it is resolved
  // as ResolveAwsRegion does, and without one the global endpoint serves.
  std::string region;
  // Whole-request limits of the container credentials endpoint and of STS.
  std::chrono::milliseconds container_timeout{std::chrono::seconds(5)};
  std::chrono::milliseconds sts_timeout{std::chrono::seconds(30)};
};

namespace aws {

// Credential documents are a few kilobytes.
inline constexpr size_t kMaxCredentialReplyBytes = 64 << 10;

// A small secret file (a token), read whole. Links are followed: orchestrators
// project such files through symbolic links that they swap on rotation.
// `what` names the file in errors.
Result<std::string> ReadTokenFile(const std::string& path, const std::string& what);

// Times in the forms AWS services write: 2006-01-02T15:04:05Z, with an
// optional fraction of a second and a numeric offset in place of the Z.
// A time outside what the clock holds is clamped into 1678-01-01 to
// 2262-01-01: a year-9999 expiration means one that never comes, and a
// year-1 one credentials already expired, which is what the clamped times
// still say.
std::optional<std::chrono::system_clock::time_point> ParseAwsTime(std::string_view s);

// Reads the Expiration text of an answer into creds; false when malformed.
bool SetExpiration(AwsCredentials& creds, const std::optional<std::string>& text);

// The credential document of the instance metadata service and of container
// credentials endpoints: a JSON object with AccessKeyId, SecretAccessKey,
// Token and Expiration, and on the metadata service a Code that is "Success".
// The body holds the secret: errors name fields, never its content.
Result<AwsCredentials> DecodeCredentialDocument(std::string_view body, const std::string& what, const char* kind);

}  // namespace aws
}  // namespace hm::config
