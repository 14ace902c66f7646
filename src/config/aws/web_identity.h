// Credentials for a role, for a web identity token exchanged at STS.
#pragma once

#include <string>

#include "base/error.h"
#include "config/aws/credentials.h"

namespace hm::config::aws {

struct WebIdentity {
  std::string token_file;
  std::string role_arn;
  std::string session_name;  // empty: one is made up
  std::string origin;        // where these came from, for errors
};

// Exchanges the web identity token for temporary credentials of the role
// with an unsigned AssumeRoleWithWebIdentity call. The token goes in the
// body, never in the URL, so that no error or proxy log shows it.
// The STS endpoint is AWS_ENDPOINT_URL_STS, else AWS_ENDPOINT_URL, else the
// one of the options' region (resolved when empty, the global one without).
Result<AwsCredentials> WebIdentityCredentials(const WebIdentity& identity, const AwsCredentialOptions& options);

}  // namespace hm::config::aws
