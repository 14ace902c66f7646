// The root stores: bundles parsed a certificate at a time when a chain asks
// for it, checked against OpenSSL's own loading of the same file, against
// real HTTPS servers, and with bundles that are broken.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http_server.h"
#include "log_capture.h"
#include "net/loopback_resolver.h"
#include "net/transport.h"
#include "net/trust_store.h"
#include "peers.h"
#include "pki.h"
#include "scoped_env.h"

namespace hm::net {
namespace {

using detail::TrustStore;
using hm::testing::Pki;
using hm::testing::ReadFile;
using hm::testing::TempDir;
using hm::testing::WriteFile;

// Checks TrustStore by comparing its verdicts with those of plain X509_STORE objects that OpenSSL
// filled in full. Certificates, keys and bundles come by name from the shared pki_ fixture, and
// Verify reduces a store, a leaf and the peer's chain to one X509_V code that can be compared. On
// top of that, tests count the entries a store holds to see what has been parsed, race several
// threads on a fresh store, run a real HTTPS request through the transport, and feed in damaged
// bundles while capturing the log.
class TrustStoreTest : public hm::testing::PkiTest {};

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// Reads only the first certificate of the file. A file that cannot be opened throws, while one
// that opens but holds no certificate gives a null pointer.
X509Ptr ReadCert(const std::string& path) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path.c_str(), "r"), &BIO_free);
  if (!bio) throw std::runtime_error("cannot read " + path);
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
}

// The verification error of leaf (with the peer's untrusted chain) against
// store, as a TLS client checks a server: X509_V_OK when it verifies.
int Verify(X509_STORE* store, X509* leaf, const std::vector<std::string>& chain) {
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  // release() hands each certificate to the stack, so sk_X509_pop_free below frees the
  // certificates along with the stack.
  for (const auto& c : chain) sk_X509_push(untrusted, ReadCert(c).release());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  // The context only borrows the store, leaf and stack, which is why the stack is freed after the
  // context.
  X509_STORE_CTX_init(ctx, store, leaf, untrusted);
  // Applies OpenSSL's server purpose and trust settings. Without them a root marked as refused for
  // server use would not give X509_V_ERR_CERT_REJECTED.
  X509_STORE_CTX_set_default(ctx, "ssl_server");
  int ok = X509_verify_cert(ctx);
  int err = X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  sk_X509_pop_free(untrusted, X509_free);
  // A failed verification or PEM read leaves entries in this thread's OpenSSL error queue;
  // clearing them keeps them out of later calls.
  ERR_clear_error();
  // X509_verify_cert gives 0 for a refused chain and can give a negative number for other
  // failures, so only 1 counts as verified.
  return ok == 1 ? X509_V_OK : err;
}
int Verify(X509_STORE* store, const std::string& leaf, const std::vector<std::string>& chain) {
  // The temporary from ReadCert lives until the whole return expression is done, so the raw
  // pointer stays valid during the inner call.
  return Verify(store, ReadCert(leaf).get(), chain);
}

// The store the transport built before bundles were parsed on demand: the
// whole file loaded by OpenSSL, then libcurl's CA directory.
std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> Reference(const std::string& bundle) {
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
  // Lets a certificate in the store that is not self-signed end the chain. Without it the bundle
  // that holds an intermediate but not its root could not anchor leaf_i.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  X509_STORE_load_file(store.get(), bundle.c_str());
  CURL* e = curl_easy_init();
  char* dir = nullptr;
  curl_easy_getinfo(e, CURLINFO_CAPATH, &dir);
  // dir is null when libcurl has no default CA directory. The string belongs to libcurl, so it is
  // used before the handle is cleaned up.
  if (dir != nullptr) X509_STORE_load_path(store.get(), dir);
  curl_easy_cleanup(e);
  ERR_clear_error();
  return store;
}

TEST_F(TrustStoreTest, AnswersAsOpenSslsOwnFileLoading) {
  // a and a2 have the same subject, so leaf_a and leaf_a2 can both verify only if a lookup by name
  // offers both roots, not just one.
  std::string several = pki_->Bundle("several.pem", {"b", "a", "a2"});
  std::string intermediate = pki_->Bundle("intermediate.pem", {"b", "i"});
  std::string rejected = pki_->Bundle("rejected.pem", {"b", "a_rejected"});
  // leaf and chain hold fixture names that pki_->Pem turns into paths; bundle is already a path.
  struct Case {
    const char* name;
    std::string bundle;
    std::string leaf;
    std::vector<std::string> chain;
    int want;
  } cases[] = {
      {"root among several", several, "leaf_a", {}, X509_V_OK},
      {"second root of the same name", several, "leaf_a2", {}, X509_V_OK},
      {"root in no bundle", several, "leaf_u", {}, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"intermediate from the peer", several, "leaf_i", {"i"}, X509_V_OK},
      {"intermediate missing", several, "leaf_i", {}, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"intermediate as the anchor", intermediate, "leaf_i", {}, X509_V_OK},
      {"self-signed leaf", several, "self", {}, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
      {"root refused for servers", rejected, "leaf_a", {}, X509_V_ERR_CERT_REJECTED},
  };
  for (const auto& c : cases) {
    std::vector<std::string> chain;
    for (const auto& n : c.chain) chain.push_back(pki_->Pem(n));
    // A fresh store per case: nothing parsed for an earlier case helps.
    int lazy = Verify(TrustStore::System(c.bundle)->get(), pki_->Pem(c.leaf), chain);
    int loaded = Verify(Reference(c.bundle).get(), pki_->Pem(c.leaf), chain);
    EXPECT_EQ(lazy, loaded) << c.name << ": " << X509_verify_cert_error_string(lazy);
    // The fixed expectation catches a mistake that both stores share, which the comparison above
    // would let through.
    EXPECT_EQ(lazy, c.want) << c.name << ": " << X509_verify_cert_error_string(lazy);
  }
}

// The process-wide stores over the real bundles: every root of the bundle,
// shown as a server's certificate, gets the answer a fully loaded store gives.
TEST(ProcessStores, AnswerAsTheWholeBundleLoaded) {
  CURL* e = curl_easy_init();
  char* cainfo = nullptr;
  curl_easy_getinfo(e, CURLINFO_CAINFO, &cainfo);
  // Copied before the cleanup, because the pointer belongs to the curl handle.
  std::string systemFile = cainfo != nullptr ? cainfo : "";
  curl_easy_cleanup(e);
  struct Kind {
    const char* name;
    std::shared_ptr<TrustStore> store;
    std::string pem;
  } kinds[] = {
      {"embedded", TrustStore::Embedded(), std::string(EmbeddedRootCerts())},
      {"system", TrustStore::System(), systemFile.empty() ? "" : ReadFile(systemFile)},
  };
  for (const auto& k : kinds) {
    if (k.pem.empty()) continue;  // libcurl without a built-in bundle
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> loaded(X509_STORE_new(), &X509_STORE_free);
    X509_STORE_set_flags(loaded.get(), X509_V_FLAG_PARTIAL_CHAIN);
    // The BIO reads k.pem in place without copying it, so the string must outlive the BIO.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(k.pem.data(), static_cast<int>(k.pem.size())),
                                                  &BIO_free);
    std::vector<X509Ptr> roots;
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      // The store takes its own reference, so the one returned by the PEM reader still has to be
      // owned by roots.
      X509_STORE_add_cert(loaded.get(), cert);
      roots.emplace_back(cert, &X509_free);
    }
    // The loop ends when the reader returns null, and that last read leaves a "no start line"
    // error in the queue.
    ERR_clear_error();
    // Guards against a parse that finds next to nothing, which would leave the loop below with
    // little to compare.
    ASSERT_GT(roots.size(), 10u) << k.name;
    // Compares pointers: repeated calls without a path must return the same object.
    EXPECT_EQ(TrustStore::Embedded(), TrustStore::Embedded());
    EXPECT_EQ(TrustStore::System(), TrustStore::System());
    int verified = 0;
    for (const auto& root : roots) {
      int lazy = Verify(k.store->get(), root.get(), {});
      // A root may fail, for instance because it has expired, as long as both stores report the
      // same error.
      EXPECT_EQ(lazy, Verify(loaded.get(), root.get(), {}))
          << k.name << ": " << X509_verify_cert_error_string(lazy);
      verified += lazy == X509_V_OK;
    }
    // Rules out agreement that comes only from both stores refusing nearly everything.
    EXPECT_GT(verified, 10) << k.name;
  }
}

TEST_F(TrustStoreTest, ParsesOnlyTheRootsAChainAsksFor) {
  std::string several = pki_->Bundle("several.pem", {"b", "a", "a2"});
  auto store = TrustStore::System(several);
  auto cached = [&] { return sk_X509_OBJECT_num(X509_STORE_get0_objects(store->get())); };
  // Creating the store parses nothing; entries appear only once a chain looks for an issuer.
  EXPECT_EQ(cached(), 0);
  ASSERT_EQ(Verify(store->get(), pki_->Pem("leaf_a"), {}), X509_V_OK);
  EXPECT_EQ(cached(), 2);  // both certificates named "hm root A", not root B
  ASSERT_EQ(Verify(store->get(), pki_->Pem("leaf_a2"), {}), X509_V_OK);
  // leaf_a2 is issued under the subject already looked up for leaf_a, so its root is there and
  // nothing is added.
  EXPECT_EQ(cached(), 2);
}

// Handshakes on several threads ask a fresh store for the same subject at
// once: each parses and adds the root, and every one gets the store's copy.
TEST_F(TrustStoreTest, ConcurrentChainsShareOneCopy) {
  std::string several = pki_->Bundle("several.pem", {"b", "a", "a2"});
  // Each round needs a new store, since the race exists only while the subject has not been added
  // yet.
  for (int round = 0; round < 10; ++round) {
    auto store = TrustStore::System(several);
    std::atomic<int> verified = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      // t is captured by value because the loop goes on changing it. The rest is captured by
      // reference, which holds because the threads are joined before those variables go away.
      threads.emplace_back([&, t] {
        if (Verify(store->get(), pki_->Pem(t % 2 == 0 ? "leaf_a" : "leaf_a2"), {}) == X509_V_OK) ++verified;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(verified, 4);
    // Four threads adding two roots each could make eight additions, yet two entries must remain.
    // The object list is read without a lock, so this waits for the joins.
    EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(store->get())), 2);
  }
}

// A request to an HTTPS server showing the certificate (chain) in server,
// the transport trusting bundle in place of the system's.
Status HttpsHandshake(const hm::testing::TlsFiles& server, const std::string& bundle) {
  hm::testing::HttpServer https(server);
  https.server().Get("/x",
                     [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  https.Start();
  GlobalInit();
  detail::ProxyConfig proxy;
  proxy.direct = std::make_shared<TimeoutDialer>(std::chrono::seconds(30), &Loopback);
  detail::TlsConfig tls;
  tls.ca_file = bundle;
  detail::Transport transport(TransportSettings{}, std::move(proxy), tls);
  HttpRequest request;
  request.url = "https://localhost:" + std::to_string(https.port()) + "/x";
  auto r = transport.Do(request);
  // Only a transport error counts as failure; the response's status and body are not examined.
  if (!r) return std::unexpected(r.error());
  return {};
}

TEST_F(TrustStoreTest, HttpsServersVerifyAgainstTheBundle) {
  std::string several = pki_->Bundle("several.pem", {"b", "a", "a2"});
  std::string intermediate = pki_->Bundle("intermediate.pem", {"b", "i"});
  struct Case {
    const char* name;
    hm::testing::TlsFiles server;
    std::string bundle;
    bool verifies;
  } cases[] = {
      {"anchored in the bundle", pki_->Server("leaf_a2"), several, true},
      {"chain sent, root in the bundle", {pki_->Pem("leaf_i_chain"), pki_->Key("leaf_i")}, several, true},
      {"anchored in no root", pki_->Server("leaf_u"), several, false},
      {"intermediate as the anchor", pki_->Server("leaf_i"), intermediate, true},
  };
  for (const auto& c : cases) {
    auto st = HttpsHandshake(c.server, c.bundle);
    EXPECT_EQ(st.has_value(), c.verifies) << c.name << ": " << (st ? "" : st.error().message);
    // error() may be read only when st holds one, so a server that verifies against expectation
    // fails the check above and skips this one.
    if (!c.verifies && !st) {
      // The refusal must come from the missing issuer, not from something like a failed
      // connection.
      EXPECT_NE(st.error().message.find("unable to get local issuer certificate"), std::string::npos)
          << st.error().message;
    }
  }
}

TEST_F(TrustStoreTest, BrokenBundlesKeepWhatCanBeKeptAndSaySo) {
  hm::testing::LogCapture log;
  std::string pemA = ReadFile(pki_->Pem("a"));
  std::string pemB = ReadFile(pki_->Pem("b"));
  std::string badBase64 = "-----BEGIN CERTIFICATE-----\nnot*base64*at*all\n-----END CERTIFICATE-----\n";
  // Valid base64, unlike badBase64 with its asterisks, so this block fails only when its bytes are
  // parsed as a certificate.
  std::string notACert = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  // Half the text keeps the BEGIN line but loses the END line.
  std::string cutShort = pemA.substr(0, pemA.size() / 2);
  // In the size cap case the '#' filler alone is kMaxBundleBytes long, so root a starts beyond the
  // cap and only leaf_b verifies.
  struct Case {
    const char* name;
    std::optional<std::string> text;  // nullopt: no file
    bool a, b;         // leaf a and leaf b verify
    // Text the captured log must contain. With bad base64 between roots, "1 ... skipped, 2" fits
    // one bad block and two intact roots; with the cut bundle, one of each.
    const char* logged;
  } cases[] = {
      {"bad base64 between roots", pemB + badBase64 + pemA, true, true,
       "1 malformed certificate block(s) skipped, 2"},
      {"a block that is no certificate", notACert + pemA + pemB, true, true, "1 malformed certificate block(s)"},
      {"cut short at the end", pemB + cutShort, false, true, "1 malformed certificate block(s) skipped, 1"},
      {"empty", "", false, false, "holds no certificate"},
      {"missing", std::nullopt, false, false, "cannot read the CA bundle"},
      {"over the size cap", pemB + std::string(TrustStore::kMaxBundleBytes, '#') + "\n" + pemA, false, true,
       "is larger than 8 MiB: only its first 8 MiB are read"},
  };
  // Gives every case its own file name, so the missing bundle cannot pick up a file written for an
  // earlier case.
  int n = 0;
  for (const auto& c : cases) {
    std::string file = pki_->dir.File("broken" + std::to_string(n++) + ".pem");
    if (c.text) WriteFile(file, *c.text);
    auto store = TrustStore::System(file);
    EXPECT_EQ(Verify(store->get(), pki_->Pem("leaf_a"), {}) == X509_V_OK, c.a) << c.name;
    EXPECT_EQ(Verify(store->get(), pki_->Pem("leaf_b"), {}) == X509_V_OK, c.b) << c.name;
    EXPECT_TRUE(log.Contains(c.logged)) << c.name << "\n" << log.Text();
  }
  // A FIFO in place of the bundle would block the first handshake for good.
  std::string fifo = pki_->dir.File("fifo.pem");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto store = TrustStore::System(fifo);
  // Any error will do here; what matters is that the call returns at all.
  EXPECT_NE(Verify(store->get(), pki_->Pem("leaf_a"), {}), X509_V_OK);
  EXPECT_TRUE(log.Contains("cannot read the CA bundle " + fifo + ": not a regular file")) << log.Text();
}

}  // namespace
}  // namespace hm::net
