#include "agent/ipc.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "agent/checkin.h"
#include "agent/sampleintake.h"
#include "sample_fixture.h"
#include "base/thread.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace hm::ipc {
namespace {

using ::testing::HasSubstr;

constexpr auto kLong = std::chrono::seconds(30);


sockaddr_un Addr(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
  return a;
}

// A peer connection; closed with the object.
struct Client {
  explicit Client(const std::string& path) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = Addr(path);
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

// The word the check-in name last reported; "" when it has none.
std::string CheckinWord(const std::string& name) {
  const auto status = checkin::Snapshot();
  for (const auto& t : status.Tasks.value_or(std::vector<api::AgentTaskStatus>{})) {
    if (t.Name == name) return t.Status;
  }
  return "";
}

// A listening socket at path, as the peer of the connecting side.
struct Server {
  explicit Server(const std::string& path) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = Addr(path);
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && ::listen(fd, 4) == 0;
  }
  ~Server() { ::close(fd); }
  int fd = -1;
  bool ok = false;
};

// Reads fd to its end.
std::string ReadAll(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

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

// A peer connects, sends garbage and goes; the next one is served as if
// nothing had happened.
TEST_F(IpcTest, GarbageThenReconnectIsServed) {
  testing::LogCapture log;
  querysamples::SampleQueue q = querysamples::NewSampleQueue();
  auto link = ConnectAgentsPassive(endpoint_, "", {querysamples::SampleCollector(q, {})});
  ASSERT_TRUE(link.has_value()) << link.error().message;
  {
    Client bad(endpoint_);
    ASSERT_TRUE(bad.ok);
    bad.Write(std::string("\x05\xff\x81garbage", 10));
    char c;
    EXPECT_EQ(::read(bad.fd, &c, 1), 0);  // the link let it go
  }
  Client good(endpoint_);
  ASSERT_TRUE(good.ok);
  good.Write(testing::SampleFixture("samples.gob"));
  EXPECT_EQ(Take(q, 4), 4u);
  link->exitRequest.Close();
  ASSERT_TRUE(link->exitCompleted.WaitFor(kLong));
  EXPECT_EQ(Count(log.Text(), "error reading sample:"), 2u) << log.Text();  // the garbage, then the exit
}

// The connecting side against a listening thread.
class ActiveTest : public IpcTest {
 protected:
  std::string path_ = dir_.File("peer.sock");
};

// No peer yet: every failed dial pauses through the injected wait and every
// 240th warns. Once a peer listens, the handlers run on its connection.
TEST_F(ActiveTest, RetriesUntilThePeerListens) {
  testing::LogCapture log;
  std::unique_ptr<Server> server;
  std::atomic<int> waits{0};
  ActiveOptions opts;
  std::string wordWhileFailing;
  opts.retryWait = [&](const Signal&) {
    if (waits == 0) wordWhileFailing = CheckinWord("dialTest");
    if (waits + 1 == 480) server = std::make_unique<Server>(path_);
    ++waits;  // after the server exists: the test thread reads it then
  };
  std::string got;
  auto link = ConnectAgentsActive(path_, "dialTest", {[&](int fd, const Signal&) {
                                    got = ReadAll(fd);
                                    return CommFuncExit;
                                  }},
                                  opts);
  ASSERT_TRUE(link.has_value()) << link.error().message;
  // The link's thread made the server before its next dial; wait for it.
  for (int i = 0; i < 3000 && waits < 480; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(waits.load(), 480);
  ASSERT_TRUE(server && server->ok);
  {
    int c = ::accept(server->fd, nullptr, nullptr);
    ASSERT_GE(c, 0);
    ASSERT_EQ(::write(c, "hello", 5), 5);
    ::close(c);
  }
  ASSERT_TRUE(link->exitCompleted.WaitFor(kLong));
  EXPECT_EQ(got, "hello");
  EXPECT_EQ(waits.load(), 480);
  EXPECT_EQ(wordWhileFailing, "Error");
  EXPECT_EQ(CheckinWord("dialTest"), "ExitedOK");  // the connection had reported OK
  const std::string text = log.Text();
  EXPECT_EQ(Count(text, "error dialing connection:"), 2u) << text;
  EXPECT_THAT(text, HasSubstr(path_));
}

// Restart ends the connection for every handler and dials again with fresh
// handler tasks; a handler that is done is not run again; an exit request
// ends a connection that is still open.
TEST_F(ActiveTest, RestartDoneAndExitRequest) {
  Server server(path_);
  ASSERT_TRUE(server.ok);
  std::mutex mu;
  std::vector<std::string> reads;
  std::atomic<int> runs{0}, doneRuns{0}, active{0}, maxActive{0};
  Signal secondRun;
  auto link = ConnectAgentsActive(path_, "", {[&](int fd, const Signal&) {
                                                int now = ++active;
                                                if (now > maxActive) maxActive = now;
                                                if (++runs == 2) secondRun.Close();
                                                std::string r = ReadAll(fd);
                                                --active;
                                                std::lock_guard lock(mu);
                                                reads.push_back(r);
                                                return CommFuncRestart;
                                              },
                                              [&](int, const Signal& stop) {
                                                ++doneRuns;
                                                stop.Wait();
                                                return CommFuncDone;
                                              }});
  ASSERT_TRUE(link.has_value());
  int first = ::accept(server.fd, nullptr, nullptr);
  ASSERT_GE(first, 0);
  ASSERT_EQ(::write(first, "one", 3), 3);
  ::close(first);
  int second = ::accept(server.fd, nullptr, nullptr);  // dialled again after the restart
  ASSERT_GE(second, 0);
  ASSERT_TRUE(secondRun.WaitFor(kLong));
  link->exitRequest.Close();
  ASSERT_TRUE(link->exitCompleted.WaitFor(kLong));
  char c;
  EXPECT_EQ(::read(second, &c, 1), 0);  // the link closed its end
  ::close(second);
  EXPECT_EQ(reads, (std::vector<std::string>{"one", ""}));
  EXPECT_EQ(doneRuns.load(), 1);
  EXPECT_EQ(maxActive.load(), 1);
}

TEST_F(ActiveTest, LastHandlerDoneStopsTheLink) {
  Server server(path_);
  ASSERT_TRUE(server.ok);
  auto link = ConnectAgentsActive(path_, "", {[](int, const Signal&) { return CommFuncDone; }});
  ASSERT_TRUE(link.has_value());
  EXPECT_TRUE(link->exitCompleted.WaitFor(kLong));
}

// A socket at the endpoint that belongs to an untrusted user is never
// served; the link keeps trying and stops on request.
TEST_F(ActiveTest, UntrustedListenerIsRefused) {
  testing::LogCapture log;
  Server server(path_);  // ours
  ASSERT_TRUE(server.ok);
  // Takes every connection off the backlog (and drops it), as a live peer
  // would, until the link has ended.
  Thread acceptor("test-accept", [fd = server.fd] {
    for (int c; (c = ::accept(fd, nullptr, nullptr)) >= 0;) ::close(c);
  });
  struct EndAcceptor {
    int fd;
    ~EndAcceptor() { ::shutdown(fd, SHUT_RDWR); }
  } endAcceptor{server.fd};
  ActiveOptions opts;
  opts.trustedUsers = {::geteuid() + 1};
  std::atomic<int> waits{0};
  Signal enough;
  opts.retryWait = [&](const Signal&) {
    if (++waits == 240) enough.Close();
  };
  std::atomic<bool> ran{false};
  auto link = ConnectAgentsActive(path_, "", {[&](int, const Signal&) {
                                    ran = true;
                                    return CommFuncExit;
                                  }},
                                  opts);
  ASSERT_TRUE(link.has_value());
  ASSERT_TRUE(enough.WaitFor(kLong));
  link->exitRequest.Close();
  ASSERT_TRUE(link->exitCompleted.WaitFor(kLong));
  EXPECT_FALSE(ran.load());
  EXPECT_THAT(log.Text(), HasSubstr("refusing a listener of user " + std::to_string(::geteuid())));
}

TEST_F(ActiveTest, NoHandlersOrBadPath) {
  auto none = ConnectAgents(path_, "", true, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->exitCompleted.Closed());
  for (const std::string& bad : {std::string(), std::string(200, 'x')}) {
    EXPECT_FALSE(ConnectAgents(bad, "", true, {[](int, const Signal&) { return CommFuncExit; }}).has_value());
  }
}

}  // namespace
}  // namespace hm::ipc
