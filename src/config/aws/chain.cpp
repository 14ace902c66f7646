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
  const std::string credentialsPath = SharedFilePath("AWS_SHARED_CREDENTIALS_FILE", "credentials");
  IniFile credentials = ReadIniFile(credentialsPath);
  auto it = credentials.find(profile);
  auto fromCredentials = ProfileCredentials(it == credentials.end() ? nullptr : &it->second, profile,
                                            DisplayPath(credentialsPath, "credentials"), options);
  if (!fromCredentials) return std::unexpected(fromCredentials.error());
  if (*fromCredentials) return std::move(**fromCredentials);

  const std::string configPath = SharedFilePath("AWS_CONFIG_FILE", "config");
  IniFile config = ReadIniFile(configPath);
  auto fromConfig =
      ProfileCredentials(ConfigProfile(config, profile), profile, DisplayPath(configPath, "config"), options);
  if (!fromConfig) return std::unexpected(fromConfig.error());
  if (*fromConfig) return std::move(**fromConfig);

  if (std::string tokenFile = GetEnv("AWS_WEB_IDENTITY_TOKEN_FILE"); !tokenFile.empty()) {
    WebIdentity identity{tokenFile, GetEnv("AWS_ROLE_ARN"), GetEnv("AWS_ROLE_SESSION_NAME"),
                         "AWS_WEB_IDENTITY_TOKEN_FILE"};
    if (identity.role_arn.empty()) {
      return Fail("AWS_WEB_IDENTITY_TOKEN_FILE is set but AWS_ROLE_ARN is not", "aws-credentials");
    }
    return WebIdentityCredentials(identity, options);
  }

  auto container = FindContainerEndpoint();
  if (!container) return std::unexpected(container.error());
  if (!container->url.empty()) return ContainerCredentials(*container, options);

  auto fromImds = ImdsCredentials();
  if (fromImds) return fromImds;
  return Fail(fmt::format("no AWS credentials: none in the environment, {} or {} (profile \"{}\"), no web "
                          "identity or container credentials configured, nor from the instance metadata "
                          "service ({})",
                          DisplayPath(credentialsPath, "credentials"), DisplayPath(configPath, "config"), profile,
                          fromImds.error().message),
              "aws-credentials");
}

}  // namespace hm::config
