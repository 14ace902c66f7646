#include "agent/ipc.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "agent/sampleintake.h"
#include "sample_fixture.h"
#include "support/temp_dir.h"

namespace hm::ipc {
namespace {

using ::testing::HasSubstr;

constexpr auto kLong = std::chrono::seconds(30);


// A peer connection; closed with the object.
struct Client {
  explicit Client(const std::string& path) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
    ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }
  ~Client() { ::close(fd); }
  void Write(const std::string& data) const {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::write(fd, data.data() + off, data.size() - off);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
  int fd = -1;
  bool ok = false;
};

// Takes n samples from q, waiting for each at most kLong.
size_t Take(const querysamples::SampleQueue& q, size_t n) {
  size_t got = 0;
  while (got < n && q.RecvFor(kLong)) ++got;
  return got;
}

class IpcTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  std::string endpoint_ = SnifferEndpoint(dir_.File("run"), "hm-redis-metrics", 42);
};

TEST_F(IpcTest, SocketIsPrivateAndNonPrivateDirectoryIsRefused) {
  EXPECT_EQ(endpoint_, dir_.File("run") + "/hm-redis-metrics_42/ipc");
  auto link = ConnectToSniffer(dir_.File("run"), "hm-redis-metrics", 42,
                               {[](int, const Signal& stop) { stop.Wait(); return CommFuncRestart; }});
  ASSERT_TRUE(link.has_value()) << link.error().message;
  struct stat st {};
  ASSERT_EQ(::lstat((dir_.File("run") + "/hm-redis-metrics_42").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::lstat(endpoint_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 077, 0u);
  link->exitRequest.Close();
  EXPECT_TRUE(link->exitCompleted.WaitFor(kLong));

  const std::string open = dir_.File("open");
  ASSERT_EQ(::mkdir(open.c_str(), 0755), 0);
  auto refused = ConnectAgentsPassive(open + "/ipc", "", {[](int, const Signal&) { return CommFuncRestart; }});
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message, HasSubstr("is not a private directory"));
  EXPECT_FALSE(ConnectAgentsPassive("ipc", "", {[](int, const Signal&) { return CommFuncRestart; }}).has_value());
}

TEST_F(IpcTest, NoHandlersNothingListens) {
  auto link = ConnectAgentsPassive(endpoint_, "", {});
  ASSERT_TRUE(link.has_value());
  EXPECT_TRUE(link->exitCompleted.Closed());
  EXPECT_NE(::access(endpoint_.c_str(), F_OK), 0);
}

// Samples arrive through the link; a new peer replaces a silent one, whose
// handler ends before the new one's starts.
TEST_F(IpcTest, SamplesFlowAndNewPeerReplacesOld) {
  querysamples::SampleQueue q = querysamples::NewSampleQueue();
  std::atomic<int> active{0}, maxActive{0}, runs{0};
  CommFunc collect = querysamples::SampleCollector(q, {});
  auto link = ConnectAgentsPassive(endpoint_, "", {[&](int fd, const Signal& stop) {
    int now = ++active;
    if (now > maxActive) maxActive = now;
    ++runs;
    CommFuncExitcode code = collect(fd, stop);
    --active;
    return code;
  }});
  ASSERT_TRUE(link.has_value()) << link.error().message;

  {
    Client a(endpoint_);
    ASSERT_TRUE(a.ok);
    a.Write(testing::SampleFixture("samples.gob"));
    EXPECT_EQ(Take(q, 4), 4u);
    Client silent(endpoint_);  // replaces a, which stays open
    ASSERT_TRUE(silent.ok);
    Client b(endpoint_);       // replaces the silent one
    ASSERT_TRUE(b.ok);
    b.Write(testing::SampleFixture("samples.gob"));
    EXPECT_EQ(Take(q, 4), 4u);
    // The replaced peers were shut out: reading gives end of stream.
    char c;
    EXPECT_EQ(::read(a.fd, &c, 1), 0);
    EXPECT_EQ(::read(silent.fd, &c, 1), 0);
  }
  link->exitRequest.Close();
  ASSERT_TRUE(link->exitCompleted.WaitFor(kLong));
  EXPECT_EQ(maxActive.load(), 1);
  EXPECT_EQ(runs.load(), 3);
  EXPECT_EQ(active.load(), 0);
}

TEST_F(IpcTest, HandlerExitStopsTheLink) {
  auto link = ConnectAgentsPassive(endpoint_, "", {[](int, const Signal&) { return CommFuncExit; }});
  ASSERT_TRUE(link.has_value());
  Client a(endpoint_);
  ASSERT_TRUE(a.ok);
  EXPECT_TRUE(link->exitCompleted.WaitFor(kLong));
}

}  // namespace
}  // namespace hm::ipc
