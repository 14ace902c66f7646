#include "redis/getdb.h"

#include <optional>

#include "agent/bootstrap/bootstrap.h"
#include "base/textform.h"
#include "log/log.h"

namespace hm::redis {

using agent::bootstrap::CredValue;

client::DialOptions DialOptionsFor(const agent::bootstrap::Creds& creds, client::DialOptions base) {
  base.user = CredValue(creds, agent::bootstrap::kCredUser);
  base.password = CredValue(creds, agent::bootstrap::kCredPass);
  // Only the exact lower-case word turns these on.
  base.tls = CredValue(creds, agent::bootstrap::kCredSslEnabled) == "true";
  base.tls_skip_verify = CredValue(creds, "sslSkipVerify") == "true";
  base.ca_file = CredValue(creds, "sslCaFile");
  base.cert_file = CredValue(creds, "sslCertFile");
  base.key_file = CredValue(creds, "sslKeyFile");
  return base;
}

Result<std::shared_ptr<client::Pool>> getDB(const agent::bootstrap::Creds& creds,
                                            const client::DialOptions& base) {
  log::Debugf("trying credentials: {}", text::FormatMapDebug(agent::bootstrap::MaskedCreds(creds)));

  std::string address =
      CredValue(creds, agent::bootstrap::kCredHost) + ":" + CredValue(creds, agent::bootstrap::kCredPort);
  client::DialOptions options = DialOptionsFor(creds, base);
  client::PoolOptions poolOptions;
  poolOptions.max_idle = kMaxIdle;
  poolOptions.idle_timeout = kIdleTimeout;
  poolOptions.test_on_borrow = true;
  poolOptions.dial = [address, options]() { return client::Conn::Dial(address, options); };
  auto pool = std::make_shared<client::Pool>(std::move(poolOptions));

  // The check fails with "EOF" unless PING answers; a fault inside leaves
  // it so and goes no further.
  std::optional<Error> failure = EofError();
  try {
    auto conn = pool->Get();
    if (!conn) {
      failure = conn.error();
    } else {
      auto reply = (*conn)->Do("PING");
      // A server loading its data set (or running a long script) took the
      // credentials: its pool is kept, and the collectors go on with what
      // it answers meanwhile.
      client::ServerState state =
          reply ? client::ServerState::Ready : client::StateOfRefusal(reply.error().message);
      if (state != client::ServerState::Unknown) {
        pool->NoteServerState(state);
        failure.reset();
      } else {
        failure = reply.error();
      }
    }
  } catch (...) {
  }
  if (failure) {
    pool->Close();
    return std::unexpected(*failure);
  }
  return pool;
}

}  // namespace hm::redis
