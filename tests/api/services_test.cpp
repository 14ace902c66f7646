#include "api/services.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "api/client.h"
#include "fakes/fake_service.h"

namespace hm::api {
namespace {

using ::hm::fakes::FakeService;
using ::testing::HasSubstr;

class ServicesTest : public ::testing::Test {
 protected:
  void SetUp() override { SetBaseURI(service_.url()); }
  void TearDown() override { SetBaseURI(std::string(kDefaultBaseURI)); }

  // The one request the fake saw.
  FakeService::Request Only() {
    const auto requests = service_.Requests();
    EXPECT_EQ(requests.size(), 1u);
    // A failed EXPECT does not leave the function, so the empty case needs its own answer here.
    // Otherwise requests[0] would read past the end.
    return requests.empty() ? FakeService::Request{} : requests[0];
  }

  FakeService service_;
  // Created before SetUp sets the base URI, so the client must look the URI up after construction.
  std::shared_ptr<Client> client_ = NewClient("token");
};

TEST_F(ServicesTest, CheckInBodyBytes) {
  AgentStatus status{4242,
                     "1.2.3",
                     1700000000,
                     "abc<&>",
                     1700000060,
                     std::vector<AgentTaskStatus>{{"getStatus", "ok", "", 1700000059},
                                                  {"sendEvents", "error", "\"quoted\"\n", 1700000058}}};
  auto out = client_->Agents.CheckIn(12, "hm-redis-metrics", status);
  ASSERT_TRUE(out.ok()) << out.error->message;
  const auto r = Only();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/v2/hosts/12/agents/hm-redis-metrics/checkin");
  EXPECT_EQ(r.header("Content-Encoding"), "gzip");
  EXPECT_EQ(r.body, R"({"pid":4242,"version":"1.2.3","started":1700000000,"sha":"abc\u003c\u0026\u003e",)"
                    R"("ts":1700000060,"tasks":[{"name":"getStatus","status":"ok","event":"","ts":1700000059},)"
                    R"({"name":"sendEvents","status":"error","event":"\"quoted\"\n","ts":1700000058}]})");
}

TEST_F(ServicesTest, EventBodyBytesAndGroupFilledInTheCallersRecord) {
  Event e;
  e.Start = 1700000000;
  e.UUID = "0123456789abcdef0123456789abcdef";
  e.Host = 42;
  e.Type = "Agent Startup";
  e.Duration = 1.5;
  e.Level = "info";
  e.Score = 1.0;
  e.Message = "started <v1.0> & ready";
  // Create takes the caller's record by reference and fills in an empty Group, so the change is
  // visible in e after the call.
  auto out = client_->Events.Create(e);
  ASSERT_TRUE(out.ok()) << out.error->message;
  EXPECT_EQ(e.Group, "system");

  // A group that is already set must be kept. The same record is sent again with more members, to
  // show which ones appear only when set.
  e.Group = "db";
  e.Category = "restart";
  e.Digest = 1234;
  e.Resolved = true;
  ASSERT_TRUE(client_->Events.Create(e).ok());
  EXPECT_EQ(e.Group, "db");

  const auto requests = service_.Requests("/v2/events");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  // Category and the members after meta are unset and therefore missing, while a zero digest is
  // still written, as "0". The score 1.0 comes out as 1.
  EXPECT_EQ(requests[0].body,
            R"({"start":1700000000,"uuid":"0123456789abcdef0123456789abcdef","host":42,)"
            R"("type":"Agent Startup","group":"system","metric":"","duration":1.5,"level":"info",)"
            R"("score":1,"digest":"0","message":"started \u003cv1.0\u003e \u0026 ready","meta":""})");
  EXPECT_EQ(requests[1].body,
            R"({"start":1700000000,"uuid":"0123456789abcdef0123456789abcdef","host":42,)"
            R"("type":"Agent Startup","category":"restart","group":"db","metric":"","duration":1.5,)"
            R"("level":"info","score":1,"digest":"1234","message":"started \u003cv1.0\u003e \u0026 ready",)"
            R"("meta":"","resolved":true})");
}

TEST_F(ServicesTest, SamplesBodyBytes) {
  QuerySample plain;
  plain.Query = 1234;
  plain.Database = "0";
  plain.Origin = "10.0.0.1:5000";
  plain.Host = 42;
  plain.Ts = 1700000000;
  plain.Latency = 0.25;
  plain.Text = "GET k";
  plain.Internal = {{"raw", "not sent"}};

  QuerySample full = plain;
  full.Query = 18446744073709551615u;
  full.Text = "";
  full.Truncated = true;
  full.SampleError = "too long";
  full.SampleWarnings = 2;
  JsonValue plan = JsonValue::object();
  plan["op"] = "scan";
  plan["cost"] = 2.0;
  full.Plan = plan;
  full.FailedRules = std::vector<RuleResult>{{"r1", ""}, {"r2", "a<b"}};
  full.ExplainError = ExplainError{7, "E7", "no plan"};
  full.ConnectionId = "c1";
  full.TextEmptyReason = "removed";

  auto out = client_->Queries.AddSamples({plain, full});
  ASSERT_TRUE(out.ok()) << out.error->message;
  const auto r = Only();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/v2/queries/samples");
  EXPECT_EQ(r.body, R"([{"query":"1234","db":"0","user":"","origin":"10.0.0.1:5000","applicationName":"",)"
                    R"("host":42,"ts":1700000000,"latency":0.25,"text":"R0VUIGs=","truncated":false,)"
                    R"("FailedRules":null},)"
                    R"({"query":"18446744073709551615","db":"0","user":"","origin":"10.0.0.1:5000",)"
                    R"("applicationName":"","host":42,"ts":1700000000,"latency":0.25,"text":"","truncated":true,)"
                    R"("sampleerror":"too long","samplewarnings":2,"plan":{"op":"scan","cost":2},)"
                    R"("FailedRules":[{"id":"r1"},{"id":"r2","message":"a\u003cb"}],)"
                    R"("explainError":{"code":7,"codeStr":"E7","message":"no plan"},"connectionId":"c1",)"
                    R"("textEmptyReason":"removed"}])");
}

TEST_F(ServicesTest, OperationsUseTheirMethodPathAndBody) {
  using Call = std::function<Outcome(Client&)>;
  struct Case {
    const char* name;
    Call call;
    std::string method, target, body;  // target: path and query; body "": not read
  };
  const Case cases[] = {
      {"PublishFeatures",
       [](Client& c) {
         return c.Agents.PublishFeatures(3, "agent", {{"ipc", "", "ok", "", "", {{"k", "v"}}, 5}});
       },
       "POST", "/v2/hosts/3/agents/agent/features",
       R"([{"name":"ipc","description":"","state":"ok","severity":"","extra":"","attributes":{"k":"v"},"ts":5}])"},
      {"ReportConfig",
       [](Client& c) {
         return c.Agents.ReportConfig(3, "agent",
                                      {{"b", {"1", "default", false}}, {"a", {std::nullopt, "", true}}});
       },
       "PUT", "/v2/hosts/3/agents/agent/config/current?version=1",
       R"({"Elems":{"a":{"value":null,"sensitive":true},"b":{"value":"1","source":"default"}}})"},
      {"SendProfile", [](Client& c) { return c.Agents.SendProfile(3, "agent", "cpu", "GET k"); }, "POST",
       "/v2/hosts/3/agents/agent/profiles/cpu", R"("R0VUIGs=")"},
      {"Asserts.Create",
       [](Client& c) {
         Assert a;
         a.Host = 3;
         a.Passed = true;
         return c.Asserts.Create({a});
       },
       "POST", "/v2/asserts/asserts",
       R"([{"id":0,"host":3,"assertType":0,"checkTs":0,"lastSeen":0,"passed":true,"suppressed":0,)"
       R"("userSuppressed":0,"condition":"","message":"","severity":""}])"},
      {"SetCredentials",
       [](Client& c) { return c.Hosts.SetCredentials(3, "redis", {{"pass", "p&w"}, {"host", "h"}}); }, "PUT",
       "/v2/hosts/3/credentials?type=redis", R"({"host":"h","pass":"p\u0026w"})"},
      {"ReportVariables",
       [](Client& c) { return c.Hosts.ReportVariables(3, {{"maxmemory", "0"}, {"appendonly", "no"}}); }, "PUT",
       "/v2/hosts/3/variables", R"({"appendonly":"no","maxmemory":"0"})"},
      {"ModifyTags, no removals",
       [](Client& c) { return c.Hosts.ModifyTags(3, std::vector<Tag>{{"env", "prod"}}, std::nullopt); }, "PUT",
       "/v2/hosts/3/tags", R"({"additions":[{"key":"env","value":"prod"}],"removals":null})"},
      {"ModifyTags, removals only",
       [](Client& c) { return c.Hosts.ModifyTags(3, std::nullopt, std::vector<std::string>{"old"}); }, "PUT",
       "/v2/hosts/3/tags", R"({"additions":null,"removals":["old"]})"},
      {"GetConfig", [](Client& c) -> Outcome { return c.Agents.GetConfig(3, "agent"); }, "GET",
       "/v2/hosts/3/agents/agent/config", ""},
      {"GetCredentials", [](Client& c) -> Outcome { return c.Hosts.GetCredentials(3, "redis"); }, "GET",
       "/v2/hosts/3/credentials?type=redis", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.ClearRequests();
    auto out = c.call(*client_);
    ASSERT_TRUE(out.ok()) << out.error->message;
    const auto r = Only();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.query.empty() ? r.path : r.path + "?" + r.query, c.target);
    EXPECT_EQ(r.header("Content-Encoding"), "gzip");
    if (c.method == "GET") {
      // The server does not read GET bodies; the size shows the gzip of {}.
      EXPECT_EQ(r.wire_size, Gzip("{}", -1).value().size());
    } else {
      EXPECT_EQ(r.body, c.body);
    }
  }
}

TEST_F(ServicesTest, ReportConfigMasksSecretOptionsOnly) {
  // The key decides the masking: a non-empty value under a key starting with "secret-" is sent as
  // "secret". An empty value stays "", an absent one stays null, and the plain key "secret" does
  // not match because it lacks the hyphen. The bare key "secret-" does match. Source and the
  // sensitive flag go out unmasked, and the flag is not needed for masking.
  const std::map<std::string, ConfigElem> options = {
      {"secret-key", {"hunter2", "file", true}},
      {"secret-empty", {"", "", false}},
      {"secret-absent", {std::nullopt, "", false}},
      {"secret", {"shown", "", false}},
      {"secret-", {"x", "", false}},
      {"port", {"6379", "", false}},
  };
  // Kept to show that masking works on a copy and leaves the caller's options as they were.
  auto copy = options;
  ASSERT_TRUE(client_->Agents.ReportConfig(1, "a", options).ok());
  EXPECT_EQ(options, copy);
  EXPECT_EQ(Only().body,
            R"({"Elems":{"port":{"value":"6379"},"secret":{"value":"shown"},"secret-":{"value":"secret"},)"
            R"("secret-absent":{"value":null},"secret-empty":{"value":""},)"
            R"("secret-key":{"value":"secret","source":"file","sensitive":true}}})");
}

TEST_F(ServicesTest, EmptyCredentialTypeSendsNothing) {
  auto get = client_->Hosts.GetCredentials(1, "");
  auto set = client_->Hosts.SetCredentials(1, "", {{"a", "b"}});
  // Both typed results are viewed through their common base, so one loop can check them.
  const Outcome* outcomes[] = {&get, &set};
  for (const Outcome* out : outcomes) {
    ASSERT_TRUE(out->error);
    EXPECT_EQ(out->error->message, "empty host type");
    // No response is set because the call ended before any request was made.
    EXPECT_FALSE(out->response);
  }
  EXPECT_EQ(service_.RequestCount(), 0u);
}

TEST_F(ServicesTest, GetConfigAndCredentialsDecodeTheAnswer) {
  const std::string path = "/v2/hosts/1/agents/a/config";
  service_.Serve(path, {.body = R"({"info-freq":"2s","log-level":"6"})"});
  auto config = client_->Agents.GetConfig(1, "a");
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config.value, (StringMap{{"info-freq", "2s"}, {"log-level", "6"}}));

  for (const char* body : {"", "null"}) {
    service_.Serve(path, {.body = body});
    config = client_->Agents.GetConfig(1, "a");
    ASSERT_TRUE(config.ok()) << body;
    EXPECT_FALSE(config.value.has_value()) << body;
  }
  service_.Serve(path, {.body = "{}"});
  config = client_->Agents.GetConfig(1, "a");
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config.value, StringMap{});

  service_.Serve(path, {.status = 403, .body = R"({"error":"forbidden"})"});
  config = client_->Agents.GetConfig(1, "a");
  ASSERT_TRUE(config.error);
  EXPECT_THAT(config.error->message, HasSubstr("HTTP Status Code: 403 Forbidden"));
  EXPECT_EQ(config.response->status_code, 403);

  service_.Serve("/v2/hosts/1/credentials", {.body = R"({"user":"u","pass":"p","port":6380})"});
  auto creds = client_->Hosts.GetCredentials(1, "redis");
  ASSERT_TRUE(creds.error);
  EXPECT_THAT(creds.error->message, HasSubstr("cannot unmarshal number"));
  EXPECT_EQ(creds.value, (StringMap{{"pass", "p"}, {"port", ""}, {"user", "u"}}));
}

TEST_F(ServicesTest, ReadOnlyClientReportsNothingButStillFetches) {
  // Replaces the fixture's client. Reports must succeed without a request, while the GET at the
  // end must still go out, which the count of 1 confirms.
  client_ = NewClient("token", {.readOnly = true});
  Event e;
  ASSERT_TRUE(client_->Events.Create(e).ok());
  ASSERT_TRUE(client_->Hosts.ReportVariables(1, {{"a", "b"}}).ok());
  ASSERT_TRUE(client_->Agents.CheckIn(1, "a", {}).ok());
  EXPECT_EQ(service_.RequestCount(), 0u);
  ASSERT_TRUE(client_->Hosts.GetCredentials(1, "redis").ok());
  EXPECT_EQ(service_.RequestCount(), 1u);
}

}  // namespace
}  // namespace hm::api
