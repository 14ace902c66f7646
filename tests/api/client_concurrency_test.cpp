// Many tasks sharing one client: every request is counted exactly once and
// the process-wide totals agree with the client's own.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "api/client.h"
#include "fakes/fake_service.h"

namespace hm::api {
namespace {

TEST(ClientConcurrencyTest, SharedClientCountsEveryRequest) {
  fakes::FakeService service;
  // The base address is process-wide, so it is put back to the default at the end of the test.
  SetBaseURI(service.url());
  auto client = NewClient("token");

  constexpr int kThreads = 8;
  constexpr int kPerThread = 25;
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  std::atomic<bool> shrank{false};

  // Reads the totals while requests run; they only ever grow.
  std::thread reader([&] {
    Stats last;
    while (!done.load()) {
      const Stats s = GetStats();
      if (s.requests < last.requests || s.bytes < last.bytes) shrank = true;
      last = s;
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        Event e;
        e.Host = static_cast<uint64_t>(t);
        // Message lengths run from 0 to 24, so that request sizes differ and the byte sums can't
        // match by counting requests alone.
        e.Message = std::string(static_cast<size_t>(i), 'm');
        // Each thread sends 13 events (even i) and 12 variable reports (odd i): 104 and 96 over
        // eight threads, 200 in all.
        auto out = (i % 2 == 0)
                       ? client->Events.Create(e)
                       : client->Hosts.ReportVariables(static_cast<uint64_t>(t), {{"n", std::to_string(i)}});
        if (!out.ok()) ++failures;
      }
    });
  }
  for (auto& w : workers) w.join();
  // Set after the workers have joined, so the reader samples during the whole run; it is joined
  // before shrank is read.
  done = true;
  reader.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_FALSE(shrank.load());
  const auto requests = service.Requests();
  ASSERT_EQ(requests.size(), size_t{kThreads * kPerThread});
  uint64_t events = 0, hosts = 0;
  for (const auto& r : requests) (r.path == "/v2/events" ? events : hosts) += r.wire_size;

  const Stats s = client->GetStats();
  EXPECT_EQ(s.requests, uint64_t{kThreads * kPerThread});
  EXPECT_EQ(s.bytes_per_key.at("events"), events);
  EXPECT_EQ(s.bytes_per_key.at("hosts"), hosts);
  EXPECT_EQ(s.bytes, events + hosts);
  // Equality holds only while this client is the process's sole sender; another test sending in
  // the same process would call for before-and-after differences.
  const Stats all = GetStats();
  EXPECT_EQ(all.requests, s.requests);
  EXPECT_EQ(all.bytes, s.bytes);
  SetBaseURI(std::string(kDefaultBaseURI));
}

}  // namespace
}  // namespace hm::api
