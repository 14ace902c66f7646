// Region and credentials for the AWS clients of the agent, found where the
// usual AWS tools look for them: environment variables, the shared config and
// credentials files, and the instance metadata service (IMDSv2).
//
// Errors never carry a secret access key or a session token.
#pragma once

#include <curl/curl.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace hm::config {

struct AwsCredentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // empty for long-term keys
};

// The region, from the first of: AWS_REGION, AWS_DEFAULT_REGION, the shared
// config file (AWS_CONFIG_FILE or ~/.aws/config; section [default] or
// [profile NAME] with NAME from AWS_PROFILE), the instance metadata service.
Result<std::string> ResolveAwsRegion();

// The credentials, from the first of: AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY
// (+ AWS_SESSION_TOKEN); the shared credentials file
// (AWS_SHARED_CREDENTIALS_FILE or ~/.aws/credentials, section [NAME] with NAME
// from AWS_PROFILE, default "default"); static keys in that profile of the
// shared config file; the instance role from the instance metadata service.
// The metadata service is at http://169.254.169.254 unless
// AWS_EC2_METADATA_SERVICE_ENDPOINT names another, and is not asked when
// AWS_EC2_METADATA_DISABLED is "true".
Result<AwsCredentials> ResolveAwsCredentials();

// The answer to one HTTP exchange, as the AWS clients here need it.
struct AwsHttpReply {
  long status = 0;
  std::string body;
  std::string error_type;  // x-amzn-ErrorType header, up to its first ':'
};

// Runs a prepared curl handle and collects the answer (the body up to a
// fixed bound). Transfer failures become errors that start with `what` and
// carry their network cause; the handle's URL may appear in them, so it must
// not hold secrets.
Result<AwsHttpReply> PerformAwsRequest(CURL* curl, std::string_view what);

}  // namespace hm::config
