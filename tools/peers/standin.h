// The service stand-in: the monitoring service's API as the agent sees it,
// on 127.0.0.1. Every call is answered the way the agent expects (its
// configuration, the Redis credentials, an empty object where a result is
// read, nothing otherwise) and described in one readable line. Request
// headers are never described, so the bearer token never shows; of
// credentials only the key names are.
//
// The demo runs it as a program (hm-service-standin); the end-to-end tests
// run it in-process and read what it recorded through fake().
#pragma once

#include <functional>
#include <map>
#include <string>

#include "fakes/fake_service.h"

namespace hm::peers {

class ServiceStandIn {
 public:
  struct Options {
    // Answer to a credentials fetch; an empty port answers 404 (no
    // credentials held), so the agent uses its file or defaults.
    std::string redis_host = "127.0.0.1";
    std::string redis_port;
    // The agent's configuration held by the service (name -> value).
    std::map<std::string, std::string> config;
    // Gets one line per call; none: silent.
    std::function<void(const std::string&)> print;
    // Off: calls are described but not kept (for long runs).
    bool keep_requests = true;
  };

  explicit ServiceStandIn(Options options);

  // The agent's api-uri: "http://127.0.0.1:<port>".
  std::string url() const { return fake_.url(); }
  // What arrived so far (paths with the "/v2" prefix).
  fakes::FakeService& fake() { return fake_; }

 private:
  fakes::FakeService::Answer Answer(const fakes::FakeService::Request& r);

  Options options_;
  fakes::FakeService fake_;
};

// One line describing a call, as the stand-in prints it.
std::string DescribeCall(const fakes::FakeService::Request& r);

}  // namespace hm::peers
