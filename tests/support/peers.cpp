/*
 * Starts local programs, sockets and certificates for tests, and blocks until each is usable or
 * has failed. Programs go through one spawn helper that returns a pid; the proxies reserve a port,
 * pass it to their child on the command line or in a config file, then poll until it accepts
 * connections. Certificates come from running openssl to completion and reading its exit status.
 * The scripted server works from its own thread, coordinated with its destructor through atomics.
 * Setup failures surface mostly as std::runtime_error, while the byte helpers just stop early.
 */
#include "peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace hm::testing {

namespace {

// A socket bound to 127.0.0.1 and a port chosen by the kernel.
int BindLoopback(int* port) {
  // Close-on-exec keeps programs spawned later from inheriting the socket and holding its port
  // open.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  // The port was left at 0 for the bind, so the kernel's choice has to be read back from the
  // socket.
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

// With env, exactly that environment; without, this process's.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& outputPath,
            const std::vector<std::string>* env = nullptr) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const char* out = outputPath.empty() ? "/dev/null" : outputPath.c_str();
  // The actions run in the child in this order: descriptor 2 is duplicated from 1 only after 1
  // points at the output. Sharing one open file also shares its offset, so the two streams don't
  // overwrite each other.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  // The pointers borrow from argv's strings, which outlive the spawn call; the cast only satisfies
  // the C signature.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  if (env) {
    for (const auto& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  pid_t pid = -1;
  // The program is looked up in PATH. Failure comes back as an error number in rc, not through
  // errno.
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

}  // namespace

// The socket is closed before returning so that the program given this number can bind it.
int FreePort() {
  int port = 0;
  ::close(BindLoopback(&port));
  return port;
}

// Each attempt uses a new socket, since one whose connect failed can't be relied on for another
// try. A successful probe is a real connection that the server sees and then finds closed.
bool WaitForPort(int port, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Death by a signal also gives -1, so callers testing for 0 treat it as a failure.
int RunCommand(const std::vector<std::string>& argv, const std::string& outputPath) {
  pid_t pid = Spawn(argv, outputPath);
  if (pid < 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& outputPath) {
  pid_ = Spawn(argv, outputPath);
  if (pid_ < 0) throw std::runtime_error("cannot start " + argv.at(0));
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& outputPath,
                           const std::vector<std::string>& env) {
  pid_ = Spawn(argv, outputPath, &env);
  if (pid_ < 0) throw std::runtime_error("cannot start " + argv.at(0));
}

// Once reaped, the pid may belong to another process, so no signal is sent after that.
void ChildProcess::Signal(int signo) {
  if (!ended_) ::kill(pid_, signo);
}

bool ChildProcess::Running() {
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child still runs. A child ended by SIGTERM (15)
  // yields 143.
  if (!ended_ && ::waitpid(pid_, &status, WNOHANG) == pid_) {
    ended_ = true;
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return !ended_;
}

// Running() is asked before the clock, so even a limit of zero notices a child that has already
// ended.
int ChildProcess::Wait(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (Running() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ended_ ? code_ : -1;
}

void ChildProcess::Stop() {
  if (pid_ < 0 || ended_) return;
  ::kill(pid_, SIGTERM);
  // 200 polls 10 ms apart give the child about two seconds to act on SIGTERM before SIGKILL.
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      ended_ = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  ended_ = true;
}

TinyProxy::TinyProxy(const std::string& user, const std::string& password) : port_(FreePort()) {
  std::string conf = dir_.File("tinyproxy.conf");
  std::string auth = user.empty() ? "" : "BasicAuth " + user + " " + password + "\n";
  WriteFile(conf, auth + "Port " + std::to_string(port_) +
                      "\n"
                      "Listen 127.0.0.1\n"
                      "Timeout 30\n"
                      "LogFile \"" +
                      dir_.File("tinyproxy.log") +
                      "\"\n"
                      "LogLevel Connect\n"
                      "MaxClients 50\n"
                      "Allow 127.0.0.1\n"
                      "ViaProxyName \"" +
                      kVia + "\"\n");
  // With -d tinyproxy stays in the foreground, so the pid held here is the proxy itself and
  // stopping it works.
  process_ = std::make_unique<ChildProcess>(std::vector<std::string>{"tinyproxy", "-d", "-c", conf},
                                            dir_.File("tinyproxy.out"));
  // On a throw the already built members are destroyed, which stops the child before its folder
  // goes.
  if (!WaitForPort(port_))
    throw std::runtime_error("tinyproxy did not start: " + ReadFile(dir_.File("tinyproxy.out")));
}

MicroSocks::MicroSocks(const std::string& user, const std::string& password) : port_(FreePort()) {
  std::vector<std::string> argv = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_)};
  if (!user.empty()) argv.insert(argv.end(), {"-u", user, "-P", password});
  process_ = std::make_unique<ChildProcess>(argv);
  if (!WaitForPort(port_)) throw std::runtime_error("microsocks did not start");
}

TlsFiles MakeSelfSignedCert(const TempDir& dir) {
  TlsFiles files{dir.File("cert.pem"), dir.File("key.pem")};
  // -nodes leaves the key unencrypted: a passphrase prompt would find only /dev/null on standard
  // input.
  int rc = RunCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                       "-nodes", "-keyout", files.key, "-out", files.cert, "-days", "2", "-subj", "/CN=localhost",
                       "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"},
                      dir.File("openssl.out"));
  if (rc != 0) throw std::runtime_error("openssl req failed: " + ReadFile(dir.File("openssl.out")));
  return files;
}

TlsFiles MakeCaSignedCert(const TempDir& dir, const std::string& san) {
  auto openssl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    // Each step overwrites openssl.out, so the message holds the output of the step that failed.
    if (RunCommand(args, dir.File("openssl.out")) != 0) {
      throw std::runtime_error("openssl failed: " + ReadFile(dir.File("openssl.out")));
    }
  };
  const std::vector<std::string> newKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  openssl(with({"req", "-x509"}, with(newKey, {"-keyout", dir.File("ca.key"), "-out", dir.File("ca.pem"), "-days",
                                               "2", "-subj", "/CN=hm test CA"})));
  openssl(with({"req", "-new"}, with(newKey, {"-keyout", dir.File("server.key"), "-out", dir.File("server.csr"),
                                              "-subj", "/CN=hm test server"})));
  // The names are supplied at signing time, because x509 -req doesn't carry over a request's
  // extensions by default.
  WriteFile(dir.File("ext.cnf"), "subjectAltName=" + san + "\n");
  openssl({"x509", "-req", "-in", dir.File("server.csr"), "-CA", dir.File("ca.pem"), "-CAkey", dir.File("ca.key"),
           "-CAcreateserial", "-out", dir.File("server.pem"), "-days", "2", "-extfile", dir.File("ext.cnf")});
  return {dir.File("server.pem"), dir.File("server.key")};
}

ScriptedServer::ScriptedServer(Handler handler) : handler_(std::move(handler)) {
  // Listening begins before the thread does, so clients can connect as soon as the constructor
  // returns.
  listenFd_ = BindLoopback(&port_);
  ::listen(listenFd_, 16);
  thread_ = std::thread([this] { Serve(); });
}

ScriptedServer::~ScriptedServer() {
  // stop_ is set before current_ is read, while Serve() stores current_ before testing stop_.
  // Whichever way they interleave, either the connection is shut down here or its handler is not
  // started.
  stop_ = true;
  int fd = current_.load();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  thread_.join();
  ::close(listenFd_);
}

void ScriptedServer::Serve() {
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    // The 20 ms timeout lets the loop recheck stop_ when no client comes.
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++accepted_;
    current_ = fd;
    if (!stop_) handler_(fd);
    // Cleared before the close, so a later destructor doesn't pick up a descriptor number that may
    // have been reused.
    current_ = -1;
    ::close(fd);
  }
}

std::string ReadBytes(int fd, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    // A stream may deliver the data in pieces, hence the loop. Asked for 10 bytes when the peer
    // sends 4 and closes, it returns those 4; a receive error likewise ends it with what arrived.
    ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

void WriteBytes(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; SIGPIPE would by default
    // end the whole test process.
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

SilentListener::SilentListener() {
  fd_ = BindLoopback(&port_);
  ::listen(fd_, 64);
}

SilentListener::~SilentListener() { ::close(fd_); }

}  // namespace hm::testing
