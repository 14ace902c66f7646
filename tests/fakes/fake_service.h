// A fake of the monitoring service's HTTP API for tests: a real HTTP server
// on 127.0.0.1 and a free port, serving from its own threads. It records
// every request (gzip bodies decompressed) and answers each path as the test
// scripted it; an unscripted path gets 200 with an empty body. A body
// labelled gzip that is not exactly one gzip stream is answered with 400.
//
//   hm::fakes::FakeService service;
//   hm::api::SetBaseURI(service.url());
//   service.Serve("/v2/events", {.status = 503, .body = "busy"});
//   ... // requests
//   auto requests = service.Requests("/v2/events");
#pragma once

#include "../support/httplib_build.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hm::fakes {

class FakeService {
 public:
  struct Request {
    std::string method;
    std::string path;   // without the query
    std::string query;  // raw text after "?", "" when none
    httplib::Headers headers;
    // Decompressed when it came gzip-compressed (nothing else is taken for
    // gzip: a zlib stream labelled gzip fails). Bodies of GET and HEAD
    // requests are not read (the server library ignores them): wire_size
    // still tells what was sent.
    std::string body;
    size_t wire_size = 0;    // body bytes as sent (Content-Length)
    std::string gzip_error;  // why a gzip body did not decompress; "" when fine

    // The first value of a header (names match in any case); "" when absent.
    std::string header(const std::string& name) const;
    bool has_header(const std::string& name) const;
  };

  struct Answer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    httplib::Headers headers;       // extra headers (Location, Content-Encoding, ...)
    bool content_length = true;     // false: chunked, no Content-Length
    size_t cut_after = std::string::npos;  // announce the whole body, send this many bytes, drop
    std::chrono::milliseconds delay{0};    // wait before answering
    bool hang = false;              // never answer (until the fake stops)
  };
  using Responder = std::function<Answer(const Request&)>;

  FakeService();
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // "http://127.0.0.1:<port>"
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  // Answers every request to path (the path without its query).
  void Serve(const std::string& path, Answer answer);
  // Answers the requests to path with these in turn; the last one repeats.
  void Serve(const std::string& path, std::vector<Answer> answers);
  // Answers the requests to path with whatever fn returns (called on a
  // server thread).
  void Serve(const std::string& path, Responder fn);
  // Answers the requests to every path that no Serve names (called on a
  // server thread).
  void ServeOthers(Responder fn);
  // Off: requests are answered but no longer kept (for long runs).
  void KeepRequests(bool keep);

  static Answer Redirect(int status, std::string location);

  // Every request so far, in arrival order; or those to one path.
  std::vector<Request> Requests() const;
  std::vector<Request> Requests(const std::string& path) const;
  size_t RequestCount() const;
  // Waits until at least n requests have arrived; false on time-out.
  bool WaitForRequests(size_t n, std::chrono::milliseconds limit) const;
  void ClearRequests();

 private:
  struct Script {
    std::vector<Answer> answers;
    size_t next = 0;
    Responder fn;
  };

  void Handle(const httplib::Request& req, httplib::Response& res);
  Answer Pick(const Request& r);
  // Waits up to d or until the fake stops; false when stopping.
  bool Sleep(std::chrono::milliseconds d);

  class WireRelay;

  httplib::Server server_;
  std::unique_ptr<WireRelay> relay_;
  int port_ = 0;  // the relay's
  std::thread thread_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::string, Script> scripts_;
  Responder others_;
  bool keep_ = true;
  std::vector<Request> requests_;
};

}  // namespace hm::fakes
