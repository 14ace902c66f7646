// The root certificates HTTPS connections are verified against, parsed once
// and shared by every handshake of a transport (each new TLS context would
// otherwise re-read the whole bundle: tens of milliseconds of CPU).
#pragma once

#include <openssl/x509.h>

#include <memory>
#include <string>

namespace hm::net::detail {

class TrustStore {
 public:
  // The system store: libcurl's built-in CA bundle and CA directory, the
  // files libcurl reads itself when left to its defaults. A bundle that
  // cannot be read leaves the store empty (every peer then fails
  // verification), as libcurl's own loading would.
  // caFile, when given, stands in for the bundle.
  static std::shared_ptr<TrustStore> System(const std::string& caFile = "");
  // Only the root certificates built into the program.
  static std::shared_ptr<TrustStore> Embedded();

  ~TrustStore();
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;

  // Makes the store the one ctx (an SSL_CTX) verifies peers with; ctx keeps
  // its own reference. Thread-safe.
  void InstallOn(void* ctx) const;

 private:
  explicit TrustStore(X509_STORE* store) : store_(store) {}
  X509_STORE* store_;
};

}  // namespace hm::net::detail
