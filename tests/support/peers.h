// Real peers for tests, each on 127.0.0.1 and a free port and gone when its
// object is: child processes (tinyproxy, microsocks), throw-away TLS
// certificates made with the openssl command, and small scripted socket
// servers for protocol exchanges that no real peer produces on demand.
#pragma once

#include "temp_dir.h"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace hm::testing {

// A TCP port on 127.0.0.1 that nothing listens on right now.
int FreePort();
// Waits until 127.0.0.1:port accepts connections; false when it does not
// within timeout.
bool WaitForPort(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Runs argv to completion (output to outputPath, or discarded when empty)
// and returns its exit status; -1 when it could not run.
int RunCommand(const std::vector<std::string>& argv, const std::string& outputPath = "");

// A child process, stopped (SIGTERM, then SIGKILL) and reaped on destruction.
class ChildProcess {
 public:
  // Standard output and error go to outputPath, or nowhere when empty.
  // Throws std::runtime_error when the program cannot be started.
  explicit ChildProcess(const std::vector<std::string>& argv, const std::string& outputPath = "");
  // The same with exactly the environment env ("NAME=value" entries).
  ChildProcess(const std::vector<std::string>& argv, const std::string& outputPath,
               const std::vector<std::string>& env);
  ~ChildProcess() { Stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void Stop();
  void Signal(int signo);
  // Whether it has not ended yet (reaps it when it has).
  bool Running();
  // Waits up to limit for it to end: its exit code, 128 + the signal's
  // number when a signal ended it, or -1 when it still runs.
  int Wait(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
  int code_ = -1;
};

// tinyproxy, an HTTP proxy, writing every connection and request line to
// its own log file and naming itself kVia in the Via headers it adds. With
// a user name it asks clients for Basic proxy authentication.
class TinyProxy {
 public:
  static constexpr const char* kVia = "hm-test-proxy";

  explicit TinyProxy(const std::string& user = "", const std::string& password = "");
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The log so far ("CONNECT ... Request (file descriptor 5): GET http://...").
  std::string Log() const { return ReadFile(dir_.File("tinyproxy.log")); }

 private:
  TempDir dir_;
  int port_;
  std::unique_ptr<ChildProcess> process_;
};

// microsocks, a SOCKS5 server; it requires the user name and password when
// they are given.
class MicroSocks {
 public:
  explicit MicroSocks(const std::string& user = "", const std::string& password = "");
  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  void Stop() { process_.reset(); }

 private:
  int port_;
  std::unique_ptr<ChildProcess> process_;
};

// A self-signed certificate (and its key) for localhost and 127.0.0.1.
struct TlsFiles {
  std::string cert;
  std::string key;
};
TlsFiles MakeSelfSignedCert(const TempDir& dir);
// A throw-away CA (dir/ca.pem) and a server certificate it signed for the
// subject alternative names san ("DNS:localhost,IP:127.0.0.1").
TlsFiles MakeCaSignedCert(const TempDir& dir, const std::string& san);

// A TCP server that runs handler on every accepted connection, one at a
// time, on its own thread; the connection is closed when handler returns.
// On destruction the current connection is shut down, so a handler blocked
// reading sees end of stream.
class ScriptedServer {
 public:
  using Handler = std::function<void(int fd)>;
  explicit ScriptedServer(Handler handler);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Connections accepted so far.
  int accepted() const { return accepted_.load(); }

 private:
  void Serve();

  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> current_{-1};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// Reads exactly n bytes from fd (fewer when the peer closes first).
std::string ReadBytes(int fd, size_t n);
// Writes all of data to fd, ignoring a peer that went away.
void WriteBytes(int fd, const std::string& data);

// A socket that listens but never accepts: connections are completed by the
// kernel and then never answered.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace hm::testing
