/*
 * Checks that a credential endpoint that cannot be reached ends in an error carrying the right
 * cause. Each case points either the container or the STS variable at a local port that stays
 * silent or has no listener, resolves with short timeouts, and compares the cause, the start of
 * the message and the absence of the token.
 */
#include "config/aws/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "config/aws/chain.h"
#include "config/aws_test_env.h"
#include "fakes/fake_aws.h"
#include "peers.h"

namespace hm::config {
namespace {

TEST_F(AwsEnvTest, UnreachableEndpointsFailWithTheirCause) {
  hm::testing::SilentListener silent;  // connects, never answers
  WriteFile("web-token", kWebToken);
  AwsCredentialOptions options;
  // The silent listener does not end the wait itself, so a timeout case lasts about this long.
  options.container_timeout = std::chrono::milliseconds(300);
  options.sts_timeout = std::chrono::milliseconds(300);
  struct Case {
    const char* variable;
    int port;
    Cause cause;
    std::string what;
  };
  for (const Case& c :
       {Case{"AWS_CONTAINER_CREDENTIALS_FULL_URI", silent.port(), Cause::Timeout, "container"},
        Case{"AWS_CONTAINER_CREDENTIALS_FULL_URI", hm::testing::FreePort(), Cause::ConnectionRefused, "container"},
        Case{"AWS_ENDPOINT_URL_STS", silent.port(), Cause::Timeout, "web identity"},
        Case{"AWS_ENDPOINT_URL_STS", hm::testing::FreePort(), Cause::ConnectionRefused, "web identity"}}) {
    SCOPED_TRACE(std::string(c.variable) + " " + std::to_string(c.port));
    Reset();
    WriteFile("web-token", kWebToken);
    // The field is both the expected start of the message and the switch for this setup: the STS
    // endpoint variable alone selects no source, a token file and a role do.
    if (c.what == "web identity") {
      Set("AWS_WEB_IDENTITY_TOKEN_FILE", home_ + "/web-token");
      Set("AWS_ROLE_ARN", kRoleArn);
    }
    Set(c.variable, "http://127.0.0.1:" + std::to_string(c.port) + "/v1");
    auto creds = ResolveAwsCredentials(options);
    ASSERT_FALSE(creds);
    EXPECT_EQ(creds.error().cause, c.cause) << creds.error().message;
    EXPECT_THAT(creds.error().message, StartsWith(c.what));
    ExpectNoSecret(creds.error(), {kWebToken});
  }
}

}  // namespace
}  // namespace hm::config
