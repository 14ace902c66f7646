// A checked pool for one credential map: the Redis side of the connection
// bootstrap tries every endpoint and credential variation through getDB.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "agent/bootstrap/creds.h"
#include "base/error.h"
#include "redis/client/conn.h"
#include "redis/client/pool.h"

namespace hm::redis {

// The agent's pool settings: 3 idle connections kept, closed after 240 s
// idle, PING on borrow.
inline constexpr size_t kMaxIdle = 3;
inline constexpr std::chrono::seconds kIdleTimeout{240};

// The dial options for creds on top of base (which supplies the time-outs,
// 30 s each by default):
//   "user"           ACL user: AUTH <user> <pass> when non-empty;
//   "pass"           AUTH <pass> when non-empty and there is no user;
//   "sslEnabled"     TLS exactly when it is "true";
//   "sslSkipVerify"  "true": accept any server certificate and name;
//   "sslCaFile"      PEM file of the certificates to trust instead of the
//                    system store.
//   "sslCertFile"    PEM file of the client certificate, with
//   "sslKeyFile"     PEM file of its key (readable by the agent only), for
//                    a server that asks clients for a certificate.
client::DialOptions DialOptionsFor(const agent::bootstrap::Creds& creds, client::DialOptions base = {});

// Builds a pool for exactly creds (address "host" + ":" + "port" as
// stored) and checks it with one PING; a LOADING or BUSY answer passes. Logs the map at debug level with the
// password masked ("****", or "***" when empty; the user name shows). When
// the check fails the pool is closed and its error returned (the dial
// error, the server's error reply, ...); a fault inside the check counts as
// "EOF".
Result<std::shared_ptr<client::Pool>> getDB(const agent::bootstrap::Creds& creds,
                                            const client::DialOptions& base = {});

}  // namespace hm::redis
