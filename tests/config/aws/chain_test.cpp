#include "config/aws/chain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config/aws_test_env.h"
#include "fakes/fake_aws.h"

namespace hm::config {
namespace {

TEST_F(AwsEnvTest, ChainTakesTheFirstSourceThatIsPresent) {
  const json imds_document = {{"Code", "Success"},
                              {"AccessKeyId", "ASIAIMDS"},
                              {"SecretAccessKey", kSecret},
                              {"Token", kSessionToken},
                              {"Expiration", "2099-01-01T00:00:00Z"}};
  fakes::FakeImds imds("agent-role", imds_document.dump(), "ap-test-3");
  fakes::FakeContainerCredentials container(Document("ASIACONT"));
  fakes::FakeSts sts(kWebToken, "ASIASTS", kSecret, kSessionToken);

  Set("AWS_ACCESS_KEY_ID", "AKIDENV");
  Set("AWS_SECRET_ACCESS_KEY", kSecret);
  const std::string credentials_file =
      WriteFile(".aws/credentials",
                "[default]\naws_access_key_id = AKIDFILE\naws_secret_access_key = " + std::string(kSecret));
  Set("AWS_WEB_IDENTITY_TOKEN_FILE", WriteFile("web-token", kWebToken));
  Set("AWS_ROLE_ARN", kRoleArn);
  Set("AWS_ENDPOINT_URL_STS", sts.url());
  Set("AWS_CONTAINER_CREDENTIALS_FULL_URI", container.url() + "/creds");
  Unset("AWS_EC2_METADATA_DISABLED");
  Set("AWS_EC2_METADATA_SERVICE_ENDPOINT", imds.url());

  // Each step takes away the source that answered last.
  const std::vector<std::pair<std::string, std::function<void()>>> steps = {
      {"AKIDENV", [&] { Unset("AWS_ACCESS_KEY_ID"); }},
      {"AKIDFILE", [&] { std::filesystem::remove(credentials_file); }},
      {"ASIASTS", [&] { Unset("AWS_WEB_IDENTITY_TOKEN_FILE"); }},
      {"ASIACONT", [&] { Unset("AWS_CONTAINER_CREDENTIALS_FULL_URI"); }},
      {"ASIAIMDS", [&] { Unset("AWS_EC2_METADATA_SERVICE_ENDPOINT"); }},
  };
  for (const auto& [key_id, take_away] : steps) {
    SCOPED_TRACE(key_id);
    auto creds = ResolveAwsCredentials();
    ASSERT_TRUE(creds) << creds.error().message;
    EXPECT_EQ(creds->access_key_id, key_id);
    take_away();
  }
  // Each remote source was asked once, when its turn came.
  EXPECT_EQ(sts.requests().size(), 1u);
  EXPECT_EQ(container.requests().size(), 1u);
  EXPECT_EQ(imds.requests().size(), 3u);  // token, role list, role
}

}  // namespace
}  // namespace hm::config
