// Clients that carry metric frames to the local aggregator agent: datagrams
// over UDP, a byte stream over a unix socket, and an in-memory sink for
// tests. The senders (aggregator/sender.h) see them through Client.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace hm::aggregator {

// What one Write came to: the bytes taken and, on failure, why.
struct WriteResult {
  size_t n = 0;
  std::optional<Error> err;
};

// How long one stream write may wait for the peer to take the bytes.
inline constexpr std::chrono::seconds kStreamWriteTimeout{5};

class Client {
 public:
  virtual ~Client() = default;

  // The destination, for log lines.
  virtual std::string Addr() const = 0;
  virtual Status Close() = 0;
  // True when every Write is one datagram.
  virtual bool IsPacketOriented() const = 0;
  // Forgets the current connection, so that the next Write reconnects.
  virtual void Reset() = 0;
  virtual WriteResult Write(std::span<const uint8_t> bytes) = 0;

  // Writes each of parts as Write would, in order, with the results in
  // results (as many as parts). A datagram client hands them over in as few
  // system calls as it can; the others write them one by one.
  virtual void WriteEach(std::span<const std::span<const uint8_t>> parts, std::span<WriteResult> results);

  // Write without waiting, for a caller on the event loop. A stream hands
  // over what the peer takes now (connecting first when it has no
  // connection); a count short of bytes without an error then means that
  // the rest waits until WaitFd() is writable, and is written by calling
  // again with it. For a client without WaitFd() this is Write.
  virtual WriteResult WriteNow(std::span<const uint8_t> bytes) { return Write(bytes); }
  // The connection to watch for writable after a short WriteNow; -1: none.
  virtual int WaitFd() const { return -1; }
  // How long the peer may take over a write begun with WriteNow.
  virtual std::chrono::milliseconds WriteTimeout() const { return kStreamWriteTimeout; }
  // Gives up a write of length bytes that WriteNow left after done of them:
  // drops the connection (the next write reconnects) and says why, timedOut
  // for the deadline, else because the sender stopped.
  virtual Error AbandonWrite(size_t done, size_t length, bool timedOut);

  WriteResult Write(std::string_view text) {
    return Write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
};

// The address that selects the in-memory sink, whatever the network.
inline constexpr std::string_view kDummyAddress = "STA_test_dummy";

// The error of a platform without unix stream sockets (Cause::Unsupported).
const Error& ErrSocketTypeNotSupported();

// A client for network "auto", "udp", "udp4", "udp6" or "unix". "auto" means
// "unix" for an address that begins with "/", else "udp". The address
// kDummyAddress empties the in-memory sink and returns a client writing to
// it. Any other network raises Fault("unsupported network type: " + network).
Result<std::unique_ptr<Client>> NewClient(std::string_view network, std::string_view address);

// A datagram client sending from any local port to address ("host:port",
// "[v6]:port"); resolution or socket errors are returned.
Result<std::unique_ptr<Client>> UDPClient(std::string_view network, std::string_view address);

// A stream client for the socket at path; it connects on its first write,
// and a write that cannot hand over all bytes within writeTimeout fails and
// drops the connection (Write waits for that itself, WriteNow leaves it to
// its caller).
std::unique_ptr<Client> UnixClient(std::string path, std::chrono::milliseconds writeTimeout = kStreamWriteTimeout);

// What the in-memory sink holds: every write, each followed by "\n" unless
// it is empty or already ends with one.
std::string DummyContents();

}  // namespace hm::aggregator
