/*
 * Tests Profile from both ends: how it refuses an option, and how it keeps uploading once it
 * accepts one. The refusal cases call it directly and compare the error text. The upload case runs
 * it on its own thread against a fake service while the test thread burns CPU, then closes the
 * stop signal and joins before it looks at the result, the log and the uploaded body.
 */
#include "agent/runtime/profile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "api/client.h"
#include "base/thread.h"
#include "fakes/fake_service.h"
#include "log/log.h"
#include "support/log_capture.h"

namespace hm::agent::runtime {
namespace {

using namespace std::chrono_literals;
using ::hm::fakes::FakeService;
using ::testing::HasSubstr;

// EVP_DecodeBlock counts padding as decoded zero bytes, so each trailing '=' takes one byte off:
// "TQ==" decodes to 3 bytes and is cut to 1. Input it rejects gives "".
std::string Unbase64(const std::string& in) {
  std::string out(in.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return "";
  size_t len = static_cast<size_t>(n);
  if (in.size() >= 1 && in.back() == '=') --len;
  if (in.size() >= 2 && in[in.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

TEST(ProfileTest, MalformedOptionsEndTheLoopWithTheirMessages) {
  auto client = api::NewClient("token");
  const std::pair<const char*, const char*> cases[] = {
      {"cpu", "prof: option 'cpu' isn't type/duration"},
      {"cpu/30s/1", "prof: option 'cpu/30s/1' isn't type/duration"},
      {"", "prof: option '' isn't type/duration"},
      {"heap/5", "prof: bad duration in option 'heap/5': time: missing unit in duration \"5\""},
      {"cpu/0s", "prof: bad duration in option 'cpu/0s': not positive"},
      {"disk/30s", "prof: bad profile type in option 'disk/30s'"},
      {"heap/30s", "prof: bad profile type in option 'heap/30s'"},
  };
  for (const auto& [option, want] : cases) {
    // No stop signal is passed, so the test goes on only because a refused option makes the call
    // return.
    auto r = Profile(client, 42, "hm-redis-metrics", option);
    ASSERT_FALSE(r.has_value()) << option;
    EXPECT_EQ(r.error().message, want);
  }
}

// Real CPU profiles uploaded each interval; a failed upload does not stop
// the loop.
TEST(ProfileTest, UploadsACpuProfileEveryInterval) {
  hm::testing::LogCapture log;
  FakeService service;
  api::SetBaseURI(service.url());
  const std::string path = "/v2/hosts/42/agents/hm-redis-metrics/profiles/cpu";
  // The first upload gets a 500, so a second request shows that the loop outlived it.
  service.Serve(path, std::vector<FakeService::Answer>{{.status = 500, .body = "{}"}, {}});
  auto client = api::NewClient("token");

  Signal stop;
  std::optional<Status> result;
  Thread loop("profile", [&] { result = Profile(client, 42, "hm-redis-metrics", "cpu/200ms", stop); });
  // Something to sample while waiting for two uploads.
  volatile uint64_t spin = 0;
  // If uploads stall, the wait ends here and the count check below fails instead of the test
  // hanging.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (service.Requests(path).size() < 2 && std::chrono::steady_clock::now() < deadline) {
    for (int i = 0; i < 1000000; ++i) spin = spin + i;
  }
  stop.Close();
  // The join comes before result and the log are read: the loop's thread writes result, and the
  // service sees a request before the loop can log its outcome.
  loop.Join();
  api::SetBaseURI(std::string(api::kDefaultBaseURI));
  const std::string logged = log.Text();

  ASSERT_TRUE(result.has_value() && result->has_value());
  const auto requests = service.Requests(path);
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  // The body is one base64 string holding the profiler's output, whose
  // header is the words 0, 3 (header size), 0 (version), period, 0.
  const auto body = nlohmann::json::parse(requests[1].body);
  ASSERT_TRUE(body.is_string());
  const std::string profile = Unbase64(body.get<std::string>());
  // Five words are 40 bytes on a 64-bit platform; a shorter profile would make the memcpy read
  // past its end.
  ASSERT_GE(profile.size(), 5 * sizeof(uintptr_t));
  uintptr_t header[5];
  std::memcpy(header, profile.data(), sizeof header);
  EXPECT_EQ(header[0], 0u);
  EXPECT_EQ(header[1], 3u);
  EXPECT_EQ(header[2], 0u);
  EXPECT_GT(header[3], 0u);
  EXPECT_THAT(logged, HasSubstr("will send cpu profile every 200ms"));
  EXPECT_THAT(logged, HasSubstr("error sending cpu profile:"));
  EXPECT_THAT(logged, HasSubstr("sent cpu profile"));
}

}  // namespace
}  // namespace hm::agent::runtime
