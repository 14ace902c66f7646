// The built agent as a child process beside the local peers of tools/peers
// (run in-process): the service stand-in and the aggregator sink, in a
// private folder. For end-to-end targets that link hm_peers. Every wait is
// for the event itself, with a generous upper bound only.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "peers.h"
#include "sink.h"
#include "standin.h"
#include "temp_dir.h"

namespace hm::testing {

// An upper bound only: things normally take seconds.
inline constexpr std::chrono::seconds kAgentWait{60};

// Polls cond until it holds or limit passes.
inline bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = kAgentWait) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// The agent program with exactly the environment given here (no
// configuration files, the token in HM_API_TOKEN, the sanitizers' options
// passed on), its standard output and error in one file.
class AgentProcess : public ChildProcess {
 public:
  static constexpr const char* kToken = "e2e-token";

  AgentProcess(const std::string& program, std::vector<std::string> args, const std::string& outputPath)
      : ChildProcess(WithProgram(program, std::move(args)), outputPath, Environment()), output_(outputPath) {}

  std::string Output() const { return ReadFile(output_); }
  bool OutputHas(const std::string& text) const { return Output().find(text) != std::string::npos; }

 private:
  static std::vector<std::string> WithProgram(const std::string& program, std::vector<std::string> args) {
    args.insert(args.begin(), program);
    return args;
  }
  static std::vector<std::string> Environment() {
    std::vector<std::string> env = {"HM_CONFIG_FILE=", std::string("HM_API_TOKEN=") + kToken};
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
    }
    return env;
  }

  std::string output_;
};

// One agent (host 7) against its own service stand-in and aggregator sink.
class AgentRun {
 public:
  static constexpr uint64_t kHost = 7;

  struct Options {
    std::string program;    // the agent's binary
    bool binary = true;     // frames, else text lines
    bool over_unix = true;  // to the sink's unix socket, else UDP
    // What the service answers to the credentials fetch ("host", "port",
    // "user", "pass", "sslEnabled", ...).
    std::map<std::string, std::string> credentials;
  };

  explicit AgentRun(const Options& options) {
    for (const char* d : {"log", "lock", "run"}) std::filesystem::create_directory(dir_.path() / d);
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_all);
    service_ = std::make_unique<peers::ServiceStandIn>(peers::ServiceStandIn::Options{});
    fakes::FakeService::Answer creds{.body = nlohmann::json(options.credentials).dump()};
    creds.headers.emplace("X-Hm-Meta-Credential-Type", "standin");
    service_->fake().Serve("/v2/hosts/" + std::to_string(kHost) + "/credentials", creds);
    peers::AggregatorSink::Options sink;
    if (options.over_unix) {
      sink.unix_path = dir_.File("aggregator.sock");
    } else {
      sink.udp_port = 0;
    }
    sink_ = std::make_unique<peers::AggregatorSink>(std::move(sink));
    agent_ = std::make_unique<AgentProcess>(
        options.program,
        std::vector<std::string>{"--host-id", std::to_string(kHost), "--api-uri", service_->url(), "--aggr-uri",
                                 options.over_unix ? sink_->unix_path() : sink_->udp_addr(),
                                 std::string("--aggr-bin-proto=") + (options.binary ? "true" : "false"),
                                 "--log-type", "stderr", "--log-level", "6", "--log-dir", dir_.File("log"),
                                 "--lock-dir", dir_.File("lock"), "--run-dir", dir_.File("run")},
        dir_.File("agent.out"));
  }

  AgentProcess& agent() { return *agent_; }
  peers::AggregatorSink& sink() { return *sink_; }
  std::string Output() const { return agent_->Output(); }

  // Waits for cond while the agent runs (a bound only).
  bool Until(const std::function<bool()>& cond) {
    return Eventually([&] { return cond() || !agent_->Running(); }) && cond();
  }

  // The requests so far to the API path (after "/v2"), and every request.
  std::vector<fakes::FakeService::Request> Calls(const std::string& path) {
    return service_->fake().Requests("/v2" + path);
  }
  std::vector<fakes::FakeService::Request> AllCalls() { return service_->fake().Requests(); }
  // The event bodies of the given type so far.
  std::vector<nlohmann::json> Events(const std::string& type) {
    std::vector<nlohmann::json> out;
    for (const auto& r : Calls("/events")) {
      nlohmann::json e = nlohmann::json::parse(r.body, nullptr, false);
      if (!e.is_discarded() && e.value("type", "") == type) out.push_back(e);
    }
    return out;
  }
  bool HasEvent(const std::string& type) { return !Events(type).empty(); }

  // Whether the sink holds a metric with this name and framing (at least
  // this value), so far.
  bool HasMetric(const std::string& name, const std::string& framing, double atLeast = 0) const {
    for (const auto& m : sink_->Metrics()) {
      if (m.name == name && m.framing == framing && m.host == kHost && std::stod(m.value) >= atLeast) return true;
    }
    return false;
  }
  // How many metrics with this name and framing have arrived so far.
  size_t MetricCount(const std::string& name, const std::string& framing) const {
    size_t n = 0;
    for (const auto& m : sink_->Metrics()) n += m.name == name && m.framing == framing && m.host == kHost;
    return n;
  }
  // Waits for such a metric.
  bool GotMetric(const std::string& name, const std::string& framing, double atLeast = 0) {
    return Until([&] { return HasMetric(name, framing, atLeast); });
  }

 private:
  TempDir dir_;
  std::unique_ptr<peers::ServiceStandIn> service_;
  std::unique_ptr<peers::AggregatorSink> sink_;
  std::unique_ptr<AgentProcess> agent_;  // destroyed first: the peers outlive it
};

}  // namespace hm::testing
