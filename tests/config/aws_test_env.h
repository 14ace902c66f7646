// A fixture for tests of the AWS clients: every variable the AWS code reads
// is cleared for each test and restored after it, HOME points at an empty
// temporary folder so that no test sees the developer's own ~/.aws, and the
// metadata service is off unless a test turns it on.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "scoped_env.h"
#include "temp_dir.h"

namespace hm::config {

// What the AWS tests share.
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using json = nlohmann::json;
using Clock = std::chrono::system_clock;

inline constexpr const char* kSecret = "SECRETwJalrXUtnFEMIK7MDENG";
inline constexpr const char* kSessionToken = "TOKENFwoGZXIvYXdzEBYaDH";
inline constexpr const char* kWebToken = "eyJhbGciOiJSUzI1NiJ9.WEBTOKENpayload.sig";
inline constexpr const char* kContainerToken = "CONTAINERtokenQm9keQ==";
inline constexpr const char* kRoleArn = "arn:aws:iam::123456789012:role/agent";

// A time as AWS services write it, to the second.
inline std::string AwsTime(std::chrono::system_clock::time_point t) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

inline std::chrono::system_clock::time_point FromUnix(int64_t seconds) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

// A credential document as the metadata service and container endpoints
// write it.
inline std::string Document(const std::string& key_id, const std::string& expiration = "2099-01-01T00:00:00Z") {
  return nlohmann::json{{"AccessKeyId", key_id},
                        {"SecretAccessKey", kSecret},
                        {"Token", kSessionToken},
                        {"Expiration", expiration}}
      .dump();
}

class AwsEnvTest : public ::testing::Test {
 protected:
  AwsEnvTest() : env_(kVariables) { Reset(); }

  // Back to the state at the start of a test, with a new empty HOME; for
  // tables whose rows each need a clean environment.
  void Reset() {
    for (const char* name : kVariables) env_.Unset(name);
    home_ = (dir_.path() / ("home" + std::to_string(++homes_))).string();
    std::filesystem::create_directories(home_);
    Set("HOME", home_);
    Set("AWS_EC2_METADATA_DISABLED", "true");
  }

  void Set(const std::string& name, const std::string& value) { env_.Set(name, value); }
  void Unset(const std::string& name) { env_.Unset(name); }

  // Writes a file below HOME and returns its path.
  std::string WriteFile(const std::string& relative, const std::string& content) {
    std::filesystem::path path = std::filesystem::path(home_) / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << content;
    return path.string();
  }

  // Sets a table row's variables, with "$HOME" at the start of a value
  // replaced by HOME's path; an empty value unsets the variable.
  void SetAll(const std::map<std::string, std::string>& variables) {
    for (auto [name, value] : variables) {
      if (value.starts_with("$HOME")) value = home_ + value.substr(5);
      value.empty() ? Unset(name) : Set(name, value);
    }
  }

  // Long-term keys with a session token in the environment.
  void UseEnvCredentials(const std::string& region) {
    Set("AWS_REGION", region);
    Set("AWS_ACCESS_KEY_ID", "AKIDENV");
    Set("AWS_SECRET_ACCESS_KEY", kSecret);
    Set("AWS_SESSION_TOKEN", kSessionToken);
  }

  // Checks that an error shows none of the secrets the tests hand out.
  static void ExpectNoSecret(const Error& error, std::initializer_list<std::string> more = {}) {
    using ::testing::HasSubstr;
    using ::testing::Not;
    EXPECT_THAT(error.message, Not(HasSubstr(kSecret)));
    EXPECT_THAT(error.message, Not(HasSubstr(kSessionToken)));
    for (const std::string& secret : more) EXPECT_THAT(error.message, Not(HasSubstr(secret)));
  }

  static constexpr std::initializer_list<const char*> kVariables = {"HOME",
                                                                    "AWS_REGION",
                                                                    "AWS_DEFAULT_REGION",
                                                                    "AWS_PROFILE",
                                                                    "AWS_CONFIG_FILE",
                                                                    "AWS_SHARED_CREDENTIALS_FILE",
                                                                    "AWS_ACCESS_KEY_ID",
                                                                    "AWS_SECRET_ACCESS_KEY",
                                                                    "AWS_SESSION_TOKEN",
                                                                    "AWS_WEB_IDENTITY_TOKEN_FILE",
                                                                    "AWS_ROLE_ARN",
                                                                    "AWS_ROLE_SESSION_NAME",
                                                                    "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI",
                                                                    "AWS_CONTAINER_CREDENTIALS_FULL_URI",
                                                                    "AWS_CONTAINER_AUTHORIZATION_TOKEN",
                                                                    "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE",
                                                                    "AWS_EC2_METADATA_SERVICE_ENDPOINT",
                                                                    "AWS_EC2_METADATA_DISABLED",
                                                                    "AWS_ENDPOINT_URL",
                                                                    "AWS_ENDPOINT_URL_SSM",
                                                                    "AWS_ENDPOINT_URL_STS",
                                                                    "AWS_CA_BUNDLE",
                                                                    "http_proxy",
                                                                    "HTTP_PROXY",
                                                                    "https_proxy",
                                                                    "HTTPS_PROXY",
                                                                    "all_proxy",
                                                                    "ALL_PROXY",
                                                                    "no_proxy",
                                                                    "NO_PROXY"};

  hm::testing::TempDir dir_;
  hm::testing::ScopedEnv env_;
  std::string home_;
  int homes_ = 0;
};

}  // namespace hm::config
