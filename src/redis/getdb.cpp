#include "redis/getdb.h"

#include <optional>

#include "base/textform.h"
#include "log/log.h"

namespace hm::redis {

namespace {

std::string Value(const CredMap& creds, const std::string& key) {
  auto it = creds.find(key);
  return it == creds.end() ? std::string() : it->second;
}

}  // namespace

DialOptions DialOptionsFor(const CredMap& creds, DialOptions base) {
  base.password = Value(creds, "pass");
  // Only the exact lower-case word turns these on.
  base.tls = Value(creds, "sslEnabled") == "true";
  base.tls_skip_verify = Value(creds, "sslSkipVerify") == "true";
  base.ca_file = Value(creds, "sslCaFile");
  return base;
}

Result<std::shared_ptr<Pool>> getDB(const CredMap& creds, const DialOptions& base) {
  CredMap masked = creds;
  masked["pass"] = Value(creds, "pass").empty() ? "***" : "****";
  log::Debugf("trying credentials: {}", text::FormatMapDebug(masked));

  std::string address = Value(creds, "host") + ":" + Value(creds, "port");
  DialOptions options = DialOptionsFor(creds, base);
  PoolOptions poolOptions;
  poolOptions.max_idle = kMaxIdle;
  poolOptions.idle_timeout = kIdleTimeout;
  poolOptions.test_on_borrow = true;
  poolOptions.dial = [address, options]() { return Conn::Dial(address, options); };
  auto pool = std::make_shared<Pool>(std::move(poolOptions));

  // The check fails with "EOF" unless PING answers; a fault inside leaves
  // it so and goes no further.
  std::optional<Error> failure = Error("EOF", "*errors.errorString", Cause::Eof);
  try {
    auto conn = pool->Get();
    if (!conn) {
      failure = conn.error();
    } else {
      auto reply = (*conn)->Do("PING");
      failure = reply ? std::nullopt : std::optional<Error>(reply.error());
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
