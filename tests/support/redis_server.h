// A real redis-server for tests, on a free loopback port and in a temporary
// folder, gone when its object is: plain, with a password or ACL users, TLS
// only (asking clients for certificates or not), on a unix socket only, or
// loading its data set until told to finish. The TLS certificates are made
// at test time with the openssl command.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "peers.h"

namespace hm::testing {

// Throw-away certificates (PEM files in a folder) for TLS tests: a test CA
// that no system store trusts, a server certificate it signed for
// "localhost" and 127.0.0.1, one it signed for another host name only, and
// one for "localhost" and 127.0.0.1 from a second, unknown authority; and a
// client certificate the test CA signed.
struct RedisTlsCerts {
  std::string ca;
  std::string server_cert, server_key;
  std::string wrong_host_cert, wrong_host_key;
  std::string unknown_ca_cert, unknown_ca_key;
  std::string client_cert, client_key;  // the key file is mode 0600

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
    // ACL users, one rule list each: "monitor on >pw +info +ping".
    std::vector<std::string> users;
    // With tls_cert: ask clients for a certificate signed by this CA
    // (tls-auth-clients yes).
    std::string tls_client_ca;
    // Listen on socket_path() only (port 0).
    bool unix_socket_only = false;
    // Start on a data set of this many keys, saved beforehand, and stay
    // loading it (key-load-delay) until FinishLoading. 7.0 and later: 6.x
    // answers no client until the load is over.
    int loading_keys = 0;
  };

  // Starts the server and waits until it accepts connections on
  // 127.0.0.1 (and ::1 when the machine has it, on 7.0 and later). Throws
  // std::runtime_error when it does not come up.
  explicit RedisServer(const Options& options);
  RedisServer() : RedisServer(Options{}) {}
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  int port() const { return port_; }
  std::string port_text() const { return std::to_string(port_); }
  // "127.0.0.1:<port>".
  std::string addr() const { return "127.0.0.1:" + port_text(); }
  // The unix socket of a unix_socket_only server.
  std::string socket_path() const { return dir_.File("redis.sock"); }
  // Runs redis-cli with args against the server (as the default user with
  // the password, without a client certificate); its output. Throws when
  // it fails.
  std::string Cli(const std::vector<std::string>& args) const;
  // Lets a loading server finish its load, and waits until it has.
  void FinishLoading();
  // Stops the server now; its port refuses connections afterwards.
  void Stop();
  // Sends signo to the running server (SIGSTOP: it hangs with its port
  // open; SIGCONT: it goes on).
  void Signal(int signo);
  // Starts a stopped server again on the same port with the same settings,
  // and waits until it accepts connections.
  void Start();
  // Stops the server and starts it again on the same port with the same
  // settings (a fresh server: its uptime starts again from 0).
  void Restart();
  // The server's log so far.
  std::string Log() const;

 private:
  // Waits until the server accepts connections.
  void Started();

  TempDir dir_;
  int port_ = 0;
  bool unix_socket_only_ = false;
  bool tls_ = false;
  std::string password_;
  std::vector<std::string> argv_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace hm::testing
