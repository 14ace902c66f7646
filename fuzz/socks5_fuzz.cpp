// The SOCKS5 client's reading of the proxy's replies: the forward dialer
// hands it one end of a socket pair whose other end already holds the
// input's reply bytes and is shut for writing, so every read past them
// meets the end of the stream. Properties: no error shows the user's
// password; a dial that succeeds hands back the connection it was given.
//
// Input: NUL-separated parts: an options byte (bit 0: with a user and
// password; bit 1: a user name of 256 bytes, which the client must not
// offer; bit 2: a UDP dial, which it must refuse), the destination
// "host:port", then the proxy's reply bytes (the rest of the input, NULs
// included).
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "net/proxy.h"

namespace {

using namespace hm;
using fuzz::Broken;

constexpr std::string_view kPassword = "s0cks-Pa55w0rd";

// Dials the proxy by making a socket pair and writing the replies into it.
class ReplyDialer : public net::Dialer {
 public:
  explicit ReplyDialer(std::string_view replies) : replies_(replies) {}

  Result<net::Conn> DialContext(const net::Context*, std::string_view, std::string_view) override {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    for (size_t at = 0; at < replies_.size();) {
      ssize_t n = ::write(fds[1], replies_.data() + at, replies_.size() - at);
      if (n <= 0) std::abort();
      at += static_cast<size_t>(n);
    }
    ::shutdown(fds[1], SHUT_WR);
    peer_ = fds[1];
    given_ = fds[0];
    return net::Conn(fds[0]);
  }

  ~ReplyDialer() override {
    if (peer_ >= 0) ::close(peer_);
  }

  int given() const { return given_; }

 private:
  std::string_view replies_;
  int peer_ = -1;
  int given_ = -1;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = hm::fuzz::AsText(data, size);
  hm::fuzz::Parts parts(input);
  const uint8_t flags = hm::fuzz::Bytes(parts[0]).Byte();
  const std::string_view destination = parts[1];
  const size_t head = parts[0].size() + parts[1].size() + 2;
  const std::string_view replies = input.size() > head ? input.substr(head) : std::string_view();
  // A socket pair buffers far more than this; larger replies add nothing.
  if (replies.size() > 4096) return 0;

  std::string user = flags & 1 ? (flags & 2 ? std::string(256, 'u') : "monitor") : "";
  auto forward = std::make_shared<ReplyDialer>(replies);
  net::proxy::Socks5 socks(user, flags & 1 ? std::string(kPassword) : "", "proxy.test:1080", forward);
  net::Context ctx;
  ctx.deadline = net::Clock::now() + std::chrono::seconds(5);
  auto conn = socks.DialContext(&ctx, flags & 4 ? "udp" : "tcp", destination);
  if (!conn) {
    // The destination may be shown; the password only when the destination
    // holds it.
    if (conn.error().message.find(kPassword) != std::string::npos &&
        destination.find(kPassword) == std::string_view::npos) {
      Broken("SOCKS5 error shows the password: {:?}", conn.error().message);
    }
    return 0;
  }
  if (conn->fd() != forward->given()) Broken("the dial handed back another connection");
  return 0;
}
