// The AWS region the agent's AWS clients use.
#pragma once

#include <string>

#include "base/error.h"

namespace hm::config {

// The region, from the first of: AWS_REGION, AWS_DEFAULT_REGION, the shared
// config file (AWS_CONFIG_FILE or ~/.aws/config; section [default] or
// [profile NAME] with NAME from AWS_PROFILE), the instance metadata service.
Result<std::string> ResolveAwsRegion();

}  // namespace hm::config
