// The instance metadata service (IMDSv2): the instance role's credentials,
// and answers to other questions such as the region.
#pragma once

#include <string>

#include "base/error.h"
#include "config/aws/credentials.h"

namespace hm::config::aws {

// An IMDSv2 session: a token first, then GETs that carry it. The service is
// at http://169.254.169.254 unless AWS_EC2_METADATA_SERVICE_ENDPOINT names
// another, and not asked when AWS_EC2_METADATA_DISABLED is "true".
class Imds {
 public:
  static Result<Imds> Open();

  Result<std::string> Get(const std::string& path);

 private:
  Result<std::string> Request(const char* method, const std::string& path, const std::string& header);

  std::string endpoint_;
  std::string token_;
};

// The credentials of the instance role.
Result<AwsCredentials> ImdsCredentials();

}  // namespace hm::config::aws
