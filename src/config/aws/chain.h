// Credentials for the AWS clients of the agent, found where the usual AWS
// tools look for them, in the order of the standard AWS default chain.
//
// Errors never carry a secret access key, a session token, a web identity
// token or a container authorization token.
#pragma once

#include "base/error.h"
#include "config/aws/credentials.h"
#include "config/aws/region.h"

namespace hm::config {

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

}  // namespace hm::config
