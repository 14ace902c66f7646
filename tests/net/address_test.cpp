#include "net/address.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "net/dial.h"
#include "net/uptime.h"
#include "net/url.h"

namespace hm::net {
namespace {

TEST(GetIP, AcceptsLiteralsWithOptionalBrackets) {
  struct Case {
    const char* in;
    const char* want;  // "" for none
    int size;
  } cases[] = {
      {"10.0.0.1", "10.0.0.1", 4},
      {"[10.0.0.1]", "10.0.0.1", 4},
      {"::ffff:10.0.0.1", "10.0.0.1", 4},  // IPv4-mapped reads as IPv4
      {"[::ffff:10.0.0.1]", "10.0.0.1", 4},
      {"fe80::1", "fe80::1", 16},
      {"[FE80:0:0:0:0:0:0:1]", "fe80::1", 16},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", 16},  // the first longest zero run
      {"::", "::", 16},
      {"::1", "::1", 16},
      {"1:0:1:0:1:0:1:0", "1:0:1:0:1:0:1:0", 16},  // no run of two
      {"[10.0.0.1", "", 0},
      {"10.0.0", "", 0},
      {"010.0.0.1", "", 0},
      {"fe80::1%eth0", "", 0},
      {"localhost", "", 0},
      {"1", "", 0},
      {"", "", 0},
  };
  for (const auto& c : cases) {
    auto ip = GetIP(c.in);
    EXPECT_EQ(GetIPStr(c.in), c.want) << c.in;
    if (*c.want != '\0') {
      ASSERT_TRUE(ip) << c.in;
      EXPECT_EQ(ip->size, c.size) << c.in;
    } else {
      EXPECT_FALSE(ip) << c.in;
    }
  }
}

TEST(GetBindStr, NormalisesBindingsOfAddresses) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"0:6379", "[::]:6379"},
      {"10.0.0.1:6379", "10.0.0.1:6379"},
      {"[::ffff:10.0.0.1]:6379", "10.0.0.1:6379"},
      {"localhost:6379", ""},
      {"[fe80::1]:6379", "[fe80::1]:6379"},
      {"fe80::1:6379", "[fe80::1]:6379"},  // unbracketed: the last part is the port
      {"10.0.0.1:65535", "10.0.0.1:65535"},
      {"10.0.0.1:65536", ""},
      {"10.0.0.1:", ""},
      {"10.0.0.1", ""},
      {"[::1]6379", ""},
      {"[]:6379", ""},
      {"[::1]:", ""},
      {"1.2.3:80", ""},  // address part too short
      {"0:", ""},
      {"0:6", "[::]:6"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetBindStr(c.in), c.want) << c.in;
}

TEST(GetIPandPortStr, RejectsTheZeroShorthand) {
  EXPECT_EQ(GetIPandPortStr("10.0.0.1:6379"), std::make_pair(std::string("10.0.0.1"), 6379));
  EXPECT_EQ(GetIPandPortStr("[::1]:7000"), std::make_pair(std::string("::1"), 7000));
  EXPECT_EQ(GetIPandPortStr("0:6379"), std::make_pair(std::string(), 0));
  EXPECT_EQ(GetIPandPortStr("db1:6379"), std::make_pair(std::string(), 0));
}

TEST(SplitHostAndPort, Table) {
  struct Case {
    const char* in;
    const char* host;
    int port;
  } cases[] = {
      {"[fe80::1]:6379", "fe80::1", 6379},
      {"redis.local:6380", "redis.local", 6380},
      {"10.0.0.1:0", "10.0.0.1", 0},
      {"fe80::1:6379", "fe80::1", 6379},
      {"redis local:6379", "", 0},
      {"a,b:6379", "", 0},
      {"user@host:6379", "", 0},
      {"host!:6379", "", 0},
      {":6379", "", 0},
      {"host:", "", 0},
      {"host", "", 0},
      {"[]:6379", "", 0},
      {"[a]b]:1", "", 0},
      {"host:99999", "", 0},
      {"host:x", "", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitHostAndPort(c.in), std::make_pair(std::string(c.host), c.port)) << c.in;
  }
}

TEST(GetOrResolveBindStr, BindingsPassAndNamesResolve) {
  EXPECT_EQ(GetOrResolveBindStr("10.0.0.1:6379"), std::vector<std::string>{"10.0.0.1:6379"});
  EXPECT_EQ(GetOrResolveBindStr("0:6379"), std::vector<std::string>{"[::]:6379"});
  auto local = GetOrResolveBindStr("localhost:6379");
  EXPECT_NE(std::find(local.begin(), local.end(), "127.0.0.1:6379"), local.end());
  for (const auto& b : local) EXPECT_TRUE(b == "127.0.0.1:6379" || b == "[::1]:6379") << b;
  EXPECT_TRUE(GetOrResolveBindStr("no-such-host.invalid:6379").empty());
  EXPECT_TRUE(GetOrResolveBindStr("bad host:6379").empty());
}

TEST(ParseCIDR, ContainsByPrefix) {
  auto net = ParseCIDR("10.0.0.0/8");
  ASSERT_TRUE(net);
  EXPECT_TRUE(net->Contains(*ParseIP("10.255.1.2")));
  EXPECT_TRUE(net->Contains(*ParseIP("::ffff:10.1.1.1")));
  EXPECT_FALSE(net->Contains(*ParseIP("11.0.0.1")));
  auto odd = ParseCIDR("192.168.1.77/26");  // host bits are cleared
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->ip.String(), "192.168.1.64");
  EXPECT_TRUE(odd->Contains(*ParseIP("192.168.1.127")));
  EXPECT_FALSE(odd->Contains(*ParseIP("192.168.1.128")));
  auto v6 = ParseCIDR("fd00::/8");
  ASSERT_TRUE(v6);
  EXPECT_TRUE(v6->Contains(*ParseIP("fd12::1")));
  EXPECT_FALSE(v6->Contains(*ParseIP("10.0.0.1")));
  EXPECT_FALSE(ParseCIDR("10.0.0.0/33"));
  EXPECT_FALSE(ParseCIDR("10.0.0.0/"));
  EXPECT_FALSE(ParseCIDR("db1/8"));
}

TEST(SplitHostPort, ErrorsNameTheAddress) {
  EXPECT_EQ(*SplitHostPort("[::1]:80"), std::make_pair(std::string("::1"), std::string("80")));
  EXPECT_EQ(*SplitHostPort(":80"), std::make_pair(std::string(), std::string("80")));
  EXPECT_EQ(SplitHostPort("host").error().message, "address host: missing port in address");
  EXPECT_EQ(SplitHostPort("::1:80").error().message, "address ::1:80: too many colons in address");
  EXPECT_EQ(SplitHostPort("[::1]").error().message, "address [::1]: missing port in address");
  EXPECT_EQ(SplitHostPort("[::1:80").error().message, "address [::1:80: missing ']' in address");
}

TEST(ParseUrl, ReadsProxyUrlsAndHidesPasswords) {
  auto u = ParseUrl("SOCKS5://us%40er:p%3Ass@proxy.example:1080/x?y=1");
  ASSERT_TRUE(u) << u.error().message;
  EXPECT_EQ(u->scheme, "socks5");
  EXPECT_EQ(u->user, "us@er");
  EXPECT_TRUE(u->has_password);
  EXPECT_EQ(u->password, "p:ss");
  EXPECT_EQ(u->host, "proxy.example:1080");
  EXPECT_EQ(u->Hostname(), "proxy.example");
  EXPECT_EQ(u->Port(), "1080");
  EXPECT_EQ(u->Redacted(), "socks5://us@er:xxxxx@proxy.example:1080/x?y=1");

  auto v6 = ParseUrl("http://[::1]:3128");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->Hostname(), "::1");
  EXPECT_EQ(v6->Port(), "3128");

  // Any digits are a port here; the dialers judge the range.
  ASSERT_TRUE(ParseUrl("socks5://h:70000"));

  EXPECT_EQ(ParseUrl("socks5://user:secret@h:x").error().message,
            "parse \"socks5://xxxxx@h:x\": invalid port \":x\" after host");
  EXPECT_EQ(ParseUrl("://h").error().message, "parse \"://h\": missing protocol scheme");
  EXPECT_EQ(ParseUrl("10.0.0.1:3128").error().message,
            "parse \"10.0.0.1:3128\": first path segment in URL cannot contain colon");
  EXPECT_EQ(ParseUrl("http://a b").error().message, "parse \"http://a b\": invalid character \" \" in host name");
  EXPECT_EQ(ParseUrl("http://h\n").error().message,
            "parse \"http://h\\n\": net/url: invalid control character in URL");
  auto opaque = ParseUrl("proxy.corp:3128");
  ASSERT_TRUE(opaque);
  EXPECT_EQ(opaque->scheme, "proxy.corp");
  EXPECT_EQ(opaque->host, "");
}

TEST(Uptime, CountsWholeSecondsAfterTheFirstTick) {
  using std::chrono::milliseconds;
  EXPECT_EQ(detail::UptimeAfter(milliseconds(0)), 0u);
  EXPECT_EQ(detail::UptimeAfter(milliseconds(1999)), 0u);
  EXPECT_EQ(detail::UptimeAfter(milliseconds(2000)), 1u);
  EXPECT_EQ(detail::UptimeAfter(milliseconds(3500)), 2u);
  EXPECT_EQ(detail::UptimeAfter(std::chrono::hours(1)), 3599u);
}

}  // namespace
}  // namespace hm::net
