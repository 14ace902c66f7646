#include "net/trust_store.h"

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <new>
#include <string>

#include "log/log.h"
#include "net/net.h"

namespace hm::net::detail {

namespace {

// As libcurl sets up its own stores: an intermediate in the store may
// anchor a chain.
X509_STORE* NewStore() {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) throw std::bad_alloc();
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

// libcurl's compiled-in CA bundle (file) or CA directory (dir).
std::string CurlDefault(CURLINFO which) {
  CURL* e = curl_easy_init();
  char* value = nullptr;
  if (e != nullptr) curl_easy_getinfo(e, which, &value);
  std::string out = value != nullptr ? value : "";
  curl_easy_cleanup(e);
  return out;
}

}  // namespace

std::shared_ptr<TrustStore> TrustStore::System(const std::string& caFile) {
  X509_STORE* store = NewStore();
  std::string file = caFile.empty() ? CurlDefault(CURLINFO_CAINFO) : caFile;
  std::string dir = CurlDefault(CURLINFO_CAPATH);
  if (!file.empty() && X509_STORE_load_file(store, file.c_str()) != 1) {
    log::Warnf("cannot read the CA bundle {}: no server certificate will verify", file);
  }
  // A directory is only looked in when a chain needs it.
  if (!dir.empty()) X509_STORE_load_path(store, dir.c_str());
  ERR_clear_error();
  return std::shared_ptr<TrustStore>(new TrustStore(store));
}

std::shared_ptr<TrustStore> TrustStore::Embedded() {
  X509_STORE* store = NewStore();
  std::string_view pem = EmbeddedRootCerts();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
  }
  BIO_free(bio);
  ERR_clear_error();
  return std::shared_ptr<TrustStore>(new TrustStore(store));
}

TrustStore::~TrustStore() { X509_STORE_free(store_); }

void TrustStore::InstallOn(void* ctx) const { SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ctx), store_); }

}  // namespace hm::net::detail
