#include "api/secgw.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/fake_gateway.h"
#include "net/net.h"

namespace hm::api::secgw {
namespace {

using ::hm::fakes::FakeGateway;
using ::hm::fakes::FakeService;
using ::testing::HasSubstr;

class SecGwTest : public ::testing::Test {
 protected:
  void SetUp() override { SetBaseURI(gw_.url()); }
  // Restores the proxy setting as well, since one test installs a proxy that refuses connections.
  void TearDown() override {
    SetBaseURI(std::string(kDefaultBaseURI));
    ASSERT_TRUE(net::NetSetup("", false, false).has_value());
  }

  FakeGateway gw_;
  // Built before SetUp runs, so the client has to pick up the base URI later than its own
  // construction.
  std::shared_ptr<Client> client_ = NewClient("");
};

TEST_F(SecGwTest, SaveSamplesSendsRecordsAndReadsHashes) {
  std::vector<QuerySample> in = {
      {"select 1", {R"({ "a" : [1, 2] })"}, "", ""},
      {"", {}, "no plan <here>", ""},
  };
  auto out = client_->Queries.SaveSamples(in);
  ASSERT_TRUE(out.ok()) << out.error->message;
  EXPECT_EQ(out.value.SampleIds, (std::vector<std::string>{"sg1", "sg2"}));
  EXPECT_EQ(out.value.Queued, 1);

  auto reqs = gw_.service().Requests(FakeGateway::kPath);
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  // The server trims the trailing blank of "Bearer ".
  EXPECT_EQ(client_->Headers().at("Authorization"), "Bearer ");
  EXPECT_EQ(r.header("Authorization"), "Bearer");
  EXPECT_EQ(r.header("User-Agent"), "halcyonmesh-go-sg-client/v0.1");
  EXPECT_EQ(r.header("Content-Encoding"), "gzip");
  // The plan is embedded as a JSON object, compacted; an empty plan is null.
  EXPECT_EQ(r.body, R"([{"text":"select 1","plan":{"a":[1,2]},"planErrMsg":""},)"
                    R"({"text":"","plan":null,"planErrMsg":"no plan \u003chere\u003e"}])");
}

TEST_F(SecGwTest, FailuresAreErrors) {
  // An invalid plan fails the request before anything is sent.
  auto bad = client_->Queries.SaveSamples({{"q", {"{not json"}, "", ""}});
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(gw_.service().RequestCount(), 0u);

  gw_.status = 500;
  auto err = client_->Queries.SaveSamples({{"q", {}, "", ""}});
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error->message, "HTTP Status Code: 500 Internal Server Error");
  EXPECT_TRUE(err.value.SampleIds.empty());

  // Nothing should listen at the target. The expected message shows that the client stopped at the
  // redirect instead of failing to connect there.
  gw_.service().Serve(FakeGateway::kPath, FakeService::Redirect(302, "http://127.0.0.1:1/elsewhere"));
  auto redirect = client_->Queries.SaveSamples({{"q", {}, "", ""}});
  ASSERT_FALSE(redirect.ok());
  EXPECT_THAT(redirect.error->message, HasSubstr("sg-client does not follow HTTP redirects"));
}

TEST_F(SecGwTest, AnswersThatCarryNoHashesAreErrors) {
  const struct {
    const char* body;
    std::string error;  // "" for none
  } cases[] = {
      {"", ""},
      {R"({"hashes":null,"known":null})", ""},
      {" \n", "EOF"},
      {"<html>oops</html>", "invalid JSON in answer: "},
      {"[]", "json: answer is not an object"},
      {R"({"hashes":"h"})", "json: hashes is not a list"},
      {R"({"hashes":[1]})", "json: a hash is not a string"},
      {R"({"queued":1.5})", "json: queued is not an integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    gw_.service().Serve(FakeGateway::kPath, FakeService::Answer{.body = c.body});
    auto out = client_->Queries.SaveSamples({{"q", {}, "", ""}});
    if (c.error.empty()) {
      EXPECT_TRUE(out.ok()) << out.error->message;
    } else {
      ASSERT_TRUE(out.error);
      EXPECT_THAT(out.error->message, ::testing::StartsWith(c.error));
    }
  }
}

TEST_F(SecGwTest, WithoutGzipTheBodyGoesPlainWithANewline) {
  auto plain = NewClient("", {.gzipEnabled = false});
  ASSERT_TRUE(plain->Queries.SaveSamples({{"q", {}, "", ""}}).ok());
  auto reqs = gw_.service().Requests(FakeGateway::kPath);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].has_header("Content-Encoding"));
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].body, "[{\"text\":\"q\",\"plan\":null,\"planErrMsg\":\"\"}]\n");
}

TEST_F(SecGwTest, ReadOnlyAnswersWithoutSending) {
  auto ro = NewClient("", {.readOnly = true});
  auto out = ro->Queries.SaveSamples({{"q", {}, "", ""}});
  EXPECT_TRUE(out.ok());
  EXPECT_TRUE(out.value.SampleIds.empty());
  EXPECT_EQ(gw_.service().RequestCount(), 0u);
}

TEST_F(SecGwTest, LoopbackGatewayBypassesConfiguredProxy) {
  // A proxy that refuses every connection: only a direct request succeeds.
  ASSERT_TRUE(net::NetSetup("http://127.0.0.1:1", false, false).has_value());
  for (std::string host : {"127.0.0.1", "localhost"}) {
    // The same server is reached by address and by name, so both spellings must skip the proxy.
    SetBaseURI("http://" + host + ":" + std::to_string(gw_.service().port()));
    auto out = client_->Queries.SaveSamples({{"q", {}, "", ""}});
    EXPECT_TRUE(out.ok()) << host << ": " << out.error->message;
  }
}

TEST(SecGwLoopback, Hosts) {
  for (const char* h :
       {"127.0.0.1", "127.255.3.4", "::1", "0:0::1", "localhost", "LOCALHOST.", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(IsLoopbackHost(h)) << h;
  }
  for (const char* h : {"128.0.0.1", "10.0.0.1", "::2", "localhost.example", "127.0.0.1.example", "", "gw"}) {
    EXPECT_FALSE(IsLoopbackHost(h)) << h;
  }
}

}  // namespace
}  // namespace hm::api::secgw
