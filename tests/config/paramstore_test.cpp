/*
 * Checks how settings are read from AWS Parameter Store into one map from name to value, and which
 * error comes back when that fails. The HTTP tests point AWS environment variables at a local
 * server, build a client from that environment and read through it. ReadParameterStore walks the
 * comma-separated prefixes in order, and the pages of each. The variables are set before the
 * client is built, and the server stays in scope until the last read. Prefix splitting and
 * stopping at the first error are tested with an in-memory store, without a network.
 */
#include "config/paramstore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <regex>

#include "aws_test_env.h"
#include "config/aws/chain.h"
#include "fakes/fake_aws.h"
#include "peers.h"
#include "raw_http_server.h"

namespace hm::config {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;
using Clock = std::chrono::system_clock;

// ---- reading pages over HTTP ----

TEST_F(AwsEnvTest, ReadsEveryPageOfEveryPrefixWithSignedRequests) {
  // A long token: a body over 1 KiB still goes without "Expect: 100-continue".
  const std::string p2 = "p2-" + std::string(2000, 'x');
  UseEnvCredentials("us-test-1");
  fakes::FakeSsm ssm(kSecret);
  Set("AWS_ENDPOINT_URL_SSM", ssm.url());
  // Of these entries only the first and fourth reach the result. "/app/redis/" would leave an
  // empty name once the prefix is cut, "/app" is too short to carry the prefix, and null is no
  // object; they are passed over without an error. "/other/log-level" does not start with the
  // prefix and keeps its full name.
  ssm.SetPage("/app/redis/", "",
              {{"Parameters",
                {{{"Name", "/app/redis/api-token"}, {"Value", "t1"}},
                 {{"Name", "/app/redis/"}, {"Value", "equal to the prefix"}},
                 {{"Name", "/app"}, {"Value", "shorter than the prefix"}},
                 {{"Name", "/other/log-level"}, {"Value", "5"}},
                 nullptr}},
               {"NextToken", p2}});
  // The service repeats the token on the last page: reading stops there.
  ssm.SetPage("/app/redis/", p2,
              {{"Parameters",
                {{{"Name", "/app/redis/info-freq"}, {"Value", "10"}},
                 {{"Name", "/app/redis/api-token"}, {"Value", "second occurrence"}},
                 {{"Name", "/app/redis/no-value"}}}},
               {"NextToken", p2}});
  ssm.SetPage("/app/common/", "",
              {{"Parameters",
                {{{"Name", "/app/common/api-token"}, {"Value", "later prefix"}},
                 {{"Name", "/app/common/region"}, {"Value", "x"}}}}});

  auto client = NewParameterStoreFromEnvironment();
  ASSERT_TRUE(client) << client.error().message;
  auto values = ReadParameterStore(**client, "/app/redis,/app/common");
  ASSERT_TRUE(values) << values.error().message;
  // The first value seen for a name wins, within a prefix and across prefixes: "t1" beats both
  // "second occurrence" on page two and "later prefix". A parameter without a Value is kept with
  // an empty string, not dropped.
  EXPECT_EQ(*values, (std::map<std::string, std::string>{{"api-token", "t1"},
                                                         {"/other/log-level", "5"},
                                                         {"info-freq", "10"},
                                                         {"no-value", ""},
                                                         {"region", "x"}}));

  auto requests = ssm.requests();
  // Two pages of /app/redis/ and one of /app/common/; a further request would mean that the
  // repeated token was followed. The check is fatal because the loop below uses the request index
  // on a table of three bodies.
  ASSERT_EQ(requests.size(), 3u);
  // The first page of a prefix is asked for without a NextToken key, not with an empty one. Bodies
  // are compared as parsed JSON, so key order does not matter.
  const json expected_bodies[] = {
      {{"Path", "/app/redis/"}, {"WithDecryption", true}, {"Recursive", false}},
      {{"Path", "/app/redis/"}, {"WithDecryption", true}, {"Recursive", false}, {"NextToken", p2}},
      {{"Path", "/app/common/"}, {"WithDecryption", true}, {"Recursive", false}},
  };
  // The region and service in the credential scope are fixed here. Group 1 captures the signed
  // header names, and the signature is a 32-byte HMAC-SHA256 in hex, hence 64 digits.
  const std::regex authorization(
      "AWS4-HMAC-SHA256 Credential=AKIDENV/[0-9]{8}/us-test-1/ssm/aws4_request, "
      "SignedHeaders=([a-z0-9;-]+), Signature=[0-9a-f]{64}");
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& req = requests[i];
    EXPECT_EQ(req.signature_problem, "");
    EXPECT_EQ(json::parse(req.body), expected_bodies[i]);
    // A missing header gives nullopt and so differs from one sent empty; the check on Expect
    // depends on that.
    auto header = [&](const char* name) {
      auto it = req.headers.find(name);
      return it == req.headers.end() ? std::optional<std::string>() : it->second;
    };
    EXPECT_EQ(header("X-Amz-Target"), "AmazonSSM.GetParametersByPath");
    EXPECT_EQ(header("Content-Type"), "application/x-amz-json-1.1");
    EXPECT_EQ(header("X-Amz-Security-Token"), kSessionToken);
    EXPECT_EQ(header("Expect"), std::nullopt);
    std::smatch match;
    // The header is copied to a named string because match holds iterators into it, which are
    // still used when match[1] is read.
    std::string auth = header("Authorization").value_or("");
    ASSERT_TRUE(std::regex_match(auth, match, authorization)) << auth;
    // With a semicolon at both ends, whole names can be searched for, the first and last included:
    // "host;x-amz-date" becomes ";host;x-amz-date;", which contains ";host;".
    std::string signed_headers = ";" + match[1].str() + ";";
    for (const char* name : {"content-type", "host", "x-amz-date", "x-amz-security-token"}) {
      EXPECT_THAT(signed_headers, HasSubstr(std::string(";") + name + ";"));
    }
  }
}

// A client stand-in that records the paths it is asked for.
class RecordingStore : public ParameterStore {
 public:
  Result<ParameterPage> GetParametersByPath(const std::string& path, const std::string&) override {
    // Recorded before the failure check, so a path that fails is listed too.
    paths.push_back(path);
    if (fail_on == path) return Fail("boom");
    return ParameterPage{};
  }
  std::vector<std::string> paths;
  // The path to fail on, compared with its trailing slash. The empty default matches no path that
  // ReadParameterStore builds, as those end in "/".
  std::string fail_on;
};

TEST(ReadParameterStoreTest, PrefixesGetATrailingSlash) {
  struct Case {
    std::string prefixes;
    std::vector<std::string> paths;
  };
  // An empty list asks for nothing, but an empty item still counts: "," splits into two empty
  // items, and each becomes "/". "/a/" does not get a second slash, and "b" gets no leading one.
  for (const Case& c : std::vector<Case>{{"", {}}, {"/a", {"/a/"}}, {"/a/,b", {"/a/", "b/"}}, {",", {"/", "/"}}}) {
    SCOPED_TRACE(c.prefixes);
    RecordingStore store;
    auto values = ReadParameterStore(store, c.prefixes);
    ASSERT_TRUE(values);
    EXPECT_TRUE(values->empty());
    EXPECT_EQ(store.paths, c.paths);
  }
}

// "/c" is never asked for, and the caller gets the store's own message without the outcome of
// "/a".
TEST(ReadParameterStoreTest, FirstErrorEndsReading) {
  RecordingStore store;
  store.fail_on = "/b/";
  auto values = ReadParameterStore(store, "/a,/b,/c");
  ASSERT_FALSE(values);
  EXPECT_EQ(values.error().message, "boom");
  EXPECT_EQ(store.paths, (std::vector<std::string>{"/a/", "/b/"}));
}

// Each case answers the same request badly; the message must contain the expected texts and none
// of the unexpected ones. Error types are shortened from either source: in __type the part up to
// "#" goes, in the header the part from ":" on. The truncated case makes sure that a parse error
// does not quote the parameter value.
TEST_F(AwsEnvTest, BadAnswersAreClearErrors) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string error_type_header;
    std::vector<std::string> expected;
    std::vector<std::string> unexpected;
  };
  const std::vector<Case> cases = {
      {"aws error",
       400,
       R"({"__type":"com.amazonaws.ssm#ValidationException","message":"path too long"})",
       "",
       {"ssm GetParametersByPath \"/app/\": HTTP status 400: ValidationException: path too long"},
       {"com.amazonaws"}},
      {"error type header only",
       400,
       "",
       "AccessDeniedException:http://internal.example/doc",
       {"HTTP status 400: AccessDeniedException"},
       {"internal.example"}},
      {"server error with garbage", 500, "<html>boom", "", {"HTTP status 500"}, {}},
      {"not json", 200, "hello", "", {"malformed answer: not valid JSON"}, {}},
      {"truncated",
       200,
       R"({"Parameters":[{"Name":"/app/key","Value":"s3cr3t-val)",
       "",
       {"malformed answer: not valid JSON"},
       {"s3cr3t"}},
      {"parameters not a list",
       200,
       R"({"Parameters":{"Name":"/app/x"}})",
       "",
       {"malformed answer: Parameters is not an array"},
       {}},
      {"name not a string",
       200,
       R"({"Parameters":[{"Name":7}]})",
       "",
       {"malformed answer: a parameter's Name is not a string"},
       {}},
      {"token not a string",
       200,
       R"({"Parameters":[],"NextToken":1})",
       "",
       {"malformed answer: NextToken is not a string"},
       {}},
  };
  UseEnvCredentials("us-test-1");
  fakes::FakeSsm ssm(kSecret);
  Set("AWS_ENDPOINT_URL_SSM", ssm.url());
  auto client = NewParameterStoreFromEnvironment();
  ASSERT_TRUE(client) << client.error().message;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Capturing the case by reference works because the table is declared before the server and so
    // is destroyed after it. An empty error_type_header sends no such header, which leaves the
    // body as the only source of the type.
    ssm.SetResponder([&c](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      if (!c.error_type_header.empty()) res.set_header("x-amzn-ErrorType", c.error_type_header);
      res.set_content(c.body, "application/x-amz-json-1.1");
    });
    auto values = ReadParameterStore(**client, "/app");
    ASSERT_FALSE(values);
    for (const auto& text : c.expected) EXPECT_THAT(values.error().message, HasSubstr(text));
    for (const auto& text : c.unexpected) EXPECT_THAT(values.error().message, Not(HasSubstr(text)));
    ExpectNoSecret(values.error());
  }
}

// Calls the client directly, so the path is given with its slash already. A 200 without a body has
// its own cause, apart from a body such as "hello" that is not valid JSON.
TEST_F(AwsEnvTest, EmptyAnswerIsUnexpectedEof) {
  UseEnvCredentials("us-test-1");
  fakes::FakeSsm ssm(kSecret);
  Set("AWS_ENDPOINT_URL_SSM", ssm.url());
  ssm.SetResponder([](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  auto client = NewParameterStoreFromEnvironment();
  ASSERT_TRUE(client) << client.error().message;
  auto page = (*client)->GetParametersByPath("/app/", "");
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().message, "unexpected EOF");
  EXPECT_EQ(page.error().cause, Cause::Eof);
}

TEST_F(AwsEnvTest, UnreachableServiceFailsWithItsCause) {
  hm::testing::SilentListener silent;  // connects, never answers
  struct Case {
    int port;
    Cause cause;
  };
  UseEnvCredentials("us-test-1");
  for (const Case& c :
       {Case{silent.port(), Cause::Timeout}, Case{hm::testing::FreePort(), Cause::ConnectionRefused}}) {
    SCOPED_TRACE(c.port);
    Set("AWS_ENDPOINT_URL_SSM", "http://127.0.0.1:" + std::to_string(c.port));
    ParameterStoreOptions options;
    // Bounds the wait on the silent listener, which would otherwise last as long as the default
    // timeout.
    options.timeout = std::chrono::milliseconds(300);
    auto client = NewParameterStoreFromEnvironment(options);
    // Creation succeeds even though the endpoint cannot answer; the failure only shows in the
    // read.
    ASSERT_TRUE(client) << client.error().message;
    auto values = ReadParameterStore(**client, "/app");
    ASSERT_FALSE(values);
    EXPECT_EQ(values.error().cause, c.cause) << values.error().message;
    EXPECT_THAT(values.error().message, HasSubstr("ssm GetParametersByPath \"/app/\""));
    ExpectNoSecret(values.error());
  }
}

TEST_F(AwsEnvTest, CreationFailsWithoutAValidRegion) {
  auto missing = NewParameterStoreFromEnvironment();
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message, HasSubstr("missing AWS region"));

  // Public AWS host names contain the region, so a dot or slash in it could change which host is
  // addressed. Such a value fails at creation, before any request.
  Set("AWS_REGION", "us-east-1.evil.example/x");
  auto invalid = NewParameterStoreFromEnvironment();
  ASSERT_FALSE(invalid);
  EXPECT_THAT(invalid.error().message, HasSubstr("invalid AWS region"));
}

// The test sets neither keys nor a region, so both must come from the instance metadata service:
// "ap-test-3" has to turn up in the credential scope and the role's key and token in the headers.
TEST_F(AwsEnvTest, InstanceRoleSignsTheRequests) {
  const json document = {{"Code", "Success"},         {"Type", "AWS-HMAC"},
                         {"AccessKeyId", "ASIAIMDS"}, {"SecretAccessKey", kSecret},
                         {"Token", kSessionToken},    {"Expiration", "2099-01-01T00:00:00Z"}};
  fakes::FakeImds imds("agent-role", document.dump(), "ap-test-3");
  fakes::FakeSsm ssm(kSecret);
  // This variable turns the metadata lookup off, so it must not be set here.
  Unset("AWS_EC2_METADATA_DISABLED");
  // The added slash must not double up: the paths recorded below still start with a single "/".
  Set("AWS_EC2_METADATA_SERVICE_ENDPOINT", imds.url() + "/");
  Set("AWS_ENDPOINT_URL", ssm.url());  // the generic override serves too
  ssm.SetPage("/p/", "", {{"Parameters", {{{"Name", "/p/api-token"}, {"Value", "v"}}}}});

  auto client = NewParameterStoreFromEnvironment();
  ASSERT_TRUE(client) << client.error().message;
  auto values = ReadParameterStore(**client, "/p");
  ASSERT_TRUE(values) << values.error().message;
  EXPECT_EQ(*values, (std::map<std::string, std::string>{{"api-token", "v"}}));

  auto requests = ssm.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].signature_problem, "");
  EXPECT_THAT(requests[0].headers.find("Authorization")->second, HasSubstr("Credential=ASIAIMDS/"));
  EXPECT_THAT(requests[0].headers.find("Authorization")->second, HasSubstr("/ap-test-3/ssm/aws4_request"));
  EXPECT_EQ(requests[0].headers.find("X-Amz-Security-Token")->second, kSessionToken);
  // Each session starts with the token; the fake refuses GETs without it.
  EXPECT_EQ(imds.requests(),
            (std::vector<std::string>{"PUT /latest/api/token", "GET /latest/meta-data/placement/region",
                                      "PUT /latest/api/token", "GET /latest/meta-data/iam/security-credentials/",
                                      "GET /latest/meta-data/iam/security-credentials/agent-role"}));
}

TEST_F(AwsEnvTest, ParameterStoreRenewsExpiringCredentials) {
  fakes::FakeSsm ssm(kSecret);
  ssm.SetPage("/p/", "", {{"Parameters", {{{"Name", "/p/k"}, {"Value", "v"}}}}});
  fakes::FakeContainerCredentials container("");
  Set("AWS_REGION", "us-test-1");
  Set("AWS_ENDPOINT_URL_SSM", ssm.url());
  Set("AWS_CONTAINER_CREDENTIALS_FULL_URI", container.url());
  struct Case {
    std::chrono::seconds expires_in;
    size_t fetches;  // for two reads
  };
  // Credentials valid for an hour are fetched once and serve both reads. With one minute left they
  // have not expired yet, but are already fetched anew for the second read.
  for (const Case& c : {Case{std::chrono::hours(1), 1}, Case{std::chrono::minutes(1), 2}}) {
    SCOPED_TRACE(c.expires_in.count());
    container.SetAnswer(200, Document("ASIACONT", AwsTime(Clock::now() + c.expires_in)));
    // The fake keeps its request list across cases, so only the difference counts.
    size_t before = container.requests().size();
    auto client = NewParameterStoreFromEnvironment();
    ASSERT_TRUE(client) << client.error().message;
    for (int i = 0; i < 2; ++i) {
      auto values = ReadParameterStore(**client, "/p");
      ASSERT_TRUE(values) << values.error().message;
      EXPECT_EQ(*values, (std::map<std::string, std::string>{{"k", "v"}}));
    }
    EXPECT_EQ(container.requests().size() - before, c.fetches);
  }
  // Covers the reads of both cases, including those signed after a renewal.
  for (const auto& req : ssm.requests()) EXPECT_EQ(req.signature_problem, "");
}

// Any endpoint that answers HTTP can fold a header line right after the
// status line; on a handle that served the page before, libcurl 7.88 then
// reads freed memory (the address sanitizer reports it from inside libcurl).
TEST_F(AwsEnvTest, ParameterStoreRefusesAFoldedHeadOnALaterPage) {
  // The token "t2" makes the client ask for a second page, which gets the folded head.
  const std::string first = json{{"Parameters", {{{"Name", "/p/a"}, {"Value", "1"}}}}, {"NextToken", "t2"}}.dump();
  testing::RawServer ssm(
      {"HTTP/1.1 200 OK\r\nX-Amzn-RequestId: a-request-id-longer-than-inline\r\n"
       "Content-Length: " +
           std::to_string(first.size()) + "\r\n\r\n" + first,
       "HTTP/1.1 200 OK\r\n y: a\r\nContent-Length: 2\r\n\r\n{}"});
  Set("AWS_REGION", "us-test-1");
  Set("AWS_ACCESS_KEY_ID", "AKIDENV");
  Set("AWS_SECRET_ACCESS_KEY", kSecret);
  Set("AWS_ENDPOINT_URL_SSM", ssm.url(""));
  auto client = NewParameterStoreFromEnvironment();
  ASSERT_TRUE(client) << client.error().message;
  auto values = ReadParameterStore(**client, "/p");
  // The first page was good, but its value is not returned: an error on a later page fails the
  // whole read.
  ASSERT_FALSE(values);
  EXPECT_THAT(values.error().message, HasSubstr("GetParametersByPath"));
  // Two heads place the failure on the second page and show that it was not tried again.
  EXPECT_EQ(ssm.heads().size(), 2u);
}

}  // namespace
}  // namespace hm::config
