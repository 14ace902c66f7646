// Certificates for TLS tests, made with the openssl command: roots, an
// intermediate, leaves signed by each, a self-signed one, bundles and hashed
// directories of them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "peers.h"
#include "temp_dir.h"

namespace hm::testing {

inline void Openssl(const TempDir& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  if (hm::testing::RunCommand(args, dir.File("openssl.out")) != 0) {
    throw std::runtime_error("openssl failed: " + ReadFile(dir.File("openssl.out")));
  }
}

// Certificates made once for the whole file, in dir: <name>.pem and
// <name>.key. Every leaf is for localhost and 127.0.0.1.
class Pki {
 public:
  Pki() {
    Root("a", "hm root A");
    Root("a2", "hm root A");  // a second key under the same name
    Root("b", "hm root B");
    Root("u", "hm unknown root");
    Signed("i", "hm intermediate", "a", "basicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign,cRLSign\n");
    const std::string leaf =
        "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    Signed("leaf_a", "leaf a", "a", leaf);
    Signed("leaf_a2", "leaf a2", "a2", leaf);
    Signed("leaf_b", "leaf b", "b", leaf);
    Signed("leaf_u", "leaf u", "u", leaf);
    Signed("leaf_i", "leaf i", "i", leaf);
    Openssl(dir, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                  Key("self"), "-out", Pem("self"), "-days", "2", "-subj", "/CN=localhost", "-addext",
                  "subjectAltName=DNS:localhost,IP:127.0.0.1"});
    // Root A again, with trust settings that refuse it for servers.
    Openssl(dir, {"x509", "-in", Pem("a"), "-addreject", "serverAuth", "-trustout", "-out", Pem("a_rejected")});
    WriteFile(Pem("leaf_i_chain"), ReadFile(Pem("leaf_i")) + ReadFile(Pem("i")));
  }

  std::string Pem(const std::string& name) const { return dir.File(name + ".pem"); }
  std::string Key(const std::string& name) const { return dir.File(name + ".key"); }
  hm::testing::TlsFiles Server(const std::string& name) const { return {Pem(name), Key(name)}; }

  // A bundle file of the named certificates, with text between them as
  // real bundles have.
  std::string Bundle(const std::string& file, const std::vector<std::string>& names) const {
    std::string text;
    for (const auto& n : names) text += "# " + n + "\n" + ReadFile(Pem(n)) + "\n";
    WriteFile(dir.File(file), text);
    return dir.File(file);
  }

  // A certificate directory holding the named certificates under their
  // subject hashes, as OpenSSL looks them up.
  std::string HashedDir(const std::string& sub, const std::vector<std::string>& names) const {
    std::filesystem::create_directories(dir.File(sub));
    for (const auto& n : names) {
      Openssl(dir, {"x509", "-hash", "-noout", "-in", Pem(n)});
      std::string hash = ReadFile(dir.File("openssl.out"));
      hash.erase(hash.find_last_not_of("\n") + 1);
      WriteFile(dir.File(sub) + "/" + hash + ".0", ReadFile(Pem(n)));
    }
    return dir.File(sub);
  }

  TempDir dir;

 private:
  void Root(const std::string& name, const std::string& subject) {
    Openssl(dir, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                  Key(name), "-out", Pem(name), "-days", "2", "-subj", "/CN=" + subject});
  }
  void Signed(const std::string& name, const std::string& subject, const std::string& ca, const std::string& ext) {
    Openssl(dir, {"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                  Key(name), "-out", dir.File(name + ".csr"), "-subj", "/CN=" + subject});
    WriteFile(dir.File(name + ".ext"), ext + "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n");
    Openssl(dir, {"x509", "-req", "-in", dir.File(name + ".csr"), "-CA", Pem(ca), "-CAkey", Key(ca),
                  "-CAcreateserial", "-out", Pem(name), "-days", "2", "-extfile", dir.File(name + ".ext")});
  }
};

// Tests that share one Pki, made once for the suite.
class PkiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new Pki; }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  static inline Pki* pki_ = nullptr;
};

}  // namespace hm::testing
