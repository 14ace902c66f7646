// Region and credentials for the AWS clients of the agent, found where the
// usual AWS tools look for them: environment variables, the shared config and
// credentials files, a web identity token exchanged at STS, the container
// credentials endpoint, and the instance metadata service (IMDSv2).
//
// Errors never carry a secret access key, a session token, a web identity
// token or a container authorization token.
#pragma once

#include <curl/curl.h>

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

// The region, from the first of: AWS_REGION, AWS_DEFAULT_REGION, the shared
// config file (AWS_CONFIG_FILE or ~/.aws/config; section [default] or
// [profile NAME] with NAME from AWS_PROFILE), the instance metadata service.
Result<std::string> ResolveAwsRegion();

struct AwsCredentialOptions {
  // Region of the STS endpoint for web identity; when empty it is resolved
  // as ResolveAwsRegion does, and without one the global endpoint serves.
  std::string region;
  // Whole-request limits of the container credentials endpoint and of STS.
  std::chrono::milliseconds container_timeout{std::chrono::seconds(5)};
  std::chrono::milliseconds sts_timeout{std::chrono::seconds(30)};
};

// The credentials, from the first source that is present, in the order of
// the standard AWS default chain:
//  1. AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY (+ AWS_SESSION_TOKEN);
//  2. the shared credentials file (AWS_SHARED_CREDENTIALS_FILE or
//     ~/.aws/credentials, section [NAME] with NAME from AWS_PROFILE, default
//     "default"), then that profile of the shared config file: static keys,
//     or web_identity_token_file with role_arn (and role_session_name);
//  3. web identity: AWS_WEB_IDENTITY_TOKEN_FILE with AWS_ROLE_ARN (and
//     AWS_ROLE_SESSION_NAME), exchanged by an unsigned
//     AssumeRoleWithWebIdentity call at https://sts.<region>.amazonaws.com/
//     unless AWS_ENDPOINT_URL_STS, else AWS_ENDPOINT_URL, names another;
//  4. the container credentials endpoint (see ContainerCredentialsUrl), with
//     AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE's content, else
//     AWS_CONTAINER_AUTHORIZATION_TOKEN, as the Authorization header;
//  5. the instance role from the instance metadata service, at
//     http://169.254.169.254 unless AWS_EC2_METADATA_SERVICE_ENDPOINT names
//     another, and not asked when AWS_EC2_METADATA_DISABLED is "true".
// A source that is configured but fails (a half key pair, an unreadable
// token file, an error answer) ends the search with its error.
Result<AwsCredentials> ResolveAwsCredentials(const AwsCredentialOptions& options = {});

// The URL of the container credentials endpoint: http://169.254.170.2 with
// AWS_CONTAINER_CREDENTIALS_RELATIVE_URI (which must start with "/"), else
// AWS_CONTAINER_CREDENTIALS_FULL_URI. A full URI over plain http must name a
// loopback address, localhost or a well-known container host (169.254.170.2,
// 169.254.170.23, fd00:ec2::23), since the authorization token goes along.
// Empty when neither variable is set.
Result<std::string> ContainerCredentialsUrl();

// Whether a region name is safe to put into a host name: letters, digits and
// '-', at most 64 characters.
bool ValidAwsRegion(std::string_view region);

// The regional endpoint of an AWS service: https://<service>.<region>.amazonaws.com/
// (amazonaws.com.cn in the China regions). The region must be valid.
std::string AwsServiceEndpoint(std::string_view service, std::string_view region);

// The endpoint override for one AWS service: AWS_ENDPOINT_URL_<SERVICE>,
// else AWS_ENDPOINT_URL; empty when neither is set.
std::string AwsEndpointOverride(std::string_view service);

// Network settings every request to a remote AWS service shares: hosts of
// no_proxy plus the loopback names go direct although a proxy is configured,
// and AWS_CA_BUNDLE, when set, names the certificate authorities.
void ApplyAwsNetworkSettings(CURL* curl);

// A service-supplied text made safe for one log line or error: no control
// characters, bounded length.
std::string SanitizeAwsText(std::string_view text);

// The answer to one HTTP exchange, as the AWS clients here need it.
struct AwsHttpReply {
  long status = 0;
  std::string body;
  std::string error_type;  // x-amzn-ErrorType header, up to its first ':'
};

inline constexpr size_t kMaxAwsReplyBytes = 16 << 20;

// Runs a prepared curl handle and collects the answer (the body up to
// max_bytes, beyond which the answer is an error). Transfer failures become
// errors that start with `what` and carry their network cause; the handle's
// URL may appear in them, so it must not hold secrets.
Result<AwsHttpReply> PerformAwsRequest(CURL* curl, std::string_view what, size_t max_bytes = kMaxAwsReplyBytes);

}  // namespace hm::config
