// Redis over TLS without a CA file trusts OpenSSL's default trust store, the
// one the HTTP transport shares.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "net/trust_store.h"
#include "pki.h"
#include "redis/client/conn.h"
#include "redis_server.h"
#include "scoped_env.h"

namespace hm::redis::client {
namespace {

using hm::testing::Pki;
using net::detail::TrustStore;

class RedisTrustPathsTest : public hm::testing::PkiTest {};

// What dials to Redis servers showing leaf a, leaf u and a self-signed
// certificate give, with roots A and B in SSL_CERT_FILE and the unknown root
// in SSL_CERT_DIR; one line each.
std::string RedisDialsWithTheDefaultPaths(const Pki& pki) {
  hm::testing::ScopedEnv env({}, {{"SSL_CERT_FILE", pki.Bundle("redis.pem", {"b", "a", "a2"})},
                                  {"SSL_CERT_DIR", pki.HashedDir("redis_certs", {"u"})}});
  std::string out;
  for (std::string name : {"leaf_a", "leaf_u", "self"}) {
    hm::testing::RedisServer server({.password = "", .tls_cert = pki.Pem(name), .tls_key = pki.Key(name)});
    DialOptions options;
    options.tls = true;
    auto conn = Conn::Dial("localhost:" + server.port_text(), options);
    out += name + ": " + (conn ? "verified" : conn.error().message) + "\n";
  }
  if (TrustStore::OpenSslDefault() != TrustStore::OpenSslDefault()) out += "not shared\n";
  return out;
}

// Redis over TLS without a CA file trusts OpenSSL's default paths, which
// SSL_CERT_FILE and SSL_CERT_DIR move. That store is built once per process: the dials run
// in a fresh process of their own.
TEST_F(RedisTrustPathsTest, RedisSystemSetUpFollowsOpenSslsDefaultPaths) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::fputs(RedisDialsWithTheDefaultPaths(*pki_).c_str(), stderr);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "leaf_a: verified\nleaf_u: verified\nself: tls: failed to verify certificate: self-signed certificate\n$");
}

}  // namespace
}  // namespace hm::redis::client
