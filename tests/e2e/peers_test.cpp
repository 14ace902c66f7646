// The local peers themselves: the sink must take apart exactly what the
// agent sends (and survive what it must not), the stand-in must describe
// calls without showing secrets.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "sink.h"
#include "standin.h"
#include "temp_dir.h"

namespace hm::peers {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// One record, host 1, timestamp 2, name "ab", value 1.0, type 'g'.
const std::string kFrame(
    "\x00\x1c\x00\x01\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x02"
    "\x3f\xf0\x00\x00\x00\x00\x00\x00\x67\x02"
    "ab",
    28);

// Each datagram is decoded on its own, and both results are compared: the metrics, rendered by
// Describe(), and whether an error was reported. The three rejected inputs must yield no metric at
// all as well as an error.
TEST(SinkDecode, Datagrams) {
  struct Case {
    std::string data;
    std::vector<std::string> want;  // Describe() of each metric
    // Only the presence of an error is compared, so its wording can change freely.
    bool error;
  };
  // In the text case a leading number is the host (42); a line without one gets host 0. Text lines
  // carry no timestamp, so ts is 0, and "2500us" keeps its unit.
  const Case cases[] = {
      {kFrame, {"udp binary host 1 ts 2 ab 1 g"}, false},
      {"42 redis.status.connected_clients 3 g\nredis.status.x 2500us t\n",
       {"udp text host 42 ts 0 redis.status.connected_clients 3 g",
        "udp text host 0 ts 0 redis.status.x 2500us t"},
       false},
      {kFrame.substr(0, 27), {}, true},                   // length field says 28
      {std::string("\x00\x10\x00\x05", 4) + std::string(12, '\0'), {}, true},  // 5 records announced, none there
      {"redis.status.x 3\n", {}, true},  // no type letter
  };
  for (const Case& c : cases) {
    // Fresh for each case, so a message left by one datagram cannot count for the next.
    std::string error;
    std::vector<std::string> got;
    for (const ReceivedMetric& m : DecodeDatagram(c.data, &error)) got.push_back(Describe(m));
    EXPECT_EQ(got, c.want) << c.data;
    EXPECT_EQ(!error.empty(), c.error) << error;
  }
}

// The caller closes the returned descriptor. A failed connect is recorded but does not stop the
// test, since ASSERT_EQ cannot be used in a function that returns a value.
int ConnectUnix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // Copying one byte less than the array holds keeps the final zero from sa{} as the terminator.
  path.copy(sa.sun_path, sizeof sa.sun_path - 1);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  return fd;
}

// Frames split anywhere by the stream, text on a second connection, and a
// connection that sends nothing (the agent's probe) all go through.
TEST(SinkStream, SplitFramesAndTextLines) {
  // Declared before the sink, so the directory is removed only after the sink is destroyed.
  testing::TempDir dir;
  AggregatorSink sink({.unix_path = dir.File("aggr.sock")});
  const int probe = ConnectUnix(sink.unix_path());
  ::close(probe);
  const int bin = ConnectUnix(sink.unix_path());
  // Of these 56 bytes the first send carries 5 and the second 51: the last 23 of frame one, then
  // all 28 of frame two.
  const std::string two = kFrame + kFrame;
  ASSERT_EQ(::send(bin, two.data(), 5, 0), 5);
  std::this_thread::sleep_for(50ms);  // lets the first piece arrive alone
  ASSERT_EQ(::send(bin, two.data() + 5, two.size() - 5, 0), static_cast<ssize_t>(two.size() - 5));
  const int text = ConnectUnix(sink.unix_path());
  const std::string lines = "7 a.b 1 c\n7 a.c 2 g\n";
  ASSERT_EQ(::send(text, lines.data(), lines.size(), 0), static_cast<ssize_t>(lines.size()));
  // Two frames plus two lines make 4. Waiting for at least 4 leaves it to the exact list below to
  // catch a surplus metric.
  EXPECT_TRUE(sink.WaitFor([](const auto& ms) { return ms.size() >= 4; }, 30s));
  std::vector<std::string> got;
  for (const ReceivedMetric& m : sink.Metrics()) got.push_back(Describe(m));
  // Unordered, because separate connections have no order between them; the repeated entry demands
  // that both identical frames be counted.
  EXPECT_THAT(got,
              ::testing::UnorderedElementsAre("unix binary host 1 ts 2 ab 1 g", "unix binary host 1 ts 2 ab 1 g",
                                              "unix text host 7 ts 0 a.b 1 c", "unix text host 7 ts 0 a.c 2 g"));
  ::close(bin);
  ::close(text);
}

TEST(StandIn, AnswersAndDescribesWithoutSecrets) {
  std::vector<std::string> lines;
  std::mutex mu;
  ServiceStandIn standin(
      {.redis_port = "6390", .config = {{"log-level", "DEBUG"}}, .print = [&](const std::string& l) {
         std::lock_guard lock(mu);
         lines.push_back(l);
       }});
  httplib::Client client(standin.url());
  // Sent with all four requests, so a leak in any printed line would show in the last loop.
  client.set_default_headers({{"Authorization", "Bearer very-secret-token"}});
  auto creds = client.Get("/v2/hosts/3/credentials?type=redis");
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->body, R"({"host":"127.0.0.1","port":"6390"})");
  auto config = client.Get("/v2/hosts/3/agents/hm-redis-metrics/config");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->body, R"({"log-level":"DEBUG"})");
  ASSERT_TRUE(
      client.Put("/v2/hosts/3/credentials?type=redis", R"({"user":"u","pass":"hunter2"})", "application/json"));
  ASSERT_TRUE(client.Post("/v2/hosts/3/agents/hm-redis-metrics/checkin",
                          R"({"pid":9,"version":"1.9.178","tasks":[{"name":"getStatus","status":"OK"}]})",
                          "application/json"));
  // Taken only after the last response: print needs the same mutex and would block while the test
  // holds it.
  std::lock_guard lock(mu);
  // One line per request, in request order; this must hold before lines[2] (the PUT) and lines[3]
  // (the POST) are read.
  ASSERT_EQ(lines.size(), 4u);
  // The field names appear, sorted, without their values.
  EXPECT_EQ(lines[2], "credentials host 3: set (pass,user)");
  EXPECT_EQ(lines[3], "check-in    hm-redis-metrics on host 3 pid 9 version 1.9.178: 1 tasks [getStatus=OK]");
  for (const std::string& l : lines) {
    EXPECT_THAT(l, Not(HasSubstr("very-secret-token")));
    EXPECT_THAT(l, Not(HasSubstr("hunter2")));
  }
}

}  // namespace
}  // namespace hm::peers
