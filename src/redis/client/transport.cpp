#include "redis/client/transport.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"
#include "net/address.h"
#include "net/trust_store.h"
#include "redis/client/resp.h"

namespace hm::redis::client {

namespace {

using kind::kOpError;
using kind::kVerifyError;
constexpr std::string_view kTlsError = "tls.Error";

bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// Whether an OpenSSL error only asks to wait, and for which readiness.
bool WaitFor(int sslError, Transport::Want& want) {
  if (sslError != SSL_ERROR_WANT_READ && sslError != SSL_ERROR_WANT_WRITE) return false;
  want = sslError == SSL_ERROR_WANT_READ ? Transport::Want::Read : Transport::Want::Write;
  return true;
}

// The socket BIO for TLS. OpenSSL's own socket BIO writes with write(2),
// which raises SIGPIPE when the peer has gone; this one uses send with
// MSG_NOSIGNAL. The BIO's data is the descriptor; the socket stays ours.
int FdOf(BIO* bio) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))); }

int BioWrite(BIO* bio, const char* data, int len) {
  BIO_clear_retry_flags(bio);
  ssize_t n = ::send(FdOf(bio), data, static_cast<size_t>(len), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0 && WouldBlock(errno)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int BioRead(BIO* bio, char* out, int len) {
  BIO_clear_retry_flags(bio);
  ssize_t n = ::recv(FdOf(bio), out, static_cast<size_t>(len), MSG_DONTWAIT);
  if (n < 0 && WouldBlock(errno)) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

long BioCtrl(BIO*, int cmd, long, void*) {
  // Writes go straight to the socket: nothing to flush.
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

BIO_METHOD* SocketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "hm redis socket");
    if (m == nullptr) throw std::bad_alloc();
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    return m;
  }();
  return method;
}

// The reason of the first queued OpenSSL error, and the queue cleared.
std::string TakeSslError() {
  unsigned long code = ERR_get_error();
  std::string text;
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    text = reason != nullptr ? reason : fmt::format("error {:#x}", code);
  }
  ERR_clear_error();
  return text;
}

using CtxPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

std::unexpected<Error> TlsFail(std::string message) { return Fail("tls: " + message, std::string(kTlsError)); }

// The content of a private key file, refused unless only the agent's user
// may read it (as ssh refuses a key others can read). Opened without
// following a link, and checked on the descriptor that is read.
Result<std::string> ReadPrivateKey(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    int err = errno;
    if (err == ELOOP) return TlsFail(fmt::format("key file {} is a symbolic link: name the file itself", path));
    return TlsFail(fmt::format("cannot open key file {}: {}", path, ErrnoText(err)));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0) return TlsFail(fmt::format("cannot stat key file {}: {}", path, ErrnoText(errno)));
  if (!S_ISREG(st.st_mode)) return TlsFail(fmt::format("key file {} is not a regular file", path));
  if (st.st_uid != ::geteuid()) {
    return TlsFail(
        fmt::format("key file {} belongs to uid {}, not to the agent's user (uid {}): it must be the "
                    "agent's own",
                    path, st.st_uid, ::geteuid()));
  }
  if ((st.st_mode & 077) != 0) {
    return TlsFail(
        fmt::format("permissions {:04o} for key file {} are too open: it must be readable by the agent "
                    "only (chmod 600 {})",
                    st.st_mode & 07777, path, path));
  }
  // A PEM key is a few kilobytes.
  constexpr size_t kMaxKeyFile = 1 << 20;
  std::string content;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      OPENSSL_cleanse(buf, sizeof buf);
      return TlsFail(fmt::format("cannot read key file {}: {}", path, ErrnoText(errno)));
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
    if (content.size() > kMaxKeyFile) break;
  }
  OPENSSL_cleanse(buf, sizeof buf);
  if (content.size() > kMaxKeyFile) {
    OPENSSL_cleanse(content.data(), content.size());
    return TlsFail(fmt::format("key file {} is larger than {} bytes", path, kMaxKeyFile));
  }
  return content;
}

// Sets the client certificate and key of ctx.
Status UseClientCertificate(SSL_CTX* ctx, const TlsSettings& settings) {
  if (settings.cert_file.empty() != settings.key_file.empty()) {
    return TlsFail("a client certificate needs both sslCertFile and sslKeyFile");
  }
  if (settings.cert_file.empty()) return {};
  if (SSL_CTX_use_certificate_chain_file(ctx, settings.cert_file.c_str()) != 1) {
    return TlsFail(fmt::format("cannot load client certificate {}: {}", settings.cert_file, TakeSslError()));
  }
  auto pem = ReadPrivateKey(settings.key_file);
  if (!pem) return std::unexpected(pem.error());
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())),
                                                &BIO_free);
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  bio.reset();
  OPENSSL_cleanse(pem->data(), pem->size());
  if (key == nullptr) {
    return TlsFail(fmt::format("cannot load client key {}: {}", settings.key_file, TakeSslError()));
  }
  int used = SSL_CTX_use_PrivateKey(ctx, key);
  EVP_PKEY_free(key);
  if (used != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return TlsFail(fmt::format("client key {} does not match certificate {}: {}", settings.key_file,
                               settings.cert_file, TakeSslError()));
  }
  return {};
}

Result<CtxPtr> NewContext(const TlsSettings& settings) {
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  if (!ctx) return Fail("tls: " + TakeSslError(), std::string(kTlsError));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  if (auto st = UseClientCertificate(ctx.get(), settings); !st) return std::unexpected(st.error());
  if (settings.skip_verify) {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    return ctx;
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (!settings.ca_file.empty()) {
    if (SSL_CTX_load_verify_locations(ctx.get(), settings.ca_file.c_str(), nullptr) != 1) {
      return Fail(fmt::format("tls: cannot load CA file {}: {}", settings.ca_file, TakeSslError()),
                  std::string(kTlsError));
    }
  } else {
    // OpenSSL's default paths, as SSL_CTX_set_default_verify_paths would
    // load them, in the store every such context of the process shares.
    net::detail::TrustStore::OpenSslDefault()->InstallOn(ctx.get());
  }
  return ctx;
}

// The context of a certificate set-up, made at its first use and kept for
// the life of the process: loading a trust store (the system one parses
// hundreds of certificates) costs far more than a handshake, and every
// connection shares the loaded store. A set-up that fails to load is not
// kept, so a CA file put right is read at the next dial.
Result<SSL_CTX*> SharedContext(const TlsSettings& settings) {
  using Key = std::tuple<std::string, bool, std::string, std::string>;
  // Never destroyed: connections may still be closed during static destruction.
  static auto* mu = new std::mutex;
  static auto* contexts = new std::map<Key, SSL_CTX*>;
  Key key{settings.skip_verify ? std::string() : settings.ca_file, settings.skip_verify, settings.cert_file,
          settings.key_file};
  std::lock_guard lock(*mu);
  if (auto it = contexts->find(key); it != contexts->end()) return it->second;
  auto ctx = NewContext(settings);
  if (!ctx) return std::unexpected(ctx.error());
  SSL_CTX* raw = ctx->release();
  contexts->emplace(std::move(key), raw);
  return raw;
}

// Milliseconds poll may wait until deadline (0 once it has passed).
int PollWait(Transport::Clock::time_point deadline) {
  if (deadline == Transport::Clock::time_point::max()) return -1;
  auto left = deadline - Transport::Clock::now();
  if (left <= Transport::Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, 1 << 30));
}

}  // namespace

Status LoadTlsContext(const TlsSettings& settings) {
  auto ctx = SharedContext(settings);
  if (!ctx) return std::unexpected(ctx.error());
  return {};
}

Result<sockaddr_un> UnixSocketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path || path.find('\0') != std::string::npos) {
    return Fail(fmt::format("dial unix {}: invalid socket path", path), std::string(kOpError));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

Error UnixConnectError(const std::string& path, int err) {
  if (err == EAGAIN || err == EINTR) {
    return Error(fmt::format("dial unix {}: i/o timeout", path), std::string(kOpError), Cause::Timeout);
  }
  return Error(fmt::format("dial unix {}: connect: {}", path, ErrnoText(err)), std::string(kOpError),
               ErrnoCause(err));
}

Result<net::Conn> DialUnix(const std::string& path, Transport::Clock::time_point deadline) {
  auto fail = [&](std::string_view what, Cause cause = Cause::None) {
    return Fail(fmt::format("dial unix {}: {}", path, what), std::string(kOpError), cause);
  };
  auto addr = UnixSocketAddress(path);
  if (!addr) return std::unexpected(addr.error());
  // Blocking, with the time left as the send time-out: a unix connect does
  // not go on in the background, it waits in the call for room in a full
  // backlog (EAGAIN once the time-out has run out).
  net::Conn socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return fail("socket: " + ErrnoText(errno));
  auto setSendTimeout = [&](std::chrono::microseconds left) {
    timeval tv{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
    return ::setsockopt(socket.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
  };
  if (deadline != Transport::Clock::time_point::max()) {
    auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - Transport::Clock::now());
    if (left <= std::chrono::microseconds::zero()) return fail("i/o timeout", Cause::Timeout);
    if (!setSendTimeout(left)) return fail("setsockopt: " + ErrnoText(errno));
  }
  int rc;
  do {
    rc = ::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  } while (rc != 0 && errno == EINTR && Transport::Clock::now() < deadline);
  if (rc != 0) return std::unexpected(UnixConnectError(path, errno));
  int flags = ::fcntl(socket.fd(), F_GETFL);
  if (!setSendTimeout(std::chrono::microseconds::zero()) || flags < 0 ||
      ::fcntl(socket.fd(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return fail("fcntl: " + ErrnoText(errno));
  }
  return socket;
}

Transport::Transport(net::Conn socket) : socket_(std::move(socket)), label_(socket_.Label()) {}

Transport::Transport(net::Conn socket, std::string label) : socket_(std::move(socket)), label_(std::move(label)) {}

Transport::~Transport() { Close(); }

std::unexpected<Error> Transport::ErrnoError(std::string_view op, int err) const {
  return Fail(fmt::format("{} {}: {}", op, label_, ErrnoText(err)), std::string(kOpError), ErrnoCause(err));
}

Status Transport::Wait(short events, Clock::time_point deadline, std::string_view op) {
  for (;;) {
    int wait = PollWait(deadline);
    if (wait == 0) return std::unexpected(Timeout(op));
    pollfd p{socket_.fd(), events, 0};
    int n = ::poll(&p, 1, wait);
    // Errors and hang-ups show in the read or write that follows.
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return ErrnoError(op, errno);
  }
}

int Transport::OnCertificateRequest(SSL* ssl, void* arg) {
  // Called when the server asks; with a certificate set up, it is sent.
  if (SSL_get_certificate(ssl) == nullptr) static_cast<Transport*>(arg)->certAsked_ = true;
  return 1;
}

std::unexpected<Error> Transport::Explain(std::unexpected<Error> error) const {
  Error& e = error.error();
  // Only failures that follow the request: not a server certificate that
  // failed its check, not a silent server.
  if (!certAsked_ || e.cause == Cause::Timeout || e.kind == kVerifyError) return error;
  return Fail(fmt::format("tls: {} ({})", kCertRequired, e.message), std::string(kTlsError), e.cause);
}

Error Transport::Timeout(std::string_view op) const {
  return Error(fmt::format("{} {}: i/o timeout", op, label_), std::string(kOpError), Cause::Timeout);
}

Status Transport::StartTls(const TlsSettings& settings, Clock::time_point deadline) {
  if (auto st = PrepareTls(settings); !st) return st;
  for (;;) {
    auto want = HandshakeStep();
    if (!want) return std::unexpected(want.error());
    if (*want == Want::None) return {};
    if (auto st = Wait(*want == Want::Read ? POLLIN : POLLOUT, deadline, "tls handshake"); !st) {
      ERR_clear_error();
      return Explain(std::unexpected(st.error()));
    }
  }
}

Status Transport::PrepareTls(const TlsSettings& settings) {
  ERR_clear_error();
  skipVerify_ = settings.skip_verify;
  auto ctx = SharedContext(settings);
  if (!ctx) return std::unexpected(ctx.error());
  SSL* ssl = SSL_new(*ctx);
  if (ssl == nullptr) return Fail("tls: " + TakeSslError(), std::string(kTlsError));
  ssl_ = ssl;
  BIO* bio = BIO_new(SocketMethod());
  if (bio == nullptr) return Fail("tls: " + TakeSslError(), std::string(kTlsError));
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(socket_.fd())));
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl, bio, bio);
  // RESP replies carry their own lengths: a peer that drops the connection
  // without a close notice cannot cut a reply short unnoticed.
  SSL_set_options(ssl, SSL_OP_IGNORE_UNEXPECTED_EOF);

  const std::string& name = settings.server_name;
  bool isIP = net::ParseIP(name).has_value();
  if (!name.empty() && !isIP) SSL_set_tlsext_host_name(ssl, name.c_str());
  if (!settings.skip_verify) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    int ok = isIP ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                  : X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
    if (ok != 1 || name.empty()) {
      ERR_clear_error();
      return Fail(fmt::format("tls: invalid server name {}", name), std::string(kTlsError));
    }
  }

  SSL_set_cert_cb(ssl, OnCertificateRequest, this);
  return {};
}

Result<Transport::Want> Transport::HandshakeStep() {
  if (auto st = Handshake(); !st) return Explain(std::unexpected(st.error()));
  return handshakeWant_;
}

Status Transport::Handshake() {
  SSL* ssl = ssl_;
  handshakeWant_ = Want::None;
  errno = 0;
  int rc = SSL_connect(ssl);
  int sysErr = errno;
  if (rc == 1) return {};
  int err = SSL_get_error(ssl, rc);
  if (WaitFor(err, handshakeWant_)) return {};
  long verify = SSL_get_verify_result(ssl);
  if (!skipVerify_ && verify != X509_V_OK) {
    ERR_clear_error();
    return Fail(fmt::format("tls: failed to verify certificate: {}", X509_verify_cert_error_string(verify)),
                std::string(kVerifyError));
  }
  std::string reason = TakeSslError();
  if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && reason.empty() && rc == 0)) {
    return FailEof();
  }
  if (err == SSL_ERROR_SYSCALL && reason.empty()) return ErrnoError("tls handshake", sysErr);
  return Fail("tls: " + (reason.empty() ? std::string("handshake failed") : reason), std::string(kTlsError));
}

Status Transport::WriteAll(std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    Want want = Want::None;
    auto n = TryWrite(data, want);
    if (!n) return std::unexpected(n.error());
    data.remove_prefix(*n);
    if (want != Want::None) {
      if (auto st = Wait(want == Want::Read ? POLLIN : POLLOUT, deadline, "write"); !st) return st;
    }
  }
  return {};
}

Result<size_t> Transport::TryWrite(std::string_view data, Want& want) {
  want = Want::None;
  if (!socket_.valid()) return Fail("use of closed network connection", std::string(kOpError));
  if (ssl_ != nullptr) {
    ERR_clear_error();
    size_t n = 0;
    errno = 0;
    int rc = SSL_write_ex(ssl_, data.data(), data.size(), &n);
    int sysErr = errno;
    if (rc == 1) return n;
    int err = SSL_get_error(ssl_, rc);
    if (WaitFor(err, want)) return 0;
    std::string reason = TakeSslError();
    if (err == SSL_ERROR_SYSCALL && reason.empty()) return Explain(ErrnoError("write", sysErr));
    return Explain(
        Fail("tls: " + (reason.empty() ? std::string("write failed") : reason), std::string(kTlsError)));
  }
  ssize_t n = ::send(socket_.fd(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n >= 0) return static_cast<size_t>(n);
  int err = errno;
  if (!WouldBlock(err)) return ErrnoError("write", err);
  want = Want::Write;
  return 0;
}

Status Transport::SetReadTimeout(Clock::time_point deadline) {
  using std::chrono::microseconds;
  microseconds want{0};
  if (deadline != Clock::time_point::max()) {
    auto left = std::chrono::duration_cast<microseconds>(deadline - Clock::now());
    if (left <= microseconds::zero()) {
      return Fail(fmt::format("read {}: i/o timeout", label_), std::string(kOpError), Cause::Timeout);
    }
    // Whole tenths of a second while far off, so that the next read, whose
    // deadline is a little later, finds the time-out set short enough.
    constexpr microseconds kStep = std::chrono::milliseconds(100);
    want = left >= kStep ? left / kStep * kStep : left;
    if (readTimeout_ != microseconds::zero() && readTimeout_ <= left && readTimeout_ * 2 >= want) return {};
  } else if (readTimeout_ == microseconds::zero()) {
    return {};
  }
  timeval tv{static_cast<time_t>(want.count() / 1000000), static_cast<suseconds_t>(want.count() % 1000000)};
  if (::setsockopt(socket_.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return ErrnoError("read", errno);
  readTimeout_ = want;
  return {};
}

Result<size_t> Transport::ReadPlain(char* buf, size_t n, Clock::time_point deadline) {
  if (!blocking_) {
    // Writes and the quiet check pass MSG_DONTWAIT: only these reads block.
    int flags = ::fcntl(socket_.fd(), F_GETFL);
    if (flags < 0 || ::fcntl(socket_.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) return ErrnoError("read", errno);
    blocking_ = true;
  }
  for (;;) {
    if (auto st = SetReadTimeout(deadline); !st) return std::unexpected(st.error());
    ssize_t got = ::recv(socket_.fd(), buf, n, 0);
    if (got > 0) return static_cast<size_t>(got);
    if (got == 0) return FailEof();
    int err = errno;
    // EAGAIN: the time-out ran out, which the next turn tells from a
    // deadline not reached yet.
    if (!WouldBlock(err)) return ErrnoError("read", err);
  }
}

Result<size_t> Transport::ReadSome(char* buf, size_t n, Clock::time_point deadline) {
  if (!socket_.valid()) return Fail("use of closed network connection", std::string(kOpError));
  if (ssl_ == nullptr) return ReadPlain(buf, n, deadline);
  // A reply is a round trip away: wait for it instead of trying a read that
  // finds nothing, unless TLS already holds received bytes.
  Want want = SSL_has_pending(ssl_) ? Want::None : Want::Read;
  for (;;) {
    if (want != Want::None) {
      if (auto st = Wait(want == Want::Read ? POLLIN : POLLOUT, deadline, "read"); !st) {
        return std::unexpected(st.error());
      }
    }
    auto got = TryRead(buf, n, want);
    if (!got || *got > 0) return got;
  }
}

Result<size_t> Transport::TryRead(char* buf, size_t n, Want& want) {
  want = Want::None;
  if (!socket_.valid()) return Fail("use of closed network connection", std::string(kOpError));
  if (ssl_ == nullptr) {
    ssize_t got = ::recv(socket_.fd(), buf, n, MSG_DONTWAIT);
    if (got > 0) return static_cast<size_t>(got);
    if (got == 0) return FailEof();
    int err = errno;
    if (!WouldBlock(err)) return ErrnoError("read", err);
    want = Want::Read;
    return 0;
  }
  ERR_clear_error();
  size_t got = 0;
  errno = 0;
  int rc = SSL_read_ex(ssl_, buf, n, &got);
  int sysErr = errno;
  if (rc == 1) return got;
  int err = SSL_get_error(ssl_, rc);
  if (WaitFor(err, want)) return 0;
  std::string reason = TakeSslError();
  if (err == SSL_ERROR_ZERO_RETURN) return Explain(FailEof());
  if (err == SSL_ERROR_SYSCALL && reason.empty()) {
    if (sysErr == 0) return Explain(FailEof());
    return Explain(ErrnoError("read", sysErr));
  }
  return Explain(Fail("tls: " + (reason.empty() ? std::string("read failed") : reason), std::string(kTlsError)));
}

bool Transport::HasPending() const { return ssl_ != nullptr && SSL_has_pending(ssl_) == 1; }

Result<size_t> Transport::ReadArrived(char* buf, size_t n) {
  if (!socket_.valid()) return Fail("use of closed network connection", std::string(kOpError));
  if (ssl_ == nullptr) {
    ssize_t got = ::recv(socket_.fd(), buf, n, MSG_DONTWAIT);
    if (got >= 0) return static_cast<size_t>(got);
    if (WouldBlock(errno)) return 0;
    return ErrnoError("read", errno);
  }
  ERR_clear_error();
  size_t got = 0;
  int rc = SSL_read_ex(ssl_, buf, n, &got);
  int err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
  ERR_clear_error();
  if (rc == 1) return got;
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_ZERO_RETURN) return 0;
  return Fail("tls: read failed", std::string(kTlsError));
}

Status Transport::CheckQuiet() {
  if (!socket_.valid()) return Fail("use of closed network connection", std::string(kOpError));
  auto unasked = [] {
    return Fail("redis: the server sent data nobody asked for", std::string(kProtocolErrorKind));
  };
  if (ssl_ != nullptr && SSL_has_pending(ssl_)) return unasked();
  pollfd p{socket_.fd(), POLLIN, 0};
  // A failed poll shows again in the write that follows.
  if (::poll(&p, 1, 0) <= 0) return {};
  if (ssl_ != nullptr) {
    // TLS sends records of its own (session tickets after the handshake):
    // only application data or the end of the stream count.
    ERR_clear_error();
    char c;
    size_t got = 0;
    int rc = SSL_peek_ex(ssl_, &c, 1, &got);
    int err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
    ERR_clear_error();
    if (rc == 1) return unasked();
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return {};
    return Explain(FailEof());
  }
  char c;
  ssize_t got = ::recv(socket_.fd(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (got > 0) return unasked();
  if (got == 0) return FailEof();
  if (WouldBlock(errno)) return {};
  return ErrnoError("read", errno);
}

void Transport::Close() {
  if (ssl_ != nullptr) {
    // One attempt: the socket is non-blocking, so this never waits.
    if (socket_.valid() && SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
    SSL_free(ssl_);
    ssl_ = nullptr;
    ERR_clear_error();
  }
  socket_.Close();
}

}  // namespace hm::redis::client
