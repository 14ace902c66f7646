#include "net/proxy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

#include "peers.h"
#include "scoped_env.h"

namespace hm::net::proxy {
namespace {

using hm::testing::MicroSocks;
using hm::testing::ReadBytes;
using hm::testing::ScriptedServer;
using hm::testing::WriteBytes;

using hm::testing::ProxyFreeEnv;

// A parse error and a FromURL error leave through the same Result, so a table of bad URLs can mix
// both kinds without saying which step refused.
Result<std::shared_ptr<Dialer>> DialerFor(const std::string& url) {
  auto u = ParseUrl(url);
  if (!u) return std::unexpected(u.error());
  return FromURL(*u, Direct());
}

// Goes through a dynamic cast, so a dialer of another type yields a readable mismatch in the test
// output instead of a null dereference.
std::string Addr(const std::shared_ptr<Dialer>& d) {
  auto s = std::dynamic_pointer_cast<Socks5>(d);
  return s ? s->addr() : "<not socks5>";
}

TEST(FromURL, BuildsSocks5DialersAndRejectsBadUrls) {
  // A URL without a port gets 1080, for both the socks5 and the socks scheme.
  EXPECT_EQ(Addr(*DialerFor("socks5://127.0.0.1")), "127.0.0.1:1080");
  EXPECT_EQ(Addr(*DialerFor("socks://proxy.example")), "proxy.example:1080");
  // The brackets around an IPv6 host stay in the address, since without them the port could not be
  // told from the last group.
  EXPECT_EQ(Addr(*DialerFor("socks5://u:p@[::1]:1081")), "[::1]:1081");

  // Ports must lie in 1 to 65535, so 0, 70000 and an empty port all fail. A bare ::1 fails because
  // its colons are ambiguous without brackets.
  struct Case {
    const char* url;
    const char* error;
  } cases[] = {
      {"socks5://h:0", "proxy: invalid port in h:0"},   {"socks5://h:70000", "proxy: invalid port in h:70000"},
      {"socks5://h:", "proxy: invalid port in h:"},     {"socks5://::1", "proxy: invalid Host ::1"},
      {"socks5:///path", "proxy: invalid URL"},         {"socks5:opaque", "proxy: invalid URL"},
      {"http://h:3128", "proxy: unknown scheme: http"}, {"socks4://h:1080", "proxy: unknown scheme: socks4"},
  };
  for (const auto& c : cases) {
    auto d = DialerFor(c.url);
    // Stops the test here on a success, because error() may not be read from a result that holds a
    // value.
    ASSERT_FALSE(d) << c.url;
    EXPECT_EQ(d.error().message, c.error) << c.url;
  }
}

TEST(FromURL, UsesRegisteredSchemes) {
  RegisterDialerType("hm-test",
                     [](const Url& u, std::shared_ptr<Dialer> forward) -> Result<std::shared_ptr<Dialer>> {
                       return std::make_shared<Socks5>("", "", "registered:" + u.host, std::move(forward));
                     });
  EXPECT_EQ(Addr(*DialerFor("hm-test://x:1")), "registered:x:1");
}

TEST(FromEnvironment, TakesTheFirstUsableVariable) {
  {
    ProxyFreeEnv env;
    // Compares the pointers, not the contents, so this also requires Direct() to hand out the same
    // shared object on each call.
    EXPECT_EQ(FromEnvironment(), Direct());
  }
  {
    ProxyFreeEnv env({{"ALL_PROXY", "127.0.0.1:1081"}});  // no "://": read as socks
    EXPECT_EQ(Addr(FromEnvironment()), "127.0.0.1:1081");
  }
  {
    // Both variables are usable here, so the result a:1 pins the order: SOCKS_SERVER is consulted
    // before ALL_PROXY.
    ProxyFreeEnv env({{"SOCKS_SERVER", "socks5://a:1"}, {"ALL_PROXY", "socks5://b:2"}});
    EXPECT_EQ(Addr(FromEnvironment()), "a:1");
  }
  {
    // An HTTP proxy is not a SOCKS server: skipped, and nothing else is set.
    ProxyFreeEnv env({{"ALL_PROXY", "http://proxy:3128"}});
    EXPECT_EQ(FromEnvironment(), Direct());
  }
  {
    // An unusable value does not end the search. The upper-case name is passed over and the
    // lower-case one still supplies c:3.
    ProxyFreeEnv env({{"ALL_PROXY", "http://proxy:3128"}, {"all_proxy", "socks5://c:3"}});
    EXPECT_EQ(Addr(FromEnvironment()), "c:3");
  }
}

TEST(FromEnvironment, AddsNoProxyExceptions) {
  {
    ProxyFreeEnv env({{"ALL_PROXY", "socks5://a:1"}, {"NO_PROXY", "db1, *.corp.example"}});
    // With exceptions set, the result is a PerHost wrapped around the SOCKS5 dialer, so Addr would
    // no longer recognise it and the cast targets PerHost.
    auto perHost = std::dynamic_pointer_cast<PerHost>(FromEnvironment());
    ASSERT_TRUE(perHost);
    EXPECT_TRUE(perHost->Bypasses("db1"));
    EXPECT_TRUE(perHost->Bypasses("x.corp.example"));
    EXPECT_FALSE(perHost->Bypasses("api.example"));
  }
  {
    // The lower-case spelling of the exception variable has to work as well, even next to an
    // upper-case ALL_PROXY.
    ProxyFreeEnv env({{"ALL_PROXY", "socks5://a:1"}, {"no_proxy", "db2"}});
    auto perHost = std::dynamic_pointer_cast<PerHost>(FromEnvironment());
    ASSERT_TRUE(perHost);
    EXPECT_TRUE(perHost->Bypasses("db2"));
  }
}

TEST(PerHost, BypassRules) {
  // Null dialers are enough because only Bypasses is called, which decides from the rules; a Dial
  // on this object would need real ones.
  PerHost p(nullptr, nullptr);
  p.AddFromString(
      "10.0.0.0/8, 192.168.1.5,*.corp.example , db1,, host.example., *.dotted.example., "
      "10.0.0.0/99, fe80::/16");
  struct Case {
    const char* host;
    bool bypass;
  } cases[] = {
      {"10.1.2.3", true},
      {"192.168.1.5", true},
      {"x.corp.example", true},
      {"corp.example", true},
      {"db1", true},
      {"db1.corp2", false},
      {"11.0.0.1", false},
      {"192.168.1.6", false},
      {"xcorp.example", false},
      {"host.example", true},
      {"a.dotted.example", true},
      {"dotted.example", true},
      {"fe80::99", true},
      {"fe81::1", false},
      {"::ffff:10.9.9.9", true},
      {"DB1", false},  // names match exactly
  };
  for (const auto& c : cases) EXPECT_EQ(p.Bypasses(c.host), c.bypass) << c.host;
}

// Records where PerHost sent a dial and fails it with that name.
class Recorder : public Dialer {
 public:
  explicit Recorder(std::string name) : name_(std::move(name)) {}
  // The error text is the recording: it carries the dialer's name and the address exactly as
  // received, so no socket is needed to see the choice.
  Result<Conn> DialContext(const Context*, std::string_view, std::string_view address) override {
    return Fail(name_ + " " + std::string(address));
  }

 private:
  std::string name_;
};

TEST(PerHost, DialsThroughTheChosenDialer) {
  PerHost p(std::make_shared<Recorder>("proxy"), std::make_shared<Recorder>("direct"));
  p.AddFromString("db1");
  // The rule names only db1, so the port is left out of the match, yet the chosen dialer still
  // receives the full db1:6379.
  EXPECT_EQ(p.Dial("tcp", "db1:6379").error().message, "direct db1:6379");
  EXPECT_EQ(p.Dial("tcp", "db2:6379").error().message, "proxy db2:6379");
  // Neither recorder's name appears in the message, which shows that an address without a port
  // fails before a dialer is chosen.
  EXPECT_EQ(p.Dial("tcp", "db2").error().message, "address db2: missing port in address");
}

// A SOCKS5 server that answers from a script and records what it was sent.
struct Script {
  // The explicit length is needed because the bytes contain zeros; built from the literal alone,
  // the string would end at the first one and hold a single byte.
  std::string method = std::string("\x05\x00", 2);  // greeting reply
  std::string auth = std::string("\x01\x00", 2);    // authentication reply
  std::string connect = std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50", 10);
  std::string after;  // written once the tunnel is up
};

// Serve runs on the server's side while the test reads the results, so the three recordings are
// reached only under mu_, and the accessors return copies.
class ScriptedSocks {
 public:
  // Members are built in declaration order, so the script, the mutex and the strings exist before
  // server_ can call Serve.
  explicit ScriptedSocks(Script script) : script_(std::move(script)), server_([this](int fd) { Serve(fd); }) {}

  std::string addr() const { return server_.addr(); }
  std::string greeting() {
    std::lock_guard lock(mu_);
    return greeting_;
  }
  std::string auth() {
    std::lock_guard lock(mu_);
    return auth_;
  }
  std::string request() {
    std::lock_guard lock(mu_);
    return request_;
  }

 private:
  // Appends, so a second connection to the same peer would add to the first one's bytes. Tests
  // that compare recordings use a fresh peer for each dial.
  void Record(std::string& into, const std::string& bytes) {
    std::lock_guard lock(mu_);
    into += bytes;
  }

  // Walks through greeting, optional authentication, connect request and reply. Where the client
  // stops short or the script gives a refusal or an unusable method reply, it returns early, and
  // the dialer sees the stream end.
  void Serve(int fd) {
    std::string head = ReadBytes(fd, 2);
    if (head.size() < 2) return;
    // The second byte counts the offered methods that follow. The cast matters because char may be
    // signed, which would turn a count above 127 negative.
    Record(greeting_, head + ReadBytes(fd, static_cast<uint8_t>(head[1])));
    WriteBytes(fd, script_.method);
    if (script_.method.size() < 2 || script_.method[0] != 5) return;
    // Method 2 is username and password: a version byte, then each text behind its own length
    // byte. For us:er and pw the reads are 2, 5, 1 and 2 bytes.
    if (script_.method[1] == 2) {
      std::string a = ReadBytes(fd, 2);
      if (a.size() < 2) return;
      a += ReadBytes(fd, static_cast<uint8_t>(a[1]));
      std::string plen = ReadBytes(fd, 1);
      if (plen.empty()) return;
      a += plen + ReadBytes(fd, static_cast<uint8_t>(plen[0]));
      Record(auth_, a);
      WriteBytes(fd, script_.auth);
      if (script_.auth.size() < 2 || script_.auth[1] != 0) return;
    } else if (static_cast<uint8_t>(script_.method[1]) == 0xff) {
      return;
    }
    std::string r = ReadBytes(fd, 4);
    if (r.size() < 4) return;
    // The fourth byte tells how long the address is: 4 bytes for IPv4, 16 for IPv6, or a length
    // byte followed by that many characters for a name.
    switch (r[3]) {
      case 1:
        r += ReadBytes(fd, 4);
        break;
      case 4:
        r += ReadBytes(fd, 16);
        break;
      case 3: {
        std::string len = ReadBytes(fd, 1);
        if (len.empty()) return;
        r += len + ReadBytes(fd, static_cast<uint8_t>(len[0]));
        break;
      }
      default:
        return;
    }
    r += ReadBytes(fd, 2);
    // Must come before the reply. The dialer may return as soon as it has the reply, and the test
    // then reads request() at once.
    Record(request_, r);
    WriteBytes(fd, script_.connect);
    // Follows the reply directly, so both may reach the client together. A dialer that read beyond
    // the reply would lose these bytes from the tunnel.
    WriteBytes(fd, script_.after);
  }

  Script script_;
  // Guards the three recordings below; script_ needs no lock because it is not changed after
  // construction.
  std::mutex mu_;
  std::string greeting_, auth_, request_;
  ScriptedServer server_;  // last: stops before the members it uses go
};

// Keeps zero bytes without a hand-counted length, and narrows values such as 0xff to a single
// char.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out += static_cast<char>(b);
  return out;
}

TEST(Socks5, SendsTheRequestBytesAndKeepsTheTunnel) {
  ScriptedSocks peer(Script{.after = "ok"});
  Socks5 dialer("", "", peer.addr(), Direct());
  auto conn = dialer.Dial("tcp", "10.1.2.3:80");
  ASSERT_TRUE(conn) << conn.error().message;
  char buf[2];
  // The bytes sent after the connect reply must still be there to read, so the dialer may consume
  // only the reply itself.
  ASSERT_TRUE(conn->ReadFull(buf, 2, nullptr));
  EXPECT_EQ(std::string(buf, 2), "ok");
  EXPECT_EQ(peer.greeting(), Bytes({5, 1, 0}));
  EXPECT_EQ(peer.request(), Bytes({5, 1, 0, 1, 10, 1, 2, 3, 0, 80}));
}

// A mapped IPv4 address is sent in the short IPv4 form, and a name goes out unresolved behind its
// length, 10 for db.example. Ports are big-endian: 443 is 0x01 0xbb and 6379 is 0x18 0xeb.
TEST(Socks5, EncodesEachDestinationKind) {
  struct Case {
    const char* address;
    std::string want;
  } cases[] = {
      {"[::ffff:10.1.2.3]:80", Bytes({5, 1, 0, 1, 10, 1, 2, 3, 0, 80})},
      {"[fe80::1]:443", Bytes({5, 1, 0, 4, 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0xbb})},
      {"db.example:6379", Bytes({5, 1, 0, 3, 10}) + "db.example" + Bytes({0x18, 0xeb})},
  };
  for (const auto& c : cases) {
    ScriptedSocks peer(Script{});
    Socks5 dialer("", "", peer.addr(), Direct());
    auto conn = dialer.Dial("tcp", c.address);
    ASSERT_TRUE(conn) << c.address << ": " << conn.error().message;
    EXPECT_EQ(peer.request(), c.want) << c.address;
  }
}

TEST(Socks5, AuthenticatesWithUserAndPassword) {
  ScriptedSocks peer(Script{.method = Bytes({5, 2})});
  // The colon inside the user name is escaped because a plain one would begin the password. The
  // recorded length of 5 shows that it was decoded before sending.
  auto dialer = DialerFor("socks5://us%3Aer:pw@" + peer.addr());
  ASSERT_TRUE(dialer);
  ASSERT_TRUE((*dialer)->Dial("tcp", "10.0.0.1:80"));
  EXPECT_EQ(peer.greeting(), Bytes({5, 2, 0, 2}));
  EXPECT_EQ(peer.auth(), Bytes({1, 5}) + "us:er" + Bytes({2}) + "pw");
}

// A length field of one byte holds at most 255, so a 256-character user cannot be sent. The
// greeting then offers only method 0 instead of a shortened name.
TEST(Socks5, OffersNoAuthenticationForOverlongUsers) {
  ScriptedSocks peer(Script{});
  Socks5 dialer(std::string(256, 'u'), "pw", peer.addr(), Direct());
  ASSERT_TRUE(dialer.Dial("tcp", "10.0.0.1:80"));
  EXPECT_EQ(peer.greeting(), Bytes({5, 1, 0}));
}

TEST(Socks5, ReportsEveryFailureOfTheExchange) {
  struct Case {
    const char* name;
    Script script;
    std::string want;  // after "proxy: "; {} is the proxy's address
  } cases[] = {
      {"version", Script{.method = Bytes({4, 0})}, "SOCKS5 proxy at {} has unexpected version 4"},
      {"no method", Script{.method = Bytes({5, 0xff})}, "SOCKS5 proxy at {} requires authentication"},
      {"greeting cut", Script{.method = Bytes({5})},
       "failed to read greeting from SOCKS5 proxy at {}: unexpected EOF"},
      {"no greeting", Script{.method = ""}, "failed to read greeting from SOCKS5 proxy at {}: EOF"},
      {"rejected", Script{.method = Bytes({5, 2}), .auth = Bytes({1, 1})},
       "SOCKS5 proxy at {} rejected username/password"},
      {"auth cut", Script{.method = Bytes({5, 2}), .auth = ""},
       "failed to read authentication reply from SOCKS5 proxy at {}: EOF"},
      {"reply cut", Script{.connect = Bytes({5, 0})},
       "failed to read connect reply from SOCKS5 proxy at {}: unexpected EOF"},
      {"address type", Script{.connect = Bytes({5, 0, 0, 7})},
       "got unknown address type 7 from SOCKS5 proxy at {}"},
      {"domain length", Script{.connect = Bytes({5, 0, 0, 3})},
       "failed to read domain length from SOCKS5 proxy at {}: EOF"},
      {"address cut", Script{.connect = Bytes({5, 0, 0, 1, 127, 0})},
       "failed to read address from SOCKS5 proxy at {}: unexpected EOF"},
      {"port cut", Script{.connect = Bytes({5, 0, 0, 4}) + std::string(16, '\0') + Bytes({1})},
       "failed to read port from SOCKS5 proxy at {}: unexpected EOF"},
  };
  for (const auto& c : cases) {
    ScriptedSocks peer(c.script);
    Socks5 dialer("user", "pw", peer.addr(), Direct());
    auto conn = dialer.Dial("tcp", "10.0.0.1:80");
    ASSERT_FALSE(conn) << c.name;
    std::string want = "proxy: " + c.want;
    want.replace(want.find("{}"), 2, peer.addr());
    EXPECT_EQ(conn.error().message, want) << c.name;
  }
}

TEST(Socks5, NamesEachReplyCode) {
  const char* texts[] = {"general failure",       "connection forbidden",       "network unreachable",
                         "host unreachable",      "connection refused",         "TTL expired",
                         "command not supported", "address type not supported", "unknown error",
                         "unknown error"};
  for (int code = 1; code <= 10; ++code) {
    ScriptedSocks peer(Script{.connect = Bytes({5, code, 0, 1, 0, 0, 0, 0, 0, 0})});
    Socks5 dialer("", "", peer.addr(), Direct());
    auto conn = dialer.Dial("tcp", "10.0.0.1:80");
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().message,
              "proxy: SOCKS5 proxy at " + peer.addr() + " failed to connect: " + texts[code - 1])
        << code;
  }
}

TEST(Socks5, RejectsBadDestinationsAndNetworks) {
  ScriptedSocks peer(Script{});
  Socks5 dialer("", "", peer.addr(), Direct());
  // One character more than the single length byte of a SOCKS5 domain name can express.
  std::string longName(256, 'a');
  struct Case {
    std::string network, address, error;
  } cases[] = {
      {"udp", "10.0.0.1:80", "proxy: no support for SOCKS5 proxy connections of type udp"},
      {"tcp", "h:abc", "proxy: failed to parse port number: abc"},
      {"tcp", "h:0", "proxy: port number out of range: 0"},
      {"tcp", "h:70000", "proxy: port number out of range: 70000"},
      {"tcp", longName + ":80", "proxy: destination hostname too long: " + longName},
  };
  for (const auto& c : cases) {
    auto conn = dialer.Dial(c.network, c.address);
    ASSERT_FALSE(conn) << c.address;
    EXPECT_EQ(conn.error().message, c.error);
  }
}

TEST(Socks5, ReturnsTheForwardDialersErrorUnchanged) {
  std::string addr = "127.0.0.1:" + std::to_string(hm::testing::FreePort());
  Socks5 dialer("", "", addr, Direct());
  auto conn = dialer.Dial("tcp", "10.0.0.1:80");
  ASSERT_FALSE(conn);
  // There is no "proxy: " prefix: failing to reach the proxy keeps the forward dialer's own text
  // and cause, unlike a failure reported by the proxy.
  EXPECT_EQ(conn.error().message, "dial tcp " + addr + ": connect: connection refused");
  EXPECT_EQ(conn.error().cause, Cause::ConnectionRefused);
}

// The destination behind the real SOCKS5 server: greets every connection.
class Greeter {
 public:
  Greeter() : server_([](int fd) { WriteBytes(fd, "hello\n"); }) {}
  std::string addr() const { return server_.addr(); }

 private:
  ScriptedServer server_;
};

// Waits for exactly the six bytes of the greeting. A tunnel that closes early gives an empty
// string, which fails the comparison in the caller.
std::string ReadGreeting(Conn& conn) {
  char buf[6];
  if (!conn.ReadFull(buf, sizeof buf, nullptr)) return "";
  return std::string(buf, sizeof buf);
}

TEST(Socks5WithMicrosocks, TunnelsWithAndWithoutAuthentication) {
  Greeter target;
  MicroSocks open;
  auto viaOpen = DialerFor("socks5://" + open.addr());
  ASSERT_TRUE(viaOpen);
  auto conn = (*viaOpen)->Dial("tcp", target.addr());
  ASSERT_TRUE(conn) << conn.error().message;
  EXPECT_EQ(ReadGreeting(*conn), "hello\n");

  MicroSocks locked("agent", "s3cret");
  auto viaLocked = DialerFor("socks5://agent:s3cret@" + locked.addr());
  ASSERT_TRUE(viaLocked);
  auto authed = (*viaLocked)->Dial("tcp", target.addr());
  ASSERT_TRUE(authed) << authed.error().message;
  EXPECT_EQ(ReadGreeting(*authed), "hello\n");

  // A wrong password is refused in the authentication step, and the message must name the proxy
  // without repeating the password.
  auto wrong = (*DialerFor("socks5://agent:wrong@" + locked.addr()))->Dial("tcp", target.addr());
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "proxy: SOCKS5 proxy at " + locked.addr() + " rejected username/password");
  EXPECT_EQ(wrong.error().message.find("wrong"), std::string::npos);

  // Without credentials the dialer offers only method 0, so this server has no acceptable method
  // and the dial ends at the greeting.
  auto anonymous = (*DialerFor("socks5://" + locked.addr()))->Dial("tcp", target.addr());
  ASSERT_FALSE(anonymous);
  EXPECT_EQ(anonymous.error().message, "proxy: SOCKS5 proxy at " + locked.addr() + " requires authentication");
}

TEST(Socks5WithMicrosocks, ReportsTheProxysConnectFailure) {
  MicroSocks proxy;
  auto dialer = DialerFor("socks5://" + proxy.addr());
  ASSERT_TRUE(dialer);
  auto conn = (*dialer)->Dial("tcp", "127.0.0.1:" + std::to_string(hm::testing::FreePort()));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message,
            "proxy: SOCKS5 proxy at " + proxy.addr() + " failed to connect: connection refused");
}

}  // namespace
}  // namespace hm::net::proxy
