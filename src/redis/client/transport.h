// The byte stream under a Redis connection: a connected non-blocking TCP
// socket, optionally wrapped in TLS (OpenSSL), or a unix socket, with every wait bounded by a
// deadline. Writes never raise SIGPIPE: plain writes use MSG_NOSIGNAL, and
// TLS runs over a BIO of ours that sends with MSG_NOSIGNAL too, so the
// process needs no SIGPIPE setting for this code.
#pragma once

#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/dial.h"

typedef struct ssl_st SSL;

namespace hm::redis::client {

// One TLS context per distinct set of ca_file, skip_verify and client
// certificate serves every connection for the life of the process (the key
// is read once, when its context is made); the contexts without a CA file
// share the process's one store of OpenSSL's default roots. The name checks
// are set on each connection.
struct TlsSettings {
  // Name to check the certificate against and to send as SNI; an IP
  // address is checked against the certificate's IP entries, without SNI.
  std::string server_name;
  bool skip_verify = false;
  // Trusted certificates instead of the system store; empty: system store.
  std::string ca_file;
  // The client certificate (PEM, chain allowed) and its key (PEM), for
  // servers that ask for one; both or neither. The key file must be a
  // regular file (not a link) of the agent's user that nobody else may
  // read or write.
  std::string cert_file;
  std::string key_file;
};

// Loads the TLS context of settings now, which the first connection with
// them does otherwise: the trust store and the client key are read from
// files, so a caller that must not wait (an event loop) loads it first,
// elsewhere. Errors as StartTls gives them for the set-up.
Status LoadTlsContext(const TlsSettings& settings);

// What a failure of a TLS connection becomes when the server asked for a
// client certificate and none was set up.
inline constexpr std::string_view kCertRequired =
    "the server requires a client certificate: set sslCertFile and sslKeyFile";

// The address of the unix socket at path. Error: "dial unix PATH: invalid
// socket path".
Result<sockaddr_un> UnixSocketAddress(const std::string& path);
// The error of a connect to the unix socket at path that failed with err,
// as DialUnix gives it; EAGAIN (no room in the server's backlog) once the
// time is up is "dial unix PATH: i/o timeout".
Error UnixConnectError(const std::string& path, int err);

// Connects to the unix socket at path by deadline. Errors: "dial unix
// PATH: connect: connection refused" (Cause::ConnectionRefused), "... no
// such file or directory" (Cause::NotExist), "... i/o timeout"
// (Cause::Timeout).
Result<net::Conn> DialUnix(const std::string& path, std::chrono::steady_clock::time_point deadline);

class Transport {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Transport(net::Conn socket);
  // label names the socket in error texts ("unix /run/redis.sock").
  Transport(net::Conn socket, std::string label);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Runs the TLS client handshake; afterwards reads and writes go through
  // TLS. Errors: "tls: failed to verify certificate: <reason>" (kind
  // "*tls.CertificateVerificationError"), "tls: <reason>", time-outs and
  // end of stream as for reads, a client certificate or key that cannot be
  // used. When the server asked for a client certificate and none is set
  // up, this and later failures of the connection (other than time-outs)
  // say kCertRequired first.
  Status StartTls(const TlsSettings& settings, Clock::time_point deadline);

  // Writes all of data by the deadline.
  Status WriteAll(std::string_view data, Clock::time_point deadline);
  // Reads at least one byte (at most n) by the deadline. End of stream is
  // the error "EOF" (Cause::Eof); a passed deadline "read tcp A->B: i/o
  // timeout" (Cause::Timeout).
  Result<size_t> ReadSome(char* buf, size_t n, Clock::time_point deadline);
  // Reads what has arrived, at most n bytes, without waiting: 0 when
  // nothing has (or the stream has ended).
  Result<size_t> ReadArrived(char* buf, size_t n);
  // Succeeds when nothing is waiting to be read, without waiting: before a
  // command is sent, bytes from the server can only be an answer to nothing
  // (a protocol error), and an end of stream is "EOF".
  Status CheckQuiet();

  // The same steps for a caller that waits on the socket itself (an event
  // loop): none of them waits, and each says what it waits for when it can
  // go no further (a TLS step may need the other direction).
  enum class Want : uint8_t { None, Read, Write };
  // StartTls without its handshake: the TLS session set up.
  Status PrepareTls(const TlsSettings& settings);
  // Takes the handshake as far as it goes now: None once it is done.
  // Errors as StartTls's.
  Result<Want> HandshakeStep();
  // Writes what it can of data now: the count written, 0 with want set
  // when it must wait. Errors as WriteAll's.
  Result<size_t> TryWrite(std::string_view data, Want& want);
  // Reads at most n bytes of what has arrived: 0 with want set when nothing
  // has. End of stream and errors as ReadSome's.
  Result<size_t> TryRead(char* buf, size_t n, Want& want);
  // TLS holds received bytes that no read has taken yet, which the socket's
  // readiness does not show.
  bool HasPending() const;
  // The time-out of op ("read", "write", "tls handshake"): "read tcp
  // A->B: i/o timeout" (Cause::Timeout).
  Error Timeout(std::string_view op) const;
  int fd() const { return socket_.fd(); }

  // Sends the TLS close notice when it can without waiting, then closes
  // the socket. Safe to call twice.
  void Close();

  // "tcp 127.0.0.1:40000->127.0.0.1:6379".
  const std::string& label() const { return label_; }

 private:
  // Waits until the socket is ready for events; op names the operation in
  // the time-out error.
  Status Wait(short events, Clock::time_point deadline, std::string_view op);
  std::unexpected<Error> ErrnoError(std::string_view op, int err) const;

  // Plain reads block in recv under SO_RCVTIMEO instead of polling first:
  // one system call per reply instead of two. The time-out set on the
  // socket, never past the deadline of the read it serves; zero: none set.
  Status SetReadTimeout(Clock::time_point deadline);
  Result<size_t> ReadPlain(char* buf, size_t n, Clock::time_point deadline);

  net::Conn socket_;
  std::string label_;
  // One turn of the handshake; handshakeWant_ says what it waits for.
  Status Handshake();
  // The error as the server's demand for a certificate explains it.
  std::unexpected<Error> Explain(std::unexpected<Error> error) const;
  static int OnCertificateRequest(SSL* ssl, void* arg);

  SSL* ssl_ = nullptr;
  bool certAsked_ = false;  // the server asked for a certificate we lack
  bool skipVerify_ = false;
  Want handshakeWant_ = Want::None;
  bool blocking_ = false;
  std::chrono::microseconds readTimeout_{0};
};

}  // namespace hm::redis::client
