/*
 * Checks the errors of the last credential source, the instance metadata service, when it yields
 * no usable role credentials. Each case starts a fake service with its own role and document,
 * points the endpoint variable at it or at an unused port, and looks for both the general and the
 * specific text in the error.
 */
#include "config/aws/chain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/aws_test_env.h"
#include "fakes/fake_aws.h"
#include "peers.h"

namespace hm::config {
namespace {

TEST_F(AwsEnvTest, InstanceRoleFailures) {
  struct Case {
    const char* name;
    std::string role;
    std::string document;
    bool reachable;
    std::string error;
  };
  const std::string secret = kSecret;
  // Where a document embeds the secret it is unusable yet already contains it, so an error quoting
  // the body would fail ExpectNoSecret. A Code other than Success is reported ahead of the missing
  // AccessKeyId.
  const std::vector<Case> cases = {
      {"truncated document", "r", R"({"AccessKeyId":"ASIA","SecretAccessKey":")" + secret, true,
       "credentials for role r: malformed answer: not a JSON object"},
      {"not available", "r", R"({"Code":"AssumeRoleUnauthorizedAccess","SecretAccessKey":")" + secret + "\"}",
       true, "not available: AssumeRoleUnauthorizedAccess"},
      {"no key", "r", R"({"Code":"Success","SecretAccessKey":")" + secret + "\"}", true,
       "answer lacks AccessKeyId or SecretAccessKey"},
      {"no role", "", "", true, "no instance role attached"},
      {"unreachable", "r", "", false, "instance metadata service: PUT /latest/api/token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeImds imds(c.role, c.document, "ap-test-3");
    Unset("AWS_EC2_METADATA_DISABLED");
    Set("AWS_EC2_METADATA_SERVICE_ENDPOINT",
        c.reachable ? imds.url() : "http://127.0.0.1:" + std::to_string(hm::testing::FreePort()));
    auto creds = ResolveAwsCredentials();
    ASSERT_FALSE(creds);
    EXPECT_THAT(creds.error().message, HasSubstr("no AWS credentials"));
    EXPECT_THAT(creds.error().message, HasSubstr(c.error));
    ExpectNoSecret(creds.error());
  }
}

}  // namespace
}  // namespace hm::config
