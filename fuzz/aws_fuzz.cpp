// The AWS credential documents, read through the credential chain and the
// region lookup: the shared credentials and config files (the INI reader),
// the STS AssumeRoleWithWebIdentity answer (the XML reader), the container
// endpoint's and the instance metadata service's JSON documents, and the
// expiration times they carry. The services are a loopback server that
// answers with the input's documents. Property: no error shows the web
// identity token or the container authorization token that went to the
// service answering (the chain stops at the first source configured, so
// the options tell which one that is), unless the profile name holds it.
//
// Input: NUL-separated parts. Part 0: an options byte (bit 0: a web
// identity from the environment; bit 1: the container endpoint; bit 2: the
// metadata service disabled; bit 3: the region looked up too), then the
// profile name. Part 1: the shared credentials file. Part 2: the shared
// config file. Parts 3 and on: the answers to the requests in the order
// they are made (one starting with "HTTP/" is sent as it is, any other is
// the body of a "200 OK" answer); the last one answers any further request.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "config/aws/chain.h"
#include "fuzz_support.h"

namespace {

using namespace hm;
using fuzz::Broken;

constexpr std::string_view kWebToken = "web-identity-T0KEN-fuzz";
constexpr std::string_view kContainerToken = "container-auth-T0KEN-fuzz";

fuzz::AnswerServer& Server() {
  static auto* server = new fuzz::AnswerServer;
  return *server;
}

void Set(const char* name, const std::string& value) {
  if (value.empty()) {
    ::unsetenv(name);
  } else {
    ::setenv(name, value.c_str(), 1);
  }
}

void Hidden(const Error& e, std::string_view token, std::string_view profile) {
  if (profile.find(token) != std::string_view::npos) return;
  if (e.message.find(token) != std::string::npos) Broken("AWS error shows a token: {:?}", e.message);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hm::fuzz::QuietLog();
  for (const char* name :
       {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_REGION", "AWS_DEFAULT_REGION",
        "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", "AWS_ENDPOINT_URL",
        "AWS_CA_BUNDLE", "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    ::unsetenv(name);
  }
  const std::string& dir = hm::fuzz::ScratchDir();
  Set("HOME", dir);
  Set("AWS_SHARED_CREDENTIALS_FILE", dir + "/credentials");
  Set("AWS_CONFIG_FILE", dir + "/config");
  Set("AWS_ENDPOINT_URL_STS", Server().Url() + "/sts/");
  Set("AWS_EC2_METADATA_SERVICE_ENDPOINT", Server().Url());
  Set("AWS_CONTAINER_AUTHORIZATION_TOKEN", std::string(kContainerToken));
  Set("AWS_ROLE_ARN", "arn:aws:iam::123456789012:role/fuzz");
  // Profiles that name a web identity token file find this one.
  hm::fuzz::WriteScratch("token", kWebToken);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hm::fuzz::Parts parts(hm::fuzz::AsText(data, size));
  hm::fuzz::Bytes opt(parts[0]);
  const uint8_t flags = opt.Byte();
  const std::string& dir = hm::fuzz::ScratchDir();
  Set("AWS_PROFILE", std::string(opt.Rest()));
  Set("AWS_WEB_IDENTITY_TOKEN_FILE", flags & 1 ? dir + "/token" : "");
  Set("AWS_CONTAINER_CREDENTIALS_FULL_URI", flags & 2 ? Server().Url() + "/creds" : "");
  Set("AWS_EC2_METADATA_DISABLED", flags & 4 ? "true" : "");
  hm::fuzz::WriteScratch("credentials", parts[1]);
  hm::fuzz::WriteScratch("config", parts[2]);
  std::vector<std::string> answers;
  for (size_t i = 3; i < parts.size(); ++i) answers.emplace_back(parts[i]);
  Server().SetAnswers(std::move(answers));

  config::AwsCredentialOptions options;
  options.region = "us-east-1";
  options.container_timeout = std::chrono::seconds(3);
  options.sts_timeout = std::chrono::seconds(3);
  auto creds = config::ResolveAwsCredentials(options);
  if (!creds && flags & 1) Hidden(creds.error(), kWebToken, opt.Rest());
  if (!creds && (flags & 3) == 2) Hidden(creds.error(), kContainerToken, opt.Rest());
  if (flags & 8) (void)config::ResolveAwsRegion();
  return 0;
}
