// The built agent end to end: a real redis-server, the service stand-in and
// the aggregator sink of tools/peers, the program itself as a child process.
// Every wait is for the event itself, with a generous upper bound only.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "redis_server.h"
#include "sink.h"
#include "standin.h"
#include "temp_dir.h"

namespace hm {
namespace {

using ::testing::HasSubstr;
using json = nlohmann::json;
using Request = fakes::FakeService::Request;
using namespace std::chrono_literals;

constexpr uint64_t kHost = 7;
constexpr auto kLong = 60s;  // an upper bound only; things normally take seconds

// Polls cond until it holds or limit passes.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = kLong) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// The agent as a child process with exactly the environment given here (no
// configuration files, the token in HM_API_TOKEN), its standard output and
// error in one file.
class AgentProcess {
 public:
  AgentProcess(std::vector<std::string> args, const std::string& outputPath) : output_(outputPath) {
    std::vector<std::string> env = {"HM_CONFIG_FILE=", "HM_API_TOKEN=e2e-token"};
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
    }
    args.insert(args.begin(), HM_AGENT_BINARY);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int rc = posix_spawn(&pid_, HM_AGENT_BINARY, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) pid_ = -1;
  }
  ~AgentProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void Signal(int sig) { ::kill(pid_, sig); }
  bool Running() {
    int status = 0;
    if (!status_ && ::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return !status_;
  }
  // The exit code (128 + the signal for a signal death), or nullopt while
  // it still runs after limit.
  std::optional<int> WaitExit(std::chrono::milliseconds limit = kLong) {
    Eventually([&] { return !Running(); }, limit);
    return status_;
  }
  std::string Output() const { return testing::ReadFile(output_); }
  bool OutputHas(const std::string& text) const { return Output().find(text) != std::string::npos; }

 private:
  std::string output_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// One agent against its own redis-server, service stand-in and sink.
class AgentE2E : public ::testing::Test {
 protected:
  struct Run {
    bool binary = true;
    bool over_unix = true;  // else UDP
    std::string redis_port;  // default: the test's server
  };

  void SetUp() override {
    for (const char* d : {"log", "lock", "run"}) std::filesystem::create_directory(dir_.path() / d);
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_all);
  }

  void Start(const Run& run) {
    service_ = std::make_unique<peers::ServiceStandIn>(peers::ServiceStandIn::Options{
        .redis_port = run.redis_port.empty() ? redis_.port_text() : run.redis_port});
    peers::AggregatorSink::Options sink;
    if (run.over_unix) {
      sink.unix_path = dir_.File("aggregator.sock");
    } else {
      sink.udp_port = 0;
    }
    sink_ = std::make_unique<peers::AggregatorSink>(std::move(sink));
    agent_ = std::make_unique<AgentProcess>(
        std::vector<std::string>{
            "--host-id", std::to_string(kHost), "--api-uri", service_->url(),
            "--aggr-uri", run.over_unix ? sink_->unix_path() : sink_->udp_addr(),
            std::string("--aggr-bin-proto=") + (run.binary ? "true" : "false"), "--log-type", "stderr",
            "--log-level", "6", "--log-dir", dir_.File("log"), "--lock-dir", dir_.File("lock"),
            "--run-dir", dir_.File("run")},
        dir_.File("agent.out"));
    ASSERT_TRUE(agent_->started());
  }

  // Waits for cond while the agent runs (a bound only).
  bool Until(const std::function<bool()>& cond) {
    return Eventually([&] { return cond() || !agent_->Running(); }) && cond();
  }

  // The requests so far to the API path (after "/v2").
  std::vector<Request> Calls(const std::string& path) { return service_->fake().Requests("/v2" + path); }
  // The event bodies of the given type so far.
  std::vector<json> Events(const std::string& type) {
    std::vector<json> out;
    for (const Request& r : Calls("/events")) {
      json e = json::parse(r.body, nullptr, false);
      if (!e.is_discarded() && e.value("type", "") == type) out.push_back(e);
    }
    return out;
  }
  bool HasEvent(const std::string& type) { return !Events(type).empty(); }

  // The sink holds a metric with this name and framing.
  bool GotMetric(const std::string& name, const std::string& framing, double atLeast = 0) {
    return Until([&] {
      for (const auto& m : sink_->Metrics()) {
        if (m.name == name && m.framing == framing && m.host == kHost && std::stod(m.value) >= atLeast) return true;
      }
      return false;
    });
  }

  // Stops the agent with sig; it must end with code 0 and its final line.
  void ExpectCleanExit(int sig, const std::string& signalText) {
    agent_->Signal(sig);
    const std::optional<int> code = agent_->WaitExit();
    ASSERT_TRUE(code.has_value()) << "still running after the signal\n" << agent_->Output();
    EXPECT_EQ(*code, 0) << agent_->Output();
    EXPECT_THAT(agent_->Output(), HasSubstr("hm-redis-metrics version 1.9.178 exiting on " + signalText +
                                            " [event:sent] [extra:clean]"));
    EXPECT_TRUE(HasEvent("Agent Shutdown")) << "no shutdown event";
  }

  testing::TempDir dir_;
  testing::RedisServer redis_;
  std::unique_ptr<peers::ServiceStandIn> service_;
  std::unique_ptr<peers::AggregatorSink> sink_;
  std::unique_ptr<AgentProcess> agent_;  // destroyed first: the peers outlive it
};

// Writes data into the agent's IPC socket as the capture agent would.
bool SendToIpc(const std::string& path, const std::string& data) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) return false;
  std::copy(path.begin(), path.end(), sa.sun_path);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  for (size_t at = 0; ok && at < data.size();) {
    const ssize_t n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
    ok = n > 0;
    at += ok ? static_cast<size_t>(n) : 0;
  }
  ::close(fd);
  return ok;
}

std::string Base64Of(const std::string& s) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < s.size(); i += 3) {
    uint32_t n = static_cast<uint8_t>(s[i]) << 16;
    if (i + 1 < s.size()) n |= static_cast<uint8_t>(s[i + 1]) << 8;
    if (i + 2 < s.size()) n |= static_cast<uint8_t>(s[i + 2]);
    out += k[(n >> 18) & 63];
    out += k[(n >> 12) & 63];
    out += i + 1 < s.size() ? k[(n >> 6) & 63] : '=';
    out += i + 2 < s.size() ? k[n & 63] : '=';
  }
  return out;
}

// The agent's whole working life on binary frames over a unix socket: what
// it tells the service at start, what it notices on the Redis server, the
// query samples and fault files other agents hand it, and a clean stop.
TEST_F(AgentE2E, ReportsToTheServiceAndStopsCleanlyOnSigterm) {
  Start({.binary = true, .over_unix = true});

  // Start-up: the check-in, the start-up event, the configuration report.
  ASSERT_TRUE(Until([&] { return !Calls("/hosts/7/agents/hm-redis-metrics/checkin").empty(); }))
      << agent_->Output();
  const json checkin = json::parse(Calls("/hosts/7/agents/hm-redis-metrics/checkin").front().body);
  EXPECT_EQ(checkin.value("version", ""), "1.9.178");
  EXPECT_EQ(checkin.value("pid", 0), agent_->pid());
  ASSERT_TRUE(Until([&] { return HasEvent("Agent Startup"); })) << agent_->Output();
  EXPECT_EQ(Events("Agent Startup").front().value("message", ""), "hm-redis-metrics starting version 1.9.178");
  ASSERT_TRUE(Until([&] { return !Calls("/hosts/7/agents/hm-redis-metrics/config/current").empty(); }));
  const json report = json::parse(Calls("/hosts/7/agents/hm-redis-metrics/config/current").front().body);
  ASSERT_TRUE(report.contains("Elems"));
  EXPECT_EQ(report["Elems"]["host-id"].value("source", ""), "cmdline");
  // The token reached the service only as the bearer credential.
  const json& token = report["Elems"]["api-token"];
  EXPECT_TRUE(token.value("sensitive", false));
  EXPECT_THAT(token.dump(), ::testing::Not(HasSubstr("e2e-token")));
  EXPECT_EQ(Calls("/hosts/7/agents/hm-redis-metrics/checkin").front().header("Authorization"), "Bearer e2e-token");

  // Metrics arrive as binary frames; features and variables are published.
  EXPECT_TRUE(GotMetric("redis.status.uptime_in_seconds", "binary")) << agent_->Output();
  ASSERT_TRUE(Until([&] { return !Calls("/hosts/7/agents/hm-redis-metrics/features").empty(); }));
  const json features = json::parse(Calls("/hosts/7/agents/hm-redis-metrics/features").back().body);
  std::vector<std::string> names;
  for (const json& f : features) names.push_back(f.value("name", ""));
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("DB Connection", "Query Samples"));
  ASSERT_TRUE(Until([&] { return !Calls("/hosts/7/variables").empty(); })) << agent_->Output();
  EXPECT_TRUE(json::parse(Calls("/hosts/7/variables").front().body).contains("maxmemory"));

  // A setting changed on the server: one configuration change event.
  ASSERT_EQ(testing::RunCommand({"redis-cli", "-p", redis_.port_text(), "CONFIG", "SET", "maxmemory-samples", "7"}), 0);
  ASSERT_TRUE(Until([&] { return HasEvent("Database Configuration Change"); })) << agent_->Output();
  const json change = Events("Database Configuration Change").front();
  EXPECT_EQ(change.value("metric", ""), "maxmemory-samples");
  EXPECT_EQ(change.value("message", ""), "maxmemory-samples: '5' -> '7'");

  // Query samples written into the IPC socket reach the service.
  const std::string ipc = dir_.File("run") + "/hm-redis-metrics_7/ipc";
  ASSERT_TRUE(Until([&] { return std::filesystem::exists(ipc); })) << agent_->Output();
  ASSERT_TRUE(SendToIpc(ipc, testing::ReadFile(std::string(HM_TEST_DATA) + "/samplestream/samples.gob")));
  ASSERT_TRUE(Until([&] {
    for (const Request& r : Calls("/queries/samples")) {
      if (r.body.find(Base64Of("GET k")) != std::string::npos) return true;
    }
    return false;
  })) << agent_->Output();

  // Another agent's fault file is acknowledged and removed; this agent's
  // own name is left alone.
  const std::string theirs = dir_.File("log") + "/hm-other-agent-x.fault";
  const std::string ours = dir_.File("log") + "/hm-redis-metrics-y.fault";
  const std::string fault = R"({"start":)" + std::to_string(std::time(nullptr)) +
                            R"(,"uuid":"x","host":7,"type":"Fault","group":"","metric":"","duration":0,)"
                            R"("level":"warn","score":1,"digest":"0","message":"m","meta":""})" "\n";
  testing::WriteFile(theirs, fault);
  testing::WriteFile(ours, fault);
  EXPECT_TRUE(Until([&] { return agent_->OutputHas("acknowledged fault hm-other-agent-x.fault"); }))
      << agent_->Output();
  EXPECT_TRUE(Until([&] { return !std::filesystem::exists(theirs); }));
  EXPECT_TRUE(std::filesystem::exists(ours));

  // A restart of the server: once it has been up long enough for the agent
  // to see its uptime fall, one restart event.
  ASSERT_TRUE(GotMetric("redis.status.uptime_in_seconds", "binary", 5));
  redis_.Restart();
  ASSERT_TRUE(Until([&] { return HasEvent("Database Server Restart"); })) << agent_->Output();
  EXPECT_THAT(Events("Database Server Restart").front().value("message", ""), ::testing::StartsWith("uptime "));

  ExpectCleanExit(SIGTERM, "terminated");
}

// Text lines over UDP, and Ctrl-C ends the agent as cleanly.
TEST_F(AgentE2E, SendsTextLinesOverUdpAndStopsCleanlyOnSigint) {
  Start({.binary = false, .over_unix = false});
  EXPECT_TRUE(GotMetric("redis.status.connected_clients", "text")) << agent_->Output();
  EXPECT_TRUE(GotMetric("agents.hm_redis_metrics.metrics_sent.count", "text"));
  ExpectCleanExit(SIGINT, "interrupt");
}

// Stopped while it still tries to reach a server that is not there.
TEST_F(AgentE2E, StopsCleanlyWhileStillConnecting) {
  Start({.redis_port = std::to_string(testing::FreePort())});
  ASSERT_TRUE(Until([&] { return HasEvent("Agent Startup"); })) << agent_->Output();
  ASSERT_TRUE(Until([&] { return !Calls("/hosts/7/credentials").empty(); })) << agent_->Output();
  ExpectCleanExit(SIGTERM, "terminated");
}

}  // namespace
}  // namespace hm
