#include "redis/conn.h"

#include <array>

#include <fmt/format.h>

#include "net/dial.h"
#include "redis/transport.h"

namespace hm::redis {

namespace {

using Clock = Transport::Clock;

// A deadline limit from now; a limit of zero or less means none.
Clock::time_point DeadlineAfter(std::chrono::milliseconds limit) {
  if (limit <= std::chrono::milliseconds::zero()) return Clock::time_point::max();
  return Clock::now() + limit;
}

constexpr size_t kReadChunk = 16 * 1024;

}  // namespace

Result<std::pair<std::string, std::string>> SplitAddress(std::string_view address) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return Fail(fmt::format("address {}: missing port in address", address), "*net.AddrError");
  }
  std::string_view host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::make_pair(std::string(host), std::string(address.substr(colon + 1)));
}

Result<std::unique_ptr<Conn>> Conn::Dial(std::string_view address, const DialOptions& options) {
  auto hostPort = SplitAddress(address);
  if (!hostPort) return Fail("dial tcp " + hostPort.error().message, "*net.OpError");
  const auto& [host, port] = *hostPort;
  Clock::time_point deadline = DeadlineAfter(options.connect_timeout);
  std::chrono::nanoseconds dialTimeout = options.connect_timeout;
  if (dialTimeout < std::chrono::nanoseconds::zero()) dialTimeout = std::chrono::nanoseconds::zero();
  auto socket = net::Dial(nullptr, "tcp", net::JoinHostPort(host, port), dialTimeout);
  if (!socket) return std::unexpected(socket.error());

  auto transport = std::make_unique<Transport>(std::move(*socket));
  if (options.tls) {
    TlsSettings tls{options.server_name.empty() ? host : options.server_name, options.tls_skip_verify,
                    options.ca_file};
    if (auto st = transport->StartTls(tls, deadline); !st) return std::unexpected(st.error());
  }
  std::unique_ptr<Conn> conn(new Conn(std::string(address), options, std::move(transport)));
  if (!options.password.empty()) {
    auto reply = conn->Do("AUTH", options.password);
    if (!reply) {
      conn->Close();
      return std::unexpected(reply.error());
    }
  }
  return conn;
}

Conn::Conn(std::string address, const DialOptions& options, std::unique_ptr<Transport> transport)
    : address_(std::move(address)),
      read_timeout_(options.read_timeout),
      write_timeout_(options.write_timeout),
      transport_(std::move(transport)),
      reader_(options.max_reply_bytes) {}

Conn::~Conn() = default;

void Conn::Close() {
  broken_ = true;
  transport_->Close();
}

Result<Reply> Conn::DoArgs(std::span<const std::string_view> args) {
  if (args.empty()) throw Fault("redis: command without a name");
  if (broken_) return Fail("redis: connection is closed or broken", "*errors.errorString");
  auto fatal = [this](Error error) {
    // The stream is out of step (or gone): the connection cannot be reused.
    broken_ = true;
    transport_->Close();
    return std::unexpected(std::move(error));
  };

  std::string command = FormatCommand(args);
  if (auto st = transport_->WriteAll(command, DeadlineAfter(write_timeout_)); !st) return fatal(st.error());

  Clock::time_point deadline = DeadlineAfter(read_timeout_);
  std::array<char, kReadChunk> buf;
  for (;;) {
    auto next = reader_.Next();
    if (!next) return fatal(next.error());
    if (*next) {
      Reply reply = std::move(**next);
      if (reply.type == Reply::Type::Error) return Fail(std::move(reply.str), std::string(kServerErrorKind));
      return reply;
    }
    auto got = transport_->ReadSome(buf.data(), buf.size(), deadline);
    if (!got) return fatal(got.error());
    if (auto st = reader_.Feed(std::string_view(buf.data(), *got)); !st) return fatal(st.error());
  }
}

}  // namespace hm::redis
