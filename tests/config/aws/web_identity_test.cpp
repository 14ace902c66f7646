/*
 * Checks the exchange of a web identity token for temporary credentials at STS. The fixture writes
 * a token file, sets the role and points the STS endpoint at a fake, so a plain resolve already
 * takes this path; the tests then change variables, the token file or the fake's answer. Settings
 * from the environment and from a profile, the form that is sent, the XML reading and the failures
 * are covered, and the fake's request log shows whether STS was asked at all.
 */
#include "config/aws/web_identity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "config/aws/chain.h"
#include "config/aws_test_env.h"
#include "fakes/fake_aws.h"

namespace hm::config {
namespace {

// An AssumeRoleWithWebIdentity answer with the given Credentials members.
std::string StsAnswer(const std::string& credentials, const std::string& prolog = "") {
  // The credentials text goes in unescaped, so callers pass finished XML. The prolog has to come
  // first because an XML declaration is allowed only at the very start of a document.
  return prolog +
         "<AssumeRoleWithWebIdentityResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\">\n"
         "  <AssumeRoleWithWebIdentityResult>\n    <Credentials>" +
         credentials +
         "</Credentials>\n  </AssumeRoleWithWebIdentityResult>\n</AssumeRoleWithWebIdentityResponse>\n";
}

class WebIdentityTest : public AwsEnvTest {
 protected:
  // Member initialisers run before this body, so sts_ is already up when Configure asks for its
  // URL.
  WebIdentityTest() { Configure(); }

  // The token file, the role and the fake's endpoint.
  void Configure() {
    // The file ends in a newline that the fake's expected token lacks, so the exchange succeeds
    // only if the reader strips it.
    Set("AWS_WEB_IDENTITY_TOKEN_FILE", WriteFile("web-token", std::string(kWebToken) + "\n"));
    Set("AWS_ROLE_ARN", kRoleArn);
    Set("AWS_ENDPOINT_URL_STS", sts_.url());
  }

  // Gives out these keys for kWebToken; the "token refused" case relies on its refusing another
  // token with status 400.
  fakes::FakeSts sts_{kWebToken, "ASIASTS", kSecret, kSessionToken, "2099-01-01T00:00:00Z"};
};

TEST_F(WebIdentityTest, ExchangesTheTokenAtSts) {
  Set("AWS_ROLE_SESSION_NAME", "agent-session");
  auto creds = ResolveAwsCredentials();
  ASSERT_TRUE(creds) << creds.error().message;
  EXPECT_EQ(creds->access_key_id, "ASIASTS");
  EXPECT_EQ(creds->secret_access_key, kSecret);
  EXPECT_EQ(creds->session_token, kSessionToken);
  // 4070908800 is 2099-01-01T00:00:00Z, the expiry given to the fake: 47117 days of 86400 seconds.
  EXPECT_EQ(creds->expiration, FromUnix(4070908800));

  // Without a session name one is made up; the generic endpoint override
  // serves too.
  Unset("AWS_ROLE_SESSION_NAME");
  // With the specific variable gone, the second request can reach the fake only through
  // AWS_ENDPOINT_URL.
  Unset("AWS_ENDPOINT_URL_STS");
  Set("AWS_ENDPOINT_URL", sts_.url());
  ASSERT_TRUE(ResolveAwsCredentials());

  auto requests = sts_.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& req : requests) {
    EXPECT_EQ(req.target, "/");  // the token travels in the body only
    // The request goes out unsigned: the token itself is the proof of identity, and there are no
    // keys yet to sign with.
    EXPECT_FALSE(req.headers.contains("Authorization"));
    auto type = req.headers.find("Content-Type");
    ASSERT_NE(type, req.headers.end());
    EXPECT_THAT(type->second, StartsWith("application/x-www-form-urlencoded"));
  }
  // Comparing the whole map fails on an extra field as well as on a wrong or missing one.
  EXPECT_EQ(requests[0].form, (std::map<std::string, std::string>{{"Action", "AssumeRoleWithWebIdentity"},
                                                                  {"Version", "2011-06-15"},
                                                                  {"RoleArn", kRoleArn},
                                                                  {"RoleSessionName", "agent-session"},
                                                                  {"WebIdentityToken", kWebToken}}));
  EXPECT_THAT(requests[1].form["RoleSessionName"], StartsWith("hm-redis-metrics-"));
}

TEST_F(WebIdentityTest, FromAProfileOfTheConfigFile) {
  // With both variables gone, the token path and the role have to come from the profile.
  // AWS_ENDPOINT_URL_STS stays set from the fixture and still leads to the fake.
  Unset("AWS_WEB_IDENTITY_TOKEN_FILE");
  Unset("AWS_ROLE_ARN");
  Set("AWS_PROFILE", "wi");
  WriteFile(".aws/config", "[profile wi]\nweb_identity_token_file = " + home_ +
                               "/web-token\nrole_arn = arn:aws:iam::1:role/p\nrole_session_name = from-profile\n"
                               "[profile half]\nweb_identity_token_file = " +
                               home_ + "/web-token\n");
  auto creds = ResolveAwsCredentials();
  ASSERT_TRUE(creds) << creds.error().message;
  EXPECT_EQ(creds->access_key_id, "ASIASTS");
  auto requests = sts_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].form["RoleArn"], "arn:aws:iam::1:role/p");
  EXPECT_EQ(requests[0].form["RoleSessionName"], "from-profile");

  // This profile names an existing token file, so the missing role is what stops it.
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
  // The lambda holds a reference to answer, so the resolve has to happen while that string is in
  // scope.
  sts_.SetResponder([&](const httplib::Request&, httplib::Response& res) { res.set_content(answer, "text/xml"); });
  auto creds = ResolveAwsCredentials();
  ASSERT_TRUE(creds) << creds.error().message;
  // The reference &#x41; is A in hexadecimal and &#66; is B in decimal, so ASIA becomes ASIAAB.
  EXPECT_EQ(creds->access_key_id, "ASIAAB");
  EXPECT_EQ(creds->secret_access_key, "a+b/c&d<");
  EXPECT_EQ(creds->session_token, "tok<en");
  EXPECT_EQ(creds->expiration, FromUnix(1904281689));
}

TEST_F(WebIdentityTest, Failures) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;  // "" unsets
    // An empty string leaves the right token in place, so the empty-file case has to write a blank
    // and a newline instead.
    std::string token_file;                  // content, when it differs from the right token
    int status;                              // 0: the fake's own answer
    std::string body;
    std::string error;
    // False where the failure has to come before the token is sent anywhere.
    bool asks_sts;
  };
  const std::string secret = kSecret;
  const std::string keys = "<AccessKeyId>ASIA</AccessKeyId><SecretAccessKey>" + secret + "</SecretAccessKey>";
  const std::string token = kWebToken;
  // The truncated answer ends inside a tag: StsAnswer puts 139 characters before its argument, the
  // AccessKeyId element takes 31, and the 10 left of 180 are "<SecretAcc". The 70000 characters of
  // the oversized cases exceed the limit of 65536.
  const std::vector<Case> cases = {
      {"no role",
       {{"AWS_ROLE_ARN", ""}},
       "",
       0,
       "",
       "AWS_WEB_IDENTITY_TOKEN_FILE is set but AWS_ROLE_ARN is not",
       false},
      {"missing token file", {{"AWS_WEB_IDENTITY_TOKEN_FILE", "$HOME/absent"}}, "", 0, "", "cannot open", false},
      {"token file is a directory",
       {{"AWS_WEB_IDENTITY_TOKEN_FILE", "$HOME"}},
       "",
       0,
       "",
       "is not a regular file",
       false},
      {"empty token file", {}, " \n", 0, "", "is empty", false},
      {"oversized token file", {}, std::string(70000, 'x'), 0, "", "is larger than 65536 bytes", false},
      {"token refused",
       {},
       "wrong-token",
       0,
       "",
       "web identity (AWS_WEB_IDENTITY_TOKEN_FILE): sts AssumeRoleWithWebIdentity for role "
       "\"arn:aws:iam::123456789012:role/agent\": HTTP status 400: InvalidIdentityToken: The web identity token "
       "that was passed is not valid",
       true},
      {"error that echoes the token",
       {},
       "",
       403,
       fakes::FakeSts::ErrorDocument("AccessDenied", "token " + token),
       "HTTP status 403: AccessDenied: (message withheld",
       true},
      {"error without a document", {}, "", 503, "Service Unavailable", "HTTP status 503", true},
      {"truncated answer", {}, "", 200, StsAnswer(keys).substr(0, 180), "malformed answer: unterminated", true},
      {"no session token",
       {},
       "",
       200,
       StsAnswer(keys),
       "answer lacks AccessKeyId, SecretAccessKey or SessionToken",
       true},
      {"bad expiration",
       {},
       "",
       200,
       StsAnswer(keys + "<SessionToken>t</SessionToken><Expiration>soon</Expiration>"),
       "malformed answer: Expiration is not a time",
       true},
      {"document type declaration",
       {},
       "",
       200,
       "<!DOCTYPE r [<!ENTITY e \"" + secret + "\">]>" + StsAnswer(keys),
       "document type declarations",
       true},
      {"mismatched tags",
       {},
       "",
       200,
       "<A><B>" + secret + "</A></B>",
       "malformed answer: mismatched end tag",
       true},
      {"bad reference",
       {},
       "",
       200,
       StsAnswer("<AccessKeyId>&bogus;</AccessKeyId>"),
       "malformed answer: invalid character reference",
       true},
      {"two roots", {}, "", 200, StsAnswer(keys) + StsAnswer(keys), "more than one root element", true},
      {"oversized answer",
       {},
       "",
       200,
       StsAnswer(keys + std::string(70000, ' ')),
       "answer larger than 65536 bytes",
       true},
      {"invalid region",
       {{"AWS_ENDPOINT_URL_STS", ""}, {"AWS_REGION", "us-east-1.evil.example/x"}},
       "",
       0,
       "",
       "invalid AWS region",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The order matters: Configure restores the right token and variables, then the case overrides
    // them. SetAll before Configure would lose entries such as the unset AWS_ROLE_ARN.
    Reset();
    Configure();
    if (!c.token_file.empty()) WriteFile("web-token", c.token_file);
    SetAll(c.env);
    // An empty Responder brings back the fake's own answer and so also drops the one installed by
    // the case before.
    sts_.SetResponder(c.status == 0 ? fakes::FakeSts::Responder()
                                    : [&c](const httplib::Request&, httplib::Response& res) {
                                        res.status = c.status;
                                        res.set_content(c.body, "text/xml");
                                      });
    // The fake lives through the whole loop, so a case is judged by the growth of its log.
    size_t before = sts_.requests().size();
    auto creds = ResolveAwsCredentials();
    ASSERT_FALSE(creds);
    EXPECT_THAT(creds.error().message, HasSubstr(c.error));
    EXPECT_EQ(sts_.requests().size(), before + (c.asks_sts ? 1 : 0));
    ExpectNoSecret(creds.error(), {token, "wrong-token"});
  }
}

}  // namespace
}  // namespace hm::config
