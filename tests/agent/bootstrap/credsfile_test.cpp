#include "agent/bootstrap/credsfile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "peers.h"

namespace hm::agent::bootstrap {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class CredsFileTest : public ::testing::Test {
 protected:
  // Loads a credentials file holding content.
  LoadedCreds Load(const std::string& content) {
    std::string path = dir_.File("creds.json");
    hm::testing::WriteFile(path, content);
    return newCredsContainer(path);
  }

  hm::testing::TempDir dir_;
};

TEST_F(CredsFileTest, EmptyPathGivesEmptyContainer) {
  LoadedCreds got = newCredsContainer("");
  ASSERT_NE(got.container, nullptr);
  EXPECT_TRUE(got.status.has_value());
  EXPECT_EQ(got.container->Len(), 0u);
  EXPECT_EQ(got.container->GetCredsForHostPort({"*", "*"}), std::nullopt);
}

TEST_F(CredsFileTest, ContentWithoutCredentialsIsNoError) {
  for (const char* content : {"", " \n\t\r ", "{}", "  {  }\n"}) {
    SCOPED_TRACE(content);
    LoadedCreds got = Load(content);
    ASSERT_NE(got.container, nullptr);
    EXPECT_TRUE(got.status.has_value()) << got.status.error().message;
    EXPECT_EQ(got.container->Len(), 0u);
    EXPECT_EQ(got.container->GetCredsForHostPort({"", ""}), std::nullopt);
  }
}

TEST_F(CredsFileTest, MalformedContentGivesErrorAndEmptyContainer) {
  struct Case {
    std::string content;
    std::string message;  // exact, or a part of it when partial
    bool partial = false;
  };
  const Case cases[] = {
      {"[{\"user\": \"a\"}]", "invalid json (does not start with '{')"},
      {"user=monitor", "invalid json (does not start with '{')"},
      // A number makes the object not flat; read as keyed, "port" is no object.
      {R"({"user": "monitor", "port": 6379})", R"(json: cannot unmarshal number into credentials of "port")"},
      {R"({"db1:6379": {"user": "m", "port": 6379}})",
       R"(json: cannot unmarshal number into credential "port" of "db1:6379")"},
      {R"({"db1:6379": ["monitor"]})", R"(json: cannot unmarshal array into credentials of "db1:6379")"},
      {R"({"db1:6379": {"user": {"name": "m"}}})",
       R"(json: cannot unmarshal object into credential "user" of "db1:6379")"},
      {R"({"user": "monitor"} trailing)", "syntax error", true},
      {R"({"user": "monitor",})", "syntax error", true},
      {R"({" : 6379": {"user": "m"}})", R"(invalid host:port " : 6379" (extra spaces))"},
      {R"({"db1": {"user": "m"}})", R"(invalid host:port "db1" (expected ':'))"},
      {R"({"db1:6379,db2:6379": {"user": "m"}})", R"(invalid host:port "db1:6379,db2:6379" (unexpected ','))"},
      {R"({"db1:6379": {"user": "m"}, "bad\tkey": {}})", R"(invalid host:port "bad\tkey" (expected ':'))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    LoadedCreds got = Load(c.content);
    ASSERT_NE(got.container, nullptr);
    ASSERT_FALSE(got.status.has_value());
    if (c.partial) {
      EXPECT_THAT(got.status.error().message, HasSubstr(c.message));
    } else {
      EXPECT_EQ(got.status.error().message, c.message);
    }
    EXPECT_EQ(got.container->Len(), 0u);
    EXPECT_EQ(got.container->GetCredsForHostPort({"db1", "6379"}), std::nullopt);
  }
}

TEST_F(CredsFileTest, ParseErrorsDoNotQuoteTheFile) {
  for (const char* content : {R"({"pass": "s3cret)", R"({"pass": s3cret})", R"({"pass": "s3cret" "x"})"}) {
    SCOPED_TRACE(content);
    LoadedCreds got = Load(content);
    ASSERT_FALSE(got.status.has_value());
    EXPECT_THAT(got.status.error().message, Not(HasSubstr("s3cret")));
    EXPECT_THAT(got.status.error().message, Not(HasSubstr("json.exception")));
  }
}

TEST_F(CredsFileTest, UnreadableFileGivesReadError) {
  std::string missing = dir_.File("missing.json");
  LoadedCreds got = newCredsContainer(missing);
  ASSERT_NE(got.container, nullptr);
  ASSERT_FALSE(got.status.has_value());
  EXPECT_EQ(got.status.error().message, "open " + missing + ": no such file or directory");
  EXPECT_EQ(got.status.error().kind, "*fs.PathError");
  EXPECT_EQ(got.container->Len(), 0u);

  // A directory opens but cannot be read.
  got = newCredsContainer(dir_.path().string());
  ASSERT_FALSE(got.status.has_value());
  EXPECT_EQ(got.status.error().message, "read " + dir_.path().string() + ": is a directory");
  EXPECT_EQ(got.container->Len(), 0u);
}

TEST_F(CredsFileTest, FlatObjectAppliesToEveryServer) {
  LoadedCreds got = Load(R"(  {"user": "monitor", "pass": "pw", "port": "6380", "custom": "kept", "db": null}  )");
  ASSERT_TRUE(got.status.has_value()) << got.status.error().message;
  EXPECT_EQ(got.container->Len(), 1u);
  const Creds want{{"user", "monitor"}, {"pass", "pw"}, {"port", "6380"}, {"custom", "kept"}, {"db", ""}};
  EXPECT_EQ(got.container->GetCredsForHostPort({"db1", "6379"}), want);
  EXPECT_EQ(got.container->GetCredsForHostPort({"", ""}), want);
  EXPECT_EQ(got.container->String(), "map[{* *}:map[custom:kept db: pass:pw port:6380 user:monitor]]");
}

TEST_F(CredsFileTest, KeyedObjectPicksTheKeyWithFewestWildcards) {
  LoadedCreds got = Load(R"({
    "*:*":              {"user": "any"},
    "10.0.0.5:*":       {"user": "host5"},
    "10.0.0.5:6380":    {"user": "exact"},
    "*:6379":           {"user": "port6379"},
    " db1 : 7000 ":     {"user": "trimmed"},
    "::1:6379":         {"user": "v6"},
    "[fe80::1]:6379":   {"user": "bracketed"}
  })");
  ASSERT_TRUE(got.status.has_value()) << got.status.error().message;
  EXPECT_EQ(got.container->Len(), 7u);

  struct Case {
    HostPort lookup;
    std::string user;  // empty: no credentials
  };
  const Case cases[] = {
      {{"10.0.0.5", "6380"}, "exact"},      {{"10.0.0.5", "6381"}, "host5"},      // one wildcard beats two
      {{"10.0.0.6", "6380"}, "any"},        {{"10.0.0.6", "6379"}, "port6379"},
      {{"db1", "7000"}, "trimmed"},         {{"::1", "6379"}, "v6"},
      {{"[fe80::1]", "6379"}, "bracketed"}, {{"", ""}, "any"},                    // only the catch-all fits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lookup.host + " " + c.lookup.port);
    auto creds = got.container->GetCredsForHostPort(c.lookup);
    ASSERT_TRUE(creds.has_value());
    EXPECT_EQ(CredValue(*creds, "user"), c.user);
  }
}

TEST_F(CredsFileTest, KeyedWithoutCatchAllMatchesOnlyFittingKeys) {
  LoadedCreds got = Load(R"({"db1:*": {"user": "a"}, "*:6379": {"user": "b"}})");
  ASSERT_TRUE(got.status.has_value()) << got.status.error().message;
  EXPECT_EQ(got.container->GetCredsForHostPort({"", ""}), std::nullopt);
  EXPECT_EQ(got.container->GetCredsForHostPort({"db2", "6380"}), std::nullopt);
  EXPECT_EQ(CredValue(*got.container->GetCredsForHostPort({"db1", "1"}), "user"), "a");
  EXPECT_EQ(CredValue(*got.container->GetCredsForHostPort({"db2", "6379"}), "user"), "b");
  EXPECT_EQ(got.container->String(), "map[{* 6379}:map[user:b] {db1 *}:map[user:a]]");
}

TEST_F(CredsFileTest, LookupReturnsACopy) {
  LoadedCreds got = Load(R"({"*:*": {"user": "monitor"}})");
  ASSERT_TRUE(got.status.has_value());
  auto first = got.container->GetCredsForHostPort({"h", "1"});
  ASSERT_TRUE(first.has_value());
  (*first)["user"] = "changed";
  (*first)["pass"] = "added";
  EXPECT_EQ(got.container->GetCredsForHostPort({"h", "1"}), (Creds{{"user", "monitor"}}));
}

TEST(GetHostPortFromBindingTest, SplitsAtLastColonAndTrims) {
  struct Case {
    std::string text;
    std::string host, port, error;
  };
  const Case cases[] = {
      {"db1: 6379", "db1", "6379", ""},
      {" db1 :\t6379 ", "db1", "6379", ""},
      {"::1:6379", "::1", "6379", ""},
      {"[::1]:6379", "[::1]", "6379", ""},
      {"*:*", "*", "*", ""},
      {" : 6379", "", "", "extra spaces"},
      {"db1:  ", "", "", "extra spaces"},
      {"db1", "", "", "expected ':'"},
      {":6379", "", "", "expected ':'"},
      {"db1:", "", "", "expected ':'"},
      {"", "", "", "expected ':'"},
      {"db1:6379,", "", "", "unexpected ','"},
      {",", "", "", "unexpected ','"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = GetHostPortFromBinding(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(got->host, c.host);
      EXPECT_EQ(got->port, c.port);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

}  // namespace
}  // namespace hm::agent::bootstrap
