// The built agent against each server build operators run: Debian's
// redis-server and the extra builds kept beside the project (skipped where
// this machine lacks them). One agent run per server set-up checks as much
// as that set-up can show.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_run.h"
#include "redis_server.h"
#include "temp_dir.h"

namespace hm {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;
using testing::AgentRun;
using testing::RedisServer;

struct Build {
  const char* name;    // the test name's suffix
  const char* folder;  // among the shared builds; "" for the system's redis-server
  // INFO commandstats lists subcommands apart ("cmdstat_config|get"), not
  // folded into their command.
  bool subcommands_apart;
  // CONFIG GET * gives the replication password a second time, as
  // primaryauth.
  bool primaryauth;
  // Answers clients while it loads its data set slowly (key-load-delay):
  // 6.x takes in events only every 2 MB of the file, a step no setting
  // lowers (loading-process-events-interval-bytes came with 7.0).
  bool answers_while_loading;
};

const Build kBuilds[] = {
    {"debian_7_0_15", "", true, false, true},
    {"redis_6_0_20", "redis-6.0.20", false, false, false},
    {"redis_6_2_16", "redis-6.2.16", false, false, false},
    {"redis_7_2_6", "redis-7.2.6", true, false, true},
    {"redis_7_4_1", "redis-7.4.1", true, false, true},
    {"redis_8_0_m01", "redis-8.0-m01", true, false, true},
    {"valkey_7_2_7", "valkey-7.2.7", true, false, true},
    {"valkey_8_0_1", "valkey-8.0.1", true, true, true},
};

// Occurrences of part in text.
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The lines of log above debug level that hold part.
size_t ToldLines(const std::string& log, const std::string& part) {
  std::istringstream lines(log);
  size_t n = 0;
  for (std::string line; std::getline(lines, line);) {
    n += line.find(part) != std::string::npos && line.find("[DEBUG]") == std::string::npos;
  }
  return n;
}

// Waits for more of INFO's metrics than have arrived so far.
bool MoreMetrics(AgentRun& run, const std::string& framing) {
  const std::string kUptime = "redis.status.uptime_in_seconds";
  const size_t seen = run.MetricCount(kUptime, framing);
  return run.Until([&] { return run.MetricCount(kUptime, framing) >= seen + 2; });
}

// The commands the server's ACL log holds as refused, each entry counting
// the refusals it folds together (redis-cli shows an entry's fields a line
// each: "count", then the number).
int AclRefusals(const RedisServer& redis) {
  std::istringstream lines(redis.Cli({"ACL", "LOG"}));
  int n = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line == "count" && std::getline(lines, line)) n += std::stoi(line);
  }
  return n;
}

// Names the build in test output, not its bytes.
void PrintTo(const Build& b, std::ostream* os) { *os << b.name; }

class ServerBuilds : public ::testing::TestWithParam<Build> {
 protected:
  void SetUp() override {
    const Build& b = GetParam();
    if (*b.folder != '\0') {
      binary_ = testing::SharedServerBinary(b.folder);
      if (binary_.empty())
        GTEST_SKIP() << "no " << b.folder << " server build on this machine (set HM_REDIS_SERVERS)";
    }
  }

  // The server options for this build.
  RedisServer::Options Server(RedisServer::Options o) const {
    o.binary = binary_;
    return o;
  }

  std::unique_ptr<AgentRun> Start(bool binary, bool overUnix, std::map<std::string, std::string> credentials) {
    return std::make_unique<AgentRun>(AgentRun::Options{.program = HM_AGENT_BINARY,
                                                        .binary = binary,
                                                        .over_unix = overUnix,
                                                        .credentials = std::move(credentials)});
  }

  // Metrics for the per-command statistics of CONFIG GET, as this build
  // reports them: the subcommand's own, or folded into CONFIG.
  static std::string ConfigGetMetric(bool apart) {
    return apart ? "redis.status.com_config_get.tput" : "redis.status.com_config.tput";
  }

  // Per-command metrics arrive in this framing, CONFIG GET's under the
  // name this build gives it and never under the other one.
  static void ExpectCommandMetrics(AgentRun& run, const std::string& framing) {
    const bool apart = GetParam().subcommands_apart;
    EXPECT_TRUE(run.GotMetric("redis.status.com_info.tput", framing)) << run.Output();
    EXPECT_TRUE(run.GotMetric(ConfigGetMetric(apart), framing)) << run.Output();
    EXPECT_TRUE(run.GotMetric("redis.status.com_info.time_us", framing));
    EXPECT_FALSE(run.HasMetric(ConfigGetMetric(!apart), framing));
  }

  // A setting changed on the server: one configuration change event.
  static void ExpectChangeEvent(AgentRun& run, const RedisServer& redis) {
    ASSERT_THAT(redis.Cli({"CONFIG", "SET", "maxmemory-samples", "7"}), HasSubstr("OK"));
    ASSERT_TRUE(run.Until([&] {
      for (const json& e : run.Events("Database Configuration Change")) {
        if (e.value("metric", "") == "maxmemory-samples") return true;
      }
      return false;
    })) << run.Output();
    for (const json& e : run.Events("Database Configuration Change")) {
      if (e.value("metric", "") == "maxmemory-samples") {
        EXPECT_EQ(e.value("message", ""), "maxmemory-samples: '5' -> '7'");
      }
    }
  }

  std::string binary_;
};

// Binary frames to a unix socket, a password and a replication password
// on the server: metrics, per-command metrics, the settings with their
// secrets masked, changes to them, and a restart of the server.
TEST_P(ServerBuilds, BinaryFramesSecretsAndRestart) {
  const char* kPassword = "srv-pass-4821";
  const char* kReplication = "repl-pass-1937";
  const char* kReplicationNew = "repl-pass-2064";
  RedisServer redis(Server({.password = kPassword, .args = {"--masterauth", kReplication}}));
  auto run = Start(true, true, {{"host", "127.0.0.1"}, {"port", redis.port_text()}, {"pass", kPassword}});

  ASSERT_TRUE(run->GotMetric("redis.status.uptime_in_seconds", "binary")) << run->Output();
  // INFO fields from each of its sections, which every build names alike.
  for (const char* field :
       {"connected_clients", "used_memory", "mem_fragmentation_ratio", "rdb_secs_since_last_save",
        "total_commands_processed", "keyspace_hits", "connected_slaves", "used_cpu_sys", "cluster_enabled"}) {
    EXPECT_TRUE(run->GotMetric(std::string("redis.status.") + field, "binary")) << field;
  }
  ExpectCommandMetrics(*run, "binary");

  // The settings reach the service with every password masked, under each
  // name the server gives it.
  ASSERT_TRUE(run->Until([&] { return !run->Calls("/hosts/7/variables").empty(); })) << run->Output();
  const json vars = json::parse(run->Calls("/hosts/7/variables").front().body);
  EXPECT_TRUE(vars.contains("maxmemory"));
  EXPECT_EQ(vars.value("requirepass", ""), "****");
  EXPECT_EQ(vars.value("masterauth", ""), "****");
  EXPECT_EQ(vars.contains("primaryauth"), GetParam().primaryauth);
  if (GetParam().primaryauth) {
    EXPECT_EQ(vars.value("primaryauth", ""), "****");
  }

  // A changed password: an event per name it goes by, masked both ways.
  ASSERT_THAT(redis.Cli({"CONFIG", "SET", "masterauth", kReplicationNew}), HasSubstr("OK"));
  std::vector<std::string> secretNames = {"masterauth"};
  if (GetParam().primaryauth) secretNames.push_back("primaryauth");
  for (const std::string& name : secretNames) {
    ASSERT_TRUE(run->Until([&] {
      for (const json& e : run->Events("Database Configuration Change")) {
        if (e.value("metric", "") == name) return true;
      }
      return false;
    })) << name
        << "\n"
        << run->Output();
    for (const json& e : run->Events("Database Configuration Change")) {
      if (e.value("metric", "") == name) {
        EXPECT_EQ(e.value("message", ""), name + ": '****' -> '****'");
      }
    }
  }
  ExpectChangeEvent(*run, redis);

  // A restart, once the agent has seen an uptime that can fall.
  ASSERT_TRUE(run->GotMetric("redis.status.uptime_in_seconds", "binary", 3));
  redis.Restart();
  ASSERT_TRUE(run->Until([&] { return run->HasEvent("Database Server Restart"); })) << run->Output();
  EXPECT_THAT(run->Events("Database Server Restart").front().value("message", ""),
              ::testing::StartsWith("uptime "));

  // No password in the clear anywhere the agent wrote.
  std::string everything = run->Output();
  for (const auto& r : run->AllCalls()) everything += r.path + "?" + r.query + " " + r.body + "\n";
  for (const char* secret : {kPassword, kReplication, kReplicationNew}) {
    EXPECT_THAT(everything, Not(HasSubstr(secret)));
  }
}

// Text lines over UDP, as an ACL user granted just what the agent needs:
// metrics, per-command metrics and changes, and the server refused it
// nothing.
TEST_P(ServerBuilds, TextLinesAsAnAclUser) {
  RedisServer redis(
      Server({.password = "default-pass", .users = {"monitor on >mon-pass-7730 +info +ping +config|get"}}));
  auto run =
      Start(false, false,
            {{"host", "127.0.0.1"}, {"port", redis.port_text()}, {"user", "monitor"}, {"pass", "mon-pass-7730"}});

  ASSERT_TRUE(run->GotMetric("redis.status.connected_clients", "text")) << run->Output();
  EXPECT_TRUE(run->GotMetric("agents.hm_redis_metrics.metrics_sent.count", "text"));
  ExpectCommandMetrics(*run, "text");
  ASSERT_TRUE(run->Until([&] { return !run->Calls("/hosts/7/variables").empty(); })) << run->Output();
  ExpectChangeEvent(*run, redis);

  EXPECT_THAT(redis.Cli({"CLIENT", "LIST"}), HasSubstr("user=monitor"));
  EXPECT_EQ(redis.Cli({"ACL", "LOG"}), "\n") << run->Output();  // no denied command
  EXPECT_THAT(run->Output(), Not(HasSubstr("mon-pass-7730")));
}

// A server on TLS only that asks clients for a certificate (its default)
// signed by the test CA.
struct ClientCertServer {
  explicit ClientCertServer(const std::string& binary)
      : certs(testing::RedisTlsCerts::Make(dir)),
        redis({.binary = binary,
               .tls_cert = certs.server_cert,
               .tls_key = certs.server_key,
               .tls_client_ca = certs.ca}) {}

  // Credentials that check the server against the test CA, with the
  // client certificate or without one.
  std::map<std::string, std::string> Credentials(bool withCertificate) const {
    std::map<std::string, std::string> c = {{"host", "127.0.0.1"},
                                            {"port", redis.port_text()},
                                            {"sslEnabled", "true"},
                                            {"sslCaFile", certs.ca}};
    if (withCertificate) c.insert({{"sslCertFile", certs.client_cert}, {"sslKeyFile", certs.client_key}});
    return c;
  }

  testing::TempDir dir;
  testing::RedisTlsCerts certs;
  RedisServer redis;
};

// TLS, the agent presenting its certificate.
TEST_P(ServerBuilds, TlsWithAClientCertificate) {
  ClientCertServer server(binary_);
  auto run = Start(true, true, server.Credentials(true));

  ASSERT_TRUE(run->GotMetric("redis.status.uptime_in_seconds", "binary")) << run->Output();
  ExpectCommandMetrics(*run, "binary");
}

// The same server, and an agent without a certificate: it says what to
// set, not that the credentials are wrong.
TEST_P(ServerBuilds, TlsWithoutTheCertificateTheServerAsksFor) {
  ClientCertServer server(binary_);
  auto run = Start(true, true, server.Credentials(false));

  EXPECT_TRUE(run->Until([&] {
    return run->agent().OutputHas("the server requires a client certificate: set sslCertFile and sslKeyFile");
  })) << run->Output();
  EXPECT_FALSE(run->HasMetric("redis.status.uptime_in_seconds", "binary"));
}

// A server listening on a unix socket only, monitored through it.
TEST_P(ServerBuilds, UnixSocketOnly) {
  RedisServer redis(Server({.unix_socket_only = true}));
  auto run = Start(true, true, {{"host", redis.socket_path()}});

  ASSERT_TRUE(run->GotMetric("redis.status.uptime_in_seconds", "binary")) << run->Output();
  ExpectCommandMetrics(*run, "binary");
  EXPECT_THAT(run->Output(), HasSubstr(redis.socket_path()));
}

// An ACL user without CONFIG GET: one warning that names the rule to
// grant, INFO's metrics flowing on, and one refusal in the server's ACL log
// rather than one a second. Then the server is down for a while: a few
// lines while it is, one when it is back, and metrics again.
TEST_P(ServerBuilds, RefusedConfigGetThenAnOutage) {
  RedisServer redis(Server({.password = "default-pass", .users = {"monitor on >mon-pass-5512 +info +ping"}}));
  auto run =
      Start(true, true,
            {{"host", "127.0.0.1"}, {"port", redis.port_text()}, {"user", "monitor"}, {"pass", "mon-pass-5512"}});
  const std::string kRefused = "getVariables: the server refuses CONFIG GET to the agent's user";
  ASSERT_TRUE(run->Until([&] { return run->agent().OutputHas(kRefused); })) << run->Output();
  const auto warned = std::chrono::steady_clock::now();
  ASSERT_TRUE(MoreMetrics(*run, "binary")) << run->Output();
  EXPECT_EQ(AclRefusals(redis), 1) << redis.Cli({"ACL", "LOG"});

  // The outage, as long as the agent takes to notice it and then some.
  const size_t before = run->Output().size();
  redis.Stop();
  ASSERT_TRUE(run->Until([&] {
    return run->Output().find("Unable to get redis connection from pool", before) != std::string::npos;
  })) << run->Output();
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const std::string outage = run->Output().substr(before);
  redis.Start();
  ASSERT_TRUE(MoreMetrics(*run, "binary")) << run->Output();

  const std::string out = run->Output();
  EXPECT_EQ(Count(out, kRefused), 1u) << out;
  EXPECT_THAT(out, HasSubstr("grant the user +config|get, for example with ACL SETUSER <user> +config|get"));
  // The next try is due a minute after the warning, on the agent's clock.
  if (std::chrono::steady_clock::now() - warned < std::chrono::seconds(50)) {
    EXPECT_EQ(Count(out, "still refused"), 0u) << out;
  }
  // Only INFO tried while the server was down: CONFIG GET waited its turn.
  EXPECT_LE(ToldLines(outage, redis.addr()), 4u) << outage;
  EXPECT_EQ(Count(out.substr(before + outage.size()), "getStatus: reading Redis INFO again"), 1u) << out;
  EXPECT_EQ(Count(out, "reading CONFIG GET * again"), 0u) << out;
}

// An agent started while the server loads its data set: it connects at
// the first try, tells the service nothing is wrong, sends INFO's metrics
// while the load goes on, and says once that the load is over.
TEST_P(ServerBuilds, StartedDuringALoad) {
  if (!GetParam().answers_while_loading) {
    GTEST_SKIP() << GetParam().name
                 << " answers no client while it loads (it takes in events only every 2 MB of the "
                 << "file, and cannot be told to do so more often), so no agent can connect during a load";
  }
  RedisServer redis(Server({.password = "load-pass-3391", .loading_keys = 100000}));
  auto run = Start(false, false, {{"host", "127.0.0.1"}, {"port", redis.port_text()}, {"pass", "load-pass-3391"}});
  // What the service hears of the connection (from the first assert on,
  // checked even when no metric comes): that it worked.
  size_t told = 0;
  const auto expectPassedAsserts = [&] {
    const auto asserts = run->Calls("/asserts/asserts");
    for (; told < asserts.size(); ++told) {
      for (const json& a : json::parse(asserts[told].body)) {
        EXPECT_NE(a.value("severity", ""), "crit") << a.dump();
        EXPECT_TRUE(a.value("passed", false)) << a.dump();
      }
    }
  };
  const bool flowing = run->GotMetric("redis.status.loading", "text", 1);
  EXPECT_TRUE(run->Until([&] { return !run->Calls("/asserts/asserts").empty(); }));
  expectPassedAsserts();
  ASSERT_TRUE(flowing) << run->Output();
  ASSERT_TRUE(MoreMetrics(*run, "text")) << run->Output();
  ASSERT_THAT(redis.Cli({"INFO", "persistence"}), HasSubstr("loading:1")) << "the load ended before its time";
  redis.FinishLoading();
  ASSERT_TRUE(run->Until([&] { return run->agent().OutputHas("redis: the server has loaded its data set"); }))
      << run->Output();
  ASSERT_TRUE(MoreMetrics(*run, "text")) << run->Output();

  const std::string out = run->Output();
  EXPECT_EQ(Count(out, "trying credentials:"), 1u) << out;
  EXPECT_EQ(Count(out, "authenticated with creds"), 1u) << out;
  EXPECT_EQ(Count(out, "redis: the server is loading its data set"), 1u) << out;
  EXPECT_EQ(Count(out, "redis: the server has loaded its data set"), 1u) << out;
  expectPassedAsserts();
}

INSTANTIATE_TEST_SUITE_P(Each, ServerBuilds, ::testing::ValuesIn(kBuilds),
                         [](const ::testing::TestParamInfo<Build>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hm
