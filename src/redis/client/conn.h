// One Redis connection over TCP, TLS or a unix socket: dial (with connect time-out, TLS
// handshake and AUTH), then one command, or one pipeline of commands, at a
// time with read and write time-outs. The socket, the TLS layer and the
// parse of the usual replies are ours; hiredis encodes commands and parses
// the rest (redis/client/resp.h).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "redis/client/resp.h"

namespace hm::redis::client {

class Transport;

struct DialOptions {
  // TCP connect and TLS handshake together.
  std::chrono::milliseconds connect_timeout{30000};
  // Per command: sending it, and waiting for its whole reply.
  std::chrono::milliseconds write_timeout{30000};
  std::chrono::milliseconds read_timeout{30000};
  // ACL user name: non-empty, AUTH <user> <password> is sent right after
  // connecting (whatever the password); empty, AUTH <password> when the
  // password is non-empty.
  std::string user;
  std::string password;
  // Not on a unix socket, which has no TLS.
  bool tls = false;
  // Accept any server certificate and name.
  bool tls_skip_verify = false;
  // Name the certificate must carry (and the SNI name); empty: the host of
  // the address. An IP address is checked against the certificate's IP
  // entries and sent without SNI.
  std::string server_name;
  // PEM file of the certificates to trust instead of the system store.
  std::string ca_file;
  // PEM files of the client certificate and its key, for a server that asks
  // for one (tls-auth-clients); both or neither. The key file must be
  // readable by the agent's user only.
  std::string cert_file;
  std::string key_file;
  // Bounds of one reply (see redis/client/resp.h for the memory they allow); a
  // reply over either is a protocol error that breaks the connection.
  size_t max_reply_bytes = kDefaultMaxReplyBytes;
  size_t max_reply_elements = kDefaultMaxReplyElements;
};

// An address "host:port" split at its last ':', with one pair of brackets
// around the host removed, so "::1:6379", "[::1]:6379" and
// "localhost:6379" all work. Error: "address X: missing port in address".
Result<std::pair<std::string, std::string>> SplitAddress(std::string_view address);

// The error of a two-argument AUTH refused as a server before 6.0 refuses
// it (it knows no ACL users); other refusals come back as they are.
Error AuthUserError(std::string_view user, Error refusal);

// The socket path of an address that is an absolute path, without a
// trailing ":<digits>" (the port a credential map carries for it); none for
// a "host:port".
std::optional<std::string> UnixSocketPath(std::string_view address);

// text with every occurrence of secret, and the longest prefix of it that
// shows, replaced by "****". The server turns CR and LF in echoed arguments
// into spaces, so that form is looked for as well.
std::string MaskSecret(std::string text, std::string_view secret);

// The error reply a server wrote before it closed, when it has arrived: a
// few reads of what is there, none waiting, built into reply (which must be
// what reader builds its next reply into). False when there is none.
bool ArrivedRefusal(ReplyReader& reader, Transport& transport, Reply& reply);

// What an answer to PING says of the server beyond the credentials: an
// error reply of LOADING (it is loading its data set) or BUSY (a script or
// function is running) comes from a live server that took the credentials
// and answers again when done.
enum class ServerState : uint8_t { Unknown, Ready, Loading, Busy };
// Loading or Busy for those error texts, else Unknown.
ServerState StateOfRefusal(std::string_view text);

// A connection; used by one thread at a time. Any transport or protocol
// failure marks it broken (it must not be reused); an error reply does not.
// The stream must stay in step: bytes left over after the last reply a call
// waits for, or bytes that arrive while no command is outstanding, are a
// protocol error, so no command is ever answered with another's reply.
// Error replies that quote the connection's password have it masked
// ("****") before they become error values.
class Conn {
 public:
  // Connects to address over TCP (and TLS when asked), or to the unix
  // socket at address when it is an absolute path ("/run/redis.sock", a
  // ":port" after it ignored; never TLS), authenticating when
  // a user or a password is set. Errors carry the cause of network failures
  // (NameResolution, ConnectionRefused, Timeout, Eof); an AUTH refusal is
  // the server's error text, or AuthUserError's for a server that takes no
  // user name.
  static Result<std::unique_ptr<Conn>> Dial(std::string_view address, const DialOptions& options);

  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Sends one command and returns its reply. An error reply is an error
  // whose message is the server's text ("NOAUTH Authentication required.")
  // and whose kind is kServerErrorKind. Time-outs, end of stream and
  // replies that are not RESP fail and mark the connection broken.
  Result<Reply> Do(const Command& command);
  // As Do, building the reply into out and reusing what out held (see
  // ReplyReader::Next): a caller that keeps its Reply for the next call
  // reads the same reply again without allocating. On failure out holds
  // no meaningful value.
  Status Do(const Command& command, Reply& out);
  Result<Reply> DoArgs(std::span<const std::string_view> args);
  // Do("CONFIG", "GET", "*").
  template <typename... Args>
  Result<Reply> Do(const Args&... args) {
    std::array<std::string_view, sizeof...(Args)> argv{std::string_view(args)...};
    return DoArgs(argv);
  }

  // Several commands in one write, their replies read in order:
  //   static const std::array<Command, 2> kStatus{Command{"INFO"}, Command{"INFO", "commandstats"}};
  //   auto replies = conn->DoPipeline(kStatus);
  // On success there is one entry per command, in the same order, each as
  // Do would have returned it: a reply, or the server's error reply as an
  // error of kind kServerErrorKind (one refused command does not fail the
  // others, and the connection stays usable). The call itself fails, and
  // the connection is broken, on a transport or protocol failure (time-out,
  // end of stream, a reply over the bounds, bytes left over after the last
  // reply); then no entry is returned. The read time-out covers all the
  // replies. An empty span sends nothing.
  Result<std::vector<Result<Reply>>> DoPipeline(std::span<const Command> commands);
  // As DoPipeline, building reply i into out[i] and reusing what it held
  // (see ReplyReader::Next); out must have one Reply per command. A server
  // error reply stays in its slot, of type Error, with the password masked.
  // On failure the slots hold no meaningful value.
  Status DoPipeline(std::span<const Command> commands, std::span<Reply> out);

  bool Broken() const { return broken_; }
  // Shuts the connection (TLS close notice, best effort) and closes the
  // socket; the connection is broken afterwards.
  void Close();

  // "127.0.0.1:6379" (or "/run/redis.sock:6379"), as dialled.
  const std::string& address() const { return address_; }

  // Where a connection that fails its test goes for a replacement.
  using Replacement = std::function<Result<std::unique_ptr<Conn>>()>;
  // Owes a test PING (set by a pool lending an idle connection): the next
  // call writes PING in the same send ahead of its own commands and reads
  // its answer first, which saves a round trip. A loading or busy server's
  // answer passes the test (the commands go on here and get what the
  // server answers them). When the test fails (another error reply, or the
  // connection found gone), this connection is dead:
  // the call takes the one replace gives in its place (which may owe its
  // own test) and goes again there, so a command of that call may reach
  // the server twice: fine for the reads the agent sends. The replacement
  // function is dropped once the test is done; NoTestOwed drops both.
  void OweTest(Replacement replace);
  void NoTestOwed();
  // What the last test PING found (Unknown when none ran since the last
  // call); resets it.
  ServerState TakeServerState() { return std::exchange(serverState_, ServerState::Unknown); }

 private:
  Conn(std::string address, const DialOptions& options, std::unique_ptr<Transport> transport);

  using Clock = std::chrono::steady_clock;
  // Writes wire after checking that the stream is quiet, unless the test
  // PING leads it: its answer shows a stream out of step, and a connection
  // the server closed, without a system call more.
  Status Send(std::string_view wire, bool tested);
  // One write of the commands (PING first when the test is owed), then
  // their replies built in order, reply i into slot(i). testFailed: the
  // failure is the owed test's.
  template <typename Slot>
  Status Exchange(std::span<const Command> commands, bool& testFailed, Slot&& slot);
  // Becomes other and other this (a replacement taking a dead one's place).
  void Swap(Conn& other) noexcept;
  // Exchange, moving to a replacement while the test fails.
  template <typename Slot>
  Status ExchangeTested(std::span<const Command> commands, Slot&& slot);
  // Reads one reply into out by deadline; last: no bytes may follow it.
  Status Receive(Reply& out, Clock::time_point deadline, bool last);
  // The error value of an error reply, the password masked.
  std::unexpected<Error> ServerError(Reply& reply) const;
  // Breaks the connection and returns the server's error reply waiting on
  // it, if any, else error.
  std::unexpected<Error> Departed(Error error);
  // Breaks the connection and returns error.
  std::unexpected<Error> Fatal(Error error);

  std::string address_;
  std::string password_;
  std::chrono::milliseconds readTimeout_;
  std::chrono::milliseconds writeTimeout_;
  std::unique_ptr<Transport> transport_;
  ReplyReader reader_;
  std::string pipeline_;  // the wire form of a pipeline, kept for reuse
  bool broken_ = false;
  bool testOwed_ = false;
  ServerState serverState_ = ServerState::Unknown;
  Replacement replace_;
};

}  // namespace hm::redis::client
