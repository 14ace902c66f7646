/*
 * Runs a real redis-server as a child process for a test and makes the certificates its TLS modes
 * need. The constructor turns the options into one command line, argv_, which later starts reuse,
 * so port, folder and settings survive a restart. Each start goes through Started, which waits for
 * the port or socket and throws with the log if it does not appear. Cli and FinishLoading talk to
 * the running server through redis-cli, with connection flags that follow the same options.
 */
#include "redis_server.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace hm::testing {

namespace {

void Openssl(const TempDir& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  if (RunCommand(argv, dir.File("openssl.out")) != 0) {
    throw std::runtime_error("openssl " + args.at(0) + " failed: " + ReadFile(dir.File("openssl.out")));
  }
}

const std::vector<std::string> kKeyArgs = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};

// A self-signed CA certificate and its key.
void MakeCa(const TempDir& dir, const std::string& name, const std::string& cert, const std::string& key) {
  std::vector<std::string> args = {"req", "-x509"};
  args.insert(args.end(), kKeyArgs.begin(), kKeyArgs.end());
  args.insert(args.end(), {"-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=" + name});
  Openssl(dir, args);
}

// A server (or client) certificate for the subject alternative names san,
// signed by the CA.
void MakeLeaf(const TempDir& dir, const std::string& name, const std::string& san, const std::string& caCert,
              const std::string& caKey, const std::string& cert, const std::string& key,
              const std::string& usage = "serverAuth") {
  std::string csr = dir.File(name + ".csr");
  std::string ext = dir.File(name + ".ext");
  // The extensions go in through a file at signing time, as openssl x509 -req does not by default
  // copy them from the request.
  WriteFile(ext, "subjectAltName=" + san + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=" + usage + "\n");
  std::vector<std::string> args = {"req", "-new"};
  args.insert(args.end(), kKeyArgs.begin(), kKeyArgs.end());
  args.insert(args.end(), {"-keyout", key, "-out", csr, "-subj", "/CN=" + name});
  Openssl(dir, args);
  Openssl(dir, {"x509", "-req", "-in", csr, "-CA", caCert, "-CAkey", caKey, "-CAcreateserial", "-out", cert,
                "-days", "2", "-extfile", ext});
}

}  // namespace

// The two bad server certificates each differ from the good one in a single respect, the host
// names or the issuer, so that a refusal has one possible cause.
RedisTlsCerts RedisTlsCerts::Make(const TempDir& dir) {
  RedisTlsCerts c;
  c.ca = dir.File("ca.pem");
  std::string caKey = dir.File("ca.key");
  MakeCa(dir, "hm test CA", c.ca, caKey);
  c.server_cert = dir.File("server.pem");
  c.server_key = dir.File("server.key");
  MakeLeaf(dir, "localhost", "DNS:localhost,IP:127.0.0.1", c.ca, caKey, c.server_cert, c.server_key);
  c.wrong_host_cert = dir.File("wrong.pem");
  c.wrong_host_key = dir.File("wrong.key");
  MakeLeaf(dir, "wrong.example", "DNS:wrong.example", c.ca, caKey, c.wrong_host_cert, c.wrong_host_key);
  std::string otherCa = dir.File("other_ca.pem");
  std::string otherCaKey = dir.File("other_ca.key");
  MakeCa(dir, "hm unknown CA", otherCa, otherCaKey);
  c.unknown_ca_cert = dir.File("unknown.pem");
  c.unknown_ca_key = dir.File("unknown.key");
  MakeLeaf(dir, "unknown", "DNS:localhost,IP:127.0.0.1", otherCa, otherCaKey, c.unknown_ca_cert, c.unknown_ca_key);
  c.client_cert = dir.File("client.pem");
  c.client_key = dir.File("client.key");
  // clientAuth matters here: a certificate limited to serverAuth would be refused when a client
  // shows it.
  MakeLeaf(dir, "monitor", "DNS:monitor", c.ca, caKey, c.client_cert, c.client_key, "clientAuth");
  ::chmod(c.client_key.c_str(), 0600);
  return c;
}

namespace {

// Waits until path exists (a unix socket being bound).
bool WaitForFile(const std::string& path) {
  for (int i = 0; i < 1000; ++i) {
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Whether the server takes a whole address list in one bind word, with
// "-" marking the addresses it may skip (7.0 on); older ones take one
// address per word and fail on an address they cannot bind.
bool BindsAddressList(const std::string& binary, const TempDir& dir) {
  if (binary.empty()) return true;  // the system's, 7.0
  const std::string out = dir.File("version.out");
  if (RunCommand({binary, "--version"}, out) != 0) return true;
  const std::string version = ReadFile(out);  // "Redis server v=6.2.16 sha=..."
  // For "Redis server v=6.2.16" the number starts 3 characters after the match, and atoi stops at
  // the dot: 6, so false. Output without " v=" counts as new enough.
  const size_t at = version.find(" v=");
  return at == std::string::npos || std::atoi(version.c_str() + at + 3) >= 7;
}

}  // namespace

RedisServer::RedisServer(const Options& options)
    : port_(FreePort()),
      unix_socket_only_(options.unix_socket_only),
      tls_(!options.tls_cert.empty()),
      password_(options.password) {
  // The program and the bind list are replaced below by position (0 and 2), so keep these entries
  // in place. Staying in the foreground keeps the server the very process that ChildProcess
  // started.
  std::vector<std::string> argv = {"redis-server",
                                   "--bind",
                                   "127.0.0.1 -::1",
                                   "--dir",
                                   dir_.path().string(),
                                   "--save",
                                   "",
                                   "--appendonly",
                                   "no",
                                   "--daemonize",
                                   "no",
                                   "--logfile",
                                   "",
                                   "--databases",
                                   "16"};
  if (!options.password.empty()) argv.insert(argv.end(), {"--requirepass", options.password});
  if (!options.binary.empty()) argv.front() = options.binary;
  if (!BindsAddressList(options.binary, dir_)) argv[2] = "127.0.0.1";
  if (!options.tls_cert.empty()) {
    argv.insert(argv.end(), {"--port", "0", "--tls-port", port_text(), "--tls-cert-file", options.tls_cert,
                             "--tls-key-file", options.tls_key});
    if (options.tls_client_ca.empty()) {
      // Has to be said: redis-server asks for client certificates by default once TLS is on.
      argv.insert(argv.end(), {"--tls-auth-clients", "no"});
    } else {
      argv.insert(argv.end(), {"--tls-auth-clients", "yes", "--tls-ca-cert-file", options.tls_client_ca});
    }
  } else if (options.unix_socket_only) {
    argv.insert(argv.end(), {"--port", "0", "--unixsocket", socket_path(), "--unixsocketperm", "700"});
  } else {
    argv.insert(argv.end(), {"--port", port_text()});
  }
  // Each word becomes an argument of its own: "monitor on >pw +info" gives --user and four more. A
  // password therefore cannot hold blanks.
  for (const std::string& user : options.users) {
    argv.push_back("--user");
    std::istringstream words(user);
    for (std::string word; words >> word;) argv.push_back(word);
  }
  // Last, so that a test's setting wins over one given above.
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  argv_ = std::move(argv);
  if (options.loading_keys > 0) {
    // The data set is made by a first run, saved to the folder the second
    // run loads from, one key a millisecond until FinishLoading.
    std::vector<std::string> first = argv_;
    // Needed for DEBUG POPULATE, which 7.0 and later refuse by default; it goes into the copy
    // only, so the second run starts without it.
    first.insert(first.end(), {"--enable-debug-command", "local"});
    process_ = std::make_unique<ChildProcess>(first, dir_.File("redis.log"));
    Started();
    for (std::vector<std::string> command :
         {std::vector<std::string>{"DEBUG", "POPULATE", std::to_string(options.loading_keys)},
          std::vector<std::string>{"SAVE"}}) {
      std::string out = Cli(command);
      // redis-cli can exit with 0 although the server answered with an error, so the reply itself
      // must start with OK.
      if (out.rfind("OK", 0) != 0) throw std::runtime_error("redis-cli " + command[0] + ": " + out);
    }
    // The first run has to be gone before the second takes over its port and folder.
    Stop();
    // The delay is in microseconds, so 5000 keys take about 5 seconds or more. The small interval
    // makes the server answer clients during the load, which FinishLoading relies on. Both stay in
    // argv_, so a later Start or Restart loads slowly again.
    argv_.insert(argv_.end(), {"--key-load-delay", "1000", "--loading-process-events-interval-bytes", "1024"});
  }
  process_ = std::make_unique<ChildProcess>(argv_, dir_.File("redis.log"));
  Started();
}

// Success means only that the port accepts connections or the socket file exists; a server still
// loading passes too.
void RedisServer::Started() {
  bool up = unix_socket_only_ ? WaitForFile(socket_path()) : WaitForPort(port_);
  if (!up) throw std::runtime_error("redis-server did not start: " + Log());
}

std::string RedisServer::Cli(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"redis-cli"};
  if (unix_socket_only_) {
    argv.insert(argv.end(), {"-s", socket_path()});
  } else {
    argv.insert(argv.end(), {"-p", port_text()});
  }
  // --insecure skips the check of the server's certificate, so that the wrong-host and unknown-CA
  // ones work here too.
  if (tls_) argv.insert(argv.end(), {"--tls", "--insecure"});
  if (!password_.empty()) argv.insert(argv.end(), {"-a", password_, "--no-auth-warning"});
  argv.insert(argv.end(), args.begin(), args.end());
  // Every call writes to the same cli.out, so calls on one object must not overlap.
  std::string out = dir_.File("cli.out");
  if (RunCommand(argv, out) != 0) throw std::runtime_error("redis-cli failed: " + ReadFile(out));
  return ReadFile(out);
}

void RedisServer::FinishLoading() {
  Cli({"CONFIG", "SET", "key-load-delay", "0"});
  for (int i = 0; i < 3000; ++i) {
    // The leading newline ties the match to the start of a line; without it "async_loading:0"
    // would match while the load still runs.
    if (Cli({"INFO", "persistence"}).find("\nloading:0") != std::string::npos) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("redis-server did not finish loading: " + Log());
}

void RedisServer::Restart() {
  Stop();
  Start();
}

// Call it after Stop: the new process is created before process_ lets go of an old one, and both
// would want the same port.
void RedisServer::Start() {
  process_ = std::make_unique<ChildProcess>(argv_, dir_.File("redis.log"));
  Started();
}

RedisServer::~RedisServer() { Stop(); }

void RedisServer::Stop() { process_.reset(); }

void RedisServer::Signal(int signo) {
  if (process_) process_->Signal(signo);
}

std::string RedisServer::Log() const { return ReadFile(dir_.File("redis.log")); }

std::string SharedServerBinary(const std::string& folder) {
  const char* env = std::getenv("HM_REDIS_SERVERS");
  const std::filesystem::path root = env != nullptr && *env != '\0' ? env : HM_SHARED_REDIS_SERVERS;
  for (const char* name : {"valkey-server", "redis-server"}) {
    const std::filesystem::path binary = root / folder / name;
    std::error_code ec;
    // With an error_code a missing folder counts as not found instead of throwing.
    if (std::filesystem::is_regular_file(binary, ec)) return binary.string();
  }
  return "";
}

}  // namespace hm::testing
