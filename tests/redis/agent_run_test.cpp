// The built agent run as a child process against a fake service, a UDP
// aggregator sink and, where it matters, a real redis-server: start-up exit
// codes and messages, the single-instance lock, the configuration exchanged
// with the service, and shutdown by signal at every stage.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <nlohmann/json.hpp>

#include "fakes/fake_aggregator.h"
#include "fakes/fake_service.h"
#include "redis/client/conn.h"
#include "support/peers.h"
#include "support/redis_server.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Generous: sanitizer builds on a busy machine are slow. Only an upper bound.
constexpr auto kPatience = 60s;

// The agent as a child with its standard error collected by a reader thread.
class Agent {
 public:
  Agent(std::vector<std::string> args, std::vector<std::string> env) {
    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    args.insert(args.begin(), HM_AGENT_BINARY);
    env.push_back("HM_CONFIG_FILE=");
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int rc = posix_spawn(&pid_, HM_AGENT_BINARY, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(err[1]);
    if (rc != 0) {
      close(err[0]);
      throw std::runtime_error("spawn failed");
    }
    reader_ = std::thread([this, fd = err[0]] {
      char buf[4096];
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
        std::lock_guard lock(mu_);
        err_.append(buf, static_cast<size_t>(n));
        cv_.notify_all();
      }
      close(fd);
      std::lock_guard lock(mu_);
      eof_ = true;
      cv_.notify_all();
    });
  }
  ~Agent() {
    if (!exited_) {
      kill(pid_, SIGKILL);
      Wait();
    }
    reader_.join();
  }

  // Waits until standard error holds text; false when the stream ended or
  // the patience ran out first.
  bool WaitFor(const std::string& text) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return err_.find(text) != std::string::npos || eof_; }) &&
           err_.find(text) != std::string::npos;
  }
  std::string Err() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kPatience, [&] { return !exited_ || eof_; });
    return err_;
  }
  void Signal(int signo) { kill(pid_, signo); }
  // The exit code; -1 when it ended by a signal (or did not end in time,
  // after which it is killed).
  int Wait() {
    if (exited_) return code_;
    auto until = std::chrono::steady_clock::now() + kPatience;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    exited_ = true;
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kPatience, [&] { return eof_; });
    return code_;
  }

 private:
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string err_;
  bool eof_ = false;
  bool exited_ = false;
  int code_ = -1;
};

class AgentRunTest : public ::testing::Test {
 protected:
  static constexpr const char* kConfigPath = "/v2/hosts/7/agents/hm-redis-metrics/config";
  static constexpr const char* kReportPath = "/v2/hosts/7/agents/hm-redis-metrics/config/current";
  static constexpr const char* kCredsPath = "/v2/hosts/7/credentials";

  AgentRunTest() {
    std::filesystem::create_directory(dir_.File("log"));
    service_.Serve(kConfigPath, hm::fakes::FakeService::Answer{.body = "{}"});
    // Credentials for a port nothing listens on: the agent keeps connecting.
    ServeCredentials(hm::testing::FreePort());
  }

  void ServeCredentials(int port) {
    service_.Serve(kCredsPath, hm::fakes::FakeService::Answer{.body = R"({"host":"127.0.0.1","port":")" +
                                                                      std::to_string(port) + R"("})"});
  }

  // Options that keep everything inside the test's directory and peers.
  std::vector<std::string> Args(std::vector<std::string> more = {}) const {
    std::vector<std::string> args = {"-host-id=7",
                                     "-api-token=tok-s3cr3t",
                                     "-api-uri=" + service_.url(),
                                     "-log-type=stderr",
                                     "-log-dir=" + dir_.File("log"),
                                     "-lock-dir=" + dir_.File("lock"),
                                     "-run-dir=" + dir_.File("run"),
                                     "-aggr-uri=" + aggregator_.Addr()};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  // Waits until the agent has asked the service for credentials: it is in
  // the connection bootstrap then.
  bool Connecting() const {
    auto until = std::chrono::steady_clock::now() + kPatience;
    while (service_.Requests(kCredsPath).empty()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  hm::testing::TempDir dir_;
  hm::fakes::FakeService service_;
  hm::fakes::UdpAggregator aggregator_;
};

struct ExitCase {
  std::string name;
  std::vector<std::string> args;
  int code;
  std::string message;
};

TEST_F(AgentRunTest, StartupErrorsEndWithTheirCodeAndMessage) {
  const std::string closedApi = "-api-uri=http://127.0.0.1:" + std::to_string(hm::testing::FreePort());
  const std::vector<ExitCase> cases = {
      {"no token", {"-host-id=7", "-log-type=stderr"}, 3, "api-token flag required."},
      // The default log type is file: the message still reaches standard
      // error, since the log file is opened later.
      {"service unreachable",
       {"-host-id=7", "-api-token=t", closedApi, "-log-dir=" + dir_.File("log")},
       7,
       "failed to get config from the API:"},
      {"bad proxy", Args({"-fetch-config=false", "-proxy-uri=ftp://u:pw0rd-s3cr3t@h:1"}), 4, "bad proxy:"},
      {"syslog", Args({"-fetch-config=false", "-log-type=syslog"}), 1, "syslog unsupported"},
      {"unknown log type", Args({"-fetch-config=false", "-log-type=xyz"}), 1,
       "illegal value for --log-type:xyz\n"},
      {"tags mode", Args({"-fetch-config=false", "-tags-sync-mode=bad"}), 1,
       "Illegal value for --tags-sync-mode: \"bad\""},
  };
  for (const auto& c : cases) {
    Agent agent(c.args, {});
    EXPECT_EQ(agent.Wait(), c.code) << c.name;
    std::string err = agent.Err();
    EXPECT_THAT(err, HasSubstr("[FATAL]")) << c.name;
    EXPECT_THAT(err, HasSubstr(c.message)) << c.name;
    EXPECT_THAT(err, Not(HasSubstr("s3cr3t"))) << c.name;
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir_.File("log"))) << "no log file before the fetch";
}

TEST_F(AgentRunTest, SecondInstanceExitsFiveUnlessSupervised) {
  Agent first(Args(), {});
  ASSERT_TRUE(first.WaitFor("agent startup event")) << first.Err();

  Agent second(Args(), {});
  EXPECT_EQ(second.Wait(), 5);
  EXPECT_EQ(second.Err(), "another instance appears to be running\n");

  Agent supervised(Args(), {"__HM_SUPERVISOR=1"});
  // Signals are the termination handler's once the start-up event is out.
  ASSERT_TRUE(supervised.WaitFor("agent startup event")) << supervised.Err();
  supervised.Signal(SIGTERM);
  EXPECT_EQ(supervised.Wait(), 0) << supervised.Err();

  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(), 0) << first.Err();
}

TEST_F(AgentRunTest, ServiceConfigFillsOnlyWhatNoOtherSourceSet) {
  service_.Serve(kConfigPath, hm::fakes::FakeService::Answer{
                                  .body = R"({"vars-freq":"5","info-freq":"0","dyn-sample-text":"true",)"
                                          R"("api-token":"from-service"})"});
  Agent agent(Args({"-vars-freq=0"}), {});
  ASSERT_TRUE(agent.WaitFor("starting (binding")) << agent.Err();
  ASSERT_TRUE(Connecting());
  auto reports = service_.Requests(kReportPath);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].method, "PUT");
  auto elems = nlohmann::json::parse(reports[0].body)["Elems"];

  EXPECT_EQ(elems["vars-freq"], (nlohmann::json{{"value", "0"}, {"source", "cmdline"}}));
  EXPECT_EQ(elems["info-freq"], (nlohmann::json{{"value", "0"}, {"source", "api"}}));
  EXPECT_EQ(elems["dyn-sample-text"]["value"], "false") << "the service cannot switch it on";
  EXPECT_EQ(elems["api-token"],
            (nlohmann::json{{"value", "<sensitive>"}, {"source", "cmdline"}, {"sensitive", true}}));
  EXPECT_EQ(elems["proxy-uri"]["value"], "<sensitive>");
  EXPECT_EQ(elems["tags-sync-mode"], (nlohmann::json{{"value", "merge"}})) << "no source: left out";
  EXPECT_THAT(reports[0].body, Not(HasSubstr("tok-s3cr3t")));
  // The token in use is still the one of the command line.
  EXPECT_EQ(service_.Requests(kCredsPath)[0].header("Authorization"), "Bearer tok-s3cr3t");

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
}

TEST_F(AgentRunTest, SignalWhileConnectingEndsCleanly) {
  for (int signo : {SIGTERM, SIGINT}) {
    Agent agent(Args(), {});
    ASSERT_TRUE(Connecting());
    agent.Signal(signo);
    EXPECT_EQ(agent.Wait(), 0) << agent.Err();
    std::string err = agent.Err();
    EXPECT_THAT(err, HasSubstr(signo == SIGTERM ? "exiting on terminated" : "exiting on interrupt"));
    EXPECT_THAT(err, HasSubstr("[extra:clean]"));
    service_.ClearRequests();
  }
}

// The first check-in hangs: the signal comes while start-up is blocked in
// it, before the ticker and the tasks exist. The cleanup skips what is not
// there, and start-up creates nothing more.
TEST_F(AgentRunTest, SignalDuringStartupEndsCleanly) {
  const std::string checkin = "/v2/hosts/7/agents/hm-redis-metrics/checkin";
  service_.Serve(checkin, hm::fakes::FakeService::Answer{.hang = true});
  Agent agent(Args(), {});
  for (auto until = std::chrono::steady_clock::now() + kPatience;
       service_.Requests(checkin).empty() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(service_.Requests(checkin).empty()) << agent.Err();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Err();
  EXPECT_THAT(agent.Err(), HasSubstr("exiting on terminated [event:sent] [extra:clean]"));
  EXPECT_TRUE(service_.Requests(kCredsPath).empty()) << "it never began to connect";
}

// With both collectors switched off the agent runs on without sending the
// server anything but the bootstrap's PING, and still shuts down in order.
TEST_F(AgentRunTest, CollectorsOffSendNoCommands) {
  hm::testing::RedisServer server;
  ServeCredentials(server.port());
  Agent agent(Args({"-info-freq=0", "-vars-freq=0"}), {});
  ASSERT_TRUE(agent.WaitFor("show status sampling is disabled")) << agent.Err();
  ASSERT_TRUE(agent.WaitFor("getVariables is disabled")) << agent.Err();
  // Self-metrics still reach the aggregator.
  EXPECT_TRUE(aggregator_.Recv(std::chrono::milliseconds(kPatience)));
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
  EXPECT_THAT(agent.Err(), HasSubstr("[extra:clean]"));

  auto conn = hm::redis::client::Conn::Dial(server.addr(), {});
  ASSERT_TRUE(conn);
  auto stats = (*conn)->Do("INFO", "commandstats");
  ASSERT_TRUE(stats);
  EXPECT_THAT(stats->str, HasSubstr("cmdstat_ping"));
  EXPECT_THAT(stats->str, Not(HasSubstr("cmdstat_config")));
  EXPECT_THAT(stats->str, Not(HasSubstr("cmdstat_info")));
}

}  // namespace
