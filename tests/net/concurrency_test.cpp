// Many threads share the process-wide transport while it is replaced.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "http_server.h"
#include "net/http.h"
#include "net/net.h"
#include "net/uptime.h"

// The test server's library is not built with ThreadSanitizer, which then
// misreads the hand-over of connections inside its worker pool as races.
// Only reports from inside that library are silenced.
extern "C" const char* __tsan_default_suppressions() { return "race:libcpp-httplib.so\n"; }

namespace hm::net {
namespace {

TEST(TransportConcurrency, SharedTransportServesManyThreads) {
  GlobalInit();
  ASSERT_TRUE(NetSetup("", false, false));
  hm::testing::HttpServer server;
  std::atomic<int> served{0};
  server.server().Get("/n", [&](const httplib::Request&, httplib::Response& res) {
    ++served;
    res.set_content("ok", "text/plain");
  });
  server.Start();

  constexpr int kThreads = 4;
  constexpr int kRequests = 25;
  std::atomic<int> ok{0};
  std::vector<std::string> failures(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        uint32_t lastUptime = 0;
        for (int i = 0; i < kRequests; ++i) {
          HttpRequest req;
          req.url = server.url() + "/n";
          auto r = Do(req);
          if (r && r->status == 200 && r->body == "ok") {
            ++ok;
          } else if (failures[t].empty()) {
            failures[t] = r ? r->status_line : r.error().message;
          }
          uint32_t up = GetUptimeSeconds();
          if (up < lastUptime) failures[t] = "uptime went back";
          lastUptime = up;
        }
      });
    }
    // Replacing the transport does not disturb requests in flight.
    threads.emplace_back([] {
      for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(NetSetup("", false, i % 2 == 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  for (const auto& f : failures) EXPECT_EQ(f, "");
  EXPECT_EQ(ok.load(), kThreads * kRequests);
  EXPECT_EQ(served.load(), kThreads * kRequests);
  server.Stop();
}

}  // namespace
}  // namespace hm::net
