// A fake security gateway for tests: the service fake answering
// "/v1/queries/samples" the way a gateway does, one identifier per record in
// order ("sg1", "sg2", ... across calls). It can answer with one identifier
// too few or with an error status, and records what it was sent.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_service.h"

namespace hm::fakes {

class FakeGateway {
 public:
  static constexpr const char* kPath = "/v1/queries/samples";

  FakeGateway() {
    service_.Serve(kPath, FakeService::Responder([this](const FakeService::Request& r) {
                     FakeService::Answer a;
                     if (int s = status.load(); s != 200) {
                       a.status = s;
                       a.body = "{}";
                       return a;
                     }
                     nlohmann::json body = nlohmann::json::parse(r.body, nullptr, false);
                     nlohmann::json hashes = nlohmann::json::array();
                     if (body.is_array()) {
                       size_t n = body.size();
                       if (shortBy.load() > 0) n = n > shortBy.load() ? n - shortBy.load() : 0;
                       for (size_t i = 0; i < n; ++i) hashes.push_back("sg" + std::to_string(++next_));
                     }
                     a.body =
                         nlohmann::json{{"hashes", hashes}, {"known", 0}, {"queued", 1}, {"overload", 0}}.dump();
                     return a;
                   }));
  }

  std::string url() const { return service_.url(); }
  // The JSON lists of records received, in order.
  std::vector<nlohmann::json> Batches() const {
    std::vector<nlohmann::json> out;
    for (const auto& r : service_.Requests(kPath)) out.push_back(nlohmann::json::parse(r.body, nullptr, false));
    return out;
  }
  FakeService& service() { return service_; }

  std::atomic<int> status{200};
  std::atomic<size_t> shortBy{0};  // answer this many identifiers too few

 private:
  FakeService service_;
  std::atomic<int> next_{0};  // only touched on server threads, one call at a time in tests
};

}  // namespace hm::fakes
