#include "agent/samples/ipc.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "agent/health/checkin.h"
#include "agent/samples/sampleintake.h"
#include "base/thread.h"
#include "sample_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace hm::agent::samples {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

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
  const auto status = health::checkin::Snapshot();
  for (const auto& t : status.Tasks.value_or(std::vector<api::AgentTaskStatus>{})) {
    if (t.Name == name) return t.Status;
  }
  return "";
}

// A peer that connects, sends junk and is let go by the link (its read
// sees the end).
void SendGarbageAndBeLetGo(const std::string& endpoint) {
  Client bad(endpoint);
  ASSERT_TRUE(bad.ok);
  bad.Write(std::string("\x05\xff\x81garbage", 10));
  char c;
  EXPECT_EQ(::read(bad.fd, &c, 1), 0);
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

// Takes every connection off server's backlog and drops it, as a live peer
// would, until it goes out of scope.
class DroppingAcceptor {
 public:
  explicit DroppingAcceptor(const Server& server)
      : fd_(server.fd), thread_("test-accept", [fd = server.fd] {
          for (int c; (c = ::accept(fd, nullptr, nullptr)) >= 0;) ::close(c);
        }) {}
  ~DroppingAcceptor() { ::shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_;
  Thread thread_;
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
size_t Take(const SampleQueue& q, size_t n) {
  size_t got = 0;
  while (got < n && q.RecvFor(kLong)) ++got;
  return got;
}

// Stops a link when the test ends, also when an assertion ends it early
// while the link's callbacks still use the test's locals: declare it after
// them.
struct StopAtEnd {
  Result<LinkSignals>& link;
  ~StopAtEnd() {
    if (!link) return;
    link->exitRequest.Close();
    EXPECT_TRUE(link->exitCompleted.WaitFor(kLong));
  }
};

class IpcTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  std::string endpoint_ = SnifferEndpoint(dir_.File("run"), "hm-redis-metrics", 42);
};

TEST_F(IpcTest, SocketIsPrivateAndNonPrivateDirectoryIsRefused) {
  EXPECT_EQ(endpoint_, dir_.File("run") + "/hm-redis-metrics_42/ipc");
  auto link = ConnectToSniffer(dir_.File("run"), "hm-redis-metrics", 42, {[](Connection&, const Signal& stop) {
                                 stop.Wait();
                                 return CommFuncRestart;
                               }});
  ASSERT_TRUE(link.has_value()) << link.error().message;
  struct stat st{};
  ASSERT_EQ(::lstat((dir_.File("run") + "/hm-redis-metrics_42").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::lstat(endpoint_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 077, 0u);
  link->exitRequest.Close();
  EXPECT_TRUE(link->exitCompleted.WaitFor(kLong));
}

// What the endpoint's directory must be; none of these binds a socket.
TEST_F(IpcTest, EndpointsRefused) {
  const std::string open = dir_.File("open");
  ASSERT_EQ(::mkdir(open.c_str(), 0755), 0);
  const std::string mine = dir_.File("mine");
  ASSERT_EQ(::mkdir(mine.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(mine.c_str(), dir_.File("link").c_str()), 0);
  const std::string file = dir_.File("file");
  ASSERT_TRUE(std::ofstream(file).good());
  struct Case {
    std::string endpoint, error;
  };
  for (const Case& c : {Case{"ipc", "invalid socket path ipc"}, Case{"./ipc", "invalid socket path ./ipc"},
                        Case{"/ipc", "invalid socket path /ipc"}, Case{"//ipc", "invalid socket path //ipc"},
                        Case{mine + "/", "invalid socket path " + mine + "/"},
                        Case{mine + "/..", "invalid socket path " + mine + "/.."},
                        Case{file + "/sub/ipc", "error creating run dir: mkdir " + file + "/sub: not a directory"},
                        Case{file + "/ipc", file + " is not a private directory"},
                        Case{open + "/ipc", open + " is not a private directory of this user (mode 755"},
                        Case{dir_.File("link") + "/ipc", dir_.File("link") + " is not a private directory"}}) {
    SCOPED_TRACE(c.endpoint);
    auto refused =
        ConnectAgentsPassive(c.endpoint, "", {[](Connection&, const Signal&) { return CommFuncRestart; }});
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(refused.error().message, ::testing::StartsWith(c.error));
  }
  EXPECT_NE(::access((mine + "/ipc").c_str(), F_OK), 0);
}

// The socket goes into the directory that was checked, however the
// endpoint spells its way there.
TEST_F(IpcTest, EndpointIsCleaned) {
  const std::string run = dir_.File("run");
  auto link = ConnectAgentsPassive(run + "//a/../b/./ipc", "", {[](Connection&, const Signal& stop) {
                                     stop.Wait();
                                     return CommFuncRestart;
                                   }});
  ASSERT_TRUE(link.has_value()) << link.error().message;
  struct stat st{};
  ASSERT_EQ(::lstat((run + "/b/ipc").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  ASSERT_EQ(::lstat((run + "/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_NE(::access((run + "/a").c_str(), F_OK), 0);  // spelled, never made
  link->exitRequest.Close();
  EXPECT_TRUE(link->exitCompleted.WaitFor(kLong));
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
  testing::LogCapture log;
  SampleQueue q = NewSampleQueue();
  std::atomic<int> active{0}, maxActive{0}, runs{0};
  CommFunc collect = SampleCollector(q, {});
  auto link = ConnectAgentsPassive(endpoint_, "", {[&](Connection& conn, const Signal& stop) {
                                     int now = ++active;
                                     if (now > maxActive) maxActive = now;
                                     ++runs;
                                     CommFuncExitcode code = collect(conn, stop);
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
    for (int i = 0; i < 30000 && runs < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Client b(endpoint_);       // replaces the silent one
    ASSERT_TRUE(b.ok);
    b.Write(testing::SampleFixture("samples.gob"));
    EXPECT_EQ(Take(q, 4), 4u);
    // The replaced peers were shut out: reading gives end of stream.
    char c;
    EXPECT_EQ(::read(a.fd, &c, 1), 0);
    EXPECT_EQ(::read(silent.fd, &c, 1), 0);
    link->exitRequest.Close();  // while b is still connected
    ASSERT_TRUE(link->exitCompleted.WaitFor(kLong));
  }
  EXPECT_EQ(maxActive.load(), 1);
  EXPECT_EQ(runs.load(), 3);
  EXPECT_EQ(active.load(), 0);
  // Replaced peers, and the one the exit let go, ended no stream of theirs.
  EXPECT_THAT(log.Text(), Not(HasSubstr("error reading sample"))) << log.Text();
}

TEST_F(IpcTest, HandlerExitStopsTheLink) {
  auto link = ConnectAgentsPassive(endpoint_, "", {[](Connection&, const Signal&) { return CommFuncExit; }});
  ASSERT_TRUE(link.has_value());
  Client a(endpoint_);
  ASSERT_TRUE(a.ok);
  EXPECT_TRUE(link->exitCompleted.WaitFor(kLong));
}

// A peer connects, sends garbage and goes; the next one is served as if
// nothing had happened.
TEST_F(IpcTest, GarbageThenReconnectIsServed) {
  testing::LogCapture log;
  SampleQueue q = NewSampleQueue();
  auto link = ConnectAgentsPassive(endpoint_, "", {SampleCollector(q, {})});
  ASSERT_TRUE(link.has_value()) << link.error().message;
  ASSERT_NO_FATAL_FAILURE(SendGarbageAndBeLetGo(endpoint_));
  Client good(endpoint_);
  ASSERT_TRUE(good.ok);
  good.Write(testing::SampleFixture("samples.gob"));
  EXPECT_EQ(Take(q, 4), 4u);
  link->exitRequest.Close();
  ASSERT_TRUE(link->exitCompleted.WaitFor(kLong));
  EXPECT_EQ(Count(log.Text(), "error reading sample:"), 1u) << log.Text();  // the garbage; not the exit
}

// The waits of the link's pacing, as a test's pacing records them; each
// then runs then(call number, stop) in place of sleeping.
struct Pauses {
  Pacing Record(std::function<void(size_t, const Signal&)> then = {}) {
    return Pacing{.first = std::chrono::milliseconds(100),
                  .most = std::chrono::milliseconds(300),
                  .wait = [this, then](std::chrono::milliseconds d, const Signal& stop) {
                    size_t n;
                    {
                      std::lock_guard lock(mu);
                      taken.push_back(d.count());
                      n = taken.size();
                    }
                    if (then) then(n, stop);
                  }};
  }
  std::vector<int64_t> Taken() {
    std::lock_guard lock(mu);
    return taken;
  }
  std::mutex mu;
  std::vector<int64_t> taken;
};

// A peer that keeps failing waits longer before each next connection is
// served, up to the most; a connection that brought samples ends the pauses.
TEST_F(IpcTest, FailingPeerIsPaced) {
  Pauses pauses;
  SampleQueue q = NewSampleQueue();
  auto link =
      ConnectAgentsPassive(endpoint_, "", {SampleCollector(q, {})}, PassiveOptions{.pacing = pauses.Record()});
  ASSERT_TRUE(link.has_value()) << link.error().message;
  StopAtEnd stopAtEnd{link};
  const std::string garbage("\x05\xff\x81garbage", 10);
  const std::string good = testing::SampleFixture("samples.gob");
  // Each peer writes, ends its side, and waits until the link has let it go.
  for (const std::string* data : {&garbage, &garbage, &garbage, &good, &garbage, &good}) {
    Client peer(endpoint_);
    ASSERT_TRUE(peer.ok);
    peer.Write(*data);
    ::shutdown(peer.fd, SHUT_WR);
    char c;
    EXPECT_EQ(::read(peer.fd, &c, 1), 0);
  }
  EXPECT_EQ(Take(q, 8), 8u);
  Client last(endpoint_);  // served once the good one before it was judged
  ASSERT_TRUE(last.ok);
  last.Write(good);
  EXPECT_EQ(Take(q, 4), 4u);
  link->exitRequest.Close();
  ASSERT_TRUE(link->exitCompleted.WaitFor(kLong));
  // A pause before the 2nd, 3rd and 4th connection and the same time
  // given to each once served; none after a good one; one (and its time)
  // after the last garbage.
  EXPECT_EQ(pauses.Taken(), (std::vector<int64_t>{100, 100, 200, 200, 300, 300, 100, 100}));
}

// While a failing peer is paced, its next connection is read and judged
// before a newer one may replace it: its error is logged, not lost.
TEST_F(IpcTest, PacedConnectionIsJudgedBeforeANewerOneReplacesIt) {
  testing::LogCapture log;
  Pauses pauses;
  Signal given;  // the served connection's time has begun
  SampleQueue q = NewSampleQueue();
  std::atomic<int> runs{0};
  CommFunc collect = SampleCollector(q, {});
  auto link = ConnectAgentsPassive(endpoint_, "", {[&](Connection& conn, const Signal& stop) {
                                     ++runs;
                                     return collect(conn, stop);
                                   }},
                                   PassiveOptions{.pacing = pauses.Record([&](size_t n, const Signal& stop) {
                                     if (n == 2) {  // the time of the connection served after the pause
                                       given.Close();
                                       stop.WaitFor(kLong);  // a long pause
                                     }
                                   })});
  ASSERT_TRUE(link.has_value()) << link.error().message;
  StopAtEnd stopAtEnd{link};
  ASSERT_NO_FATAL_FAILURE(SendGarbageAndBeLetGo(endpoint_));
  Client paced(endpoint_);
  ASSERT_TRUE(paced.ok);
  ASSERT_TRUE(given.WaitFor(kLong));
  Client newer(endpoint_);  // the peer's next connection, right away
  ASSERT_TRUE(newer.ok);
  const std::string good = testing::SampleFixture("samples.gob");
  const std::string cut = good.substr(0, good.size() - 5);
  ASSERT_EQ(::send(paced.fd, cut.data(), cut.size(), MSG_NOSIGNAL), static_cast<ssize_t>(cut.size()));
  ::shutdown(paced.fd, SHUT_WR);
  char c;
  EXPECT_EQ(::read(paced.fd, &c, 1), 0);
  EXPECT_EQ(Take(q, 3), 3u);
  link->exitRequest.Close();
  ASSERT_TRUE(link->exitCompleted.WaitFor(kLong));
  EXPECT_THAT(log.Text(), HasSubstr("error reading sample: unexpected EOF"));
}

// Connections that queued up while a failing peer was paused are not each
// served in turn: the newest replaces the others at once.
TEST_F(IpcTest, NewestQueuedConnectionIsServedAfterAPause) {
  SampleQueue q = NewSampleQueue();
  Signal pausing, proceed;
  std::atomic<int> runs{0};
  CommFunc collect = SampleCollector(q, {});
  auto link =
      ConnectAgentsPassive(endpoint_, "", {[&](Connection& conn, const Signal& stop) {
                             ++runs;
                             return collect(conn, stop);
                           }},
                           PassiveOptions{.pacing = {.wait = [&](std::chrono::milliseconds, const Signal&) {
                                            pausing.Close();
                                            proceed.WaitFor(kLong);
                                          }}});
  ASSERT_TRUE(link.has_value()) << link.error().message;
  StopAtEnd stopAtEnd{link};
  ASSERT_NO_FATAL_FAILURE(SendGarbageAndBeLetGo(endpoint_));
  Client second(endpoint_);  // accepted; the link pauses before serving it
  ASSERT_TRUE(pausing.WaitFor(kLong));
  Client third(endpoint_);
  Client newest(endpoint_);
  ASSERT_TRUE(second.ok && third.ok && newest.ok);
  newest.Write(testing::SampleFixture("samples.gob"));
  proceed.Close();
  EXPECT_EQ(Take(q, 4), 4u);
  char c;
  EXPECT_EQ(::read(second.fd, &c, 1), 0);
  EXPECT_EQ(::read(third.fd, &c, 1), 0);
  link->exitRequest.Close();
  ASSERT_TRUE(link->exitCompleted.WaitFor(kLong));
  EXPECT_EQ(runs.load(), 2);  // the garbage and the newest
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
  opts.retry_wait = [&](const Signal&) {
    if (waits == 0) wordWhileFailing = CheckinWord("dialTest");
    if (waits + 1 == 480) server = std::make_unique<Server>(path_);
    ++waits;  // after the server exists: the test thread reads it then
  };
  std::string got;
  auto link = ConnectAgentsActive(path_, "dialTest", {[&](Connection& conn, const Signal&) {
                                    got = ReadAll(conn.fd());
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
  auto link = ConnectAgentsActive(path_, "",
                                  {[&](Connection& conn, const Signal&) {
                                     int now = ++active;
                                     if (now > maxActive) maxActive = now;
                                     if (++runs == 2) secondRun.Close();
                                     std::string r = ReadAll(conn.fd());
                                     --active;
                                     std::lock_guard lock(mu);
                                     reads.push_back(r);
                                     return CommFuncRestart;
                                   },
                                   [&](Connection&, const Signal& stop) {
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

// The connecting side pauses before dialling again after a failed
// connection, as the listening side does before serving one.
TEST_F(ActiveTest, FailingConnectionsArePaced) {
  Server server(path_);
  ASSERT_TRUE(server.ok);
  DroppingAcceptor acceptor(server);
  Pauses pauses;
  std::atomic<int> runs{0};
  auto link = ConnectAgentsActive(path_, "", {[&](Connection& conn, const Signal&) {
                                    if (++runs == 5) return CommFuncExit;
                                    if (runs == 3) {
                                      conn.Worked();
                                    } else {
                                      conn.Failed();
                                    }
                                    return CommFuncRestart;
                                  }},
                                  ActiveOptions{.pacing = pauses.Record()});
  ASSERT_TRUE(link.has_value());
  ASSERT_TRUE(link->exitCompleted.WaitFor(kLong));
  EXPECT_EQ(pauses.Taken(), (std::vector<int64_t>{100, 200, 100}));
}

TEST_F(ActiveTest, LastHandlerDoneStopsTheLink) {
  Server server(path_);
  ASSERT_TRUE(server.ok);
  auto link = ConnectAgentsActive(path_, "", {[](Connection&, const Signal&) { return CommFuncDone; }});
  ASSERT_TRUE(link.has_value());
  EXPECT_TRUE(link->exitCompleted.WaitFor(kLong));
}

// A socket at the endpoint that belongs to an untrusted user is never
// served; the link keeps trying and stops on request.
TEST_F(ActiveTest, UntrustedListenerIsRefused) {
  testing::LogCapture log;
  Server server(path_);  // ours
  ASSERT_TRUE(server.ok);
  DroppingAcceptor acceptor(server);  // until the link has ended
  ActiveOptions opts;
  opts.trusted_users = {::geteuid() + 1};
  std::atomic<int> waits{0};
  Signal enough;
  opts.retry_wait = [&](const Signal&) {
    if (++waits == 240) enough.Close();
  };
  std::atomic<bool> ran{false};
  auto link = ConnectAgentsActive(path_, "", {[&](Connection&, const Signal&) {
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
    EXPECT_FALSE(
        ConnectAgents(bad, "", true, {[](Connection&, const Signal&) { return CommFuncExit; }}).has_value());
  }
}

// Holds the link in one of its waits until the wait's stop closes: reached
// says the link got there, stopped how many waits the stop (not the time
// running out) ended.
struct Held {
  void Wait(const Signal& stop) {
    reached.Close();
    if (stop.WaitFor(kLong)) ++stopped;
  }
  Signal reached;
  std::atomic<int> stopped{0};
};

// Counts the handlers running.
CommFunc Counted(std::atomic<int>& live, CommFunc fn) {
  return [&live, fn = std::move(fn)](Connection& conn, const Signal& stop) {
    ++live;
    const CommFuncExitcode code = fn(conn, stop);
    --live;
    return code;
  };
}

using LinkExitTest = ActiveTest;

// An exit request ends the link from whatever it waits in: the wait sees
// the stop rather than running out, and no handler runs any more once
// exitCompleted has closed.
TEST_F(LinkExitTest, ExitRequestEndsEveryWait) {
  struct Peers {
    std::vector<std::unique_ptr<Client>> clients;
    std::unique_ptr<Server> server;
    std::unique_ptr<DroppingAcceptor> acceptor;  // after server: goes first
    void Listen(const std::string& path) {
      ::unlink(path.c_str());  // an earlier case's socket
      server = std::make_unique<Server>(path);
      ASSERT_TRUE(server->ok);
      acceptor = std::make_unique<DroppingAcceptor>(*server);
    }
    void Connect(const std::string& path) {
      clients.push_back(std::make_unique<Client>(path));
      ASSERT_TRUE(clients.back()->ok);
    }
  };
  struct Env {
    Held held;
    std::atomic<int> live{0};
    SampleQueue q = NewSampleQueue();
    Peers peers;
    CommFunc HoldingHandler() {
      return Counted(live, [this](Connection&, const Signal& stop) {
        held.Wait(stop);
        return CommFuncRestart;
      });
    }
    // Calls after the first n are held.
    Pacing HoldingPacing(int n) {
      auto calls = std::make_shared<std::atomic<int>>(0);
      return {.wait = [this, n, calls](std::chrono::milliseconds, const Signal& stop) {
        if (++*calls > n) held.Wait(stop);
      }};
    }
  };
  struct Case {
    std::string state;
    std::function<Result<LinkSignals>(Env&)> start;
  };
  const std::vector<Case> cases = {
      {"listening side, a handler running",
       [&](Env& e) {
         auto link = ConnectAgentsPassive(endpoint_, "", {e.HoldingHandler()});
         e.peers.Connect(endpoint_);
         return link;
       }},
      {"listening side, pausing before it serves a failing peer",
       [&](Env& e) {
         auto link = ConnectAgentsPassive(endpoint_, "", {Counted(e.live, SampleCollector(e.q, {}))},
                                          PassiveOptions{.pacing = e.HoldingPacing(0)});
         SendGarbageAndBeLetGo(endpoint_);
         e.peers.Connect(endpoint_);
         return link;
       }},
      {"listening side, a paced connection's time",
       [&](Env& e) {
         auto link = ConnectAgentsPassive(endpoint_, "", {Counted(e.live, SampleCollector(e.q, {}))},
                                          PassiveOptions{.pacing = e.HoldingPacing(1)});
         SendGarbageAndBeLetGo(endpoint_);
         e.peers.Connect(endpoint_);  // silent: its handler reads on
         return link;
       }},
      {"connecting side, between dials",
       [&](Env& e) {
         ActiveOptions opts;
         opts.retry_wait = [&e](const Signal& stop) { e.held.Wait(stop); };
         return ConnectAgentsActive(path_, "", {e.HoldingHandler()}, opts);
       }},
      {"connecting side, pausing after a failed connection",
       [&](Env& e) {
         e.peers.Listen(path_);
         return ConnectAgentsActive(path_, "",
                                    {Counted(e.live,
                                             [](Connection& conn, const Signal&) {
                                               conn.Failed();
                                               return CommFuncRestart;
                                             })},
                                    ActiveOptions{.pacing = e.HoldingPacing(0)});
       }},
      {"connecting side, a handler running",
       [&](Env& e) {
         e.peers.Listen(path_);
         return ConnectAgentsActive(path_, "", {e.HoldingHandler()});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    Env env;
    auto link = c.start(env);
    ASSERT_TRUE(link.has_value()) << link.error().message;
    StopAtEnd stopAtEnd{link};
    ASSERT_TRUE(env.held.reached.WaitFor(kLong));
    link->exitRequest.Close();
    ASSERT_TRUE(link->exitCompleted.WaitFor(kLong));
    EXPECT_EQ(env.held.stopped.load(), 1);
    EXPECT_EQ(env.live.load(), 0);
  }
}

}  // namespace
}  // namespace hm::agent::samples
