// The root certificates TLS peers are verified against, parsed once and
// shared by every handshake (each new TLS context would otherwise re-read the
// whole bundle: tens of milliseconds of CPU).
//
// A bundle is kept as its certificates' DER bytes, back to back in one
// buffer, indexed by subject-name hash; a certificate is parsed only when a
// chain asks for its subject, and is then added to the store's cache, as
// OpenSSL's hashed-directory lookup does. A chain needs one or two roots, so
// the store holds a few parsed certificates instead of the whole bundle's
// (about a quarter of the memory). Which certificates are trusted does not
// change: a subject asked for brings in every certificate of the bundle that
// carries it, before any CA directory is looked in.
//
// Bundle files are read up to kMaxBundleBytes. A block that does not parse
// is skipped with a warning, the other certificates kept; a missing or empty
// bundle leaves only the directory, if any, and is logged.
#pragma once

#include <openssl/x509.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace hm::net::detail {

class TrustStore {
 public:
  // Bundle files are read up to this size (system bundles are a few
  // hundred KB); what follows is ignored, with a warning.
  static constexpr size_t kMaxBundleBytes = 8 << 20;

  // The HTTPS system store: libcurl's built-in CA bundle and CA directory,
  // the files libcurl reads itself when left to its defaults; an
  // intermediate in the store may anchor a chain, as in libcurl's own
  // stores. Without caFile the store is built once per process and shared.
  // caFile, when given, stands in for the bundle (a new store per call).
  static std::shared_ptr<TrustStore> System(const std::string& caFile = "");
  // Only the root certificates built into the program; once per process.
  static std::shared_ptr<TrustStore> Embedded();
  // What SSL_CTX_set_default_verify_paths sets up: OpenSSL's default bundle
  // file and certificate directory, or the files SSL_CERT_FILE and
  // SSL_CERT_DIR name. Built once per process, at the first call.
  static std::shared_ptr<TrustStore> OpenSslDefault();

  ~TrustStore();
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;

  // Makes the store the one ctx (an SSL_CTX) verifies peers with; ctx keeps
  // its own reference. Thread-safe.
  void InstallOn(void* ctx) const;
  // The store itself, for verifying outside a TLS context.
  X509_STORE* get() const { return store_; }

 private:
  explicit TrustStore(X509_STORE* store) : store_(store) {}
  X509_STORE* store_;
};

}  // namespace hm::net::detail
