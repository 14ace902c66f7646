#include "redis/getdb.h"

#include <optional>

#include "agent/bootstrap/bootstrap.h"
#include "base/textform.h"
#include "log/log.h"

namespace hm::redis {

using agent::CredValue;

DialOptions DialOptionsFor(const agent::Creds& creds, DialOptions base) {
  base.user = CredValue(creds, agent::kCredUser);
  base.password = CredValue(creds, agent::kCredPass);
  // Only the exact lower-case word turns these on.
  base.tls = CredValue(creds, agent::kCredSslEnabled) == "true";
  base.tls_skip_verify = CredValue(creds, "sslSkipVerify") == "true";
  base.ca_file = CredValue(creds, "sslCaFile");
  base.cert_file = CredValue(creds, "sslCertFile");
  base.key_file = CredValue(creds, "sslKeyFile");
  return base;
}

Result<std::shared_ptr<Pool>> getDB(const agent::Creds& creds, const DialOptions& base) {
  log::Debugf("trying credentials: {}", text::FormatMapDebug(agent::MaskedCreds(creds)));

  std::string address = CredValue(creds, agent::kCredHost) + ":" + CredValue(creds, agent::kCredPort);
  DialOptions options = DialOptionsFor(creds, base);
  PoolOptions poolOptions;
  poolOptions.max_idle = kMaxIdle;
  poolOptions.idle_timeout = kIdleTimeout;
  poolOptions.test_on_borrow = true;
  poolOptions.dial = [address, options]() { return Conn::Dial(address, options); };
  auto pool = std::make_shared<Pool>(std::move(poolOptions));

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
      ServerState state = reply ? ServerState::Ready : StateOfRefusal(reply.error().message);
      if (state != ServerState::Unknown) {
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
