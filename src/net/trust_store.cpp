#include "net/trust_store.h"

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "log/log.h"
#include "net/net.h"

namespace hm::net::detail {

namespace {

// A PEM bundle's certificates as DER, one buffer, indexed by subject hash.
class Bundle {
 public:
  // Parses every certificate block of pem; source names the bundle in the
  // warnings about blocks skipped.
  Bundle(std::string_view pem, std::string_view source);

  size_t size() const { return index_.size(); }

  // Every certificate whose subject is name.
  std::vector<X509*> Find(const X509_NAME* name) const {
    std::vector<X509*> found;
    int ok = 0;
    auto hash = static_cast<uint32_t>(X509_NAME_hash_ex(name, nullptr, nullptr, &ok));
    if (ok != 1) return found;
    auto [from, to] = std::equal_range(index_.begin(), index_.end(), Entry{hash}, ByHash);
    for (auto it = from; it != to; ++it) {
      X509* cert = Parse(*it);
      if (cert != nullptr && X509_NAME_cmp(X509_get_subject_name(cert), name) == 0) {
        found.push_back(cert);
      } else {
        X509_free(cert);
      }
    }
    return found;
  }

 private:
  struct Entry {
    uint32_t hash;
    uint32_t offset = 0;
    uint32_t size = 0;
    bool trusted = false;  // a "TRUSTED CERTIFICATE": trust settings follow the DER
  };
  static bool ByHash(const Entry& a, const Entry& b) { return a.hash < b.hash; }

  static X509* Decode(const unsigned char* der, size_t size, bool trusted) {
    const unsigned char* p = der;
    long len = static_cast<long>(size);
    return trusted ? d2i_X509_AUX(nullptr, &p, len) : d2i_X509(nullptr, &p, len);
  }
  X509* Parse(const Entry& e) const {
    return Decode(reinterpret_cast<const unsigned char*>(der_.data()) + e.offset, e.size, e.trusted);
  }

  std::string der_;
  std::vector<Entry> index_;  // by hash
};

Bundle::Bundle(std::string_view pem, std::string_view source) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                &BIO_free);
  if (!bio) throw std::bad_alloc();
  int broken = 0;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    long before = BIO_pending(bio.get());
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      unsigned long err = ERR_peek_last_error();
      ERR_clear_error();
      // Only the end of the text stops the walk: a block cut short or with
      // bad base64 is skipped and the next one read.
      if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) break;
      ++broken;
      if (BIO_pending(bio.get()) >= before) break;
      continue;
    }
    std::string_view type = name;
    bool trusted = type == PEM_STRING_X509_TRUSTED;
    // Other blocks (revocation lists, keys) are no roots: OpenSSL's file
    // loading adds revocation lists too, but nothing here checks them.
    if (trusted || type == PEM_STRING_X509 || type == PEM_STRING_X509_OLD) {
      X509* cert = Decode(data, static_cast<size_t>(len), trusted);
      int ok = 0;
      uint32_t hash = 0;
      if (cert != nullptr) {
        hash = static_cast<uint32_t>(X509_NAME_hash_ex(X509_get_subject_name(cert), nullptr, nullptr, &ok));
      }
      if (ok == 1) {
        index_.push_back(Entry{hash, static_cast<uint32_t>(der_.size()), static_cast<uint32_t>(len), trusted});
        der_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
      } else {
        ++broken;
      }
      X509_free(cert);
      ERR_clear_error();
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  der_.shrink_to_fit();
  index_.shrink_to_fit();
  std::stable_sort(index_.begin(), index_.end(), ByHash);
  if (broken > 0) {
    log::Warnf("CA bundle {}: {} malformed certificate block(s) skipped, {} certificate(s) kept", source, broken,
               index_.size());
  }
}

// Reads path, up to TrustStore::kMaxBundleBytes. Not a regular file (a FIFO
// would block) is an error.
Result<std::string> ReadBundleFile(const std::string& path) {
  auto text = ReadRegularFile(path, TrustStore::kMaxBundleBytes);
  if (!text) {
    if (text.error().step == FileReadError::Step::NotRegular) return Fail("not a regular file");
    return Fail(ErrnoText(text.error().err));
  }
  if (text->size() > TrustStore::kMaxBundleBytes) {
    log::Warnf("CA bundle {} is larger than {} MiB: only its first {} MiB are read", path,
               TrustStore::kMaxBundleBytes >> 20, TrustStore::kMaxBundleBytes >> 20);
    text->resize(TrustStore::kMaxBundleBytes);
  }
  return std::move(*text);
}

// The bundle in file; nullptr (and a warning) when it cannot be read or
// holds no certificate.
std::shared_ptr<const Bundle> LoadBundle(const std::string& file) {
  auto text = ReadBundleFile(file);
  if (!text) {
    log::Warnf("cannot read the CA bundle {}: {}", file, text.error().message);
    return nullptr;
  }
  auto bundle = std::make_shared<const Bundle>(*text, file);
  if (bundle->size() == 0) {
    log::Warnf("the CA bundle {} holds no certificate", file);
    return nullptr;
  }
  return bundle;
}

// The system bundles, one per file (by its real path) for the life of the
// process, whichever system stores use them.
std::shared_ptr<const Bundle> SystemBundle(const std::string& file) {
  static std::mutex mu;
  static auto* bundles = new std::map<std::string, std::shared_ptr<const Bundle>>;
  std::error_code ec;
  std::string key = std::filesystem::canonical(file, ec).string();
  if (ec) key = file;
  std::lock_guard lock(mu);
  auto [it, added] = bundles->try_emplace(key);
  if (added) it->second = LoadBundle(file);
  return it->second;
}

// The lookup that finds certificates in a Bundle. Its data is a heap
// shared_ptr<const Bundle>.
int BySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
  if (type != X509_LU_X509 || name == nullptr) return 0;
  const auto& bundle = *static_cast<std::shared_ptr<const Bundle>*>(X509_LOOKUP_get_method_data(lookup));
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  if (store == nullptr) return 0;
  std::vector<X509*> certs = bundle->Find(name);
  if (certs.empty()) return 0;
  // All of them join the store's cache under one hold of its lock: a chain
  // built on another thread meanwhile finds either none of the certificates
  // of this name in the cache (and asks here) or all of them, never the
  // first alone (which, its key not the one that signed, would fail it).
  int found = 0;
  X509_STORE_lock(store);
  STACK_OF(X509_OBJECT)* cache = X509_STORE_get0_objects(store);
  for (X509* cert : certs) {
    X509_OBJECT* obj = X509_OBJECT_new();
    if (obj == nullptr || X509_OBJECT_set1_X509(obj, cert) != 1 ||
        X509_OBJECT_retrieve_match(cache, obj) != nullptr || sk_X509_OBJECT_push(cache, obj) == 0) {
      X509_OBJECT_free(obj);  // a copy already cached, or no memory
    }
  }
  // As OpenSSL's own lookups do, ret borrows the cache's copy: the caller
  // takes its own reference.
  X509_OBJECT* cached = X509_OBJECT_retrieve_by_subject(cache, X509_LU_X509, name);
  X509* cert = cached != nullptr ? X509_OBJECT_get0_X509(cached) : nullptr;
  if (cert != nullptr && X509_OBJECT_set1_X509(ret, cert) == 1) {
    X509_free(cert);
    found = 1;
  }
  X509_STORE_unlock(store);
  for (X509* c : certs) X509_free(c);
  return found;
}

void FreeLookup(X509_LOOKUP* lookup) {
  delete static_cast<std::shared_ptr<const Bundle>*>(X509_LOOKUP_get_method_data(lookup));
  X509_LOOKUP_set_method_data(lookup, nullptr);
}

X509_LOOKUP_METHOD* BundleMethod() {
  static X509_LOOKUP_METHOD* method = [] {
    X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("hm bundle, parsed on demand");
    if (m == nullptr) throw std::bad_alloc();
    X509_LOOKUP_meth_set_get_by_subject(m, BySubject);
    X509_LOOKUP_meth_set_free(m, FreeLookup);
    return m;
  }();
  return method;
}

// Makes the store look in bundle (when there is one) before the lookups
// added after this one.
void AddBundle(X509_STORE* store, std::shared_ptr<const Bundle> bundle) {
  if (bundle == nullptr) return;
  X509_LOOKUP* lookup = X509_STORE_add_lookup(store, BundleMethod());
  if (lookup == nullptr) throw std::bad_alloc();
  X509_LOOKUP_set_method_data(lookup, new std::shared_ptr<const Bundle>(std::move(bundle)));
}

X509_STORE* NewStore() {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) throw std::bad_alloc();
  return store;
}

// As libcurl sets up its own stores: an intermediate in the store may
// anchor a chain.
X509_STORE* NewPartialChainStore() {
  X509_STORE* store = NewStore();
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

// The HTTPS system store, caFile in place of libcurl's bundle when given.
X509_STORE* BuildSystem(const std::string& caFile) {
  X509_STORE* store = NewPartialChainStore();
  if (!caFile.empty()) {
    AddBundle(store, LoadBundle(caFile));
  } else if (std::string file = CurlDefault(CURLINFO_CAINFO); !file.empty()) {
    AddBundle(store, SystemBundle(file));
  }
  // A directory is only looked in when a chain needs it.
  if (std::string dir = CurlDefault(CURLINFO_CAPATH); !dir.empty()) X509_STORE_load_path(store, dir.c_str());
  ERR_clear_error();
  return store;
}

}  // namespace

std::shared_ptr<TrustStore> TrustStore::System(const std::string& caFile) {
  if (!caFile.empty()) return std::shared_ptr<TrustStore>(new TrustStore(BuildSystem(caFile)));
  // Never destroyed: connections may still verify during static destruction.
  static auto* shared = new std::shared_ptr<TrustStore>(new TrustStore(BuildSystem("")));
  return *shared;
}

std::shared_ptr<TrustStore> TrustStore::Embedded() {
  static auto* shared = new std::shared_ptr<TrustStore>([] {
    X509_STORE* store = NewPartialChainStore();
    std::shared_ptr<TrustStore> out(new TrustStore(store));
    AddBundle(store, std::make_shared<const Bundle>(EmbeddedRootCerts(), "built into the program"));
    return out;
  }());
  return *shared;
}

std::shared_ptr<TrustStore> TrustStore::OpenSslDefault() {
  static auto* shared = new std::shared_ptr<TrustStore>([] {
    X509_STORE* store = NewStore();
    std::shared_ptr<TrustStore> out(new TrustStore(store));
    // The order and the files of X509_STORE_set_default_paths, with the
    // bundle file read our way.
    const char* file = secure_getenv(X509_get_default_cert_file_env());
    AddBundle(store, SystemBundle(file != nullptr ? file : X509_get_default_cert_file()));
    X509_LOOKUP* dir = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
    if (dir != nullptr) X509_LOOKUP_add_dir(dir, nullptr, X509_FILETYPE_DEFAULT);
    X509_LOOKUP* uri = X509_STORE_add_lookup(store, X509_LOOKUP_store());
    if (uri != nullptr) X509_LOOKUP_add_store_ex(uri, nullptr, nullptr, nullptr);
    ERR_clear_error();
    return out;
  }());
  return *shared;
}

TrustStore::~TrustStore() { X509_STORE_free(store_); }

void TrustStore::InstallOn(void* ctx) const { SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ctx), store_); }

}  // namespace hm::net::detail
