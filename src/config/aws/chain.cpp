#include "config/aws/chain.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "config/aws/container.h"
#include "config/aws/imds.h"
#include "config/aws/ini.h"
#include "config/aws/shared_files.h"
#include "config/aws/web_identity.h"

namespace hm::config {

Result<AwsCredentials> ResolveAwsCredentials(const AwsCredentialOptions& options) {
  using namespace aws;
  if (auto env = EnvironmentCredentials()) return std::move(*env);

  const std::string profile = ProfileName();
  const std::string credentials_path = SharedFilePath("AWS_SHARED_CREDENTIALS_FILE", "credentials");
  IniFile credentials = ReadIniFile(credentials_path);
  auto it = credentials.find(profile);
  auto from_credentials = ProfileCredentials(it == credentials.end() ? nullptr : &it->second, profile,
                                             DisplayPath(credentials_path, "credentials"), options);
  if (!from_credentials) return std::unexpected(from_credentials.error());
  if (*from_credentials) return std::move(**from_credentials);

  const std::string config_path = SharedFilePath("AWS_CONFIG_FILE", "config");
  IniFile config = ReadIniFile(config_path);
  auto from_config = ProfileCredentials(ConfigProfile(config, profile), profile, DisplayPath(config_path, "config"),
                                        options);
  if (!from_config) return std::unexpected(from_config.error());
  if (*from_config) return std::move(**from_config);

  if (std::string token_file = GetEnv("AWS_WEB_IDENTITY_TOKEN_FILE"); !token_file.empty()) {
    WebIdentity identity{token_file, GetEnv("AWS_ROLE_ARN"), GetEnv("AWS_ROLE_SESSION_NAME"),
                         "AWS_WEB_IDENTITY_TOKEN_FILE"};
    if (identity.role_arn.empty()) {
      return Fail("AWS_WEB_IDENTITY_TOKEN_FILE is set but AWS_ROLE_ARN is not", "aws-credentials");
    }
    return WebIdentityCredentials(identity, options);
  }

  auto container = FindContainerEndpoint();
  if (!container) return std::unexpected(container.error());
  if (!container->url.empty()) return ContainerCredentials(*container, options);

  auto from_imds = ImdsCredentials();
  if (from_imds) return from_imds;
  return Fail(fmt::format("no AWS credentials: none in the environment, {} or {} (profile \"{}\"), no web "
                          "identity or container credentials configured, nor from the instance metadata "
                          "service ({})",
                          DisplayPath(credentials_path, "credentials"), DisplayPath(config_path, "config"),
                          profile, from_imds.error().message),
              "aws-credentials");
}

}  // namespace hm::config
