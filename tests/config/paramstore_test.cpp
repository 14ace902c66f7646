#include "config/paramstore.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>

#include "config/aws_credentials.h"
#include "../fakes/fake_aws.h"

namespace hm::config {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

constexpr const char* kSecret = "SECRETwJalrXUtnFEMIK7MDENG";
constexpr const char* kSessionToken = "TOKENFwoGZXIvYXdzEBYaDH";

// Every variable the AWS code reads, cleared for each test and restored
// after it. HOME points at an empty temporary folder, so that no test sees
// the developer's own ~/.aws, and the metadata service is off unless a test
// turns it on.
class AwsEnvTest : public ::testing::Test {
 protected:
  static constexpr const char* kVariables[] = {
      "HOME", "AWS_REGION", "AWS_DEFAULT_REGION", "AWS_PROFILE", "AWS_CONFIG_FILE",
      "AWS_SHARED_CREDENTIALS_FILE", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN",
      "AWS_EC2_METADATA_SERVICE_ENDPOINT", "AWS_EC2_METADATA_DISABLED", "AWS_ENDPOINT_URL",
      "AWS_ENDPOINT_URL_SSM", "AWS_CA_BUNDLE", "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
      "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"};

  void SetUp() override {
    for (const char* name : kVariables) {
      if (const char* value = std::getenv(name)) saved_[name] = value;
      unsetenv(name);
    }
    std::string pattern = ::testing::TempDir() + "/paramstore_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
    Set("HOME", home_);
    Set("AWS_EC2_METADATA_DISABLED", "true");
  }

  void TearDown() override {
    for (const char* name : kVariables) unsetenv(name);
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
    std::filesystem::remove_all(home_);
  }

  static void Set(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

  // Writes a file below the temporary HOME and returns its path.
  std::string WriteFile(const std::string& relative, const std::string& content) {
    std::filesystem::path path = std::filesystem::path(home_) / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << content;
    return path.string();
  }

  // Long-term keys with a session token in the environment.
  static void UseEnvCredentials(const std::string& region) {
    Set("AWS_REGION", region);
    Set("AWS_ACCESS_KEY_ID", "AKIDENV");
    Set("AWS_SECRET_ACCESS_KEY", kSecret);
    Set("AWS_SESSION_TOKEN", kSessionToken);
  }

  static void ExpectNoSecret(const Error& error) {
    EXPECT_THAT(error.message, Not(HasSubstr(kSecret)));
    EXPECT_THAT(error.message, Not(HasSubstr(kSessionToken)));
  }

  std::string home_;
  std::map<std::string, std::string> saved_;
};

// A loopback port nothing listens on.
int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// ---- reading pages over HTTP ----

TEST_F(AwsEnvTest, ReadsEveryPageOfEveryPrefixWithSignedRequests) {
  // A long token: a body over 1 KiB still goes without "Expect: 100-continue".
  const std::string p2 = "p2-" + std::string(2000, 'x');
  UseEnvCredentials("us-test-1");
  fakes::FakeSsm ssm(kSecret);
  Set("AWS_ENDPOINT_URL_SSM", ssm.url());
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
  EXPECT_EQ(*values, (std::map<std::string, std::string>{{"api-token", "t1"},
                                                          {"/other/log-level", "5"},
                                                          {"info-freq", "10"},
                                                          {"no-value", ""},
                                                          {"region", "x"}}));

  auto requests = ssm.requests();
  ASSERT_EQ(requests.size(), 3u);
  const json expected_bodies[] = {
      {{"Path", "/app/redis/"}, {"WithDecryption", true}, {"Recursive", false}},
      {{"Path", "/app/redis/"}, {"WithDecryption", true}, {"Recursive", false}, {"NextToken", p2}},
      {{"Path", "/app/common/"}, {"WithDecryption", true}, {"Recursive", false}},
  };
  const std::regex authorization(
      "AWS4-HMAC-SHA256 Credential=AKIDENV/[0-9]{8}/us-test-1/ssm/aws4_request, "
      "SignedHeaders=([a-z0-9;-]+), Signature=[0-9a-f]{64}");
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& req = requests[i];
    EXPECT_EQ(req.signature_problem, "");
    EXPECT_EQ(json::parse(req.body), expected_bodies[i]);
    auto header = [&](const char* name) {
      auto it = req.headers.find(name);
      return it == req.headers.end() ? std::optional<std::string>() : it->second;
    };
    EXPECT_EQ(header("X-Amz-Target"), "AmazonSSM.GetParametersByPath");
    EXPECT_EQ(header("Content-Type"), "application/x-amz-json-1.1");
    EXPECT_EQ(header("X-Amz-Security-Token"), kSessionToken);
    EXPECT_EQ(header("Expect"), std::nullopt);
    std::smatch match;
    std::string auth = header("Authorization").value_or("");
    ASSERT_TRUE(std::regex_match(auth, match, authorization)) << auth;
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
    paths.push_back(path);
    if (fail_on == path) return Fail("boom");
    return ParameterPage{};
  }
  std::vector<std::string> paths;
  std::string fail_on;
};

TEST(ReadParameterStoreTest, PrefixesGetATrailingSlash) {
  struct Case {
    std::string prefixes;
    std::vector<std::string> paths;
  };
  for (const Case& c : std::vector<Case>{{"", {}},
                                         {"/a", {"/a/"}},
                                         {"/a/,b", {"/a/", "b/"}},
                                         {",", {"/", "/"}}}) {
    SCOPED_TRACE(c.prefixes);
    RecordingStore store;
    auto values = ReadParameterStore(store, c.prefixes);
    ASSERT_TRUE(values);
    EXPECT_TRUE(values->empty());
    EXPECT_EQ(store.paths, c.paths);
  }
}

TEST(ReadParameterStoreTest, FirstErrorEndsReading) {
  RecordingStore store;
  store.fail_on = "/b/";
  auto values = ReadParameterStore(store, "/a,/b,/c");
  ASSERT_FALSE(values);
  EXPECT_EQ(values.error().message, "boom");
  EXPECT_EQ(store.paths, (std::vector<std::string>{"/a/", "/b/"}));
}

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
      {"aws error", 400, R"({"__type":"com.amazonaws.ssm#ValidationException","message":"path too long"})", "",
       {"ssm GetParametersByPath \"/app/\": HTTP status 400: ValidationException: path too long"},
       {"com.amazonaws"}},
      {"error type header only", 400, "", "AccessDeniedException:http://internal.example/doc",
       {"HTTP status 400: AccessDeniedException"}, {"internal.example"}},
      {"server error with garbage", 500, "<html>boom", "", {"HTTP status 500"}, {}},
      {"not json", 200, "hello", "", {"malformed answer: not valid JSON"}, {}},
      {"truncated", 200, R"({"Parameters":[{"Name":"/app/key","Value":"s3cr3t-val)", "",
       {"malformed answer: not valid JSON"}, {"s3cr3t"}},
      {"parameters not a list", 200, R"({"Parameters":{"Name":"/app/x"}})", "",
       {"malformed answer: Parameters is not an array"}, {}},
      {"name not a string", 200, R"({"Parameters":[{"Name":7}]})", "",
       {"malformed answer: a parameter's Name is not a string"}, {}},
      {"token not a string", 200, R"({"Parameters":[],"NextToken":1})", "",
       {"malformed answer: NextToken is not a string"}, {}},
  };
  UseEnvCredentials("us-test-1");
  fakes::FakeSsm ssm(kSecret);
  Set("AWS_ENDPOINT_URL_SSM", ssm.url());
  auto client = NewParameterStoreFromEnvironment();
  ASSERT_TRUE(client) << client.error().message;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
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
  // A listening socket that never accepts: the connection is made by the
  // kernel, the answer never comes.
  int silent = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(listen(silent, 8), 0);
  getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);

  struct Case {
    int port;
    Cause cause;
  };
  UseEnvCredentials("us-test-1");
  for (const Case& c : {Case{ntohs(addr.sin_port), Cause::Timeout}, Case{ClosedPort(), Cause::ConnectionRefused}}) {
    SCOPED_TRACE(c.port);
    Set("AWS_ENDPOINT_URL_SSM", "http://127.0.0.1:" + std::to_string(c.port));
    ParameterStoreOptions options;
    options.timeout = std::chrono::milliseconds(300);
    auto client = NewParameterStoreFromEnvironment(options);
    ASSERT_TRUE(client) << client.error().message;
    auto values = ReadParameterStore(**client, "/app");
    ASSERT_FALSE(values);
    EXPECT_EQ(values.error().cause, c.cause) << values.error().message;
    EXPECT_THAT(values.error().message, HasSubstr("ssm GetParametersByPath \"/app/\""));
    ExpectNoSecret(values.error());
  }
  close(silent);
}

// ---- region and credentials ----

TEST_F(AwsEnvTest, RegionSources) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::map<std::string, std::string> files;  // path below HOME -> content
    std::string region;                         // "" when an error is expected
  };
  const std::string config = "[default]\nregion = eu-default-1\n"
                             "[work]\nregion = not-a-config-profile\n"
                             "[profile work]\n# comment\ns3 =\n  region = nested-1\nRegion = eu-work-2\n";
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
    TearDown();
    SetUp();
    for (const auto& [path, content] : c.files) WriteFile(path, content);
    for (auto [name, value] : c.env) {
      if (value.starts_with("$HOME")) value = home_ + value.substr(5);
      Set(name.c_str(), value);
    }
    auto region = ResolveAwsRegion();
    if (c.region.empty()) {
      ASSERT_FALSE(region);
      EXPECT_THAT(region.error().message, HasSubstr("missing AWS region"));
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
  const std::string credentials = "[default]\naws_access_key_id = AKIDHOME\naws_secret_access_key = " + secret +
                                  "\n\n; a comment\n[work]\n  AWS_Access_Key_Id=AKIDWORK  \n"
                                  "aws_secret_access_key=" + secret + "\naws_session_token=" + kSessionToken +
                                  "\n[half]\naws_access_key_id = AKIDHALF\n"
                                  "[role]\nrole_arn = arn:aws:iam::1:role/x\nsource_profile = default\n";
  const std::string config = "[profile cfg]\naws_access_key_id = AKIDCFG\naws_secret_access_key = " + secret + "\n";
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
    TearDown();
    SetUp();
    for (const auto& [path, content] : c.files) WriteFile(path, content);
    for (auto [name, value] : c.env) {
      if (value.starts_with("$HOME")) value = home_ + value.substr(5);
      Set(name.c_str(), value);
    }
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

TEST_F(AwsEnvTest, CreationFailsWithoutAValidRegion) {
  auto missing = NewParameterStoreFromEnvironment();
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message, HasSubstr("missing AWS region"));

  Set("AWS_REGION", "us-east-1.evil.example/x");
  auto invalid = NewParameterStoreFromEnvironment();
  ASSERT_FALSE(invalid);
  EXPECT_THAT(invalid.error().message, HasSubstr("invalid AWS region"));
}

TEST_F(AwsEnvTest, InstanceRoleSignsTheRequests) {
  const json document = {{"Code", "Success"},
                         {"Type", "AWS-HMAC"},
                         {"AccessKeyId", "ASIAIMDS"},
                         {"SecretAccessKey", kSecret},
                         {"Token", kSessionToken},
                         {"Expiration", "2099-01-01T00:00:00Z"}};
  fakes::FakeImds imds("agent-role", document.dump(), "ap-test-3");
  fakes::FakeSsm ssm(kSecret);
  unsetenv("AWS_EC2_METADATA_DISABLED");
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
  EXPECT_THAT(requests[0].headers.find("Authorization")->second,
              HasSubstr("Credential=ASIAIMDS/"));
  EXPECT_THAT(requests[0].headers.find("Authorization")->second, HasSubstr("/ap-test-3/ssm/aws4_request"));
  EXPECT_EQ(requests[0].headers.find("X-Amz-Security-Token")->second, kSessionToken);
  // Each session starts with the token; the fake refuses GETs without it.
  EXPECT_EQ(imds.log(), (std::vector<std::string>{"PUT /latest/api/token",
                                                  "GET /latest/meta-data/placement/region",
                                                  "PUT /latest/api/token",
                                                  "GET /latest/meta-data/iam/security-credentials/",
                                                  "GET /latest/meta-data/iam/security-credentials/agent-role"}));
}

TEST_F(AwsEnvTest, InstanceRoleFailures) {
  struct Case {
    const char* name;
    std::string role;
    std::string document;
    bool reachable;
    std::string error;
  };
  const std::string secret = kSecret;
  const std::vector<Case> cases = {
      {"truncated document", "r", R"({"AccessKeyId":"ASIA","SecretAccessKey":")" + secret, true,
       "malformed credentials for role r"},
      {"not available", "r", R"({"Code":"AssumeRoleUnauthorizedAccess","SecretAccessKey":")" + secret + "\"}",
       true, "not available: AssumeRoleUnauthorizedAccess"},
      {"no key", "r", R"({"Code":"Success","SecretAccessKey":")" + secret + "\"}", true,
       "lack AccessKeyId or SecretAccessKey"},
      {"no role", "", "", true, "no instance role attached"},
      {"unreachable", "r", "", false, "instance metadata service: PUT /latest/api/token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeImds imds(c.role, c.document, "ap-test-3");
    unsetenv("AWS_EC2_METADATA_DISABLED");
    Set("AWS_EC2_METADATA_SERVICE_ENDPOINT",
        c.reachable ? imds.url() : "http://127.0.0.1:" + std::to_string(ClosedPort()));
    auto creds = ResolveAwsCredentials();
    ASSERT_FALSE(creds);
    EXPECT_THAT(creds.error().message, HasSubstr("no AWS credentials"));
    EXPECT_THAT(creds.error().message, HasSubstr(c.error));
    ExpectNoSecret(creds.error());
  }
}

}  // namespace
}  // namespace hm::config
