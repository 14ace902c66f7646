// A real redis-server for tests, on a free loopback port and in a temporary
// folder, gone when its object is: plain, with a password, or TLS only. The
// TLS certificates are made at test time with the openssl command.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "peers.h"

namespace hm::testing {

// Throw-away certificates (PEM files in a folder) for TLS tests: a test CA
// that no system store trusts, a server certificate it signed for
// "localhost" and 127.0.0.1, one it signed for another host name only, and
// one for "localhost" and 127.0.0.1 from a second, unknown authority.
struct RedisTlsCerts {
  std::string ca;
  std::string server_cert, server_key;
  std::string wrong_host_cert, wrong_host_key;
  std::string unknown_ca_cert, unknown_ca_key;

  // Throws std::runtime_error when openssl fails.
  static RedisTlsCerts Make(const TempDir& dir);
};

// The server program of one of the builds kept beside the project for
// compatibility tests (folder names such as "valkey-8.0.1", in
// $HM_REDIS_SERVERS or else ../shared/redis-servers next to the source
// tree); empty when this machine does not have it, so that callers can skip.
std::string SharedServerBinary(const std::string& folder);

class RedisServer {
 public:
  struct Options {
    // The server program; empty: the system's redis-server.
    std::string binary;
    // requirepass; empty: no password.
    std::string password;
    // When set the server speaks TLS only (no plain port; clients are not
    // asked for certificates).
    std::string tls_cert;
    std::string tls_key;
    // More settings, as command-line pairs: {"--rename-command", "AUTH", ""}.
    std::vector<std::string> args;
  };

  // Starts the server and waits until it accepts connections on
  // 127.0.0.1 (and ::1 when the machine has it). Throws std::runtime_error
  // when it does not come up.
  explicit RedisServer(const Options& options);
  RedisServer() : RedisServer(Options{}) {}
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  int port() const { return port_; }
  std::string port_text() const { return std::to_string(port_); }
  // "127.0.0.1:<port>".
  std::string addr() const { return "127.0.0.1:" + port_text(); }
  // Stops the server now; its port refuses connections afterwards.
  void Stop();
  // Stops the server and starts it again on the same port with the same
  // settings (a fresh server: its uptime starts again from 0).
  void Restart();
  // The server's log so far.
  std::string Log() const;

 private:
  TempDir dir_;
  int port_ = 0;
  std::vector<std::string> argv_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace hm::testing
