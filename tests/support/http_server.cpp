#include "http_server.h"

#include <stdexcept>

#include "net/net.h"

namespace hm::testing {

HttpServer::HttpServer() : server_(std::make_unique<httplib::Server>()) {
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind the test HTTP server");
}

HttpServer::HttpServer(const TlsFiles& tls)
    : server_(std::make_unique<httplib::SSLServer>(tls.cert.c_str(), tls.key.c_str())), tls_(true) {
  if (!server_->is_valid()) throw std::runtime_error("cannot load the test certificate");
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind the test HTTPS server");
}

void HttpServer::Start() {
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::yield();  // stop() does nothing before this
}

void HttpServer::Stop() {
  // The process transport keeps idle connections to us; the server's
  // workers would wait out their keep-alive time for them.
  hm::net::CloseIdleConnections();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string HttpServer::url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

}  // namespace hm::testing
