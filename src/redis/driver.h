// The Redis side of the connection bootstrap: tries the endpoint and
// credential variations of a credential map until one yields a pool whose
// first PING succeeds.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "agent/bootstrap/bootstrap.h"
#include "redis/client/pool.h"
#include "redis/getdb.h"

namespace hm::redis {

class driver : public agent::bootstrap::Connector {
 public:
  // base carries the dial time-outs (tests shorten them).
  explicit driver(client::DialOptions base = {}) : base_(std::move(base)) {}

  std::string HostType() const override { return "redis"; }
  // Redis needs no monitoring user: the credentials come back unchanged.
  Result<agent::bootstrap::Creds> SetupUser(agent::bootstrap::Creds creds, const std::string& binding) override;
  // Blanks "db" in creds (Redis databases are not chosen at connect time),
  // then walks the prioritized variations, users × passwords included. A
  // "host" that is an absolute path is a unix socket: its credentials vary,
  // its endpoint does not (no port needed, the binding unused).
  // The connection value holds a std::shared_ptr<Pool>; the error is that of
  // the first variation tried, even when a later one works.
  agent::bootstrap::ConnectAttempt TryConnecting(agent::bootstrap::Creds& creds,
                                                 const std::string& binding) override;

 private:
  client::DialOptions base_;
};

// Starts the bootstrap with the Redis defaults (localhost:6379) and returns
// the working pool, or nothing once stop has closed.
std::shared_ptr<client::Pool> connectToDB(Signal stop, const agent::bootstrap::BootstrapSettings& settings,
                                          agent::bootstrap::Creds* found = nullptr);

}  // namespace hm::redis
