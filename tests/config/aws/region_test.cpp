/*
 * Checks where the AWS region comes from: AWS_REGION, then AWS_DEFAULT_REGION, then the profile in
 * the config file. Each case resets the fixture, writes its files, sets its variables and compares
 * the resolved region or the error.
 */
#include "config/aws/region.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "config/aws_test_env.h"
#include "fakes/fake_aws.h"

namespace hm::config {
namespace {

TEST_F(AwsEnvTest, RegionSources) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::map<std::string, std::string> files;  // path below HOME -> content
    std::string region;                         // "" when an error is expected
  };
  // Wrong readings of the work profile show up as values of their own: a section without the
  // "profile " prefix yields not-a-config-profile, and an indented line not taken as part of s3
  // yields nested-1. The right value, eu-work-2, also needs the key matched without regard to
  // case.
  const std::string config =
      "[default]\nregion = eu-default-1\n"
      "[work]\nregion = not-a-config-profile\n"
      "[profile work]\n# comment\ns3 =\n  region = nested-1\nRegion = eu-work-2\n";
  const std::vector<Case> cases = {
      {"AWS_REGION first",
       {{"AWS_REGION", "us-a-1"}, {"AWS_DEFAULT_REGION", "us-b-1"}},
       {{".aws/config", config}},
       "us-a-1"},
      {"AWS_DEFAULT_REGION", {{"AWS_DEFAULT_REGION", "us-b-1"}}, {{".aws/config", config}}, "us-b-1"},
      {"config default profile", {}, {{".aws/config", config}}, "eu-default-1"},
      {"config named profile",
       {{"AWS_PROFILE", "work"}, {"AWS_CONFIG_FILE", "$HOME/other"}},
       {{"other", config}},
       "eu-work-2"},
      {"none", {{"AWS_PROFILE", "absent"}}, {{".aws/config", config}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    for (const auto& [path, content] : c.files) WriteFile(path, content);
    SetAll(c.env);
    auto region = ResolveAwsRegion();
    if (c.region.empty()) {
      ASSERT_FALSE(region);
      EXPECT_THAT(region.error().message, HasSubstr("missing AWS region"));
      // The profile name is fixed here, so another failing case has to use the absent profile too.
      EXPECT_THAT(region.error().message, HasSubstr("profile \"absent\""));
    } else {
      ASSERT_TRUE(region) << region.error().message;
      EXPECT_EQ(*region, c.region);
    }
  }
}

}  // namespace
}  // namespace hm::config
