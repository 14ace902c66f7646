// An in-process HTTP or HTTPS server (cpp-httplib) on 127.0.0.1 and a free
// port, serving from its own thread between Start() and destruction.
//
//   hm::testing::HttpServer server;
//   server.server().Get("/x", [](const httplib::Request&, httplib::Response& res) { ... });
//   server.Start();
//   ... server.url() + "/x" ...
#pragma once

#include "httplib_build.h"

#include <memory>
#include <string>
#include <thread>

#include "peers.h"

namespace hm::testing {

class HttpServer {
 public:
  // Plain HTTP.
  HttpServer();
  // HTTPS with the given certificate and key.
  explicit HttpServer(const TlsFiles& tls);
  ~HttpServer() { Stop(); }
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Add routes here before Start().
  httplib::Server& server() { return *server_; }
  void Start();
  // Stops serving, first closing the idle connections of the process-wide
  // HTTP transport (else the server waits out their keep-alive time). Call
  // it first in an owner's destructor when handlers use the owner's members.
  void Stop();

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" or "https://..."
  std::string url() const;

 private:
  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace hm::testing
