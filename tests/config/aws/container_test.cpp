#include "config/aws/container.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/aws/chain.h"
#include "config/aws_test_env.h"
#include "fakes/fake_aws.h"

namespace hm::config {
namespace {

TEST_F(AwsEnvTest, ContainerEndpointUrls) {
  struct Case {
    const char* relative;
    const char* full;
    std::string url;    // expected when error is ""
    std::string error;  // substring of the expected error
  };
  const std::string ecs = "http://169.254.170.2/v2/credentials/id-1";
  const std::vector<Case> cases = {
      {"", "", "", ""},
      {"/v2/credentials/id-1", "", ecs, ""},
      {"/v2/credentials/id-1", "http://127.0.0.1:9/x", ecs, ""},  // the relative URI wins
      {"@evil.example/id-2", "", "", "does not start with \"/\""},
      {"", "http://127.0.0.1:8080/creds", "http://127.0.0.1:8080/creds", ""},
      {"", "http://127.9.8.7/creds", "http://127.9.8.7/creds", ""},
      {"", "http://localhost:8080/creds", "http://localhost:8080/creds", ""},
      {"", "http://[::1]:8080/creds", "http://[::1]:8080/creds", ""},
      {"", "http://169.254.170.2/v1/credentials", "http://169.254.170.2/v1/credentials", ""},
      {"", "http://169.254.170.23/v1/credentials", "http://169.254.170.23/v1/credentials", ""},
      {"", "http://[fd00:ec2::23]/v1/credentials", "http://[fd00:ec2::23]/v1/credentials", ""},
      {"", "https://creds.example/v1/credentials", "https://creds.example/v1/credentials", ""},
      {"", "http://creds.example/id-2", "", "names \"creds.example\" over plain http"},
      {"", "http://127.0.0.1.creds.example/id-2", "", "over plain http"},
      {"", "http://169.254.169.254/id-2", "", "over plain http"},
      {"", "http://[fd00:ec2::24]/id-2", "", "over plain http"},
      {"", "ftp://127.0.0.1/id-2", "", "the scheme \"ftp\""},
      {"", "no url at all id-2", "", "is not a valid URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.relative) + " " + c.full);
    Reset();
    if (*c.relative) Set("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", c.relative);
    if (*c.full) Set("AWS_CONTAINER_CREDENTIALS_FULL_URI", c.full);
    auto url = ContainerCredentialsUrl();
    if (c.error.empty()) {
      ASSERT_TRUE(url) << url.error().message;
      EXPECT_EQ(*url, c.url);
      continue;
    }
    ASSERT_FALSE(url);
    EXPECT_THAT(url.error().message, HasSubstr(c.error));
    EXPECT_THAT(url.error().message, Not(HasSubstr("id-2")));  // the path may be a capability
    // The chain stops at a refused endpoint rather than passing over it.
    auto creds = ResolveAwsCredentials();
    ASSERT_FALSE(creds);
    EXPECT_THAT(creds.error().message, HasSubstr(c.error));
  }
}

TEST_F(AwsEnvTest, ContainerCredentials) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;  // "$HOME" is replaced
    int status;
    std::string body;
    std::string key_id;  // "" when an error is expected
    std::string error;
    std::optional<std::string> authorization;  // of the request; none when no request is expected
  };
  const std::string token = kContainerToken;
  const std::vector<Case> cases = {
      {"no authorization", {}, 200, Document("ASIACONT"), "ASIACONT", "", ""},
      {"token from the variable",
       {{"AWS_CONTAINER_AUTHORIZATION_TOKEN", token}},
       200,
       Document("ASIACONT"),
       "ASIACONT",
       "",
       token},
      {"token file wins over the variable",
       {{"AWS_CONTAINER_AUTHORIZATION_TOKEN", "variable-token"},
        {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", "$HOME/token"}},
       200,
       Document("ASIACONT"),
       "ASIACONT",
       "",
       token},
      {"missing token file",
       {{"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", "$HOME/absent"}},
       200,
       Document("ASIACONT"),
       "",
       "cannot open",
       std::nullopt},
      {"token with a line break",
       {{"AWS_CONTAINER_AUTHORIZATION_TOKEN", token + "\r\nX-Injected: 1"}},
       200,
       Document("ASIACONT"),
       "",
       "holds a line break",
       std::nullopt},
      {"refused",
       {},
       403,
       R"({"code":"AccessDenied","message":"not for\nyou"})",
       "",
       "container credentials endpoint http://127.0.0.1:PORT: HTTP status 403: AccessDenied: not for you",
       ""},
      {"error that echoes the token",
       {{"AWS_CONTAINER_AUTHORIZATION_TOKEN", token}},
       500,
       json{{"message", "bad token " + token}}.dump(),
       "",
       "HTTP status 500: (message withheld",
       token},
      {"not JSON", {}, 200, "<html>", "", "malformed answer: not a JSON object", ""},
      {"no secret key",
       {},
       200,
       json{{"AccessKeyId", "ASIA"}, {"Token", kSessionToken}}.dump(),
       "",
       "answer lacks AccessKeyId or SecretAccessKey",
       ""},
      {"key id not a string",
       {},
       200,
       json{{"AccessKeyId", 7}, {"SecretAccessKey", kSecret}}.dump(),
       "",
       "malformed answer: AccessKeyId is not a string",
       ""},
      {"oversized answer",
       {},
       200,
       json{{"AccessKeyId", std::string(70000, 'x')}}.dump(),
       "",
       "answer larger than 65536 bytes",
       ""},
  };
  fakes::FakeContainerCredentials endpoint("");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    WriteFile("token", token + "\n");
    Set("AWS_CONTAINER_CREDENTIALS_FULL_URI", endpoint.url() + "/v1/credentials");
    SetAll(c.env);
    endpoint.SetAnswer(c.status, c.body);
    size_t before = endpoint.requests().size();

    auto creds = ResolveAwsCredentials();

    auto requests = endpoint.requests();
    if (c.authorization) {
      ASSERT_EQ(requests.size(), before + 1);
      EXPECT_EQ(requests.back().path, "/v1/credentials");
      EXPECT_EQ(requests.back().authorization, *c.authorization);
    } else {
      EXPECT_EQ(requests.size(), before);
    }
    if (c.key_id.empty()) {
      ASSERT_FALSE(creds);
      std::string error = c.error;
      if (auto at = error.find("PORT"); at != std::string::npos)
        error.replace(at, 4, std::to_string(endpoint.port()));
      EXPECT_THAT(creds.error().message, HasSubstr(error));
      EXPECT_THAT(creds.error().message, Not(HasSubstr("X-Injected")));
      ExpectNoSecret(creds.error(), {token});
    } else {
      ASSERT_TRUE(creds) << creds.error().message;
      EXPECT_EQ(creds->access_key_id, c.key_id);
      EXPECT_EQ(creds->secret_access_key, kSecret);
      EXPECT_EQ(creds->session_token, kSessionToken);
      EXPECT_EQ(creds->expiration, FromUnix(4070908800));
    }
  }
}

}  // namespace
}  // namespace hm::config
