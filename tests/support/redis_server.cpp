#include "redis_server.h"

#include <stdexcept>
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

// A server certificate for the subject alternative names san, signed by the CA.
void MakeLeaf(const TempDir& dir, const std::string& name, const std::string& san, const std::string& caCert,
              const std::string& caKey, const std::string& cert, const std::string& key) {
  std::string csr = dir.File(name + ".csr");
  std::string ext = dir.File(name + ".ext");
  WriteFile(ext, "subjectAltName=" + san + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  std::vector<std::string> args = {"req", "-new"};
  args.insert(args.end(), kKeyArgs.begin(), kKeyArgs.end());
  args.insert(args.end(), {"-keyout", key, "-out", csr, "-subj", "/CN=" + name});
  Openssl(dir, args);
  Openssl(dir, {"x509", "-req", "-in", csr, "-CA", caCert, "-CAkey", caKey, "-CAcreateserial", "-out", cert, "-days",
                "2", "-extfile", ext});
}

}  // namespace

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
  return c;
}

RedisServer::RedisServer(const Options& options) : port_(FreePort()) {
  std::vector<std::string> argv = {
      "redis-server", "--bind", "127.0.0.1 -::1", "--dir", dir_.path().string(), "--save", "", "--appendonly", "no",
      "--daemonize",  "no",     "--logfile",      "",      "--databases",        "16"};
  if (!options.password.empty()) argv.insert(argv.end(), {"--requirepass", options.password});
  if (!options.binary.empty()) argv.front() = options.binary;
  if (!options.tls_cert.empty()) {
    argv.insert(argv.end(), {"--port", "0", "--tls-port", port_text(), "--tls-cert-file", options.tls_cert,
                             "--tls-key-file", options.tls_key, "--tls-auth-clients", "no"});
  } else {
    argv.insert(argv.end(), {"--port", port_text()});
  }
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  argv_ = std::move(argv);
  process_ = std::make_unique<ChildProcess>(argv_, dir_.File("redis.log"));
  if (!WaitForPort(port_)) throw std::runtime_error("redis-server did not start: " + Log());
}

void RedisServer::Restart() {
  Stop();
  process_ = std::make_unique<ChildProcess>(argv_, dir_.File("redis.log"));
  if (!WaitForPort(port_)) throw std::runtime_error("redis-server did not start again: " + Log());
}

RedisServer::~RedisServer() { Stop(); }

void RedisServer::Stop() { process_.reset(); }

std::string RedisServer::Log() const { return ReadFile(dir_.File("redis.log")); }

std::string SharedServerBinary(const std::string& folder) {
  const char* env = std::getenv("HM_REDIS_SERVERS");
  const std::filesystem::path root = env != nullptr && *env != '\0' ? env : HM_SHARED_REDIS_SERVERS;
  for (const char* name : {"valkey-server", "redis-server"}) {
    const std::filesystem::path binary = root / folder / name;
    std::error_code ec;
    if (std::filesystem::is_regular_file(binary, ec)) return binary.string();
  }
  return "";
}

}  // namespace hm::testing
