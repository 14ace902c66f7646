#include "redis/driver.h"

#include <fmt/format.h>

#include "agent/bootstrap/variations.h"

namespace hm::redis {

namespace {

// The prioritized variations; a unix socket has no other names and needs no
// port, so only its credentials vary.
std::vector<agent::bootstrap::Creds> Variations(const agent::bootstrap::Creds& creds, const std::string& binding) {
  const std::string& host = agent::bootstrap::CredValue(creds, agent::bootstrap::kCredHost);
  if (!client::UnixSocketPath(host))
    return agent::bootstrap::PrioritizedEndpointVariations(creds, binding, {""}, {""});
  agent::bootstrap::Creds socket = creds;
  const std::string port = agent::bootstrap::CredValue(creds, agent::bootstrap::kCredPort);
  // Any port puts the map itself first; the one given is put back.
  if (port.empty()) socket[agent::bootstrap::kCredPort] = "0";
  std::vector<agent::bootstrap::Creds> variations =
      agent::bootstrap::PrioritizedEndpointVariations(socket, "", {""}, {""});
  for (agent::bootstrap::Creds& v : variations) v[agent::bootstrap::kCredPort] = port;
  return variations;
}

}  // namespace

Result<agent::bootstrap::Creds> driver::SetupUser(agent::bootstrap::Creds creds, const std::string&) {
  return creds;
}

agent::bootstrap::ConnectAttempt driver::TryConnecting(agent::bootstrap::Creds& creds,
                                                       const std::string& binding) {
  // The user name stays: with it the variations try the ACL user, with and
  // without the password, before the default user.
  creds[agent::bootstrap::kCredDb] = "";
  std::vector<agent::bootstrap::Creds> variations = Variations(creds, binding);

  std::optional<Error> firstError;
  // The list may shrink in place (pruned entries become empty slots).
  for (size_t i = 0; i < variations.size(); ++i) {
    if (variations[i].empty()) continue;
    const agent::bootstrap::Creds entry = variations[i];
    auto pool = getDB(entry, base_);
    if (pool) {
      agent::bootstrap::LogConnSuccess(entry, i, agent::bootstrap::CredValue(creds, agent::bootstrap::kCredDb),
                                       "");
      return {std::move(*pool), firstError, entry};
    }
    if (!firstError) firstError = pool.error();
    agent::bootstrap::PruneEndpoints(variations, i, pool.error());
    if (i == 0) {
      agent::bootstrap::LogConnFailure(
          "connection failed for ",
          fmt::format("; will try up to {} variations to find usable connection parameters",
                      variations.size() - 1),
          entry, pool.error());
    } else {
      agent::bootstrap::LogConnFailure(fmt::format("(variation {}) failed for ", i), "", entry, pool.error());
    }
  }
  return {{}, firstError ? firstError : std::optional(EofError()), {}};
}

std::shared_ptr<client::Pool> connectToDB(Signal stop, const agent::bootstrap::BootstrapSettings& settings,
                                          agent::bootstrap::Creds* found) {
  driver d;
  const agent::bootstrap::Creds defaults = {{agent::bootstrap::kCredHost, "localhost"},
                                            {agent::bootstrap::kCredPort, "6379"}};
  auto connected = agent::bootstrap::ConnectToDB(d, defaults, std::move(stop), settings);
  if (!connected) return nullptr;
  if (found) *found = connected->creds;
  auto* pool = std::any_cast<std::shared_ptr<client::Pool>>(&connected->connection);
  return pool ? *pool : nullptr;
}

}  // namespace hm::redis
