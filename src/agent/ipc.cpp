// The listening side of the link to the capture agent.
#include "agent/ipc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "agent/checkin.h"
#include "base/thread.h"
#include "log/log.h"

namespace hm::ipc {

namespace {

constexpr int kWarnEvery = 240;
constexpr auto kRetry = std::chrono::milliseconds(250);

std::unexpected<Error> SysFail(const std::string& what) {
  return Fail(fmt::format("{}: {}", what, std::strerror(errno)));
}

// One accepted connection; closed once nobody uses it, shut down (which ends
// blocked reads) when the link lets it go.
struct Conn {
  explicit Conn(int f) : fd(f) {}
  ~Conn() { ::close(fd); }
  void Shutdown() const { ::shutdown(fd, SHUT_RDWR); }
  int fd;
};

// dir must be a directory of ours that nobody else may enter; created so
// when missing.
Status PrivateDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::path parent = std::filesystem::path(dir).parent_path();
  if (!parent.empty() && !std::filesystem::exists(parent, ec)) {
    std::filesystem::create_directories(parent, ec);
    if (ec) return Fail("error creating run dir: " + ec.message());
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return SysFail("error creating run dir " + dir);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return SysFail("cannot check " + dir);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return Fail(fmt::format("{} is not a private directory of this user (mode {:o}, owner {})", dir,
                            st.st_mode & 07777, st.st_uid));
  }
  return {};
}

Result<int> ListenPrivate(const std::string& endpoint) {
  const std::string dir = std::filesystem::path(endpoint).parent_path().string();
  if (dir.empty() || dir == "." || endpoint.ends_with('/')) return Fail("invalid socket path " + endpoint);
  if (auto st = PrivateDir(dir); !st) return std::unexpected(st.error());

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (endpoint.size() >= sizeof(addr.sun_path)) return Fail("socket path too long: " + endpoint);
  std::memcpy(addr.sun_path, endpoint.data(), endpoint.size());
  if (::unlink(endpoint.c_str()) != 0 && errno != ENOENT) return SysFail("cannot remove " + endpoint);

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SysFail("socket");
  auto fail = [fd](const std::string& what) {
    auto e = SysFail(what);
    ::close(fd);
    return e;
  };
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return fail("bind " + endpoint);
  if (::chmod(endpoint.c_str(), 0700) != 0) return fail("chmod " + endpoint);
  if (::listen(fd, 16) != 0) return fail("listen " + endpoint);
  return fd;
}

struct Link {
  std::string checkinName;
  LinkSignals sig;
  Signal internalStop;
  int listenFd = -1;
  int wake[2] = {-1, -1};

  std::mutex mu;                  // guards what follows
  std::vector<CommFunc> handlers;  // cleared entries are finished handlers
  std::shared_ptr<Conn> current;
  Signal connStop;

  ~Link() {
    if (listenFd >= 0) ::close(listenFd);
    for (int f : wake) {
      if (f >= 0) ::close(f);
    }
  }

  void Report(std::string_view word) {
    if (!checkinName.empty()) checkin::Update(checkinName, word, "");
  }

  void Stop() {
    internalStop.Close();
    char b = 1;
    [[maybe_unused]] auto n = ::write(wake[1], &b, 1);
  }

  // Under mu: lets the current connection go and stops its handlers.
  void DropCurrentLocked() {
    if (current) current->Shutdown();
    connStop.Close();
  }

  void RunHandler(size_t i, const std::shared_ptr<Conn>& conn, const Signal& stop) {
    CommFunc fn;
    {
      std::lock_guard lock(mu);
      fn = handlers[i];
    }
    const CommFuncExitcode code = fn(conn->fd, stop);
    std::lock_guard lock(mu);
    if (code == CommFuncRestart) {
      conn->Shutdown();
      stop.Close();
    } else if (code == CommFuncDone) {
      handlers[i] = nullptr;
      bool any = false;
      for (const auto& h : handlers) any = any || static_cast<bool>(h);
      if (!any) Stop();
    } else {
      conn->Shutdown();
      stop.Close();
      Stop();
    }
  }

  // Waits for a connection or the stop; -1 with errno on failure, -2 when
  // stopping.
  int Accept() {
    pollfd p[2] = {{listenFd, POLLIN, 0}, {wake[0], POLLIN, 0}};
    for (;;) {
      if (internalStop.Closed()) return -2;
      int r = ::poll(p, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return -1;
      if (internalStop.Closed() || (p[1].revents != 0)) return -2;
      int c = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0 && (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED)) continue;
      return c;
    }
  }

  void Loop(const std::shared_ptr<Link>& self) {
    Report(checkin::kStarted);
    Thread stopper("ipc-stopper", [self] {
      self->sig.exitRequest.Wait();
      self->Stop();
      std::lock_guard lock(self->mu);
      self->DropCurrentLocked();
    });
    std::vector<Thread> running;
    uint64_t failures = 0;
    while (!internalStop.Closed()) {
      int c = Accept();
      if (c == -2) break;
      if (c < 0) {
        const std::string err = std::strerror(errno);
        Report(checkin::kError);
        if (++failures % kWarnEvery == 0) log::Warnln("error accepting connection:", err);
        internalStop.WaitFor(kRetry);
        continue;
      }
      auto conn = std::make_shared<Conn>(c);
      {
        std::lock_guard lock(mu);
        DropCurrentLocked();  // a new peer replaces the old one
        current = conn;
      }
      running.clear();  // the old connection's handlers end before new ones start
      Signal stop;
      size_t count = 0;
      {
        std::lock_guard lock(mu);
        std::erase_if(handlers, [](const CommFunc& h) { return !h; });
        if (handlers.empty()) Stop();
        if (internalStop.Closed()) break;
        connStop = stop;
        count = handlers.size();
      }
      Report(checkin::kOK);
      for (size_t i = 0; i < count; ++i) {
        running.emplace_back("ipc-handler", [self, i, conn, stop] { self->RunHandler(i, conn, stop); });
      }
    }
    {
      std::lock_guard lock(mu);
      DropCurrentLocked();
      current.reset();
    }
    running.clear();
    sig.exitRequest.Close();  // releases the stopper when the link ended by itself
    stopper.Join();
    ::close(listenFd);
    listenFd = -1;
    Report(checkin::kExited);
    sig.exitCompleted.Close();
  }
};

}  // namespace

Result<LinkSignals> ConnectAgentsPassive(const std::string& endpoint, const std::string& checkinName,
                                         std::vector<CommFunc> handlers) {
  LinkSignals sig;
  if (handlers.empty()) {
    sig.exitCompleted.Close();
    return sig;
  }
  auto fd = ListenPrivate(endpoint);
  if (!fd) return std::unexpected(fd.error());
  auto link = std::make_shared<Link>();
  link->listenFd = *fd;
  if (::pipe2(link->wake, O_CLOEXEC | O_NONBLOCK) != 0) return SysFail("pipe");
  link->checkinName = checkinName;
  link->sig = sig;
  link->handlers = std::move(handlers);
  Go("ipc-link", [link] { link->Loop(link); });
  return sig;
}

std::string SnifferEndpoint(const std::string& runDir, const std::string& agentName, uint64_t hostID) {
  return (std::filesystem::path(runDir) / fmt::format("{}_{}", agentName, hostID) / "ipc").string();
}

Result<LinkSignals> ConnectToSniffer(const std::string& runDir, const std::string& agentName, uint64_t hostID,
                                     std::vector<CommFunc> handlers) {
  return ConnectAgentsPassive(SnifferEndpoint(runDir, agentName, hostID), "connectToSniffer",
                              std::move(handlers));
}

}  // namespace hm::ipc
