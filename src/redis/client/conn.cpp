/*
 * Opens a blocking Redis connection (socket, TLS, AUTH) and runs commands over it, one at a time
 * or as a pipeline. Each call goes through ExchangeTested to Exchange, which writes the whole
 * batch with Send and then reads one reply per command with Receive. A transport or protocol
 * failure closes the connection and sets broken_, after which Send refuses more work, while an
 * error reply to a command leaves it usable. A connection that owes a test sends a PING ahead of
 * its next batch, and if that fails the batch moves to a replacement whose state is swapped into
 * this object.
 */
#include "redis/client/conn.h"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "base/textform.h"
#include "net/dial.h"
#include "redis/client/transport.h"

namespace hm::redis::client {

namespace {

using Clock = Transport::Clock;

// A deadline limit from now; a limit of zero or less means none.
Clock::time_point DeadlineAfter(std::chrono::milliseconds limit) {
  if (limit <= std::chrono::milliseconds::zero()) return Clock::time_point::max();
  return Clock::now() + limit;
}

constexpr size_t kReadChunk = 16 * 1024;

// The test a pool asks of a connection it lends, encoded once.
const Command kPing{"PING"};

// A pipeline buffer grown past this is not kept for the next one.
constexpr size_t kKeptPipelineBytes = 64 * 1024;

// The search resumes behind the inserted text, so it ends even when with contains what. what must
// not be empty: an empty one would be found again at each step, without end.
void ReplaceAll(std::string& text, std::string_view what, std::string_view with) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

// A prefix of a secret this long is masked too: a server that echoes
// arguments may cut them short (an unknown command's arguments are quoted
// up to 128 bytes).
constexpr size_t kMaskedPrefix = 16;

}  // namespace

// Masks the secret as given and with its line breaks turned into spaces, the form it can take
// inside a one-line error reply. In each form the whole secret goes first, then the longest prefix
// still found: for 20 characters the lengths 19 down to 16 are tried. A secret of 16 characters or
// fewer is masked only whole.
std::string MaskSecret(std::string text, std::string_view secret) {
  std::string spaced(secret);
  std::replace_if(spaced.begin(), spaced.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  for (std::string_view form : {secret, std::string_view(spaced)}) {
    if (form.empty()) continue;
    ReplaceAll(text, form, "****");
    for (size_t len = form.size() - 1; len >= kMaskedPrefix; --len) {
      if (text.find(form.substr(0, len)) != std::string::npos) {
        ReplaceAll(text, form.substr(0, len), "****");
        break;
      }
    }
  }
  return text;
}

// Splits at the last colon, so "[::1]:6379" gives "::1" and "6379". The port is not checked:
// "host:" gives an empty one.
Result<std::pair<std::string, std::string>> SplitAddress(std::string_view address) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return Fail(fmt::format("address {}: missing port in address", address), kind::kAddrError);
  }
  std::string_view host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::make_pair(std::string(host), std::string(address.substr(colon + 1)));
}

// A code counts only as a whole first word, ended by a space or by the end of the text.
ServerState StateOfRefusal(std::string_view text) {
  auto is = [text](std::string_view code) {
    return text.starts_with(code) && (text.size() == code.size() || text[code.size()] == ' ');
  };
  // Not BUSYKEY, nor BUSYGROUP: those are about keys.
  if (is("LOADING")) return ServerState::Loading;
  if (is("BUSY")) return ServerState::Busy;
  return ServerState::Unknown;
}

// Rewords only a server's error reply about the number of arguments; another refusal or a
// transport failure passes unchanged. The server's own text stays at the end of the new message.
Error AuthUserError(std::string_view user, Error refusal) {
  // Before 6.0 AUTH takes the password alone.
  if (refusal.kind != kServerErrorKind || refusal.message.find("wrong number of arguments") == std::string::npos) {
    return refusal;
  }
  refusal.message = fmt::format(
      "AUTH as user {} refused: this server has no ACL users (Redis 6.0 or later has them); leave \"user\" empty "
      "to authenticate with the password alone: {}",
      text::Quote(user), refusal.message);
  return refusal;
}

// Only an address that starts with a slash is a path. A last colon followed by nothing but digits
// is cut off with them: "/run/redis.sock:6379" gives "/run/redis.sock", while "/run/a:b" stays
// whole. A bare colon at the end goes too.
std::optional<std::string> UnixSocketPath(std::string_view address) {
  if (!address.starts_with('/')) return std::nullopt;
  size_t colon = address.rfind(':');
  if (colon != std::string_view::npos) {
    std::string_view port = address.substr(colon + 1);
    if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      address = address.substr(0, colon);
    }
  }
  return std::string(address);
}

Result<std::unique_ptr<Conn>> Conn::Dial(std::string_view address, const DialOptions& options) {
  // Taken before the connect, so that the TLS handshake gets only what the connect has left of the
  // time. AUTH runs under the read and write time-outs instead.
  Clock::time_point deadline = DeadlineAfter(options.connect_timeout);
  std::unique_ptr<Transport> transport;
  std::string host;
  const std::optional<std::string> path = UnixSocketPath(address);
  if (path) {
    auto socket = DialUnix(*path, deadline);
    if (!socket) return std::unexpected(socket.error());
    transport = std::make_unique<Transport>(std::move(*socket), "unix " + *path);
  } else {
    auto hostPort = SplitAddress(address);
    if (!hostPort) return Fail("dial tcp " + hostPort.error().message, kind::kOpError);
    host = hostPort->first;
    std::chrono::nanoseconds dialTimeout = options.connect_timeout;
    if (dialTimeout < std::chrono::nanoseconds::zero()) dialTimeout = std::chrono::nanoseconds::zero();
    auto socket = net::Dial(nullptr, "tcp", net::JoinHostPort(host, hostPort->second), dialTimeout);
    if (!socket) return std::unexpected(socket.error());
    transport = std::make_unique<Transport>(std::move(*socket));
  }
  // A server has no TLS on its unix socket.
  if (options.tls && !path) {
    // Without a configured server name, the host from the address is used.
    TlsSettings tls{options.server_name.empty() ? host : options.server_name, options.tls_skip_verify,
                    options.ca_file, options.cert_file, options.key_file};
    if (auto st = transport->StartTls(tls, deadline); !st) return std::unexpected(st.error());
  }
  std::unique_ptr<Conn> conn(new Conn(std::string(address), options, std::move(transport)));
  if (!options.user.empty() || !options.password.empty()) {
    auto reply = options.user.empty() ? conn->Do("AUTH", options.password)
                                      : conn->Do("AUTH", options.user, options.password);
    // Do leaves a connection open after an error reply, so a refused AUTH has to close it here.
    if (!reply) {
      conn->Close();
      if (options.user.empty()) return std::unexpected(reply.error());
      return std::unexpected(AuthUserError(options.user, std::move(reply.error())));
    }
  }
  return conn;
}

Conn::Conn(std::string address, const DialOptions& options, std::unique_ptr<Transport> transport)
    : address_(std::move(address)),
      password_(options.password),
      readTimeout_(options.read_timeout),
      writeTimeout_(options.write_timeout),
      transport_(std::move(transport)),
      reader_(options.max_reply_bytes, options.max_reply_elements) {}

Conn::~Conn() = default;

void Conn::Close() {
  broken_ = true;
  transport_->Close();
}

std::unexpected<Error> Conn::Fatal(Error error) {
  // The stream is out of step (or gone): the connection cannot be reused.
  broken_ = true;
  transport_->Close();
  return std::unexpected(std::move(error));
}

// Moves the text out of reply, whose str is not to be read afterwards.
std::unexpected<Error> Conn::ServerError(Reply& reply) const {
  std::string text = password_.empty() ? std::move(reply.str) : MaskSecret(std::move(reply.str), password_);
  return Fail(std::move(text), std::string(kServerErrorKind));
}

// tested means that a PING leads the bytes: its answer will show whether the connection is alive,
// so the check for quiet beforehand is skipped.
Status Conn::Send(std::string_view wire, bool tested) {
  if (broken_) return Fail("redis: connection is closed or broken", kind::kErrorString);
  if (!tested) {
    if (auto st = transport_->CheckQuiet(); !st) return Departed(st.error());
  }
  if (auto st = transport_->WriteAll(wire, DeadlineAfter(writeTimeout_)); !st) return Departed(st.error());
  return {};
}

bool ArrivedRefusal(ReplyReader& reader, Transport& transport, Reply& reply) {
  // A few reads bound the look; the reason is one short line.
  for (int reads = 0; reads < 4; ++reads) {
    // Parses before reading, as the reader may already hold the reply from an earlier read.
    auto done = reader.Next(reply);
    if (!done) return false;
    if (*done) return reply.type == Reply::Type::Error;
    std::span<char> room = reader.Space(kReadChunk);
    if (room.empty()) return false;
    auto got = transport.ReadArrived(room.data(), room.size());
    if (!got || *got == 0) return false;
    if (!reader.Commit(*got)) return false;
  }
  return false;
}

std::unexpected<Error> Conn::Departed(Error error) {
  // A server that turns a client away (maxclients, protected mode, ...)
  // writes an error reply and closes: its reason, when it has arrived,
  // tells more than the unasked bytes or the reset that show first.
  Reply reply;
  // The look has to come before Fatal, which closes the transport.
  if (ArrivedRefusal(reader_, *transport_, reply)) return Fatal(ServerError(reply).error());
  return Fatal(std::move(error));
}

// The test is owed once, by the next exchange. replace is called only if that test fails.
void Conn::OweTest(Replacement replace) {
  testOwed_ = true;
  replace_ = std::move(replace);
}

void Conn::NoTestOwed() {
  // The replacement function may hold its pool: a connection kept idle
  // must not.
  replace_ = nullptr;
  testOwed_ = false;
}

// Exchanges the whole state, so that a caller's Conn carries on over another socket. A field added
// to the class has to be swapped here too, or the two connections would mix.
void Conn::Swap(Conn& other) noexcept {
  std::swap(address_, other.address_);
  std::swap(password_, other.password_);
  std::swap(readTimeout_, other.readTimeout_);
  std::swap(writeTimeout_, other.writeTimeout_);
  std::swap(transport_, other.transport_);
  reader_.Swap(other.reader_);
  std::swap(pipeline_, other.pipeline_);
  std::swap(broken_, other.broken_);
  std::swap(testOwed_, other.testOwed_);
  std::swap(serverState_, other.serverState_);
  std::swap(replace_, other.replace_);
}

// Reads until one reply is complete. Bytes beyond it stay in the reader for the next call; after
// the last reply of a batch there must be none, since they would be taken for the answer to a
// later command.
Status Conn::Receive(Reply& out, Clock::time_point deadline, bool last) {
  for (;;) {
    auto done = reader_.Next(out);
    if (!done) return Fatal(done.error());
    if (*done) break;
    std::span<char> room = reader_.Space(kReadChunk);
    if (room.empty()) return Fatal(Error("redis: out of memory for a reply", std::string(kProtocolErrorKind)));
    auto got = transport_->ReadSome(room.data(), room.size(), deadline);
    if (!got) return Fatal(got.error());
    if (auto st = reader_.Commit(*got); !st) return Fatal(st.error());
  }
  if (last && reader_.Buffered() > 0) {
    return Fatal(Error("redis: the server sent more than the replies asked for", std::string(kProtocolErrorKind)));
  }
  return {};
}

template <typename Slot>
Status Conn::Exchange(std::span<const Command> commands, bool& testFailed, Slot&& slot) {
  const bool test = std::exchange(testOwed_, false);
  // Assumed failed until the PING is answered, so that the early returns below, from Send or
  // Receive, count as a failed test. Without a test it stays false.
  testFailed = test;
  std::string_view wire;
  if (!test && commands.size() == 1) {
    // A lone command goes out from its own encoded bytes, with no copy into the pipeline buffer.
    wire = commands[0].wire();
  } else {
    pipeline_.clear();
    // clear() keeps the capacity, so a large buffer is given back here, when the next pipeline
    // starts.
    if (pipeline_.capacity() > kKeptPipelineBytes) pipeline_.shrink_to_fit();
    if (test) pipeline_.append(kPing.wire());
    for (const Command& c : commands) pipeline_.append(c.wire());
    wire = pipeline_;
  }
  if (auto st = Send(wire, test); !st) return st;
  // One deadline, started after the write, covers the PING and all the replies together; it does
  // not start again for each reply.
  Clock::time_point deadline = DeadlineAfter(readTimeout_);
  if (test) {
    // Apart from the slots, whose reuse it would spoil; "PONG" needs no
    // heap block.
    Reply reply;
    // Not the last reply: those to the commands may have arrived in the same read.
    if (auto st = Receive(reply, deadline, false); !st) return st;
    if (reply.type == Reply::Type::Error) {
      serverState_ = StateOfRefusal(reply.str);
      // A loading or busy server is alive and passes the test; the commands then get their own
      // replies. Any other error reply fails it.
      if (serverState_ == ServerState::Unknown) return Fatal(ServerError(reply).error());
    } else if (reply.type != Reply::Type::Status || reply.str != "PONG") {
      // Anything else ahead of the commands' replies means the stream is
      // out of step.
      return Fatal(Error("redis: unexpected answer to the test PING", std::string(kProtocolErrorKind)));
    } else {
      serverState_ = ServerState::Ready;
    }
    testFailed = false;
    replace_ = nullptr;
  }
  for (size_t i = 0; i < commands.size(); ++i) {
    if (auto st = Receive(slot(i), deadline, i + 1 == commands.size()); !st) return st;
  }
  return {};
}

template <typename Slot>
Status Conn::ExchangeTested(std::span<const Command> commands, Slot&& slot) {
  for (;;) {
    bool testFailed = false;
    auto st = Exchange(commands, testFailed, slot);
    // A failure after the PING was answered is returned and not tried again, since the server may
    // already have run some of the commands.
    if (st || !testFailed || !replace_) {
      replace_ = nullptr;
      return st;
    }
    // Dead: carry on over the replacement, and let the dead one go.
    Replacement replace = std::exchange(replace_, nullptr);
    // The function was taken out of replace_ first, because Swap brings in the new connection's
    // own. If that one owes a test as well, the next round tests it and may replace it in turn; if
    // not, the next round is the last.
    auto next = replace();
    if (!next) return std::unexpected(next.error());
    if (!*next) return FailEof();
    Swap(**next);
  }
}

// An error reply comes back as a failed Status with the password masked, and the connection stays
// usable.
Status Conn::Do(const Command& command, Reply& out) {
  if (auto st = ExchangeTested(std::span(&command, 1), [&out](size_t) -> Reply& { return out; }); !st) return st;
  if (out.type == Reply::Type::Error) return ServerError(out);
  return {};
}

Result<Reply> Conn::Do(const Command& command) {
  Reply out;
  if (auto st = Do(command, out); !st) return std::unexpected(std::move(st.error()));
  return out;
}

Result<Reply> Conn::DoArgs(std::span<const std::string_view> args) {
  // An empty command or, below, a wrong number of slots is the caller's mistake: it is thrown, not
  // returned as an error.
  if (args.empty()) throw Fault("redis: command without a name");
  return Do(Command(args));
}

Status Conn::DoPipeline(std::span<const Command> commands, std::span<Reply> out) {
  if (out.size() != commands.size()) throw Fault("redis: pipeline with one reply slot per command expected");
  if (commands.empty()) return {};
  // On failure the slots may be partly filled and mean nothing. On success an error reply stays in
  // its slot, so the caller has to check each type.
  if (auto st = ExchangeTested(commands, [out](size_t i) -> Reply& { return out[i]; }); !st) return st;
  for (Reply& reply : out) {
    if (reply.type == Reply::Type::Error && !password_.empty())
      reply.str = MaskSecret(std::move(reply.str), password_);
  }
  return {};
}

Result<std::vector<Result<Reply>>> Conn::DoPipeline(std::span<const Command> commands) {
  // Each element starts as a value holding an empty Reply, which is what lets the slot function
  // dereference it.
  std::vector<Result<Reply>> out(commands.size());
  if (commands.empty()) return out;
  auto st = ExchangeTested(commands, [&out](size_t i) -> Reply& { return *out[i]; });
  if (!st) return std::unexpected(st.error());
  for (Result<Reply>& reply : out) {
    // Here an error reply turns its own element into an error, leaving the others as they are; a
    // failed exchange gives no list at all.
    if (reply->type == Reply::Type::Error) reply = ServerError(*reply);
  }
  return out;
}

}  // namespace hm::redis::client
