// A test HTTP server that answers with bytes given by the test.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "peers.h"

namespace hm::testing {

// Records the head of each request it gets and answers it with the bytes
// of replies in turn (the last one again once they run out), one request
// per connection.
class RawServer {
 public:
  explicit RawServer(std::string reply) : RawServer(std::vector<std::string>{std::move(reply)}) {}
  explicit RawServer(std::vector<std::string> replies)
      : replies_(std::move(replies)), server_([this](int fd) {
          std::string head;
          while (!head.ends_with("\r\n\r\n")) {
            std::string c = ReadBytes(fd, 1);
            if (c.empty()) return;
            head += c;
          }
          std::string reply;
          {
            std::lock_guard lock(mu_);
            heads_.push_back(head);
            reply = replies_[std::min(heads_.size(), replies_.size()) - 1];
          }
          WriteBytes(fd, reply);
        }) {}
  std::string url(const std::string& path) const { return "http://" + server_.addr() + path; }
  std::string addr() const { return server_.addr(); }
  std::vector<std::string> heads() {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  std::vector<std::string> replies_;
  std::mutex mu_;
  std::vector<std::string> heads_;
  ScriptedServer server_;
};

}  // namespace hm::testing
