// The built agent end to end: a real redis-server, the service stand-in and
// the aggregator sink of tools/peers, the program itself as a child process.
// Every wait is for the event itself, with a generous upper bound only.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_run.h"
#include "api/json.h"
#include "fakes/fake_gateway.h"
#include "redis_server.h"
#include "sink.h"
#include "standin.h"
#include "temp_dir.h"

namespace hm {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;
using Request = fakes::FakeService::Request;
using namespace std::chrono_literals;

constexpr uint64_t kHost = 7;
constexpr auto kLong = testing::kAgentWait;
using testing::AgentProcess;
using testing::Eventually;

// One agent against its own redis-server, service stand-in and sink.
class AgentE2E : public ::testing::Test {
 protected:
  struct Run {
    bool binary = true;
    bool over_unix = true;  // else UDP
    std::vector<std::string> extra;  // more options
  };

  void SetUp() override {
    for (const char* d : {"log", "lock", "run"}) std::filesystem::create_directory(dir_.path() / d);
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_all);
  }

  void Start(const Run& run) {
    service_ =
        std::make_unique<peers::ServiceStandIn>(peers::ServiceStandIn::Options{.redis_port = redis_.port_text()});
    peers::AggregatorSink::Options sink;
    if (run.over_unix) {
      sink.unix_path = dir_.File("aggregator.sock");
    } else {
      sink.udp_port = 0;
    }
    sink_ = std::make_unique<peers::AggregatorSink>(std::move(sink));
    std::vector<std::string> args = {"--host-id",
                                     std::to_string(kHost),
                                     "--api-uri",
                                     service_->url(),
                                     "--aggr-uri",
                                     run.over_unix ? sink_->unix_path() : sink_->udp_addr(),
                                     std::string("--aggr-bin-proto=") + (run.binary ? "true" : "false"),
                                     "--log-type",
                                     "stderr",
                                     "--log-level",
                                     "6",
                                     "--log-dir",
                                     dir_.File("log"),
                                     "--lock-dir",
                                     dir_.File("lock"),
                                     "--run-dir",
                                     dir_.File("run")};
    args.insert(args.end(), run.extra.begin(), run.extra.end());
    agent_ = std::make_unique<AgentProcess>(HM_AGENT_BINARY, std::move(args), dir_.File("agent.out"));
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
  // A task's word in the latest check-in; "" when it is not listed.
  std::string TaskWord(const std::string& task) {
    const auto calls = Calls("/hosts/7/agents/hm-redis-metrics/checkin");
    if (calls.empty()) return "";
    const json body = json::parse(calls.back().body, nullptr, false);
    if (body.is_discarded() || !body.contains("tasks")) return "";
    for (const json& t : body["tasks"]) {
      if (t.value("name", "") == task) return t.value("status", "");
    }
    return "";
  }

  // The sink holds a metric with this name and framing.
  bool GotMetric(const std::string& name, const std::string& framing, double atLeast = 0) {
    return Until([&] {
      for (const auto& m : sink_->Metrics()) {
        if (m.name == name && m.framing == framing && m.host == kHost && std::stod(m.value) >= atLeast)
          return true;
      }
      return false;
    });
  }

  // Stops the agent with sig; it must end with code 0 and its final line.
  void ExpectCleanExit(int sig, const std::string& signalText) {
    agent_->Signal(sig);
    EXPECT_EQ(agent_->Wait(kLong), 0) << agent_->Output();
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

  // The fault tracker's own check-in says it was started, and nothing
  // reports on it after that.
  ASSERT_TRUE(Until([&] { return !TaskWord("tracker.detectFaults").empty(); })) << agent_->Output();
  EXPECT_EQ(TaskWord("faultTracker.Start"), "Started");

  // Metrics arrive as binary frames; features and variables are published.
  EXPECT_TRUE(GotMetric("redis.status.uptime_in_seconds", "binary")) << agent_->Output();
  // So do the agent's own: its traffic to the service and its missed ticks.
  EXPECT_TRUE(GotMetric("agents.hm_redis_metrics.api.total.req_count", "binary", 1)) << agent_->Output();
  EXPECT_TRUE(GotMetric("agents.hm_redis_metrics.dropped_ticks", "binary"));
  ASSERT_TRUE(Until([&] { return !Calls("/hosts/7/agents/hm-redis-metrics/features").empty(); }));
  const json features = json::parse(Calls("/hosts/7/agents/hm-redis-metrics/features").back().body);
  std::vector<std::string> names;
  for (const json& f : features) names.push_back(f.value("name", ""));
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("DB Connection", "Query Samples"));
  ASSERT_TRUE(Until([&] { return !Calls("/hosts/7/variables").empty(); })) << agent_->Output();
  EXPECT_TRUE(json::parse(Calls("/hosts/7/variables").front().body).contains("maxmemory"));

  // A setting changed on the server: one configuration change event.
  ASSERT_EQ(testing::RunCommand(
                {"redis-cli", "-p", redis_.port_text(), "CONFIG", "SET", "maxmemory-samples", "7"}),
            0);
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
      if (r.body.find(api::Base64("GET k")) != std::string::npos) return true;
    }
    return false;
  })) << agent_->Output();

  // Another agent's fault file is acknowledged and removed; this agent's
  // own name is left alone.
  const std::string theirs = dir_.File("log") + "/hm-other-agent-x.fault";
  const std::string ours = dir_.File("log") + "/hm-redis-metrics-y.fault";
  const std::string fault = R"({"start":)" + std::to_string(std::time(nullptr)) +
                            R"(,"uuid":"x","host":7,"type":"Fault","group":"","metric":"","duration":0,)"
                            R"("level":"warn","score":1,"digest":"0","message":"m","meta":""})"
                            "\n";
  for (const std::string& path : {theirs, ours}) {  // whole, as the other agents write them
    testing::WriteFile(path + ".tmp", fault);
    std::filesystem::rename(path + ".tmp", path);
  }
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

// With a security gateway in a dry run: the query texts are kept in the
// gateway, which never sees the service's token, and nothing is sent to the
// service.
TEST_F(AgentE2E, DryRunKeepsTextsInTheGatewayWhichGetsNoToken) {
  fakes::FakeGateway gateway;
  Start({.extra = {"--security-gateway", gateway.url(), "--dry-run"}});
  const std::string ipc = dir_.File("run") + "/hm-redis-metrics_7/ipc";
  ASSERT_TRUE(Until([&] { return std::filesystem::exists(ipc); })) << agent_->Output();
  ASSERT_TRUE(SendToIpc(ipc, testing::ReadFile(std::string(HM_TEST_DATA) + "/samplestream/samples.gob")));
  ASSERT_TRUE(Until([&] {
    for (const json& batch : gateway.Batches()) {
      for (const json& r : batch) {
        if (r.value("text", "") == "GET k") return true;
      }
    }
    return false;
  })) << agent_->Output();

  for (const Request& r : gateway.service().Requests(fakes::FakeGateway::kPath)) {
    // "Bearer " and nothing more (the server library trims the blank).
    EXPECT_THAT(r.header("Authorization"), ::testing::MatchesRegex("Bearer ?"));
    for (const auto& [name, value] : r.headers) EXPECT_THAT(value, Not(HasSubstr("e2e-token"))) << name;
  }
  // Shutdown flushes the batch: whatever it logs of the gateway is logged
  // by the time the agent has exited.
  agent_->Signal(SIGTERM);
  EXPECT_EQ(agent_->Wait(kLong), 0) << agent_->Output();
  const std::string out = agent_->Output();
  EXPECT_THAT(out, HasSubstr("Sample text will be sent to Security Gateway at " + gateway.url()));
  EXPECT_THAT(out, Not(HasSubstr("SG SaveSamples failed")));
  EXPECT_THAT(out, Not(HasSubstr("were not stored")));
  EXPECT_TRUE(Calls("/queries/samples").empty()) << "a dry run sends no samples to the service";
}

// Text lines over UDP, and Ctrl-C ends the agent as cleanly.
TEST_F(AgentE2E, SendsTextLinesOverUdpAndStopsCleanlyOnSigint) {
  Start({.binary = false, .over_unix = false});
  EXPECT_TRUE(GotMetric("redis.status.connected_clients", "text")) << agent_->Output();
  EXPECT_TRUE(GotMetric("agents.hm_redis_metrics.metrics_sent.count", "text"));
  ExpectCleanExit(SIGINT, "interrupt");
}

// A server that hangs (SIGSTOP) holds up none of the agent's other work: its
// own metrics go on every second, the next check-in reports the collectors'
// failed cycles, and a stop with commands to the server in flight still ends
// by the clean path.
TEST_F(AgentE2E, AHungServerStallsNeitherTheOtherTasksNorShutdown) {
  Start({.binary = true, .over_unix = true});
  ASSERT_TRUE(GotMetric("redis.status.uptime_in_seconds", "binary")) << agent_->Output();
  const size_t checkinsBefore = Calls("/hosts/7/agents/hm-redis-metrics/checkin").size();
  redis_.Signal(SIGSTOP);
  auto selfMetrics = [&] {
    size_t n = 0;
    for (const auto& m : sink_->Metrics()) n += m.name == "agents.hm_redis_metrics.dropped_ticks" ? 1 : 0;
    return n;
  };
  const size_t before = selfMetrics();
  EXPECT_TRUE(Until([&] { return selfMetrics() >= before + 3; })) << agent_->Output();
  // The next check-in comes within two minutes.
  EXPECT_TRUE(Eventually(
      [&] {
        return Calls("/hosts/7/agents/hm-redis-metrics/checkin").size() > checkinsBefore &&
               TaskWord("getStatus") == "Error";
      },
      kLong * 3))
      << agent_->Output();
  ExpectCleanExit(SIGTERM, "terminated");
  redis_.Signal(SIGCONT);
}

}  // namespace
}  // namespace hm
