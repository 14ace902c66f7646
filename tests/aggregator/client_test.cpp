/*
 * Drives the clients made by NewClient and UnixClient against a fake peer, or against
 * DummyContents, and compares what arrives with what was written. An unsupported network name
 * throws, while bad addresses and failed writes come back as values, so the tests check both ways.
 * The socket tests depend on order: the fake must listen before a write can connect, and a
 * connection must be accepted before its frames are read. What dummy clients collect is shared
 * state, which creating another dummy client clears.
 */
#include "aggregator/client.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "fakes/fake_aggregator.h"
#include "support/temp_dir.h"

namespace hm::aggregator {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

TEST(NewClient, PicksTheClientByNetworkAndAddress) {
  const struct {
    std::string network, address;
    bool packet;
    // Expected from Addr(): the address as given, except that the dummy address reports "dummy".
    // The "bogus" row shows that this address is accepted whatever the network name, though an
    // unknown name otherwise throws.
    std::string addr;
  } cases[] = {
      {"auto", "/run/agg.sock", false, "/run/agg.sock"},  {"unix", "/run/agg.sock", false, "/run/agg.sock"},
      {"auto", "127.0.0.1:8034", true, "127.0.0.1:8034"}, {"udp4", "127.0.0.1:8034", true, "127.0.0.1:8034"},
      {"udp6", "[::1]:8034", true, "[::1]:8034"},         {"auto", "STA_test_dummy", true, "dummy"},
      {"bogus", "STA_test_dummy", true, "dummy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.network + " " + c.address);
    auto client = NewClient(c.network, c.address);
    ASSERT_TRUE(client.has_value()) << client.error().message;
    EXPECT_EQ((*client)->IsPacketOriented(), c.packet);
    EXPECT_EQ((*client)->Addr(), c.addr);
  }
}

TEST(NewClient, RejectsBadInput) {
  EXPECT_THAT([] { (void)NewClient("tcp", "127.0.0.1:1"); },
              ::testing::ThrowsMessage<Fault>("unsupported network type: tcp"));
  // In order: no port, nothing at all, several colons without brackets, and a bracket that is
  // never closed.
  for (std::string bad : {"127.0.0.1", "", "a:b:c:1", "[::1:1"}) {
    auto client = NewClient("udp", bad);
    EXPECT_FALSE(client.has_value()) << bad;
  }
}

TEST(UdpClientTest, EachWriteIsOneDatagram) {
  fakes::UdpAggregator agg;
  auto client = NewClient("auto", agg.Addr());
  ASSERT_TRUE(client.has_value());
  EXPECT_FALSE((*client)->Write(std::string_view()).err);  // the selection probe
  // An empty write still produces a datagram. It has to be taken off the socket here, or the next
  // Recv would return it instead of "abc".
  EXPECT_EQ(agg.Recv(), "");
  auto r = (*client)->Write(std::string_view("abc"));
  EXPECT_EQ(r.n, 3u);
  EXPECT_EQ(agg.Recv(), "abc");
  ASSERT_TRUE((*client)->Close().has_value());
  EXPECT_TRUE((*client)->Write(std::string_view("x")).err);
}

TEST(UdpClientTest, WriteEachSendsEveryPartAsItsOwnDatagramAndReportsEachFailure) {
  fakes::UdpAggregator agg;
  auto client = NewClient("auto", agg.Addr());
  ASSERT_TRUE(client.has_value());
  // More parts than one system call takes, with one too large for any
  // datagram in the middle: the calls stop there and that part fails alone.
  std::vector<std::string> texts;
  for (int i = 0; i < 150; ++i) texts.push_back(fmt::format("d{}", i));
  // A UDP length field is 16 bits wide, so 70,000 bytes can never fit and the send fails locally.
  texts[70] = std::string(70'000, 'x');
  std::vector<std::span<const uint8_t>> parts;
  // The spans point into the strings of texts, so texts must not change until WriteEach has
  // returned.
  for (const auto& t : texts) parts.emplace_back(reinterpret_cast<const uint8_t*>(t.data()), t.size());
  std::vector<WriteResult> results(parts.size());
  (*client)->WriteEach(parts, results);
  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(i);
    // Nothing arrives for the oversized part. Calling Recv for it would take "d71" and shift every
    // later comparison by one.
    if (i == 70) {
      ASSERT_TRUE(results[i].err);
      EXPECT_THAT(results[i].err->message, HasSubstr("write udp " + agg.Addr()));
      continue;
    }
    EXPECT_FALSE(results[i].err);
    EXPECT_EQ(results[i].n, texts[i].size());
    EXPECT_EQ(agg.Recv(), texts[i]);
  }
  ASSERT_TRUE((*client)->Close().has_value());
  std::vector<WriteResult> closed(2);
  (*client)->WriteEach(std::span(parts).first(2), closed);
  EXPECT_TRUE(closed[0].err && closed[1].err);
}

TEST(UnixClientTest, ConnectsLazilyAndReconnectsAfterReset) {
  testing::TempDir dir;
  fakes::UnixAggregator agg(dir.File("agg.sock"));
  auto client = UnixClient(agg.path());

  // The explicit length is needed because the frame starts with a zero byte, which would otherwise
  // end the string at once. The first two bytes are a big-endian length that counts itself: 2 + 2
  // bytes of text = 4.
  auto r = client->Write(std::string_view("\x00\x04xy", 4));
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message, "UnixClient.Write: cannot connect: no such file or directory");

  agg.Listen();
  EXPECT_FALSE(client->Write(std::string_view()).err);  // connects, sends nothing
  auto conn = agg.Accept();
  ASSERT_TRUE(conn);
  EXPECT_EQ(client->Write(std::string_view("\x00\x04xy", 4)).n, 4u);
  EXPECT_EQ(conn->NextFrame(), std::string("\x00\x04xy", 4));

  // The peer goes away: the write fails and drops the connection; the next
  // one connects again.
  conn->Close();
  auto failed = client->Write(std::string_view("\x00\x04zz", 4));
  EXPECT_TRUE(failed.err);
  // The literal is split because a hex escape takes every hex digit that follows: "\x04ab" would
  // be read as one escape. "xy" and "zz" above need no split.
  EXPECT_FALSE(client
                   ->Write(std::string_view("\x00\x04"
                                            "ab",
                                            4))
                   .err);
  auto second = agg.Accept();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->NextFrame(), std::string("\x00\x04"
                                             "ab",
                                             4));

  ASSERT_TRUE(client->Close().has_value());
  EXPECT_EQ(client->Addr(), "<nil>");
  r = client->Write(std::string_view("x"));
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message, "UnixClient.Write: closed");
}

// An operator reading "cannot connect" needs to know why.
TEST(UnixClientTest, AFailedConnectSaysWhy) {
  testing::TempDir dir;
  const std::string bound = dir.File("bound.sock");
  // A socket that is bound but not listening leaves its file in place, so connecting gives
  // "connection refused" rather than "no such file or directory".
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, bound.c_str(), sizeof sa.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);  // never listens

  // sun_path holds 108 bytes including the terminating zero. "/" plus all 107 is 108, one too
  // many; "/" plus 106 is exactly 107 and gets as far as the connect, which finds no file.
  const std::string longest(107, 'a');
  const struct {
    std::string path;
    std::string want;
  } cases[] = {
      {"/" + std::string(199, 'a'),
       "UnixClient.Write: cannot connect: socket path is 200 bytes long, longer than the 107 a unix socket takes"},
      {"/" + longest,
       "UnixClient.Write: cannot connect: socket path is 108 bytes long, longer than the 107 a unix "
       "socket takes"},
      {"/" + longest.substr(1), "UnixClient.Write: cannot connect: no such file or directory"},
      {dir.File("missing.sock"), "UnixClient.Write: cannot connect: no such file or directory"},
      {bound, "UnixClient.Write: cannot connect: connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = UnixClient(c.path)->Write(std::string_view("x"));
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->message, c.want);
  }
  ::close(fd);
}

TEST(UnixClientTest, WriteToAPeerThatDoesNotReadGivesUpAtTheDeadline) {
  testing::TempDir dir;
  fakes::UnixAggregator agg(dir.File("agg.sock"));
  agg.Listen();
  auto client = UnixClient(agg.path(), 200ms);
  const std::string big(16 << 20, 'x');  // more than both socket buffers hold
  // The connect succeeds although nothing has been accepted yet, because the kernel queues
  // connections for a listening socket. The write then fills the buffers and stalls.
  auto r = client->Write(big);
  ASSERT_TRUE(r.err);
  EXPECT_THAT(r.err->message, HasSubstr("UnixClient.Write: timed out after 200ms"));
  EXPECT_LT(r.n, big.size());
  // The stuck connection was dropped: the next write makes a new one.
  EXPECT_FALSE(client->Write(std::string_view("\x00\x02", 2)).err);
  // The first Accept takes the stuck connection still waiting in the queue, so only the second
  // proves that a new one was made.
  ASSERT_TRUE(agg.Accept());
  ASSERT_TRUE(agg.Accept());
}

TEST(DummyClientTest, CollectsWritesLineByLine) {
  auto client = NewClient("udp", "STA_test_dummy");
  ASSERT_TRUE(client.has_value());
  (*client)->Write(std::string_view("a"));
  (*client)->Write(std::string_view("b\n"));
  (*client)->Write(std::string_view());
  // "a" gains a newline, "b\n" keeps the one it has, and the empty write adds no line.
  EXPECT_EQ(DummyContents(), "a\nb\n");
  ASSERT_TRUE(NewClient("auto", "STA_test_dummy").has_value());
  EXPECT_EQ(DummyContents(), "");  // a new dummy client starts empty
}

}  // namespace
}  // namespace hm::aggregator
