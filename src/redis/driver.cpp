#include "redis/driver.h"

#include <fmt/format.h>

#include "agent/bootstrap/variations.h"

namespace hm::redis {

namespace {

// The prioritized variations; a unix socket has no other names and needs no
// port, so only its credentials vary.
std::vector<agent::Creds> Variations(const agent::Creds& creds, const std::string& binding) {
  const std::string& host = agent::CredValue(creds, agent::kCredHost);
  if (!UnixSocketPath(host)) return agent::PrioritizedEndpointVariations(creds, binding, {""}, {""});
  agent::Creds socket = creds;
  const std::string port = agent::CredValue(creds, agent::kCredPort);
  // Any port puts the map itself first; the one given is put back.
  if (port.empty()) socket[agent::kCredPort] = "0";
  std::vector<agent::Creds> variations = agent::PrioritizedEndpointVariations(socket, "", {""}, {""});
  for (agent::Creds& v : variations) v[agent::kCredPort] = port;
  return variations;
}

}  // namespace

Result<agent::Creds> driver::SetupUser(agent::Creds creds, const std::string&) { return creds; }

agent::ConnectAttempt driver::TryConnecting(agent::Creds& creds, const std::string& binding) {
  // The user name stays: with it the variations try the ACL user, with and
  // without the password, before the default user.
  creds[agent::kCredDb] = "";
  std::vector<agent::Creds> variations = Variations(creds, binding);

  std::optional<Error> firstError;
  // The list may shrink in place (pruned entries become empty slots).
  for (size_t i = 0; i < variations.size(); ++i) {
    if (variations[i].empty()) continue;
    const agent::Creds entry = variations[i];
    auto pool = getDB(entry, base_);
    if (pool) {
      agent::LogConnSuccess(entry, i, agent::CredValue(creds, agent::kCredDb), "");
      return {std::move(*pool), firstError, entry};
    }
    if (!firstError) firstError = pool.error();
    agent::PruneEndpoints(variations, i, pool.error());
    if (i == 0) {
      agent::LogConnFailure(
          "connection failed for ",
          fmt::format("; will try up to {} variations to find usable connection parameters",
                      variations.size() - 1),
          entry, pool.error());
    } else {
      agent::LogConnFailure(fmt::format("(variation {}) failed for ", i), "", entry, pool.error());
    }
  }
  return {{}, firstError ? firstError : std::optional(EofError()), {}};
}

std::shared_ptr<Pool> connectToDB(Signal stop, const agent::BootstrapSettings& settings) {
  driver d;
  const agent::Creds defaults = {{agent::kCredHost, "localhost"}, {agent::kCredPort, "6379"}};
  auto connected = agent::ConnectToDB(d, defaults, std::move(stop), settings);
  if (!connected) return nullptr;
  auto* pool = std::any_cast<std::shared_ptr<Pool>>(&connected->connection);
  return pool ? *pool : nullptr;
}

}  // namespace hm::redis
