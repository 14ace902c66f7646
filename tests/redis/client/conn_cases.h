// What the blocking and the non-blocking Redis connection are tested on
// alike: the ACL users a server is started with and what each set of
// credentials comes to, and the throw-away TLS certificates of a suite.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/redis_server.h"
#include "support/temp_dir.h"

namespace hm::testing {

inline const std::vector<std::string> kAclUsers = {"monitor on >m0n-pw +info +ping +config|get",
                                                   "open on nopass +ping"};

// Credentials against a server with kAclUsers, and the start of the error
// they give; empty: they authenticate (as that user).
struct AuthCase {
  std::string user, password, error;
};
inline const std::vector<AuthCase> kAuthCases = {
    {"monitor", "wrong-pw", "WRONGPASS"},
    {"nobody", "m0n-pw", "WRONGPASS"},
    {"", "m0n-pw", "ERR AUTH <password> called without any password configured for the default user"},
    // A user without a password is named all the same.
    {"open", "", ""},
    {"monitor", "", "WRONGPASS"},
};

// A suite's certificates, made once for all its tests.
class TlsSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    certs_ = new RedisTlsCerts(RedisTlsCerts::Make(*dir_));
  }
  static void TearDownTestSuite() {
    delete certs_;
    delete dir_;
  }
  // A TLS-only server with that certificate.
  static RedisServer::Options Serving(const std::string& cert, const std::string& key) {
    return {.password = "", .tls_cert = cert, .tls_key = key};
  }

  static inline TempDir* dir_ = nullptr;
  static inline RedisTlsCerts* certs_ = nullptr;
};

}  // namespace hm::testing
