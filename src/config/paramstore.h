// Reading options from the AWS Systems Manager parameter store: a small
// client of the GetParametersByPath operation, and the reader that turns the
// parameters under a list of path prefixes into option values.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace hm::config {

// One parameter as the service returns it; either field may be absent.
struct Parameter {
  std::optional<std::string> name;
  std::optional<std::string> value;
};

// One page of an answer; next_token is empty on the last page.
struct ParameterPage {
  std::vector<Parameter> parameters;
  std::string next_token;
};

// The parameter store as the configuration loader sees it.
class ParameterStore {
 public:
  virtual ~ParameterStore() = default;

  // One page of the parameters directly under `path` (not recursive), with
  // secure values decrypted. `nextToken` is empty for the first page, else
  // the token of the page before. Fails on a transfer error, an error answer
  // of the service, a malformed answer, and with "unexpected EOF" on an empty
  // one.
  virtual Result<ParameterPage> GetParametersByPath(const std::string& path, const std::string& nextToken) = 0;
};

struct ParameterStoreOptions {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};  // whole request
};

// A client for the region and credentials of the environment (see
// config/aws/chain.h). The endpoint is https://ssm.<region>.amazonaws.com/
// unless AWS_ENDPOINT_URL_SSM, else AWS_ENDPOINT_URL, names another. The
// region is resolved here, so a missing one fails the creation; credentials
// are resolved at the first request and kept until shortly before they
// expire.
Result<std::unique_ptr<ParameterStore>> NewParameterStoreFromEnvironment(
    const ParameterStoreOptions& options = {});

// The values under a comma-separated list of path prefixes, keyed by the part
// of each parameter's name after its prefix ("/" is appended to a prefix that
// lacks it). Earlier prefixes win over later ones, and the first occurrence
// of a key over later ones; names no longer than the prefix are skipped; a
// name outside its prefix is kept whole; an absent value reads as "". An
// empty list gives an empty map without asking the store. The first request
// error is returned.
Result<std::map<std::string, std::string>> ReadParameterStore(ParameterStore& client, std::string_view prefixes);

}  // namespace hm::config
