/*
 * Checks how the Expiration member of a credential document turns into a clock time point. Each
 * case sets the answer of one fake container endpoint and then resolves credentials through the
 * whole chain, so parsing is seen through its result or its error message. The endpoint variable
 * is set once, ahead of the loop, because the same fake serves all cases.
 */
#include "config/aws/credentials.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "config/aws/chain.h"
#include "config/aws_test_env.h"
#include "fakes/fake_aws.h"

namespace hm::config {
namespace {

TEST_F(AwsEnvTest, ExpirationTimes) {
  using std::chrono::milliseconds;
  const auto t = FromUnix(1904281689);  // 2030-05-06T07:08:09Z
  const auto earliest = FromUnix(-9214560000);  // 1678-01-01T00:00:00Z
  const auto latest = FromUnix(9214646400);     // 2262-01-01T00:00:00Z
  struct Case {
    json expiration;  // null: absent
    // nullopt with ok set means credentials without an expiry; with ok unset it is not compared.
    std::optional<Clock::time_point> want;
    bool ok;
  };
  // An offset is subtracted to reach UTC: 09:38:09+02:30 is 07:08:09Z. It counts before clamping
  // too: 1678-01-01T00:00:00+00:01 is 1677-12-31T23:59:00Z, below the floor, and yields earliest.
  // In signed 64-bit nanoseconds, 1677-09-21T00:12:43Z lies about 0.145 s under the smallest
  // value.
  const std::vector<Case> cases = {
      {nullptr, std::nullopt, true},
      {"2030-05-06T07:08:09Z", t, true},
      {"2030-05-06t07:08:09z", t, true},
      {"2030-05-06T07:08:09.250Z", t + milliseconds(250), true},
      {"2030-05-06T09:38:09+02:30", t, true},
      {"2030-05-06T06:08:09-01:00", t, true},
      {"2030-02-30T00:00:00Z", std::nullopt, false},
      {"2030-05-06T24:00:00Z", std::nullopt, false},
      {"2030-05-06 07:08:09Z", std::nullopt, false},
      {"2030-05-06T07:08:09", std::nullopt, false},
      {"2030-05-06T07:08:09.Z", std::nullopt, false},
      {"2030-05-06T07:08:09+0200", std::nullopt, false},
      // Beyond what the clock holds: clamped to the first day of 1678 and
      // of 2262, and inside that span to the nanosecond.
      {"9999-12-31T23:59:59Z", latest, true},
      {"9999-12-31T23:59:59.999999999-23:59", latest, true},
      {"2262-04-12T00:00:00Z", latest, true},
      {"2262-01-01T00:00:00Z", latest, true},
      {"2261-12-31T23:59:59.999999999Z", latest - std::chrono::nanoseconds(1), true},
      {"2261-12-31T23:59:59Z", FromUnix(9214646399), true},
      {"1678-01-01T00:00:00Z", earliest, true},
      {"1678-01-01T00:00:00.5Z", earliest + milliseconds(500), true},
      {"1678-01-01T00:00:00+00:01", earliest, true},
      {"1677-09-21T00:12:43Z", earliest, true},
      {"0001-01-01T00:00:00Z", earliest, true},
      {"0000-01-01T00:00:00+23:59", earliest, true},
      {"", std::nullopt, false},
      {1904281689, std::nullopt, false},
  };
  fakes::FakeContainerCredentials endpoint("");
  Set("AWS_CONTAINER_CREDENTIALS_FULL_URI", endpoint.url());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expiration.dump());
    json doc = {{"AccessKeyId", "ASIA"}, {"SecretAccessKey", kSecret}};
    if (!c.expiration.is_null()) doc["Expiration"] = c.expiration;
    endpoint.SetAnswer(200, doc.dump());
    auto creds = ResolveAwsCredentials();
    if (!c.ok) {
      ASSERT_FALSE(creds);
      // The text stops at "is not" so that it fits a wrong type, as with the number, and a string
      // that is no time.
      EXPECT_THAT(creds.error().message, HasSubstr("Expiration is not"));
      continue;
    }
    ASSERT_TRUE(creds) << creds.error().message;
    EXPECT_EQ(creds->expiration, c.want);
  }
}

}  // namespace
}  // namespace hm::config
