// Credentials from the container credentials endpoint.
#pragma once

#include <string>

#include "base/error.h"
#include "config/aws/credentials.h"

namespace hm::config {

// The URL of the container credentials endpoint: http://169.254.170.2 with
// AWS_CONTAINER_CREDENTIALS_RELATIVE_URI (which must start with "/"), else
// AWS_CONTAINER_CREDENTIALS_FULL_URI. A full URI over plain http must name a
// loopback address, localhost or a well-known container host (169.254.170.2,
// 169.254.170.23, fd00:ec2::23), since the authorization token goes along.
// Empty when neither variable is set.
Result<std::string> ContainerCredentialsUrl();

namespace aws {

struct ContainerEndpoint {
  std::string url;      // empty: none configured
  std::string display;  // scheme, host and port, for errors (the path may act as a secret)
};

// The endpoint ContainerCredentialsUrl describes; an empty url when none is
// configured.
Result<ContainerEndpoint> FindContainerEndpoint();

// Asks the endpoint, with AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE's content,
// else AWS_CONTAINER_AUTHORIZATION_TOKEN, as the Authorization header.
Result<AwsCredentials> ContainerCredentials(const ContainerEndpoint& endpoint,
                                            const AwsCredentialOptions& options);

}  // namespace aws
}  // namespace hm::config
