/*
 * Tries each source of a region in turn and returns the first non-empty value. It goes from the
 * environment to the shared config file and only then to the metadata service, so a network call
 * is made only when the local sources give nothing. The form of the value is not checked here.
 */
#include "config/aws/region.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "config/aws/imds.h"
#include "config/aws/ini.h"

namespace hm::config {

Result<std::string> ResolveAwsRegion() {
  for (const char* variable : {"AWS_REGION", "AWS_DEFAULT_REGION"}) {
    if (std::string region = GetEnv(variable); !region.empty()) return region;
  }
  const std::string profile = aws::ProfileName();
  const std::string configPath = aws::SharedFilePath("AWS_CONFIG_FILE", "config");
  aws::IniFile config = aws::ReadIniFile(configPath);
  if (std::string region = aws::Lookup(aws::ConfigProfile(config, profile), "region"); !region.empty()) {
    return region;
  }

  auto imds = aws::Imds::Open();
  // A failed Open is carried on as this result's error, so the one message below covers both
  // failures.
  Result<std::string> region =
      imds ? imds->Get("/latest/meta-data/placement/region") : std::unexpected(imds.error());
  if (region && !Trim(*region).empty()) return std::string(Trim(*region));
  std::string why = region ? "it gave none" : region.error().message;
  return Fail(fmt::format("missing AWS region: none in AWS_REGION, AWS_DEFAULT_REGION or {} (profile \"{}\"), "
                          "nor from the instance metadata service ({})",
                          aws::DisplayPath(configPath, "config"), profile, why),
              "aws-config");
}

}  // namespace hm::config
