// CPU of one new, verified HTTPS connection through the process transport,
// against a local HTTPS server whose certificate a throw-away test CA signed.
//
// The transport trusts the system store. So that it also trusts the test CA
// without any change to the machine, the benchmark moves into a private
// mount namespace (it must run as root) and binds a copy of the system
// bundle with the test CA appended over the bundle's path: libcurl and the
// transport read the same file by the same path as in production.
//
// Prints "tls_handshake_cpu_ms_https <ms>": the calling thread's CPU per
// request, each on a new connection with a full handshake (the server keeps
// no sessions and issues no tickets, so nothing is resumed).
// Prints "tls_root_store_heap_kb <KB>": the heap still held once the first
// verified request is done and its connection closed (mallinfo2), which is
// the system root store the transport keeps (and a few bytes of libcurl's).
// Prints "request_cpu_us_reused_https <us>" and "request_cpu_us_reused_http
// <us>": the calling thread's CPU per request on a kept-alive connection,
// the steady state of the agent's API traffic, where the transport's own
// per-request work (libcurl handles, options, header callbacks) shows.
// Prints "api_request_cpu_us_post", "api_request_cpu_us_get_json" and
// "sg_request_cpu_us_save_samples": the same for a whole request of the
// service client (a JSON body gzip-compressed and posted; a JSON answer read
// into a map) and of the gateway client (three samples saved, hashes read),
// over plain HTTP to a kept-alive connection: the clients' own work on top
// of the transport's.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <malloc.h>
#include <openssl/ssl.h>
#include <sched.h>
#include <sys/mount.h>
#include <time.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/client.h"
#include "api/secgw.h"
#include "http_server.h"
#include "net/http.h"
#include "net/net.h"
#include "peers.h"

namespace {

using hm::testing::TempDir;

double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// libcurl's built-in CA bundle path (the system store).
std::string SystemBundle() {
  CURL* e = curl_easy_init();
  char* path = nullptr;
  curl_easy_getinfo(e, CURLINFO_CAINFO, &path);
  std::string out = path != nullptr ? path : "";
  curl_easy_cleanup(e);
  return out;
}

// Binds bundle + ca over the system bundle for this process only.
void TrustInSystemStore(const TempDir& dir, const std::string& ca) {
  std::string system = SystemBundle();
  if (system.empty()) throw std::runtime_error("libcurl has no built-in CA bundle");
  std::string copy = dir.File("bundle.pem");
  std::filesystem::copy_file(system, copy);
  std::ofstream(copy, std::ios::app) << hm::testing::ReadFile(ca);
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount(copy.c_str(), system.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    throw std::runtime_error("cannot bind the test bundle over " + system + " (run as root)");
  }
}

// Answers /x with "ok" and the client's port, which tells whether a
// request came over the connection of the one before.
void AddRoutes(httplib::Server& s) {
  s.Get("/x", [](const httplib::Request& req, httplib::Response& res) {
    res.set_header("X-Remote-Port", std::to_string(req.remote_port));
    res.set_content("ok", "text/plain");
  });
  // What the service and the gateway answer (request bodies are inflated by
  // the server library).
  s.Post("/v2/events", [](const httplib::Request&, httplib::Response&) {});
  s.Get("/v2/config", [](const httplib::Request&, httplib::Response& res) {
    std::string config = "{";
    for (int i = 0; i < 20; ++i) config += fmt::format("{}\"option-{}\":\"value {}\"", i ? "," : "", i, i);
    res.set_content(config + "}", "application/json");
  });
  s.Post("/v1/queries/samples", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"hashes":["h1","h2","h3"],"known":1,"queued":2,"overload":0})", "application/json");
  });
}

struct Reused {
  double cpuUs = 0;
  int64_t requests = 0;
};

struct Fixture {
  TempDir dir;
  std::unique_ptr<hm::testing::HttpServer> server;
  std::unique_ptr<hm::testing::HttpServer> plain;
  double cpuMs = 0;
  int64_t requests = 0;
  double storeHeapKb = -1;
  Reused reusedHttps, reusedHttp;
  Reused apiPost, apiGetJson, sgSave;

  Fixture() {
    auto tls = hm::testing::MakeCaSignedCert(dir, "DNS:localhost,IP:127.0.0.1");
    TrustInSystemStore(dir, dir.File("ca.pem"));
    hm::net::GlobalInit();
    server = std::make_unique<hm::testing::HttpServer>(tls);
    plain = std::make_unique<hm::testing::HttpServer>();
    // Full handshakes only: no session cache, no tickets.
    SSL_CTX* ctx = dynamic_cast<httplib::SSLServer&>(server->server()).ssl_context();
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(ctx, 0);
    // Keep-alive for the whole run of the reuse benchmarks.
    for (httplib::Server* s : {&server->server(), &plain->server()}) {
      s->set_keep_alive_max_count(1 << 30);
      s->set_keep_alive_timeout(600);
      AddRoutes(*s);
    }
    server->Start();
    plain->Start();
    if (!hm::net::NetSetup("", false, false)) throw std::runtime_error("NetSetup failed");
  }
};

Fixture* fixture = nullptr;

void BM_NewVerifiedHttpsConnection(benchmark::State& state) {
  hm::net::HttpRequest request;
  request.url = fixture->server->url() + "/x";
  // The first request loads what the transport loads once.
  size_t heapBefore = mallinfo2().uordblks;
  if (auto r = hm::net::Do(request); !r) {
    state.SkipWithError(r.error().message.c_str());
    return;
  }
  hm::net::CloseIdleConnections();
  if (fixture->storeHeapKb < 0) {
    fixture->storeHeapKb = (static_cast<double>(mallinfo2().uordblks) - static_cast<double>(heapBefore)) / 1024;
  }
  for (auto _ : state) {
    hm::net::CloseIdleConnections();
    double before = ThreadCpuMs();
    auto r = hm::net::Do(request);
    fixture->cpuMs += ThreadCpuMs() - before;
    ++fixture->requests;
    if (!r || r->status != 200) {
      state.SkipWithError(r ? "unexpected status" : r.error().message.c_str());
      return;
    }
  }
  hm::net::CloseIdleConnections();
}
BENCHMARK(BM_NewVerifiedHttpsConnection)->Unit(benchmark::kMillisecond)->MinTime(2.0);

const std::string* RemotePort(const hm::net::HttpResponse& r) {
  return hm::net::FindHeader(r.headers, "X-Remote-Port");
}

// Requests one after another on the connection the first one opened.
void ReusedConnection(benchmark::State& state, const std::string& base, Reused* out) {
  hm::net::HttpRequest request;
  request.url = base + "/x";
  hm::net::CloseIdleConnections();
  auto first = hm::net::Do(request);
  if (!first || RemotePort(*first) == nullptr) {
    state.SkipWithError(first ? "no X-Remote-Port" : first.error().message.c_str());
    return;
  }
  const std::string port = *RemotePort(*first);
  for (auto _ : state) {
    double before = ThreadCpuMs();
    auto r = hm::net::Do(request);
    out->cpuUs += (ThreadCpuMs() - before) * 1e3;
    ++out->requests;
    if (!r || r->status != 200) {
      state.SkipWithError(r ? "unexpected status" : r.error().message.c_str());
      return;
    }
    if (RemotePort(*r) == nullptr || *RemotePort(*r) != port) {
      state.SkipWithError("the connection was not reused");
      return;
    }
  }
  hm::net::CloseIdleConnections();
}

void BM_ReusedVerifiedHttpsConnection(benchmark::State& state) {
  ReusedConnection(state, fixture->server->url(), &fixture->reusedHttps);
}
// A fixed count: the test server writes head and body apart, so each answer
// waits out the client's delayed ACK (about 40 ms of wall time, no CPU).
BENCHMARK(BM_ReusedVerifiedHttpsConnection)->Unit(benchmark::kMicrosecond)->Iterations(300);

void BM_ReusedHttpConnection(benchmark::State& state) {
  ReusedConnection(state, fixture->plain->url(), &fixture->reusedHttp);
}
BENCHMARK(BM_ReusedHttpConnection)->Unit(benchmark::kMicrosecond)->Iterations(300);

// Requests one after another through a client; the first one opens the
// connection the others reuse.
template <typename Request>
void ClientRequests(benchmark::State& state, Reused* out, Request request) {
  hm::net::CloseIdleConnections();
  if (auto error = request(); !error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  for (auto _ : state) {
    double before = ThreadCpuMs();
    std::string error = request();
    out->cpuUs += (ThreadCpuMs() - before) * 1e3;
    ++out->requests;
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
  }
  hm::net::CloseIdleConnections();
}

std::string ErrorText(const hm::api::Outcome& out) { return out.error ? out.error->message : ""; }

// An event of the size the agent reports.
hm::api::JsonValue EventBody() {
  hm::api::JsonValue e = hm::api::JsonValue::object();
  e["host"] = 7;
  e["type"] = "warning";
  e["message"] = std::string(600, 'm');
  e["tags"] = hm::api::JsonStringMap({{"env", "prod"}, {"role", "cache"}, {"zone", "eu-1"}});
  return e;
}

void BM_ServiceClientPostJson(benchmark::State& state) {
  hm::api::SetBaseURI(fixture->plain->url());
  auto client = hm::api::NewClient("token");
  const hm::api::JsonValue body = EventBody();
  ClientRequests(state, &fixture->apiPost,
                 [&] { return ErrorText(client->makeRequest("POST", "/events", {}, body, {})); });
}
BENCHMARK(BM_ServiceClientPostJson)->Unit(benchmark::kMicrosecond)->Iterations(300);

void BM_ServiceClientGetJson(benchmark::State& state) {
  hm::api::SetBaseURI(fixture->plain->url());
  auto client = hm::api::NewClient("token");
  ClientRequests(state, &fixture->apiGetJson, [&] {
    hm::api::StringMap config;
    auto out = client->makeRequest("GET", "/config", {}, {}, hm::api::DecodeInto(config));
    if (out.ok() && config.size() != 20) return std::string("the answer was not read");
    return ErrorText(out);
  });
}
BENCHMARK(BM_ServiceClientGetJson)->Unit(benchmark::kMicrosecond)->Iterations(300);

void BM_GatewayClientSaveSamples(benchmark::State& state) {
  hm::api::secgw::SetBaseURI(fixture->plain->url());
  auto client = hm::api::secgw::NewClient("");
  const std::vector<hm::api::secgw::QuerySample> samples = {
      {"select * from t where id = 1", {R"({"plan":[1,2,3]})"}, "", ""},
      {std::string(300, 'q'), {}, "no plan", ""},
      {"update t set a = 2", {}, "", ""},
  };
  ClientRequests(state, &fixture->sgSave, [&] {
    auto out = client->Queries.SaveSamples(samples);
    if (out.ok() && out.value.SampleIds.size() != 3) return std::string("the hashes were not read");
    return ErrorText(out);
  });
}
BENCHMARK(BM_GatewayClientSaveSamples)->Unit(benchmark::kMicrosecond)->Iterations(300);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Fixture f;
  fixture = &f;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (f.requests > 0) std::printf("tls_handshake_cpu_ms_https %.3f\n", f.cpuMs / static_cast<double>(f.requests));
  if (f.storeHeapKb >= 0) std::printf("tls_root_store_heap_kb %.0f\n", f.storeHeapKb);
  for (auto [name, r] : {std::pair{"https", &f.reusedHttps}, std::pair{"http", &f.reusedHttp}}) {
    if (r->requests > 0)
      std::printf("request_cpu_us_reused_%s %.1f\n", name, r->cpuUs / static_cast<double>(r->requests));
  }
  for (auto [name, r] :
       {std::pair{"api_request_cpu_us_post", &f.apiPost}, std::pair{"api_request_cpu_us_get_json", &f.apiGetJson},
        std::pair{"sg_request_cpu_us_save_samples", &f.sgSave}}) {
    if (r->requests > 0) std::printf("%s %.1f\n", name, r->cpuUs / static_cast<double>(r->requests));
  }
  fixture = nullptr;
  return 0;
}
