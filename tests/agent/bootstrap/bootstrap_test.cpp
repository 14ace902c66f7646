#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "agent/bootstrap/bootstrap.h"
#include "agent/health/checkin.h"
#include "api/client.h"
#include "fakes/fake_service.h"
#include "log/log.h"
#include "log_capture.h"
#include "peers.h"

namespace hm::agent::bootstrap {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

// A connector that records what it was asked and connects on a chosen call.
class ScriptedConnector : public Connector {
 public:
  explicit ScriptedConnector(int succeedOnCall = -1) : succeedOn_(succeedOnCall) {}
  std::string HostType() const override { return "redis"; }
  Result<Creds> SetupUser(Creds creds, const std::string&) override {
    ++setupCalls;
    return creds;
  }
  ConnectAttempt TryConnecting(Creds& creds, const std::string&) override {
    std::lock_guard lock(mu_);
    tried.push_back(creds);
    if (static_cast<int>(tried.size()) == succeedOn_) return {std::string("pool"), std::nullopt, creds};
    return {{}, Error("connect: connection refused", "*net.OpError", Cause::ConnectionRefused), {}};
  }
  std::vector<Creds> Tried() {
    std::lock_guard lock(mu_);
    return tried;
  }

  std::vector<Creds> tried;
  int setupCalls = 0;

 private:
  std::mutex mu_;
  int succeedOn_;
};

const Creds kDefaults = {{"host", "localhost"}, {"port", "6379"}};
constexpr char kCredsPath[] = "/v2/hosts/7/credentials";
constexpr char kAssertsPath[] = "/v2/asserts/asserts";

// Each case has its own call counter (so each makes a first call), records
// the bootstrap's waits instead of waiting, and logs at DEBUG, where the
// base credentials are logged.
class BootstrapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    health::checkin::ResetForTest();
    api::SetBaseURI(service_.url());
    settings_.hostID = 7;
    settings_.client = api::NewClient("token");
    settings_.uptime = [] { return 10u; };
    settings_.calls = &calls_;
    settings_.wait = [this](const Signal& stop, std::chrono::milliseconds d) {
      waits_.push_back(d);
      return stop.Closed();
    };
    settings_.send_checkin = [this](uint64_t hostID) { checkins_.push_back(hostID); };
  }
  void TearDown() override {
    api::SetBaseURI(std::string(api::kDefaultBaseURI));
    health::checkin::ResetForTest();
  }

  std::string Log() { return log_.Text(); }
  std::vector<std::string> AssertBodies() {
    std::vector<std::string> out;
    for (const auto& r : service_.Requests(kAssertsPath)) out.push_back(r.body);
    return out;
  }

  hm::testing::LogCapture log_{log::kDebug};
  hm::testing::TempDir dir_;
  fakes::FakeService service_;
  CallCounter calls_;
  std::vector<std::chrono::milliseconds> waits_;
  std::vector<uint64_t> checkins_;
  BootstrapSettings settings_;
};

TEST_F(BootstrapTest, ApiCredentialsWithMatchingFileEntryAreMergedAsFileSource) {
  hm::testing::WriteFile(dir_.File("creds.json"), R"({"db1:6380": {"pass": "from-file"}, "*:*": {"user": "u"}})");
  settings_.credentials_file = dir_.File("creds.json");
  fakes::FakeService::Answer answer{.body = R"({"host":"db1","port":"6380","pass":"api","db":"2"})"};
  answer.headers.emplace("X-Hm-Meta-Credential-Type", "api-stored");
  service_.Serve(kCredsPath, answer);
  ScriptedConnector connector(1);

  auto result = ConnectToDB(connector, kDefaults, Signal(), settings_);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(std::any_cast<std::string>(result->connection), "pool");
  ASSERT_EQ(connector.tried.size(), 1u);
  const Creds& base = connector.tried[0];
  EXPECT_EQ(base.at("pass"), "from-file");  // the file entry for the API's host:port wins
  EXPECT_EQ(base.at("user"), "u");          // the catch-all still applies
  EXPECT_EQ(base.at("source"), "file");
  EXPECT_EQ(base.at("source_db"), "2");

  std::string log = Log();
  EXPECT_THAT(log, HasSubstr("credentials sources: [file] 2 credentials, [file] using catch-all (user), "
                             "[api] api-stored (db,host,pass,port), [file] API db1:6380 matches (pass)"));
  // The base credentials are logged at DEBUG, with the password masked.
  EXPECT_THAT(log, ContainsRegex(R"(\[DEBUG\] .*base credentials: map\[string\]string\{.*"pass":"\*\*\*\*")"));
  EXPECT_THAT(log, Not(HasSubstr("from-file")));
  EXPECT_EQ(checkins_, std::vector<uint64_t>{7});
  auto asserts = AssertBodies();
  ASSERT_EQ(asserts.size(), 1u);
  EXPECT_THAT(asserts[0], HasSubstr(R"("passed":true)"));
  EXPECT_THAT(asserts[0], HasSubstr(R"("message":"Connected to the database successfully.")"));
  EXPECT_THAT(asserts[0], HasSubstr(R"("condition":"agent.db.connection")"));
}

TEST_F(BootstrapTest, NotFoundUsesFileCredentialsOrDefaultsAtOnce) {
  service_.Serve(kCredsPath, fakes::FakeService::Answer{.status = 404, .body = "{}"});
  {
    ScriptedConnector connector(1);
    ASSERT_TRUE(ConnectToDB(connector, kDefaults, Signal(), settings_).has_value());
    EXPECT_EQ(connector.tried.at(0), kDefaults);
  }
  hm::testing::WriteFile(dir_.File("flat.json"), R"({"host": "db9", "port": "1"})");
  settings_.credentials_file = dir_.File("flat.json");
  ScriptedConnector connector(1);
  ASSERT_TRUE(ConnectToDB(connector, kDefaults, Signal(), settings_).has_value());
  EXPECT_EQ(connector.tried.at(0).at("host"), "db9");
  EXPECT_EQ(connector.tried.at(0).at("source"), "file");
  EXPECT_EQ(service_.Requests(kCredsPath).size(), 2u);  // one fetch per call
  // Only the first call sends the check-in and logs where credentials came from.
  EXPECT_EQ(checkins_, std::vector<uint64_t>{7});
  EXPECT_THAT(Log(), Not(HasSubstr("credentials sources:")));
}

TEST_F(BootstrapTest, RetriesOnTheScheduleAndAssertsAfterQuietUptime) {
  // Service errors, then no credentials: attempts go on until the third
  // connection attempt works; the early failures post no assert while up
  // less than 300 s, the later ones do.
  service_.Serve(kCredsPath, std::vector<fakes::FakeService::Answer>{{.status = 500, .body = "oops"},
                                                                     {.status = 404, .body = "{}"}});
  std::atomic<uint32_t> up{10};
  settings_.uptime = [&] { return up.load(); };
  ScriptedConnector connector(3);
  struct Bump : Connector {
    ScriptedConnector& inner;
    std::atomic<uint32_t>& up;
    Bump(ScriptedConnector& c, std::atomic<uint32_t>& u) : inner(c), up(u) {}
    std::string HostType() const override { return inner.HostType(); }
    Result<Creds> SetupUser(Creds c, const std::string& b) override { return inner.SetupUser(c, b); }
    ConnectAttempt TryConnecting(Creds& c, const std::string& b) override {
      if (!inner.Tried().empty()) up = 301;  // later failures happen past the quiet period
      return inner.TryConnecting(c, b);
    }
  } bump(connector, up);

  ASSERT_TRUE(ConnectToDB(bump, kDefaults, Signal(), settings_).has_value());
  // 500 then 404 in the first attempt, one 404 each in the next two.
  EXPECT_EQ(service_.Requests(kCredsPath).size(), 4u);
  auto asserts = AssertBodies();
  ASSERT_EQ(asserts.size(), 2u);
  EXPECT_THAT(asserts[0], HasSubstr("Did not find any credentials for connecting to the database."));
  EXPECT_THAT(asserts[0], HasSubstr(R"("severity":"crit")"));
  EXPECT_THAT(asserts[1], HasSubstr("Connected to the database successfully."));
  EXPECT_THAT(Log(), HasSubstr("ConnectToDB: HTTP 500 can't get credentials: HTTP Status Code: 500"));
}

TEST_F(BootstrapTest, FileCredentialFailurePostsAssertAtOnce) {
  hm::testing::WriteFile(dir_.File("flat.json"), R"({"pass": "secret-pass"})");
  settings_.credentials_file = dir_.File("flat.json");
  service_.Serve(kCredsPath, fakes::FakeService::Answer{.status = 404, .body = "{}"});
  ScriptedConnector connector(2);
  ASSERT_TRUE(ConnectToDB(connector, kDefaults, Signal(), settings_).has_value());
  auto asserts = AssertBodies();
  ASSERT_EQ(asserts.size(), 2u);
  EXPECT_THAT(asserts[0], HasSubstr("Could not connect to database using provided file credentials: "
                                    "connect: connection refused"));
  EXPECT_THAT(Log(), Not(HasSubstr("secret-pass")));
}

TEST_F(BootstrapTest, FetchesWaitOnTheRetrySchedule) {
  using std::chrono::seconds;
  using Answer = fakes::FakeService::Answer;
  const Answer error{.status = 500, .body = "oops"};
  const Answer none{.status = 404, .body = "{}"};
  struct Case {
    std::string name;
    std::vector<Answer> answers;  // the last one repeats
    bool service;  // false: no client, so nothing is fetched
    int connectOn;
    std::vector<std::chrono::milliseconds> waits;
  };
  const Case cases[] = {
      {"service errors within one attempt",
       {error, error, error, error, error, error, none},
       true,
       1,
       {seconds(0), seconds(5), seconds(10), seconds(30), seconds(61), seconds(61), seconds(61)}},
      {"one fetch per attempt, the count goes on",
       {none},
       true,
       4,
       {seconds(0), seconds(5), seconds(10), seconds(30)}},
      {"nothing to fetch: attempts are paced", {none}, false, 3, {seconds(61), seconds(61)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    waits_.clear();
    service_.Serve(kCredsPath, c.answers);
    settings_.client = c.service ? api::NewClient("token") : nullptr;
    ScriptedConnector connector(c.connectOn);
    ASSERT_TRUE(ConnectToDB(connector, kDefaults, Signal(), settings_).has_value());
    EXPECT_EQ(waits_, c.waits);
  }
}

TEST_F(BootstrapTest, StopDuringWaitReturnsNothingAndPostsNoAssert) {
  service_.Serve(kCredsPath, fakes::FakeService::Answer{.status = 404, .body = "{}"});
  ScriptedConnector connector;  // never connects
  Signal stop;
  settings_.wait = [&](const Signal& s, std::chrono::milliseconds d) {
    waits_.push_back(d);
    if (waits_.size() == 2) stop.Close();  // while the second attempt waits
    return WaitOrStop(s, d);
  };
  EXPECT_FALSE(ConnectToDB(connector, kDefaults, stop, settings_).has_value());
  EXPECT_EQ(waits_, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(0), std::chrono::seconds(5)}));
  EXPECT_EQ(service_.Requests(kCredsPath).size(), 1u);
  EXPECT_EQ(connector.tried.size(), 1u);
  EXPECT_TRUE(AssertBodies().empty());  // up less than 300 s, only defaults
  EXPECT_TRUE(checkins_.empty());
}

TEST_F(BootstrapTest, RootCredentialsFromEnvironmentAreNotSetUp) {
  fakes::FakeService::Answer answer{.body = R"({"host":"h","port":"1","root":"true"})"};
  answer.headers.emplace("X-Hm-Meta-Credential-Type", "environment");
  service_.Serve(kCredsPath, answer);
  ScriptedConnector connector(1);
  ASSERT_TRUE(ConnectToDB(connector, kDefaults, Signal(), settings_).has_value());
  EXPECT_EQ(connector.setupCalls, 0);

  answer.headers = {{"X-Hm-Meta-Credential-Type", "api"}};
  service_.Serve(kCredsPath, answer);
  ScriptedConnector root(1);
  ASSERT_TRUE(ConnectToDB(root, kDefaults, Signal(), settings_).has_value());
  EXPECT_EQ(root.setupCalls, 1);
  EXPECT_EQ(service_.Requests(kCredsPath).back().method, "PUT");  // the monitoring user is stored
}

TEST(BootstrapExit, WithoutTheApiAFailureEndsTheProcessWithCode2) {
  BootstrapSettings settings;
  settings.fetch_config = false;
  EXPECT_EXIT(
      {
        ScriptedConnector connector;
        ConnectToDB(connector, kDefaults, Signal(), settings);
      },
      ::testing::ExitedWithCode(2),
      R"(\[FATAL\] pid\[[0-9]+\] cannot connect to db @ \{:\*\*\*@localhost:6379/\} \+ \{\} : connect: connection refused)");
}

TEST(KeySummary, MarksEmptyValues) {
  EXPECT_EQ(KeySummary({{"port", "1"}, {"host", "h"}, {"pass", ""}}), "(host,pass*,port)");
  EXPECT_EQ(KeySummary({}), "()");
  EXPECT_EQ(MaskedCreds({{"pass", "x"}}).at("pass"), "****");
  EXPECT_EQ(MaskedCreds({}).at("pass"), "***");
}

}  // namespace
}  // namespace hm::agent::bootstrap
