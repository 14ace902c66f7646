// Long-term keys from the environment, and the credentials a profile of the
// shared credentials or config file names.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "config/aws/credentials.h"
#include "config/aws/ini.h"

namespace hm::config::aws {

// AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY (+ AWS_SESSION_TOKEN); none
// unless both keys are set.
std::optional<AwsCredentials> EnvironmentCredentials();

// Credentials of a profile section. No value when the section names none; an
// error when its keys are incomplete or it asks for a kind of credentials
// this agent does not obtain (assumed roles from other profiles, SSO,
// `path` names the file in errors.
Result<std::optional<AwsCredentials>> ProfileCredentials(const IniSection* section, const std::string& profile,
                                                         const std::string& path,
                                                         const AwsCredentialOptions& options);

}  // namespace hm::config::aws
