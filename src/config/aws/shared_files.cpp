/*
 * Turns environment variables or one parsed profile section into credentials. ProfileCredentials
 * has three outcomes: credentials, an error, or no value, which leaves the caller free to try
 * another source. A web identity is handed to WebIdentityCredentials for an exchange at STS, while
 * static keys are returned as read.
 */
#include "config/aws/shared_files.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "config/aws/web_identity.h"

namespace hm::config::aws {

std::optional<AwsCredentials> EnvironmentCredentials() {
  AwsCredentials env{GetEnv("AWS_ACCESS_KEY_ID"), GetEnv("AWS_SECRET_ACCESS_KEY"), GetEnv("AWS_SESSION_TOKEN"),
                     std::nullopt};
  // A lone key counts as none here, while in a profile section it is an error.
  if (!env.access_key_id.empty() && !env.secret_access_key.empty()) return env;
  return std::nullopt;
}

Result<std::optional<AwsCredentials>> ProfileCredentials(const IniSection* section, const std::string& profile,
                                                         const std::string& path,
                                                         const AwsCredentialOptions& options) {
  if (section == nullptr) return std::nullopt;
  const std::string origin = fmt::format("AWS profile \"{}\" in {}", profile, path);
  // Tested first, so a token file wins over static keys in the same section.
  if (std::string tokenFile = Lookup(section, "web_identity_token_file"); !tokenFile.empty()) {
    WebIdentity identity{tokenFile, Lookup(section, "role_arn"), Lookup(section, "role_session_name"), origin};
    if (identity.role_arn.empty()) {
      return Fail(origin + " has web_identity_token_file but no role_arn", "aws-credentials");
    }
    auto creds = WebIdentityCredentials(identity, options);
    if (!creds) return std::unexpected(creds.error());
    return std::move(*creds);
  }
  AwsCredentials creds{Lookup(section, "aws_access_key_id"), Lookup(section, "aws_secret_access_key"),
                       Lookup(section, "aws_session_token"), std::nullopt};
  if (!creds.access_key_id.empty() && !creds.secret_access_key.empty()) return creds;
  if (!creds.access_key_id.empty() || !creds.secret_access_key.empty()) {
    return Fail(origin + " has only one of aws_access_key_id and aws_secret_access_key", "aws-credentials");
  }
  // Reached only without static keys: a section with both keys and a role_arn has already returned
  // its keys. contains() also catches a key whose value is empty.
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

}  // namespace hm::config::aws
