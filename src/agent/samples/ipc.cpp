// The link to the capture agent: both sides and the handler machinery they share.
#include "agent/samples/ipc.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "agent/health/checkin.h"
#include "base/thread.h"
#include "log/log.h"

namespace hm::agent::samples {

namespace {

constexpr int kWarnEvery = 240;
constexpr auto kRetry = std::chrono::milliseconds(250);
constexpr auto kDialTimeout = std::chrono::milliseconds(100);
constexpr int kDrainAtMost = 64;  // connections closed unserved at once

std::unexpected<Error> SysFail(const std::string& what) {
  return Fail(fmt::format("{}: {}", what, std::strerror(errno)));
}

// One connection; closed once nobody uses it, shut down (which ends blocked
// reads) when the link lets it go.
struct Conn {
  explicit Conn(int f) : view(f) {}
  ~Conn() { ::close(view.fd()); }
  void Shutdown() const { ::shutdown(view.fd(), SHUT_RDWR); }
  Connection view;  // what the handlers get
};

// The directory part of a path, cleaned: "." when there is none, "/" for
// the root, never a trailing slash otherwise.
std::string ParentDir(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  std::string dir = std::filesystem::path(path.substr(0, slash + 1)).lexically_normal().string();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir.empty() ? "." : dir;
}

// Creates the missing directories above dir, each 0755 (as the umask lets).
Status MakeParents(const std::string& dir) {
  std::filesystem::path at;
  for (const auto& part : std::filesystem::path(dir).parent_path()) {
    at /= part;
    if (::mkdir(at.c_str(), 0755) != 0 && errno != EEXIST) {
      return std::unexpected(PathError("mkdir", at.string(), errno));
    }
  }
  return {};
}

// dir must be a directory of ours that nobody else may enter (a link there
// is refused, not followed); created so when missing.
Status PrivateDir(const std::string& dir) {
  auto made = MakeParents(dir);
  if (made && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    made = std::unexpected(PathError("mkdir", dir, errno));
  }
  if (!made) return Fail("error creating run dir: " + made.error().message);
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return SysFail("cannot check " + dir);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return Fail(fmt::format("{} is not a private directory of this user (mode {:o}, owner {})", dir,
                            st.st_mode & 07777, st.st_uid));
  }
  return {};
}

Result<int> ListenPrivate(const std::string& endpoint) {
  const std::string dir = ParentDir(endpoint);
  const std::string name = endpoint.substr(endpoint.rfind('/') + 1);  // all of it when there is no slash
  if (dir.empty() || dir == "." || dir.ends_with('/') || name.empty() || name == "." || name == "..") {
    return Fail("invalid socket path " + endpoint);
  }
  if (auto st = PrivateDir(dir); !st) return std::unexpected(st.error());

  // The socket goes into the directory just checked, whatever "." or ".."
  // the endpoint spelled on the way.
  const std::string path = dir + "/" + name;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return Fail("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return SysFail("cannot remove " + path);

  // Non-blocking: accepts come after poll, or take what is waiting.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return SysFail("socket");
  auto fail = [fd](const std::string& what) {
    auto e = SysFail(what);
    ::close(fd);
    return e;
  };
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return fail("bind " + path);
  if (::chmod(path.c_str(), 0700) != 0) return fail("chmod " + path);
  if (::listen(fd, 16) != 0) return fail("listen " + path);
  return fd;
}

// Connects to the listening socket at endpoint within kDialTimeout, and
// makes sure the listener belongs to a trusted user: anyone else could have
// put a socket there to collect what we send or feed us what we read.
Result<int> DialTrusted(const std::string& endpoint, const std::vector<uid_t>& trusted) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, endpoint.data(), endpoint.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SysFail("socket");
  auto fail = [fd](std::unexpected<Error> e) {
    ::close(fd);
    return e;
  };
  // A unix connect waits for room in the listener's backlog for at most the
  // send time-out.
  timeval limit{0, static_cast<suseconds_t>(kDialTimeout.count() * 1000)};
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit)) != 0) return fail(SysFail("setsockopt"));
  int r;
  do {
    r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  } while (r != 0 && errno == EINTR);
  if (r != 0) return fail(SysFail("dial unix " + endpoint));
  timeval none{};
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof(none)) != 0) return fail(SysFail("setsockopt"));
  ucred peer{};
  socklen_t len = sizeof(peer);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) return fail(SysFail("peer credentials"));
  if (std::find(trusted.begin(), trusted.end(), peer.uid) == trusted.end()) {
    return fail(Fail(fmt::format("dial unix {}: refusing a listener of user {}", endpoint, peer.uid)));
  }
  return fd;
}

// What both sides share: the handler list, the current connection and its
// stop signal, the handler tasks and the check-in.
struct Link {
  Link() = default;
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  ~Link() {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  std::string checkin_name;
  LinkSignals sig;
  Signal internal_stop;
  // Written by Stop: gets a loop out of its poll (-1: nothing polls). Owned
  // here, as the exit request's callback may still write it while the
  // link's thread finishes.
  int wake_fd = -1;
  uint64_t failures = 0;  // never reset: a warning every kWarnEvery
  Pacing pacing;
  std::chrono::milliseconds pause{0};  // before the next connection is served

  std::mutex mu;                   // guards what follows
  std::vector<CommFunc> handlers;  // cleared entries are finished handlers
  std::shared_ptr<Conn> current;
  Signal conn_stop;

  void Report(std::string_view word) {
    if (!checkin_name.empty()) health::checkin::Update(checkin_name, word, "");
  }

  void Stop() {
    internal_stop.Close();
    if (wake_fd >= 0) {
      const uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof(one));
    }
  }

  // Under mu: lets the current connection go and stops its handlers. The
  // stop closes before the reads end, so a handler sees who ended them.
  void DropCurrentLocked() {
    conn_stop.Close();
    if (current) current->Shutdown();
  }

  // After the handlers of prev (null: none yet) have ended: the pause its
  // verdict calls for, taken before the next connection is served.
  void PaceAfter(std::shared_ptr<Conn> prev) {
    if (prev && prev->view.failed()) {
      pause = pause.count() == 0 ? pacing.first : std::min(pause * 2, pacing.most);
    } else if (prev && prev->view.worked()) {
      pause = {};
    }
    prev.reset();
    if (pause.count() > 0 && !internal_stop.Closed()) pacing.wait(pause, internal_stop);
  }

  void RunHandler(size_t i, const std::shared_ptr<Conn>& conn, const Signal& stop) {
    CommFunc fn;
    {
      std::lock_guard lock(mu);
      fn = handlers[i];
    }
    const CommFuncExitcode code = fn(conn->view, stop);
    std::lock_guard lock(mu);
    if (code == CommFuncRestart) {
      stop.Close();
      conn->Shutdown();
    } else if (code == CommFuncDone) {
      handlers[i] = nullptr;
      bool any = false;
      for (const auto& h : handlers) any = any || static_cast<bool>(h);
      if (!any) Stop();
    } else {
      stop.Close();
      conn->Shutdown();
      Stop();
    }
  }

  // Forgets finished handlers (stopping the link when none is left) and,
  // unless the link is stopping, makes conn current and starts one task per
  // handler on it. The caller has joined the previous connection's tasks.
  // The connection's stop signal; none when the link is stopping.
  std::optional<Signal> Serve(const std::shared_ptr<Link>& self, const std::shared_ptr<Conn>& conn,
                              std::vector<Thread>& running) {
    Signal stop;
    size_t count = 0;
    {
      std::lock_guard lock(mu);
      std::erase_if(handlers, [](const CommFunc& h) { return !h; });
      if (handlers.empty()) Stop();
      if (internal_stop.Closed()) return std::nullopt;
      current = conn;
      conn_stop = stop;
      count = handlers.size();
    }
    Report(health::checkin::kOK);
    for (size_t i = 0; i < count; ++i) {
      running.emplace_back("ipc-handler", [self, i, conn, stop] { self->RunHandler(i, conn, stop); });
    }
    return stop;
  }

  // A failed accept or dial: check-in "Error", a warning on every
  // kWarnEvery-th failure, then the pause before the next try.
  void Failed(std::string_view warning, const std::string& err, const RetryWait& wait) {
    Report(health::checkin::kError);
    if (++failures % kWarnEvery == 0) log::Warnln(warning, err);
    wait(internal_stop);
  }

  // Runs loop(running) until the link ends; afterwards every handler task
  // has ended before exitCompleted closes. The exit request stops the link
  // from the thread that makes it, whatever the loop is waiting on: the
  // stop signal's waits, the wake descriptor's poll, a handler's read.
  void Run(const std::shared_ptr<Link>& self, const std::function<void(std::vector<Thread>&)>& loop) {
    Report(health::checkin::kStarted);
    sig.exitRequest.OnClose([self] {
      self->Stop();
      std::lock_guard lock(self->mu);
      self->DropCurrentLocked();
    });
    std::vector<Thread> running;
    loop(running);
    {
      std::lock_guard lock(mu);
      DropCurrentLocked();
      current.reset();
    }
    running.clear();
    sig.exitRequest.Close();  // drops the callback, and its hold on the link, when the link ended by itself
    Report(health::checkin::kExited);
    sig.exitCompleted.Close();
  }
};

// The listening side: a newly accepted peer replaces the current one.
struct Listener {
  std::shared_ptr<Link> link;
  int listen_fd = -1;

  ~Listener() {
    if (listen_fd >= 0) ::close(listen_fd);
  }

  // Waits for a connection or the stop; -1 with errno on failure, -2 when
  // stopping.
  int Accept() {
    pollfd p[2] = {{listen_fd, POLLIN, 0}, {link->wake_fd, POLLIN, 0}};
    for (;;) {
      if (link->internal_stop.Closed()) return -2;
      int r = ::poll(p, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return -1;
      if (link->internal_stop.Closed() || (p[1].revents != 0)) return -2;
      int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0 && (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED)) continue;
      return c;
    }
  }

  // The newest of conn and the connections waiting behind it; the others
  // are closed unserved, as the newer peer would replace them at once. After
  // a pause, a failing peer's connections have queued up.
  std::shared_ptr<Conn> Newest(std::shared_ptr<Conn> conn) const {
    for (int i = 0; i < kDrainAtMost; ++i) {
      const int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0 && errno == EINTR) continue;
      if (c < 0) break;
      conn = std::make_shared<Conn>(c);
    }
    return conn;
  }

  void Loop(std::vector<Thread>& running) {
    while (!link->internal_stop.Closed()) {
      int c = Accept();
      if (c == -2) break;
      if (c < 0) {
        link->Failed("error accepting connection:", std::strerror(errno), DefaultRetryWait);
        continue;
      }
      auto conn = std::make_shared<Conn>(c);
      std::shared_ptr<Conn> prev;
      {
        std::lock_guard lock(link->mu);
        prev = link->current;
        link->DropCurrentLocked();  // a new peer replaces the old one
        link->current = conn;
      }
      running.clear();  // the old connection's handlers end before new ones start
      link->PaceAfter(std::move(prev));
      const std::optional<Signal> served = link->Serve(link, Newest(std::move(conn)), running);
      if (!served) break;
      // While a peer is paced, its connection has until the pause is over
      // to show how it goes before a newer one may replace it; a failing
      // one is judged (and its error logged), not just replaced by its own
      // next connection.
      if (link->pause.count() > 0) link->pacing.wait(link->pause, *served);
    }
    ::close(listen_fd);
    listen_fd = -1;
  }
};

// The connecting side: dials until a connection holds, serves it until its
// handlers are done with it, and dials again.
void DialLoop(const std::shared_ptr<Link>& link, const std::string& endpoint, const ActiveOptions& opts,
              std::vector<Thread>& running) {
  for (;;) {
    running.clear();  // the previous connection's handlers have ended
    std::shared_ptr<Conn> prev;
    {
      std::lock_guard lock(link->mu);
      link->DropCurrentLocked();
      prev = std::move(link->current);
      link->current.reset();
      std::erase_if(link->handlers, [](const CommFunc& h) { return !h; });
      if (link->handlers.empty()) link->Stop();
    }
    if (link->internal_stop.Closed()) return;
    link->PaceAfter(std::move(prev));
    if (link->internal_stop.Closed()) return;
    auto fd = DialTrusted(endpoint, opts.trusted_users);
    if (!fd) {
      link->Failed("error dialing connection:", fd.error().message, opts.retry_wait);
      continue;
    }
    if (!link->Serve(link, std::make_shared<Conn>(*fd), running)) return;
  }
}

}  // namespace

void DefaultRetryWait(const Signal& stop) { stop.WaitFor(kRetry); }

namespace {

Pacing WithDefaults(Pacing p) {
  if (!p.wait) p.wait = [](std::chrono::milliseconds d, const Signal& stop) { stop.WaitFor(d); };
  return p;
}

}  // namespace

Result<LinkSignals> ConnectAgentsPassive(const std::string& endpoint, const std::string& checkinName,
                                         std::vector<CommFunc> handlers, PassiveOptions options) {
  LinkSignals sig;
  if (handlers.empty()) {
    sig.exitCompleted.Close();
    return sig;
  }
  auto fd = ListenPrivate(endpoint);
  if (!fd) return std::unexpected(fd.error());
  auto listener = std::make_shared<Listener>();
  listener->listen_fd = *fd;
  auto link = std::make_shared<Link>();
  link->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (link->wake_fd < 0) return SysFail("eventfd");
  link->checkin_name = checkinName;
  link->sig = sig;
  link->handlers = std::move(handlers);
  link->pacing = WithDefaults(std::move(options.pacing));
  listener->link = link;
  Go("ipc-link", [listener] {
    listener->link->Run(listener->link, [&](std::vector<Thread>& running) { listener->Loop(running); });
  });
  return sig;
}

Result<LinkSignals> ConnectAgentsActive(const std::string& endpoint, const std::string& checkinName,
                                        std::vector<CommFunc> handlers, ActiveOptions options) {
  LinkSignals sig;
  if (handlers.empty()) {
    sig.exitCompleted.Close();
    return sig;
  }
  if (endpoint.empty() || endpoint.size() >= sizeof(sockaddr_un::sun_path)) {
    return Fail("error resolving address: " + endpoint + ": invalid socket name");
  }
  if (!options.retry_wait) options.retry_wait = DefaultRetryWait;
  auto link = std::make_shared<Link>();
  link->checkin_name = checkinName;
  link->sig = sig;
  link->handlers = std::move(handlers);
  link->pacing = WithDefaults(options.pacing);
  Go("ipc-link", [link, endpoint, options = std::move(options)] {
    link->Run(link, [&](std::vector<Thread>& running) { DialLoop(link, endpoint, options, running); });
  });
  return sig;
}

Result<LinkSignals> ConnectAgents(const std::string& endpoint, const std::string& checkinName, bool active,
                                  std::vector<CommFunc> handlers) {
  if (active) return ConnectAgentsActive(endpoint, checkinName, std::move(handlers));
  return ConnectAgentsPassive(endpoint, checkinName, std::move(handlers));
}

std::string SnifferEndpoint(const std::string& runDir, const std::string& agentName, uint64_t hostID) {
  return (std::filesystem::path(runDir) / fmt::format("{}_{}", agentName, hostID) / "ipc").string();
}

Result<LinkSignals> ConnectToSniffer(const std::string& runDir, const std::string& agentName, uint64_t hostID,
                                     std::vector<CommFunc> handlers) {
  return ConnectAgentsPassive(SnifferEndpoint(runDir, agentName, hostID), "connectToSniffer", std::move(handlers));
}

}  // namespace hm::agent::samples
