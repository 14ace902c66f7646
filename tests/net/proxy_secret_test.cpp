// Proxy URLs whose user information a parser cannot read (a password with
// an unescaped "/", "?", "#" or "@", a bad escape, a control character):
// no error text shows any piece of the password, whichever way the URL
// comes in: the proxy-uri option, HTTP_PROXY/HTTPS_PROXY, ALL_PROXY.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "net/env_proxy.h"
#include "net/http.h"
#include "net/net.h"
#include "net/proxy.h"
#include "net/url.h"
#include "peers.h"
#include "scoped_env.h"

namespace hm::net {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct Hostile {
  std::string uri;
  std::string password;  // as written in uri
};

// Each uses letters found nowhere else in the texts around it.
const std::vector<Hostile>& HostileProxies() {
  static const std::vector<Hostile> cases = {
      {"http://monitor:Zq?Wv-K0j@127.0.0.1:3128", "Zq?Wv-K0j"},
      {"http://monitor:Zq/Wv@127.0.0.1:3128", "Zq/Wv"},
      {"http://monitor:Zq#Wv@127.0.0.1:3128", "Zq#Wv"},
      {"https://monitor:Zq%zzWv@127.0.0.1:3128", "Zq%zzWv"},
      {"http://monitor:ZqWv%4@127.0.0.1:3128", "ZqWv%4"},
      {"http://monitor:Zq@Wv@127.0.0.1:x", "Zq@Wv"},
      {"http://monitor:Zq\tWv@127.0.0.1:3128", "Zq\tWv"},
      {"http://monitor:Zq Wv@127.0.0.1:3128", "Zq Wv"},
      {"http://monitor:Zq/Wv@[::1", "Zq/Wv"},
      {"http://Zq?Wv@127.0.0.1:3128", "Zq?Wv"},  // a user name alone
      {"socks5://monitor:Zq/Wv@127.0.0.1:1080", "Zq/Wv"},
      // Would read as the host "monitor" and port 97 unless refused.
      {"socks5://monitor:97/Zq@127.0.0.1:1080", "97/Zq"},
      {"http://monitor:97#Zq@127.0.0.1:3128", "97#Zq"},
      {"ftp://monitor:Zq?Wv@127.0.0.1:21", "Zq?Wv"},
      // Written without scheme, as the environment's values often are.
      {"monitor:Zq?Wv@127.0.0.1:3128", "Zq?Wv"},
      {"monitor:Zq%zzWv@127.0.0.1:3128", "Zq%zzWv"},
  };
  return cases;
}

// No three characters in a row of the password appear in text.
void ExpectNoPieceOf(const std::string& password, const std::string& text, const std::string& where) {
  for (size_t i = 0; i + 3 <= password.size(); ++i) {
    EXPECT_THAT(text, Not(HasSubstr(password.substr(i, 3)))) << where;
  }
}

TEST(ProxySecrets, ParseErrorsMaskTheUserInformation) {
  // The form of the messages; the table below checks only for leaks.
  EXPECT_EQ(ParseUrl("http://monitor:pa?ss-w0rd@127.0.0.1:3128").error().message,
            "parse \"http://xxxxx@127.0.0.1:3128\": invalid port xxxxx after host");
  EXPECT_EQ(ParseUrl("http://monitor:pa%zz@127.0.0.1:3128").error().message,
            "parse \"http://xxxxx@127.0.0.1:3128\": invalid URL escape xxxxx");
  // What lies past the last "@" is no secret.
  EXPECT_EQ(ParseUrl("http://u:p@h:x%zz").error().message,
            "parse \"http://xxxxx@h:x%zz\": invalid port \":x%zz\" after host");
  EXPECT_EQ(ParseUrl("http://h:x").error().message, "parse \"http://h:x\": invalid port \":x\" after host");
  EXPECT_EQ(
      ParseProxyUrl("socks5://u:97/Zq@127.0.0.1:1080").error().message,
      "parse \"socks5://xxxxx@127.0.0.1:1080\": \"@\" past the host: a user name or password must write \"/\", "
      "\"?\" and \"#\" as %2F, %3F and %23");
  auto escaped = ParseProxyUrl("http://monitor:pa%3Fss%2Fw%23rd%40@127.0.0.1:3128");
  ASSERT_TRUE(escaped) << escaped.error().message;
  EXPECT_EQ(escaped->password, "pa?ss/w#rd@");
  EXPECT_EQ(escaped->host, "127.0.0.1:3128");
  // A bare "user:password@host:port", as the environment often holds it.
  auto bare = EnvProxyRule("monitor:pa%3Fss@127.0.0.1:3128", "", "", false).ProxyFor("http", "api.example", "");
  ASSERT_TRUE(bare && *bare) << (bare ? "direct" : bare.error().message);
  EXPECT_EQ((*bare)->password, "pa?ss");
  EXPECT_EQ((*bare)->Redacted(), "http://monitor:xxxxx@127.0.0.1:3128");
  // Request URLs may carry an "@" in their path or query.
  EXPECT_TRUE(ParseUrl("http://api.example/v2/x?mail=a@b"));

  EXPECT_EQ(MaskUrlUserinfo("http://u:p/w@h:1/x"), "http://xxxxx@h:1/x");
  EXPECT_EQ(MaskUrlUserinfo("u:p?w@h:1"), "xxxxx@h:1");
  EXPECT_EQ(MaskUrlUserinfo("http://h:1/x"), "http://h:1/x");
  EXPECT_EQ(RedactUrlText("http://u:pw@h:1/x"), "http://u:xxxxx@h:1/x");
  EXPECT_EQ(RedactUrlText("http://u:p?w@h:1/x"), "http://xxxxx@h:1/x");
}

TEST(ProxySecrets, NoErrorTextShowsThePassword) {
  hm::testing::ProxyFreeEnv clean;
  for (const auto& c : HostileProxies()) {
    auto url = ParseProxyUrl(c.uri);
    ASSERT_FALSE(url) << c.uri;
    ExpectNoPieceOf(c.password, url.error().message, "ParseProxyUrl " + url.error().message);
    if (auto plain = ParseUrl(c.uri); !plain) ExpectNoPieceOf(c.password, plain.error().message, "ParseUrl");

    // The proxy-uri option.
    auto st = NetSetup(c.uri, false, false);
    ASSERT_FALSE(st) << c.uri;
    ExpectNoPieceOf(c.password, st.error().message, "NetSetup " + st.error().message);

    // HTTP_PROXY and HTTPS_PROXY: each request that would use them fails.
    {
      hm::testing::ProxyFreeEnv env({{"HTTP_PROXY", c.uri}, {"HTTPS_PROXY", c.uri}});
      ASSERT_TRUE(NetSetup("auto", false, false));
    }
    for (const char* target : {"http://api.example.invalid/v2/x", "https://api.example.invalid/v2/x"}) {
      HttpRequest req;
      req.url = target;
      auto r = Do(req);
      ASSERT_FALSE(r) << c.uri;
      EXPECT_THAT(r.error().message, HasSubstr("invalid proxy address")) << c.uri;
      ExpectNoPieceOf(c.password, r.error().message, "HTTP(S)_PROXY " + r.error().message);
    }

    // ALL_PROXY: an unreadable value is passed over, not dialled.
    {
      hm::testing::ProxyFreeEnv env({{"ALL_PROXY", c.uri}});
      auto direct = proxy::Direct();
      EXPECT_EQ(proxy::FromEnvironment(direct), direct) << c.uri;
    }
  }
  ASSERT_TRUE(NetSetup("", false, false));
}

TEST(ProxySecrets, ARequestUrlThatFailsToParseIsMasked) {
  HttpRequest req;
  req.url = "http://monitor:Zq?Wv@127.0.0.1:x/";
  auto r = Do(req);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, HasSubstr("parse \"http://xxxxx@127.0.0.1:x/\": "));
  ExpectNoPieceOf("Zq?Wv", r.error().message, r.error().message);
}

// The agent itself, from its command line and its environment.
class AgentProxySecrets : public ::testing::Test {
 protected:
  // Runs the agent to its exit; its exit code and standard error.
  std::pair<int, std::string> Run(std::vector<std::string> args, std::vector<std::string> env) {
    args.insert(args.begin(), {HM_AGENT_BINARY, "-host-id=7", "-api-token=tok", "-log-type=stderr",
                               "-log-dir=" + dir_.File("log"), "-lock-dir=" + dir_.File("lock"),
                               "-run-dir=" + dir_.File("run")});
    env.push_back("PATH=/usr/bin:/bin");
    std::string out = dir_.File("agent.err");
    hm::testing::ChildProcess agent(args, out, env);
    int code = agent.Wait(std::chrono::seconds(60));
    return {code, hm::testing::ReadFile(out)};
  }

  hm::testing::TempDir dir_;
};

TEST_F(AgentProxySecrets, FatalLinesShowNoPassword) {
  for (const char* uri : {"http://monitor:Zq?Wv-K0j@127.0.0.1:3128", "socks5://monitor:97/Zq@127.0.0.1:1080"}) {
    auto [code, err] = Run({"-fetch-config=false", std::string("-proxy-uri=") + uri}, {});
    EXPECT_EQ(code, 4) << err;
    EXPECT_THAT(err, HasSubstr("] bad proxy: parse \"")) << err;
    for (const char* piece : {"Zq", "Wv", "K0j", "97/"}) EXPECT_THAT(err, Not(HasSubstr(piece))) << err;
  }
  auto [code, err] = Run({"-proxy-uri=auto", "-api-uri=https://api.example.invalid"},
                         {"HTTPS_PROXY=monitor:Zq?Wv-K0j@127.0.0.1:3128"});
  EXPECT_EQ(code, 7) << err;
  EXPECT_THAT(err, HasSubstr("invalid proxy address \"xxxxx@127.0.0.1:3128\""));
  for (const char* piece : {"Zq", "Wv", "K0j"}) EXPECT_THAT(err, Not(HasSubstr(piece))) << err;
}

}  // namespace
}  // namespace hm::net
