#include "agent/bootstrap/variations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent/bootstrap/bindings.h"
#include "log/log.h"
#include "log_capture.h"
#include "peers.h"

namespace hm::agent::bootstrap {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsSubsetOf;
using ::testing::Not;

// host:port of every entry, "-" for a cleared one.
std::vector<std::string> Addresses(const std::vector<Creds>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) {
    out.push_back(c.empty() ? "-" : CredValue(c, "host") + ":" + CredValue(c, "port"));
  }
  return out;
}

// host:port/user/pass of every entry.
std::vector<std::string> Endpoints(const std::vector<Creds>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) {
    out.push_back(CredValue(c, "host") + ":" + CredValue(c, "port") + "/" + CredValue(c, "user") + "/" +
                  CredValue(c, "pass"));
  }
  return out;
}

Creds HostPortCreds(std::string host, std::string port) {
  return Creds{{"host", std::move(host)}, {"port", std::move(port)}};
}

const std::vector<std::string> kOneEmpty{""};

// The logger's lines, at DEBUG.
class LogCaptureTest : public ::testing::Test {
 protected:
  std::string Output() const { return log_.Text(); }

  hm::testing::LogCapture log_{log::kDebug};
  std::string pid_ = hm::testing::LogCapture::Pid();
};

TEST(EndpointVariationsTest, LocalHostWithBindingOnOtherPort) {
  Creds creds = HostPortCreds("localhost", "6379");
  creds["user"] = "u";
  creds["db"] = "2";
  auto got = EndpointVariations(creds, "127.0.0.1:6380");
  EXPECT_THAT(Addresses(got), ElementsAre("localhost:6379", "127.0.0.1:6379", "127.0.0.1:6380", "::1:6379",
                                          "::1:6380", "localhost:6380"));
  for (const auto& v : got) {
    EXPECT_EQ(CredValue(v, "user"), "u");
    EXPECT_EQ(CredValue(v, "db"), "2");
  }
}

TEST(EndpointVariationsTest, Table) {
  struct Case {
    Creds creds;
    std::string binding;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {HostPortCreds("db1", "6379"), "10.0.0.5:6380", {"db1:6379", "db1:6380", "10.0.0.5:6379", "10.0.0.5:6380"}},
      // A wildcard host becomes every local name, but only per binding item.
      {HostPortCreds("0.0.0.0", "6379"), "", {"0.0.0.0:6379"}},
      {HostPortCreds("%", "6379"), "0.0.0.0:6379", {"%:6379", "127.0.0.1:6379", "::1:6379", "localhost:6379"}},
      {HostPortCreds("::1", "6379"), "[::1]:6379", {"::1:6379", "127.0.0.1:6379", "localhost:6379"}},
      // Port 4567 among several items is skipped; alone it is used.
      {HostPortCreds("db1", "6379"), "10.0.0.9:4567,10.0.0.5:6379", {"db1:6379", "10.0.0.5:6379"}},
      {HostPortCreds("db1", "6379"), "10.0.0.9:4567", {"db1:6379", "db1:4567", "10.0.0.9:6379", "10.0.0.9:4567"}},
      // No host: only the binding's hosts.
      {HostPortCreds("", "6379"),
       "10.0.0.5:6379,10.0.0.6:6380",
       {"10.0.0.5:6379", "10.0.0.6:6379", "10.0.0.6:6380"}},
      {HostPortCreds("", ""), "", {}},
      {HostPortCreds("db1", ""), "not a binding", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(CredValue(c.creds, "host") + ":" + CredValue(c.creds, "port") + " with " + c.binding);
    EXPECT_THAT(Addresses(EndpointVariations(c.creds, c.binding)), ElementsAreArray(c.want));
  }
}

TEST(ParseBindingsItemsTest, HostEndsAtLastColonBeforeDigits) {
  auto got = parseBindings("127.0.0.1:6379,[::1]:6380, db:1 ,nope,:5,a:b:7x,1:2:3");
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& hp : got) pairs.emplace_back(hp.host, hp.port);
  EXPECT_THAT(pairs, ElementsAre(std::pair{"127.0.0.1", "6379"}, std::pair{"[::1]", "6380"}, std::pair{" db", "1"},
                                 std::pair{"", "5"}, std::pair{"a:b", "7"}, std::pair{"1:2", "3"}));
  EXPECT_TRUE(parseBindings("").empty());
}

TEST(CredentialVariationsTest, GivenCredentialsThenExtrasThatDiffer) {
  struct Case {
    std::string user, pass;
    std::vector<std::string> extraUsers, extraPasswords;
    std::vector<std::string> want;  // user/pass
  };
  const Case cases[] = {
      {"U", "W", kOneEmpty, kOneEmpty, {"U/W", "U/", "/W", "/"}},
      {"", "W", kOneEmpty, kOneEmpty, {"/W", "/"}},
      {"", "", kOneEmpty, kOneEmpty, {"/"}},
      {"U", "", {"", "U", "admin"}, {"x"}, {"U/", "U/x", "/", "/x", "admin/", "admin/x"}},
      {"", "", {"a", "b"}, {"p"}, {"a/p", "b/p"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user + "/" + c.pass);
    Creds creds = HostPortCreds("h", "1");
    creds["user"] = c.user;
    creds["pass"] = c.pass;
    std::vector<std::string> got;
    for (const auto& v : credentialVariations(creds, c.extraUsers, c.extraPasswords)) {
      EXPECT_EQ(CredValue(v, "host"), "h");
      got.push_back(CredValue(v, "user") + "/" + CredValue(v, "pass"));
    }
    EXPECT_THAT(got, ElementsAreArray(c.want));
  }
}

TEST(EndpointScoreAPITest, Table) {
  Creds local{{"host", "localhost"}, {"port", "6379"}, {"user", "u"}, {"pass", "p"}};
  Creds remote{{"host", "db1.example"}, {"port", "6379"}, {"user", "u"}, {"pass", "p"}};
  auto v = [](std::string host, std::string port, std::string user, std::string pass) {
    return Creds{{"host", host}, {"port", port}, {"user", user}, {"pass", pass}};
  };
  struct Case {
    const Creds* base;
    Creds v;
    uint32_t want;
  };
  const Case cases[] = {
      {&local, v("localhost", "6379", "u", "p"), 8 + 1 + 48},
      {&local, v("127.0.0.1", "6379", "u", ""), 2 + 1 + 32},
      {&local, v("::1", "6380", "", ""), 0 + 0 + 16},
      {&local, v("::1", "6380", "x", "p"), 0},
      {&remote, v("db1.example", "6379", "u", "p"), 256 + 1 + 48},
      {&remote, v("db2", "6380", "u", "p"), 192 + 48},
      {&remote, v("10.0.0.1", "6379", "other", ""), 64 + 1 + 16},
      {&remote, v("[fe80::1]", "6379", "u", "q"), 0 + 1 + 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Endpoints({c.v})[0]);
    EXPECT_EQ(endpointScoreAPI(*c.base, c.v), c.want);
  }
}

TEST(HostPortMatchesBindingTest, Table) {
  struct Case {
    std::string binding, host, port;
    BindingMatch want;
  };
  const Case cases[] = {
      // Loopback names and wildcard addresses all compare as 127.0.0.1.
      {"0.0.0.0:6379", "localhost", "6379", {true, true, true}},
      {"0.0.0.0:6379", "127.0.0.1", "6379", {true, true, true}},
      {"0.0.0.0:6379", "::1", "6379", {true, true, true}},
      {"[::]:6379", "localhost", "6379", {true, true, true}},
      {"0.0.0.0:6379", "0.0.0.0", "6379", {false, true, false}},
      // Host names in the binding never match.
      {"localhost:6379", "localhost", "6379", {false, false, false}},
      {"db1:6379", "db1", "6379", {false, false, false}},
      {" 10.0.0.1:6379 ,, 10.0.0.2:6380 ", "10.0.0.2", "6379", {true, true, false}},
      {"10.0.0.1:6379,10.0.0.2:6380", "10.0.0.2", "6380", {true, true, true}},
      {"[fe80::1]:6379", "fe80::1", "6379", {true, true, true}},
      // A port that is not 1..65535 matches nothing, even truncated to 16 bits.
      {"10.0.0.1:6379", "10.0.0.1", "x", {true, false, false}},
      {"10.0.0.1:6379", "10.0.0.1", "", {true, false, false}},
      {"10.0.0.1:0", "10.0.0.1", "0", {true, false, false}},
      {"10.0.0.1:0", "10.0.0.1", "65536", {true, false, false}},
      {"10.0.0.1:6379", "10.0.0.1", "6379x", {true, false, false}},
      {"", "localhost", "6379", {false, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.binding + " / " + c.host + ":" + c.port);
    BindingMatch got = hostPortMatchesBinding(c.binding, c.host, c.port);
    EXPECT_EQ(got.host, c.want.host);
    EXPECT_EQ(got.port, c.want.port);
    EXPECT_EQ(got.both, c.want.both);
  }
}

TEST(EndpointScoreBindingTest, Table) {
  struct Case {
    std::string binding, host, port;
    uint32_t want;
  };
  const Case cases[] = {
      {"0.0.0.0:6379", "127.0.0.1", "6379", 1 + 16 + 32},
      {"0.0.0.0:6379", "::1", "6379", 1 + 8 + 32},
      {"0.0.0.0:6379", "localhost", "6379", 1 + 4 + 32},
      {"0.0.0.0:6379", "localhost", "6380", 4},
      {"0.0.0.0:6379", "db1", "6379", 1},
      {"10.0.0.1:6379", "10.0.0.1", "6379", 1 + 2 + 32},
      {"10.0.0.1:6379,10.0.0.2:6380", "10.0.0.1", "6380", 1 + 2},
      // Invalid ports: host points only.
      {"127.0.0.1:0", "127.0.0.1", "65536", 16},
      {"0.0.0.0:6379", "::1", "abc", 8},
      {"10.0.0.1:6379", "10.0.0.1", "0", 2},
      {"0.0.0.0:6379", "db1", "abc", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.binding + " / " + c.host + ":" + c.port);
    EXPECT_EQ(endpointScoreBinding(c.binding, HostPortCreds(c.host, c.port)), c.want);
  }
}

TEST(PrioritizedEndpointVariationsTest, PasswordOnlyCredentialsRankedByCloseness) {
  Creds creds{{"host", "localhost"}, {"port", "6379"}, {"user", ""}, {"pass", "W"}};
  auto got = PrioritizedEndpointVariations(creds, "127.0.0.1:6380", kOneEmpty, kOneEmpty);
  EXPECT_THAT(Endpoints(got),
              ElementsAre("localhost:6379//W", "localhost:6380//W", "127.0.0.1:6379//W", "127.0.0.1:6380//W",
                          "::1:6379//W", "::1:6380//W", "localhost:6379//", "localhost:6380//", "127.0.0.1:6379//",
                          "127.0.0.1:6380//", "::1:6379//", "::1:6380//"));
  std::vector<uint32_t> scores;
  for (const auto& v : got) scores.push_back(endpointScoreAPI(creds, v));
  EXPECT_THAT(scores, ElementsAre(57, 56, 51, 50, 49, 48, 41, 40, 35, 34, 33, 32));
}

TEST(PrioritizedEndpointVariationsTest, EnvironmentWithBindingRanksByBindingFirst) {
  Creds creds{{"host", "localhost"}, {"port", "6379"}, {"pass", "W"}, {"source", "environment"}};
  auto got = PrioritizedEndpointVariations(creds, "127.0.0.1:6380", kOneEmpty, kOneEmpty);
  EXPECT_THAT(Endpoints(got),
              ElementsAre("127.0.0.1:6380//W", "127.0.0.1:6380//", "::1:6380//W", "::1:6380//",
                          "localhost:6380//W", "localhost:6380//", "127.0.0.1:6379//W", "127.0.0.1:6379//",
                          "::1:6379//W", "::1:6379//", "localhost:6379//W", "localhost:6379//"));
}

TEST(PrioritizedEndpointVariationsTest, FileCredentialsAreNotVariedInUserOrPassword) {
  Creds creds{{"host", "localhost"}, {"port", "6379"}, {"user", "u"}, {"pass", "p"}, {"source", "file"}};
  auto got = PrioritizedEndpointVariations(creds, "127.0.0.1:6380", {"", "admin"}, {"", "x"});
  EXPECT_THAT(Endpoints(got), ElementsAre("127.0.0.1:6380/u/p", "::1:6380/u/p", "localhost:6380/u/p",
                                          "127.0.0.1:6379/u/p", "::1:6379/u/p", "localhost:6379/u/p"));
}

TEST(PrioritizedEndpointVariationsTest, EqualScoresKeepGenerationOrder) {
  // Twenty binding hosts give four tiers of twenty equal scores each; a
  // list this long is past where an unstable sort still happens to keep order.
  std::string binding;
  for (int i = 1; i <= 20; ++i) binding += fmt::format("{}10.0.0.{}:6379", i > 1 ? "," : "", i);
  Creds creds{{"host", "db1"}, {"port", "6379"}, {"user", "u"}, {"pass", "p"}};
  auto got = PrioritizedEndpointVariations(creds, binding, kOneEmpty, kOneEmpty);

  // db1: 305, 289, 273, 257; then the binding hosts at 113, 97, 81, 65.
  std::vector<std::string> want{"db1:6379/u/p", "db1:6379/u/", "db1:6379//", "db1:6379//p"};
  for (std::string tier : {"/u/p", "/u/", "//", "//p"}) {
    for (int i = 1; i <= 20; ++i) want.push_back(fmt::format("10.0.0.{}:6379{}", i, tier));
  }
  EXPECT_THAT(Endpoints(got), ElementsAreArray(want));
}

TEST(PrioritizedEndpointVariationsTest, EmptyBaseKeepsGenerationOrder) {
  // db9 would outscore 10.0.0.5 (a bare name against a dotted one) if sorted.
  auto got = PrioritizedEndpointVariations(Creds{{"db", "0"}}, "10.0.0.5:6380,db9:6381", kOneEmpty, kOneEmpty);
  EXPECT_THAT(Endpoints(got), ElementsAre("10.0.0.5:6380//", "db9:6381//"));
  EXPECT_LT(endpointScoreAPI(Creds{}, got[0]), endpointScoreAPI(Creds{}, got[1]));

  EXPECT_TRUE(PrioritizedEndpointVariations(Creds{}, "", kOneEmpty, kOneEmpty).empty());
}

class PruneEndpointsTest : public LogCaptureTest {};

TEST_F(PruneEndpointsTest, RefusedConnectionSkipsSameHostAndPort) {
  const std::vector<Creds> list{HostPortCreds("localhost", "6379"), HostPortCreds("localhost", "6380"),
                                HostPortCreds("127.0.0.1", "6379"), HostPortCreds("localhost", "6379"),
                                HostPortCreds("::1", "6379")};
  // The cause decides, whatever the text says.
  for (const Error& err :
       {Error("dial tcp [::1]:6379: connect: connection refused", "*net.OpError", Cause::ConnectionRefused),
        Error("Get \"http://x\": dial tcp: connection refused", "*url.Error", Cause::ConnectionRefused),
        Error("the server would not take the call", "*net.OpError", Cause::ConnectionRefused)}) {
    SCOPED_TRACE(err.message);
    auto pruned = list;
    PruneEndpoints(pruned, 0, err);
    EXPECT_THAT(Addresses(pruned),
                ElementsAre("localhost:6379", "localhost:6380", "127.0.0.1:6379", "-", "::1:6379"));
  }
  EXPECT_THAT(Output(), HasSubstr("[DEBUG] " + pid_ + "Connection refused trying to connect to localhost:6379\n"));
}

TEST_F(PruneEndpointsTest, NameResolutionFailureSkipsHostOnEveryPort) {
  std::vector<Creds> list{HostPortCreds("db1", "6379"), HostPortCreds("db2", "6379"), HostPortCreds("db1", "6379"),
                          HostPortCreds("db1", "6380"), HostPortCreds("db2", "6380")};
  PruneEndpoints(list, 2, Error("dial tcp: lookup db1: no such host", "*net.OpError", Cause::NameResolution));
  EXPECT_THAT(Addresses(list), ElementsAre("db1:6379", "db2:6379", "db1:6379", "-", "db2:6380"));
  EXPECT_THAT(Output(), HasSubstr("[DEBUG] " + pid_ + "DNS error trying to connect to db1\n"));
}

TEST_F(PruneEndpointsTest, OtherErrorsPruneNothing) {
  const std::vector<Creds> list{HostPortCreds("db1", "6379"), HostPortCreds("db1", "6379")};
  // Texts that name a refusal or a failed lookup, without the cause, too.
  for (const Error& err : {Error("dial tcp 10.0.0.1:6379: i/o timeout", "*net.OpError", Cause::Timeout),
                           Error("WRONGPASS invalid username-password pair", "redis.Error"), Error("EOF"),
                           Error("Get \"http://x\": dial tcp: connection refused", "*url.Error"),
                           Error("ERR upstream: connection refused", "redis.Error"),
                           Error("dial tcp: lookup db1: no such host", "*net.OpError")}) {
    auto pruned = list;
    PruneEndpoints(pruned, 0, err);
    EXPECT_EQ(pruned, list) << err.message;
  }
  auto pruned = list;
  EXPECT_THROW(PruneEndpoints(pruned, 2, Error("x", "e", Cause::ConnectionRefused)), Fault);
  EXPECT_EQ(Output(), "");
}

TEST(LoggingDSNTest, MasksPassword) {
  Creds creds{{"user", "u"}, {"pass", "s3cret"}, {"host", "h"}, {"port", "6379"}, {"db", "0"}};
  EXPECT_EQ(LoggingDSN(creds, true), "u:****@h:6379/0");
  EXPECT_EQ(LoggingDSN(creds, false), "u:s3cret@h:6379/0");
  EXPECT_EQ(LoggingDSN(HostPortCreds("h", "1"), true), ":***@h:1/");
  EXPECT_EQ(LoggingDSN(Creds{}, false), ":@:/");
}

class ConnLogTest : public LogCaptureTest {};

TEST_F(ConnLogTest, SuccessAndFailureLinesHideThePassword) {
  Creds creds{{"user", "u"}, {"pass", "s3cret"}, {"host", "h"}, {"port", "6379"}, {"db", "0"}};
  LogConnSuccess(creds, 0, "0", "");
  LogConnSuccess(creds, 2, "", "; tls");
  LogConnSuccess(creds, 1, "3", "");
  LogConnFailure("connection failed for ", "; will try up to 5 variations to find usable connection parameters",
                 creds,
                 Error("dial tcp h:6379: connect: connection refused", "*net.OpError", Cause::ConnectionRefused));
  LogConnFailure("(variation 3) failed for ", "", HostPortCreds("h", "6380"), Error("EOF", "*errors.errorString"));

  std::string out = Output();
  EXPECT_THAT(out, HasSubstr("[INFO] " + pid_ + "authenticated with creds u:****@h:6379/0\n"));
  EXPECT_THAT(out, HasSubstr(
                       "[INFO] " + pid_ +
                       "(variation 2) authenticated with creds u:****@h:6379/0 (original db was <empty>); tls\n"));
  EXPECT_THAT(out, HasSubstr("[INFO] " + pid_ +
                             "(variation 1) authenticated with creds u:****@h:6379/0 (original db was 3)\n"));
  EXPECT_THAT(out,
              HasSubstr("[WARN] " + pid_ +
                        "connection failed for u:****@h:6379/0 with *net.OpError: dial tcp h:6379: connect: "
                        "connection refused; will try up to 5 variations to find usable connection parameters\n"));
  EXPECT_THAT(out, HasSubstr("[WARN] " + pid_ +
                             "(variation 3) failed for :***@h:6380/ with *errors.errorString: EOF\n"));
  EXPECT_THAT(out, Not(HasSubstr("s3cret")));
}

TEST(ParseBindingsTest, Table) {
  struct Case {
    std::string text;
    bool valid;
    std::vector<std::string> bind;
    std::string ns;
  };
  const Case cases[] = {
      {"127.0.0.1:6379", true, {"127.0.0.1:6379"}, ""},
      {"0:6379,[::ffff:10.0.0.1]:6380,[fe80::1]:6379,fe80::2:1",
       true,
       {"[::]:6379", "10.0.0.1:6380", "[fe80::1]:6379", "[fe80::2]:1"},
       ""},
      {"name@(127.0.0.1:6379)", true, {"127.0.0.1:6379"}, "name"},
      {"ns@(10.0.0.2:1,10.0.0.1:2)", true, {"10.0.0.2:1", "10.0.0.1:2"}, "ns"},
      {"@(127.0.0.1:6379)", false, {}, ""},
      {"name@(127.0.0.1:6379", false, {}, ""},
      {"name@()", false, {}, ""},
      {"name@127.0.0.1:6379", false, {}, ""},
      {"a@(b@(127.0.0.1:6379))", false, {}, ""},
      {"127.0.0.1:6379,localhost:6379", false, {}, ""},
      {"127.0.0.1:6379,", false, {}, ""},
      {"127.0.0.1:70000", false, {}, ""},
      {"", false, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseBindings(c.text, false);
    ASSERT_EQ(got.has_value(), c.valid);
    if (!got) continue;
    EXPECT_THAT(got->bind, ElementsAreArray(c.bind));
    EXPECT_EQ(got->ns, c.ns);
  }
}

TEST(ParseBindingsTest, ResolveExpandsHostNamesAndSorts) {
  auto got = ParseBindings("localhost:6379,10.0.0.2:1", true);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(std::is_sorted(got->bind.begin(), got->bind.end()));
  EXPECT_THAT(got->bind, ::testing::Contains("127.0.0.1:6379"));
  EXPECT_THAT(got->bind, ::testing::Contains("10.0.0.2:1"));
  EXPECT_THAT(got->bind, IsSubsetOf({"127.0.0.1:6379", "[::1]:6379", "10.0.0.2:1"}));

  // An item that yields no address empties the list (no lookup for a blank).
  EXPECT_FALSE(ParseBindings("10.0.0.2:1,bad host:6379", true).has_value());
  EXPECT_TRUE(sanitizedBinds({"10.0.0.2:1", "x y:1"}, true).empty());
}

TEST(NormalizeBindingOptionTest, ReplacesValidListAndKeepsTheRest) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"0:6379,10.0.0.1:6380", "[::]:6379,10.0.0.1:6380"},
      {"[::ffff:127.0.0.1]:6379", "127.0.0.1:6379"},
      {"localhost:6379", "localhost:6379"},
      {"name@(127.0.0.1:6379", "name@(127.0.0.1:6379"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string binding = c.in;
    NormalizeBindingOption(binding);
    EXPECT_EQ(binding, c.want) << c.in;
  }
}

TEST(NormalizeBindingOptionDeathTest, NamespaceIsFatal) {
  log::detail::ResetForTest();
  EXPECT_EXIT(
      {
        std::string binding = "name@(127.0.0.1:6379)";
        NormalizeBindingOption(binding);
      },
      ::testing::ExitedWithCode(1),
      "\\[FATAL\\] pid\\[[0-9]+\\] invalid binding namespace name@\\(127.0.0.1:6379\\)\n");
}

}  // namespace
}  // namespace hm::agent::bootstrap
