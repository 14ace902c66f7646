/*
 * Checks how AWS settings are resolved and then used by the parameter store client. Tests fill a
 * fixture's environment and HOME directory, start local fakes for the metadata service, container
 * endpoint, STS and SSM, and call the resolver. The sources are first taken one by one, with their
 * failures, then together to prove the order: environment, shared files, web identity, container,
 * instance role. The last tests read parameters through a client built from the same environment.
 * Failing credential cases also check that secrets stay out of the message, and the fakes' request
 * logs show which endpoints were contacted.
 */
#include "config/aws/chain.h"
#include "config/aws/container.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <map>
#include <optional>

#include "../fakes/fake_aws.h"
#include "aws_test_env.h"
#include "config/paramstore.h"
#include "peers.h"
#include "raw_http_server.h"

namespace hm::config {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using json = nlohmann::json;
using Clock = std::chrono::system_clock;

// Compared as plain text by these tests, so its parts need not decode to anything.
constexpr const char* kWebToken = "eyJhbGciOiJSUzI1NiJ9.WEBTOKENpayload.sig";
constexpr const char* kContainerToken = "CONTAINERtokenQm9keQ==";
constexpr const char* kRoleArn = "arn:aws:iam::123456789012:role/agent";

// Writes a time in UTC with whole seconds, the inverse of what the resolver does with Expiration.
// The fraction is lost, so a time built from now plus one minute can be up to a second off.
std::string AwsTime(Clock::time_point t) {
  std::time_t seconds = Clock::to_time_t(t);
  std::tm tm{};
  // gmtime_r fills the caller's tm instead of a shared static one, and gives UTC, which the
  // literal Z in the format claims.
  gmtime_r(&seconds, &tm);
  // A four-digit year gives 20 characters and the terminator, so 32 is enough; strftime leaves the
  // content unspecified when the text does not fit.
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// With a clock of 64-bit nanoseconds the argument has to stay within about 9223372036 seconds
// either side of 1970. The limits used below, -9214560000 and 9214646400, are inside that.
Clock::time_point FromUnix(int64_t seconds) { return Clock::time_point(std::chrono::seconds(seconds)); }

// A credential document as the metadata service and container endpoints
// write it.
std::string Document(const std::string& key_id, const std::string& expiration = "2099-01-01T00:00:00Z") {
  // Here the session token is called Token, whereas the STS answer calls it SessionToken. The
  // default expiry lies far ahead, so that it does not affect tests that are about something else.
  return json{{"AccessKeyId", key_id},
              {"SecretAccessKey", kSecret},
              {"Token", kSessionToken},
              {"Expiration", expiration}}
      .dump();
}

TEST_F(AwsEnvTest, RegionSources) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::map<std::string, std::string> files;  // path below HOME -> content
    std::string region;                         // "" when an error is expected
  };
  // One text serves all cases and holds decoys. In a config file a named profile needs the
  // "profile " prefix, so [work] must be ignored, and the indented region belongs to s3. Losing
  // either rule would give not-a-config-profile or nested-1 in place of eu-work-2; "Region" checks
  // that key names ignore case.
  const std::string config = "[default]\nregion = eu-default-1\n"
                             "[work]\nregion = not-a-config-profile\n"
                             "[profile work]\n# comment\ns3 =\n  region = nested-1\nRegion = eu-work-2\n";
  // The first two cases also write a config file with a region in it, so they prove precedence and
  // not just that the variable is read. The named-profile case puts the text at $HOME/other, so
  // AWS_CONFIG_FILE has to be followed.
  const std::vector<Case> cases = {
      {"AWS_REGION first", {{"AWS_REGION", "us-a-1"}, {"AWS_DEFAULT_REGION", "us-b-1"}}, {{".aws/config", config}},
       "us-a-1"},
      {"AWS_DEFAULT_REGION", {{"AWS_DEFAULT_REGION", "us-b-1"}}, {{".aws/config", config}}, "us-b-1"},
      {"config default profile", {}, {{".aws/config", config}}, "eu-default-1"},
      {"config named profile", {{"AWS_PROFILE", "work"}, {"AWS_CONFIG_FILE", "$HOME/other"}}, {{"other", config}},
       "eu-work-2"},
      {"none", {{"AWS_PROFILE", "absent"}}, {{".aws/config", config}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Variables of the case before, such as AWS_REGION, would otherwise win over the file this
    // case is about.
    Reset();
    for (const auto& [path, content] : c.files) WriteFile(path, content);
    SetAll(c.env);
    auto region = ResolveAwsRegion();
    if (c.region.empty()) {
      ASSERT_FALSE(region);
      EXPECT_THAT(region.error().message, HasSubstr("missing AWS region"));
      // Fixed to the one failing case in the table: the message has to name the profile that was
      // looked up.
      EXPECT_THAT(region.error().message, HasSubstr("profile \"absent\""));
    } else {
      ASSERT_TRUE(region) << region.error().message;
      EXPECT_EQ(*region, c.region);
    }
  }
}

TEST_F(AwsEnvTest, CredentialSources) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::map<std::string, std::string> files;  // path below HOME -> content
    AwsCredentials want;                        // empty key id: an error is expected
    std::string error;
  };
  const std::string secret = kSecret;
  // Each section tests one reading rule or failure: default is plain, work has odd case, blanks
  // and a session token, half lacks the secret, and role has no keys of its own. Section names
  // here are bare, without the "profile " prefix of the config file.
  const std::string credentials = "[default]\naws_access_key_id = AKIDHOME\naws_secret_access_key = " + secret +
                                  "\n\n; a comment\n[work]\n  AWS_Access_Key_Id=AKIDWORK  \n"
                                  "aws_secret_access_key=" + secret + "\naws_session_token=" + kSessionToken +
                                  "\n[half]\naws_access_key_id = AKIDHALF\n"
                                  "[role]\nrole_arn = arn:aws:iam::1:role/x\nsource_profile = default\n";
  const std::string config = "[profile cfg]\naws_access_key_id = AKIDCFG\naws_secret_access_key = " + secret + "\n";
  // The want column lists key id, secret and session token in that order, and an empty third value
  // means no session token may appear. In the config file case the credentials file exists but has
  // no cfg section, so the search has to go on to the second file. The role case is an error even
  // though its source_profile has keys: they are not used in its place.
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
      {"half a key pair", {{"AWS_PROFILE", "half"}}, {{".aws/credentials", credentials}}, {},
       "AWS profile \"half\""},
      {"assumed role", {{"AWS_PROFILE", "role"}}, {{".aws/credentials", credentials}}, {}, "uses role_arn"},
      {"nothing anywhere", {{"AWS_PROFILE", "absent"}}, {{".aws/credentials", credentials}}, {},
       "disabled by AWS_EC2_METADATA_DISABLED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    for (const auto& [path, content] : c.files) WriteFile(path, content);
    SetAll(c.env);
    auto creds = ResolveAwsCredentials();
    // An empty id cannot be a valid expectation, so it serves as the marker for a failing case.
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


// Goes through the steps of the metadata exchange and breaks each: the token request, the role
// lookup, and the role's document with bad JSON, a refusing Code or a missing key.
TEST_F(AwsEnvTest, InstanceRoleFailures) {
  struct Case {
    const char* name;
    std::string role;
    std::string document;
    bool reachable;
    std::string error;
  };
  const std::string secret = kSecret;
  // The truncated document stops right after the secret, with no closing quote or brace, so a
  // parser message that quotes its input would show the secret. With "not available" both the Code
  // and the missing AccessKeyId are wrong, and the Code is the one to be reported.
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
    // A new fake for each case, since role and document are passed at construction; it ends with
    // the loop body.
    fakes::FakeImds imds(c.role, c.document, "ap-test-3");
    // While this variable disables the source the chain ends with a "disabled" notice instead of
    // asking the fake.
    Unset("AWS_EC2_METADATA_DISABLED");
    // The unreachable case still builds a fake but points elsewhere, so the first request, the PUT
    // for a session token, is the one that fails.
    Set("AWS_EC2_METADATA_SERVICE_ENDPOINT",
        c.reachable ? imds.url() : "http://127.0.0.1:" + std::to_string(hm::testing::FreePort()));
    auto creds = ResolveAwsCredentials();
    ASSERT_FALSE(creds);
    EXPECT_THAT(creds.error().message, HasSubstr("no AWS credentials"));
    // The general text comes from the chain as a whole, this one from its last source; both have
    // to be in the same message.
    EXPECT_THAT(creds.error().message, HasSubstr(c.error));
    ExpectNoSecret(creds.error());
  }
}


// ---- container credentials ----

TEST_F(AwsEnvTest, ContainerEndpointUrls) {
  struct Case {
    const char* relative;
    const char* full;
    // Both this and error empty means that no container endpoint is configured: the call succeeds
    // with an empty URL.
    std::string url;    // expected when error is ""
    std::string error;  // substring of the expected error
  };
  // A relative URI is appended to this fixed host, which is why it has to start with "/". Without
  // that rule "@evil.example/id-2" would turn the fixed address into the user part of a URL whose
  // host is evil.example.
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
    // An empty string in the table means the variable stays unset, not that it is set to an empty
    // value.
    if (*c.relative) Set("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", c.relative);
    if (*c.full) Set("AWS_CONTAINER_CREDENTIALS_FULL_URI", c.full);
    auto url = ContainerCredentialsUrl();
    // Accepted URLs are compared and no more. Resolving credentials for them would send requests
    // to the addresses in the table.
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
    // No other source is set up here, so success is not expected anyway; the message check below
    // is what shows that the refusal itself was reported.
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
    // Three states: nullopt means the endpoint must not be contacted, "" means a request without
    // an authorization value, and other text is the exact value expected.
    std::optional<std::string> authorization;  // of the request; none when no request is expected
  };
  const std::string token = kContainerToken;
  // A bad token, whether its file is missing or it holds a line break, has to fail before anything
  // is sent, hence nullopt there. Server messages are flattened to one line, so "not for\nyou" is
  // expected as "not for you", and are withheld when they contain the token. The oversized body is
  // valid JSON of over 70000 characters, so size alone is at fault.
  const std::vector<Case> cases = {
      {"no authorization", {}, 200, Document("ASIACONT"), "ASIACONT", "", ""},
      {"token from the variable", {{"AWS_CONTAINER_AUTHORIZATION_TOKEN", token}}, 200, Document("ASIACONT"),
       "ASIACONT", "", token},
      {"token file wins over the variable",
       {{"AWS_CONTAINER_AUTHORIZATION_TOKEN", "variable-token"},
        {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", "$HOME/token"}},
       200, Document("ASIACONT"), "ASIACONT", "", token},
      {"missing token file", {{"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", "$HOME/absent"}}, 200,
       Document("ASIACONT"), "", "cannot open", std::nullopt},
      {"token with a line break", {{"AWS_CONTAINER_AUTHORIZATION_TOKEN", token + "\r\nX-Injected: 1"}}, 200,
       Document("ASIACONT"), "", "holds a line break", std::nullopt},
      {"refused", {}, 403, R"({"code":"AccessDenied","message":"not for\nyou"})", "",
       "container credentials endpoint http://127.0.0.1:PORT: HTTP status 403: AccessDenied: not for you", ""},
      {"error that echoes the token", {{"AWS_CONTAINER_AUTHORIZATION_TOKEN", token}}, 500,
       json{{"message", "bad token " + token}}.dump(), "", "HTTP status 500: (message withheld", token},
      {"not JSON", {}, 200, "<html>", "", "malformed answer: not a JSON object", ""},
      {"no secret key", {}, 200, json{{"AccessKeyId", "ASIA"}, {"Token", kSessionToken}}.dump(), "",
       "answer lacks AccessKeyId or SecretAccessKey", ""},
      {"key id not a string", {}, 200, json{{"AccessKeyId", 7}, {"SecretAccessKey", kSecret}}.dump(), "",
       "malformed answer: AccessKeyId is not a string", ""},
      {"oversized answer", {}, 200, json{{"AccessKeyId", std::string(70000, 'x')}}.dump(), "",
       "answer larger than 65536 bytes", ""},
  };
  fakes::FakeContainerCredentials endpoint("");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    // The newline has to be stripped on reading: the expected authorization value is the token
    // without it.
    WriteFile("token", token + "\n");
    // Set after Reset, which would clear it, and before SetAll, so that a case could still
    // override it.
    Set("AWS_CONTAINER_CREDENTIALS_FULL_URI", endpoint.url() + "/v1/credentials");
    SetAll(c.env);
    endpoint.SetAnswer(c.status, c.body);
    // The endpoint is shared by all cases, so its log is judged by how much it grows.
    size_t before = endpoint.requests().size();

    auto creds = ResolveAwsCredentials();

    auto requests = endpoint.requests();
    if (c.authorization) {
      // Exactly one more request also means that the 403 and 500 answers are not retried. Being an
      // ASSERT, it keeps back() from running on an empty log.
      ASSERT_EQ(requests.size(), before + 1);
      EXPECT_EQ(requests.back().path, "/v1/credentials");
      EXPECT_EQ(requests.back().authorization, *c.authorization);
    } else {
      EXPECT_EQ(requests.size(), before);
    }
    if (c.key_id.empty()) {
      ASSERT_FALSE(creds);
      std::string error = c.error;
      // The table is built before the endpoint exists, so it holds the word PORT, whose four
      // characters are replaced by the real number here.
      if (auto at = error.find("PORT"); at != std::string::npos) error.replace(at, 4, std::to_string(endpoint.port()));
      EXPECT_THAT(creds.error().message, HasSubstr(error));
      // Text behind the line break in the token must not reach the message either; in the other
      // cases this holds trivially.
      EXPECT_THAT(creds.error().message, Not(HasSubstr("X-Injected")));
      ExpectNoSecret(creds.error(), {token});
    } else {
      ASSERT_TRUE(creds) << creds.error().message;
      EXPECT_EQ(creds->access_key_id, c.key_id);
      EXPECT_EQ(creds->secret_access_key, kSecret);
      EXPECT_EQ(creds->session_token, kSessionToken);
      // 4070908800 is 2099-01-01T00:00:00Z, the default expiry of Document.
      EXPECT_EQ(creds->expiration, FromUnix(4070908800));
    }
  }
}

TEST_F(AwsEnvTest, ExpirationTimes) {
  using std::chrono::milliseconds;
  const auto t = FromUnix(1904281689);  // 2030-05-06T07:08:09Z
  const auto earliest = FromUnix(-9214560000);  // 1678-01-01T00:00:00Z
  const auto latest = FromUnix(9214646400);     // 2262-01-01T00:00:00Z
  struct Case {
    // A json value rather than a string, so that the table can also hold a number, which has to be
    // refused even if it is a sensible Unix time.
    json expiration;  // null: absent
    std::optional<Clock::time_point> want;
    bool ok;
  };
  // Offsets are subtracted: 06:08:09-01:00 is 07:08:09Z. Near the limits this moves a time across
  // them: 9999-12-31T23:59:59.999999999-23:59 falls in year 10000 and still gives latest. A signed
  // 64-bit nanosecond count ends on 2262-04-11, so 2262-04-12 would overflow without the clamp.
  // Dates that do not exist, hour 24, a blank for the T, a missing offset, an empty fraction and
  // an offset without a colon are errors.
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
    // Null leaves the member out altogether; storing it would test a JSON null instead of an
    // absent expiry.
    if (!c.expiration.is_null()) doc["Expiration"] = c.expiration;
    endpoint.SetAnswer(200, doc.dump());
    auto creds = ResolveAwsCredentials();
    if (!c.ok) {
      ASSERT_FALSE(creds);
      // Matches the common part of the messages for a wrong type and for text that is no time.
      EXPECT_THAT(creds.error().message, HasSubstr("Expiration is not"));
      continue;
    }
    ASSERT_TRUE(creds) << creds.error().message;
    // An optional on both sides: an absent expiry has to come back as nullopt, not as some default
    // time.
    EXPECT_EQ(creds->expiration, c.want);
  }
}

// ---- web identity ----

// An AssumeRoleWithWebIdentity answer with the given Credentials members.
std::string StsAnswer(const std::string& credentials, const std::string& prolog = "") {
  // Neither argument is escaped or checked, which lets the tests build broken documents as well as
  // good ones.
  return prolog +
         "<AssumeRoleWithWebIdentityResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\">\n"
         "  <AssumeRoleWithWebIdentityResult>\n    <Credentials>" +
         credentials +
         "</Credentials>\n  </AssumeRoleWithWebIdentityResult>\n</AssumeRoleWithWebIdentityResponse>\n";
}

class WebIdentityTest : public AwsEnvTest {
 protected:
  // sts_ has its initialiser run before this body, and the base fixture is complete by then, so
  // Configure may use both. Failures calls Configure again after Reset.
  WebIdentityTest() { Configure(); }

  // The token file, the role and the fake's endpoint.
  void Configure() {
    // WriteFile returns the path, which goes straight into the variable. The trailing newline is
    // not part of the token the fake expects.
    Set("AWS_WEB_IDENTITY_TOKEN_FILE", WriteFile("web-token", std::string(kWebToken) + "\n"));
    Set("AWS_ROLE_ARN", kRoleArn);
    Set("AWS_ENDPOINT_URL_STS", sts_.url());
  }

  // Arguments are the accepted token, the three credential values handed out and their expiry; the
  // first test compares the results with them.
  fakes::FakeSts sts_{kWebToken, "ASIASTS", kSecret, kSessionToken, "2099-01-01T00:00:00Z"};
};

TEST_F(WebIdentityTest, ExchangesTheTokenAtSts) {
  Set("AWS_ROLE_SESSION_NAME", "agent-session");
  auto creds = ResolveAwsCredentials();
  ASSERT_TRUE(creds) << creds.error().message;
  EXPECT_EQ(creds->access_key_id, "ASIASTS");
  EXPECT_EQ(creds->secret_access_key, kSecret);
  EXPECT_EQ(creds->session_token, kSessionToken);
  EXPECT_EQ(creds->expiration, FromUnix(4070908800));

  // Without a session name one is made up; the generic endpoint override
  // serves too.
  Unset("AWS_ROLE_SESSION_NAME");
  Unset("AWS_ENDPOINT_URL_STS");
  // The specific variable was removed first, so this second exchange proves that the generic one
  // is used.
  Set("AWS_ENDPOINT_URL", sts_.url());
  ASSERT_TRUE(ResolveAwsCredentials());

  auto requests = sts_.requests();
  // One request per resolve: the second call asks STS again instead of reusing the first result.
  // The ASSERT also guards the indexing below.
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& req : requests) {
    EXPECT_EQ(req.target, "/");  // the token travels in the body only
    // No signature is expected, as the caller has no AWS keys before this exchange.
    EXPECT_FALSE(req.headers.contains("Authorization"));
    auto type = req.headers.find("Content-Type");
    ASSERT_NE(type, req.headers.end());
    EXPECT_THAT(type->second, StartsWith("application/x-www-form-urlencoded"));
  }
  // The full form is compared, so a stray field fails the test too. The token appears without the
  // newline of its file.
  EXPECT_EQ(requests[0].form, (std::map<std::string, std::string>{{"Action", "AssumeRoleWithWebIdentity"},
                                                                   {"Version", "2011-06-15"},
                                                                   {"RoleArn", kRoleArn},
                                                                   {"RoleSessionName", "agent-session"},
                                                                   {"WebIdentityToken", kWebToken}}));
  // A prefix is enough, since the rest of a made-up session name is left open here.
  EXPECT_THAT(requests[1].form["RoleSessionName"], StartsWith("hm-redis-metrics-"));
}

TEST_F(WebIdentityTest, FromAProfileOfTheConfigFile) {
  // The fixture set both variables; they have to go so that the profile is the source. Its STS
  // endpoint stays in force.
  Unset("AWS_WEB_IDENTITY_TOKEN_FILE");
  Unset("AWS_ROLE_ARN");
  Set("AWS_PROFILE", "wi");
  // Absolute paths are built from home_, since the text is written to the file as it is. The role
  // differs from kRoleArn and the session name is its own, so the checks below can tell the
  // profile's values from the environment's.
  WriteFile(".aws/config", "[profile wi]\nweb_identity_token_file = " + home_ +
                               "/web-token\nrole_arn = arn:aws:iam::1:role/p\nrole_session_name = from-profile\n"
                               "[profile half]\nweb_identity_token_file = " + home_ + "/web-token\n");
  auto creds = ResolveAwsCredentials();
  ASSERT_TRUE(creds) << creds.error().message;
  EXPECT_EQ(creds->access_key_id, "ASIASTS");
  auto requests = sts_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].form["RoleArn"], "arn:aws:iam::1:role/p");
  EXPECT_EQ(requests[0].form["RoleSessionName"], "from-profile");

  // Same file, other profile: the token file is named but the role is not, which is an error
  // rather than a reason to try the next source.
  Set("AWS_PROFILE", "half");
  auto half = ResolveAwsCredentials();
  ASSERT_FALSE(half);
  EXPECT_THAT(half.error().message, HasSubstr("AWS profile \"half\""));
  EXPECT_THAT(half.error().message, HasSubstr("has web_identity_token_file but no role_arn"));
}

TEST_F(WebIdentityTest, ReadsTheAnswerAsXml) {
  // References, CDATA, comments, a prolog and prefixed names, as any XML
  // writer may produce them.
  const std::string answer = StsAnswer(
      "<!-- keys --><AccessKeyId>ASIA&#x41;&#66;</AccessKeyId>"
      "<SecretAccessKey>a&#x2B;b/c&amp;d&lt;</SecretAccessKey>"
      "<sts:SessionToken xmlns:sts=\"x\"><![CDATA[tok<en]]></sts:SessionToken>"
      "<Expiration>2030-05-06T07:08:09Z</Expiration><Empty/>",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
  // Captures answer by reference; the string lives until the end of the test body, and the one
  // resolve below runs before that.
  sts_.SetResponder([&](const httplib::Request&, httplib::Response& res) { res.set_content(answer, "text/xml"); });
  auto creds = ResolveAwsCredentials();
  ASSERT_TRUE(creds) << creds.error().message;
  EXPECT_EQ(creds->access_key_id, "ASIAAB");
  // Comes from a&#x2B;b/c&amp;d&lt; where 0x2B is the plus sign; the slash is literal.
  EXPECT_EQ(creds->secret_access_key, "a+b/c&d<");
  // Found despite the sts: prefix on its element, and the < inside CDATA is text, not the start of
  // a tag.
  EXPECT_EQ(creds->session_token, "tok<en");
  EXPECT_EQ(creds->expiration, FromUnix(1904281689));
}

TEST_F(WebIdentityTest, Failures) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;  // "" unsets
    // "" keeps the right token, so an empty file is represented by a blank and a newline, which
    // also shows that blanks do not count as a token.
    std::string token_file;                  // content, when it differs from the right token
    int status;                              // 0: the fake's own answer
    std::string body;
    std::string error;
    // Separates problems found locally, where STS must not be contacted, from those in its answer.
    bool asks_sts;
  };
  const std::string secret = kSecret;
  const std::string keys = "<AccessKeyId>ASIA</AccessKeyId><SecretAccessKey>" + secret + "</SecretAccessKey>";
  const std::string token = kWebToken;
  // Many bodies contain the secret or the token, so that a message quoting them would be caught.
  // The cut at 180 falls in a start tag: 139 characters precede the argument of StsAnswer and 31
  // make up the AccessKeyId element, which leaves "<SecretAcc". In the region case the endpoint
  // variable is unset, so the host would be built from the region, and a value with dots and a
  // slash has to be refused first.
  const std::vector<Case> cases = {
      {"no role", {{"AWS_ROLE_ARN", ""}}, "", 0, "", "AWS_WEB_IDENTITY_TOKEN_FILE is set but AWS_ROLE_ARN is not",
       false},
      {"missing token file", {{"AWS_WEB_IDENTITY_TOKEN_FILE", "$HOME/absent"}}, "", 0, "", "cannot open", false},
      {"token file is a directory", {{"AWS_WEB_IDENTITY_TOKEN_FILE", "$HOME"}}, "", 0, "",
       "is not a regular file", false},
      {"empty token file", {}, " \n", 0, "", "is empty", false},
      {"oversized token file", {}, std::string(70000, 'x'), 0, "", "is larger than 65536 bytes", false},
      {"token refused", {}, "wrong-token", 0, "",
       "web identity (AWS_WEB_IDENTITY_TOKEN_FILE): sts AssumeRoleWithWebIdentity for role "
       "\"arn:aws:iam::123456789012:role/agent\": HTTP status 400: InvalidIdentityToken: The web identity token "
       "that was passed is not valid",
       true},
      {"error that echoes the token", {}, "", 403, fakes::FakeSts::ErrorDocument("AccessDenied", "token " + token),
       "HTTP status 403: AccessDenied: (message withheld", true},
      {"error without a document", {}, "", 503, "Service Unavailable", "HTTP status 503", true},
      {"truncated answer", {}, "", 200, StsAnswer(keys).substr(0, 180), "malformed answer: unterminated", true},
      {"no session token", {}, "", 200, StsAnswer(keys),
       "answer lacks AccessKeyId, SecretAccessKey or SessionToken", true},
      {"bad expiration", {}, "", 200,
       StsAnswer(keys + "<SessionToken>t</SessionToken><Expiration>soon</Expiration>"),
       "malformed answer: Expiration is not a time", true},
      {"document type declaration", {}, "", 200,
       "<!DOCTYPE r [<!ENTITY e \"" + secret + "\">]>" + StsAnswer(keys), "document type declarations", true},
      {"mismatched tags", {}, "", 200, "<A><B>" + secret + "</A></B>", "malformed answer: mismatched end tag", true},
      {"bad reference", {}, "", 200, StsAnswer("<AccessKeyId>&bogus;</AccessKeyId>"),
       "malformed answer: invalid character reference", true},
      {"two roots", {}, "", 200, StsAnswer(keys) + StsAnswer(keys), "more than one root element", true},
      {"oversized answer", {}, "", 200, StsAnswer(keys + std::string(70000, ' ')), "answer larger than 65536 bytes",
       true},
      {"invalid region", {{"AWS_ENDPOINT_URL_STS", ""}, {"AWS_REGION", "us-east-1.evil.example/x"}}, "", 0, "",
       "invalid AWS region", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    // Goes between Reset and the overrides: it rewrites the token file and all three variables, so
    // run later it would undo the case's own settings.
    Configure();
    if (!c.token_file.empty()) WriteFile("web-token", c.token_file);
    SetAll(c.env);
    // Status 0 installs an empty Responder, which returns the fake to checking the token itself.
    // The lambda keeps a reference to c, an element of cases, which outlives the use of the fake
    // in this pass.
    sts_.SetResponder(c.status == 0 ? fakes::FakeSts::Responder()
                                    : [&c](const httplib::Request&, httplib::Response& res) {
                                        res.status = c.status;
                                        res.set_content(c.body, "text/xml");
                                      });
    size_t before = sts_.requests().size();
    auto creds = ResolveAwsCredentials();
    ASSERT_FALSE(creds);
    EXPECT_THAT(creds.error().message, HasSubstr(c.error));
    // Exactly one request where STS is asked, so a 503 is not retried either.
    EXPECT_EQ(sts_.requests().size(), before + (c.asks_sts ? 1 : 0));
    // The refused token counts as secret too, even though it was not accepted.
    ExpectNoSecret(creds.error(), {token, "wrong-token"});
  }
}

TEST_F(AwsEnvTest, UnreachableEndpointsFailWithTheirCause) {
  hm::testing::SilentListener silent;  // connects, never answers
  WriteFile("web-token", kWebToken);
  AwsCredentialOptions options;
  // Shortens the wait for the silent listener; the cases with a refused connection do not depend
  // on it.
  options.container_timeout = std::chrono::milliseconds(300);
  options.sts_timeout = std::chrono::milliseconds(300);
  struct Case {
    const char* variable;
    int port;
    Cause cause;
    std::string what;
  };
  // Two sources with two causes each. The elements spell out Case because the type of a braced
  // list in a range for is deduced from them, and the list lives as long as the loop.
  for (const Case& c : {Case{"AWS_CONTAINER_CREDENTIALS_FULL_URI", silent.port(), Cause::Timeout, "container"},
                        Case{"AWS_CONTAINER_CREDENTIALS_FULL_URI", hm::testing::FreePort(),
                             Cause::ConnectionRefused, "container"},
                        Case{"AWS_ENDPOINT_URL_STS", silent.port(), Cause::Timeout, "web identity"},
                        Case{"AWS_ENDPOINT_URL_STS", hm::testing::FreePort(), Cause::ConnectionRefused,
                             "web identity"}}) {
    SCOPED_TRACE(std::string(c.variable) + " " + std::to_string(c.port));
    // Without it the container variable of the first two cases would still be set in the STS
    // cases.
    Reset();
    WriteFile("web-token", kWebToken);
    // STS is asked only with a token file and a role; the endpoint variable by itself does not
    // select the source.
    if (c.what == "web identity") {
      Set("AWS_WEB_IDENTITY_TOKEN_FILE", home_ + "/web-token");
      Set("AWS_ROLE_ARN", kRoleArn);
    }
    Set(c.variable, "http://127.0.0.1:" + std::to_string(c.port) + "/v1");
    auto creds = ResolveAwsCredentials(options);
    ASSERT_FALSE(creds);
    // The cause is compared as a value of its own, so callers can tell a timeout from a refusal
    // without reading the message.
    EXPECT_EQ(creds.error().cause, c.cause) << creds.error().message;
    EXPECT_THAT(creds.error().message, StartsWith(c.what));
    ExpectNoSecret(creds.error(), {kWebToken});
  }
}

// ---- the chain ----

TEST_F(AwsEnvTest, ChainTakesTheFirstSourceThatIsPresent) {
  // Each source gets a key id of its own, so the id in the result tells which one answered. Code
  // is set because this is the metadata service's form of the document.
  const json imds_document = {{"Code", "Success"}, {"AccessKeyId", "ASIAIMDS"}, {"SecretAccessKey", kSecret},
                              {"Token", kSessionToken}, {"Expiration", "2099-01-01T00:00:00Z"}};
  fakes::FakeImds imds("agent-role", imds_document.dump(), "ap-test-3");
  fakes::FakeContainerCredentials container(Document("ASIACONT"));
  fakes::FakeSts sts(kWebToken, "ASIASTS", kSecret, kSessionToken);

  Set("AWS_ACCESS_KEY_ID", "AKIDENV");
  Set("AWS_SECRET_ACCESS_KEY", kSecret);
  // The path is kept for the step that removes the file; that source has no variable that could be
  // unset.
  const std::string credentials_file = WriteFile(
      ".aws/credentials", "[default]\naws_access_key_id = AKIDFILE\naws_secret_access_key = " + std::string(kSecret));
  Set("AWS_WEB_IDENTITY_TOKEN_FILE", WriteFile("web-token", kWebToken));
  Set("AWS_ROLE_ARN", kRoleArn);
  Set("AWS_ENDPOINT_URL_STS", sts.url());
  Set("AWS_CONTAINER_CREDENTIALS_FULL_URI", container.url() + "/creds");
  // All five sources are available from here on, so the first result depends on the order alone.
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
  // The id is checked before its source is taken away. Removing the key id alone is enough for the
  // environment, because a lone secret is passed over. The last removal has no resolve after it.
  for (const auto& [key_id, take_away] : steps) {
    SCOPED_TRACE(key_id);
    auto creds = ResolveAwsCredentials();
    ASSERT_TRUE(creds) << creds.error().message;
    EXPECT_EQ(creds->access_key_id, key_id);
    take_away();
  }
  // Each remote source was asked once, when its turn came.
  EXPECT_EQ(sts.requests().size(), 1u);
  // A source asked early, while one before it still answered, would raise its count above one.
  EXPECT_EQ(container.requests().size(), 1u);
  EXPECT_EQ(imds.requests().size(), 3u);  // token, role list, role
}

TEST_F(AwsEnvTest, ParameterStoreRenewsExpiringCredentials) {
  fakes::FakeSsm ssm(kSecret);
  // Name is the full path; read below "/p" it has to come back as the bare key "k".
  ssm.SetPage("/p/", "", {{"Parameters", {{{"Name", "/p/k"}, {"Value", "v"}}}}});
  fakes::FakeContainerCredentials container("");
  Set("AWS_REGION", "us-test-1");
  Set("AWS_ENDPOINT_URL_SSM", ssm.url());
  Set("AWS_CONTAINER_CREDENTIALS_FULL_URI", container.url());
  struct Case {
    std::chrono::seconds expires_in;
    // Counted from before the client is created to after the second read, so a fetch at creation
    // is included.
    size_t fetches;  // for two reads
  };
  // An hour is ample, and one fetch serves both reads. One minute is still valid but counts as
  // expiring, so a second fetch is needed. The hour and minute values convert to seconds without
  // loss.
  for (const Case& c : {Case{std::chrono::hours(1), 1}, Case{std::chrono::minutes(1), 2}}) {
    SCOPED_TRACE(c.expires_in.count());
    container.SetAnswer(200, Document("ASIACONT", AwsTime(Clock::now() + c.expires_in)));
    size_t before = container.requests().size();
    // A new client for each case, so credentials held by the one before cannot hide a fetch.
    auto client = NewParameterStoreFromEnvironment();
    ASSERT_TRUE(client) << client.error().message;
    for (int i = 0; i < 2; ++i) {
      auto values = ReadParameterStore(**client, "/p");
      ASSERT_TRUE(values) << values.error().message;
      EXPECT_EQ(*values, (std::map<std::string, std::string>{{"k", "v"}}));
    }
    EXPECT_EQ(container.requests().size() - before, c.fetches);
  }
  // Covers both cases at once: the fake was given kSecret, and an empty text means it found
  // nothing wrong with a request's signature.
  for (const auto& req : ssm.requests()) EXPECT_EQ(req.signature_problem, "");
}

// Any endpoint that answers HTTP can fold a header line right after the
// status line; on a handle that served the page before, libcurl 7.88 then
// reads freed memory (the address sanitizer reports it from inside libcurl).
TEST_F(AwsEnvTest, ParameterStoreRefusesAFoldedHeadOnALaterPage) {
  // NextToken makes the reader ask for a second page, which is where the folded line is served.
  const std::string first = json{{"Parameters", {{{"Name", "/p/a"}, {"Value", "1"}}}}, {"NextToken", "t2"}}.dump();
  // Two scripted answers, one per page. The second has " y: a" directly after the status line: its
  // leading blank makes it a continuation with no header before it. Its body {} would be a valid
  // empty page, so the head alone has to cause the failure. Within namespace hm, testing means
  // hm::testing.
  testing::RawServer ssm({"HTTP/1.1 200 OK\r\nX-Amzn-RequestId: a-request-id-longer-than-inline\r\n"
                          "Content-Length: " + std::to_string(first.size()) + "\r\n\r\n" + first,
                          "HTTP/1.1 200 OK\r\n y: a\r\nContent-Length: 2\r\n\r\n{}"});
  Set("AWS_REGION", "us-test-1");
  // Keys from the environment are first in the chain, so no credential endpoint is involved and
  // the raw server sees page requests alone.
  Set("AWS_ACCESS_KEY_ID", "AKIDENV");
  Set("AWS_SECRET_ACCESS_KEY", kSecret);
  Set("AWS_ENDPOINT_URL_SSM", ssm.url(""));
  auto client = NewParameterStoreFromEnvironment();
  ASSERT_TRUE(client) << client.error().message;
  auto values = ReadParameterStore(**client, "/p");
  // The whole read fails; the parameter from the first page is not handed out as a partial result.
  ASSERT_FALSE(values);
  EXPECT_THAT(values.error().message, HasSubstr("GetParametersByPath"));
  // Both pages were requested, so the failure belongs to the second answer, and it was not
  // followed by another try.
  EXPECT_EQ(ssm.heads().size(), 2u);
}

}  // namespace
}  // namespace hm::config
