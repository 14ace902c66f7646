/*
 * Checks which static keys the credential chain picks from the environment and from the shared
 * credentials and config files. Each case resets the fixture, writes files below HOME, sets
 * variables and resolves; an empty expected key id marks a failing case, which is then checked for
 * its message and for secrets in it.
 */
#include "config/aws/chain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "config/aws_test_env.h"
#include "fakes/fake_aws.h"

namespace hm::config {
namespace {

TEST_F(AwsEnvTest, CredentialSources) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::map<std::string, std::string> files;  // path below HOME -> content
    AwsCredentials want;                        // empty key id: an error is expected
    std::string error;
  };
  const std::string secret = kSecret;
  // Section names carry no "profile " prefix in this text, unlike the config text below. The work
  // section mixes letter case in a key name, has blanks around the line and sits behind a
  // semicolon comment, and still has to read as AKIDWORK.
  const std::string credentials = "[default]\naws_access_key_id = AKIDHOME\naws_secret_access_key = " + secret +
                                  "\n\n; a comment\n[work]\n  AWS_Access_Key_Id=AKIDWORK  \n"
                                  "aws_secret_access_key=" +
                                  secret + "\naws_session_token=" + kSessionToken +
                                  "\n[half]\naws_access_key_id = AKIDHALF\n"
                                  "[role]\nrole_arn = arn:aws:iam::1:role/x\nsource_profile = default\n";
  const std::string config =
      "[profile cfg]\naws_access_key_id = AKIDCFG\naws_secret_access_key = " + secret + "\n";
  // An incomplete pair is treated differently by source: AKIDENV without a secret is passed over
  // and the file's AKIDHOME is used, while the half profile, which has an id but no secret, stops
  // the chain with an error. An unknown profile gets as far as the metadata source, whose disabled
  // notice is then the expected text.
  const std::vector<Case> cases = {
      {"environment first",
       {{"AWS_ACCESS_KEY_ID", "AKIDENV"}, {"AWS_SECRET_ACCESS_KEY", secret}},
       {{".aws/credentials", credentials}},
       {"AKIDENV", secret, ""}},
      {"partial environment is skipped",
       {{"AWS_ACCESS_KEY_ID", "AKIDENV"}},
       {{".aws/credentials", credentials}},
       {"AKIDHOME", secret, ""}},
      {"named profile of a named file",
       {{"AWS_PROFILE", "work"}, {"AWS_SHARED_CREDENTIALS_FILE", "$HOME/creds"}},
       {{"creds", credentials}},
       {"AKIDWORK", secret, kSessionToken}},
      {"static keys in the config file",
       {{"AWS_PROFILE", "cfg"}},
       {{".aws/credentials", credentials}, {".aws/config", config}},
       {"AKIDCFG", secret, ""}},
      {"half a key pair",
       {{"AWS_PROFILE", "half"}},
       {{".aws/credentials", credentials}},
       {},
       "AWS profile \"half\""},
      {"assumed role", {{"AWS_PROFILE", "role"}}, {{".aws/credentials", credentials}}, {}, "uses role_arn"},
      {"nothing anywhere",
       {{"AWS_PROFILE", "absent"}},
       {{".aws/credentials", credentials}},
       {},
       "disabled by AWS_EC2_METADATA_DISABLED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    for (const auto& [path, content] : c.files) WriteFile(path, content);
    SetAll(c.env);
    auto creds = ResolveAwsCredentials();
    if (c.want.access_key_id.empty()) {
      ASSERT_FALSE(creds);
      EXPECT_THAT(creds.error().message, HasSubstr(c.error));
      ExpectNoSecret(creds.error());
    } else {
      ASSERT_TRUE(creds) << creds.error().message;
      EXPECT_EQ(creds->access_key_id, c.want.access_key_id);
      EXPECT_EQ(creds->secret_access_key, c.want.secret_access_key);
      EXPECT_EQ(creds->session_token, c.want.session_token);
    }
  }
}

}  // namespace
}  // namespace hm::config
