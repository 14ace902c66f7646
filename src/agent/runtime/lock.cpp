#include "agent/runtime/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "log/log.h"

namespace hm::agent::runtime {
namespace {

std::string Errno(int err) { return std::error_code(err, std::generic_category()).message(); }

// Opens dir without following a final link and refuses a directory that
// someone other than this user or root could have planted or could change:
// the default lies under the world-writable /var/lock.
Result<int> OpenPrivateDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return Fail(fmt::format("cannot open locking directory ({}): {}", dir, Errno(errno)),
                std::string(kLockDirError));
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(fmt::format("cannot check locking directory ({}): {}", dir, Errno(err)),
                std::string(kLockDirError));
  }
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    ::close(fd);
    return Fail(fmt::format("locking directory ({}) belongs to uid {}, not to this user or root", dir, st.st_uid),
                std::string(kLockDirError));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    ::close(fd);
    return Fail(fmt::format("locking directory ({}) is writable by group or others (mode {:o})", dir,
                            st.st_mode & 07777),
                std::string(kLockDirError));
  }
  return fd;
}

// Creates dir and its missing parents, each 0755 whatever the umask. A
// directory is made 0700 and only opened up once it is known to be the one
// just made, so that nobody can slip anything into it meanwhile; existing
// directories are left as they are.
Status CreateLockDirs(const std::string& dir) {
  auto fail = [&dir](std::string_view why) {
    return Fail(fmt::format("error creating locking directory ({}): {}", dir, why), std::string(kLockDirError));
  };
  std::filesystem::path prefix;
  for (const auto& part : std::filesystem::path(dir)) {
    if (part.empty()) continue;  // a trailing separator
    prefix /= part;
    if (::mkdir(prefix.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return fail(fmt::format("mkdir {}: {}", prefix.string(), Errno(errno)));
    }
    const int fd = ::open(prefix.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(fmt::format("open {}: {}", prefix.string(), Errno(errno)));
    const int rc = ::fchmod(fd, 0755);
    const int err = errno;
    ::close(fd);
    if (rc != 0) return fail(fmt::format("chmod {}: {}", prefix.string(), Errno(err)));
  }
  return {};
}

}  // namespace

Status LockFile_NoBlock(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
  if (errno == EWOULDBLOCK) return Fail("Cannot lock file", std::string(kLockConflict));
  return Fail(fmt::format("cannot lock file: {}", Errno(errno)), std::string(kLockError));
}

Status LockProcess(const std::string& dir, const std::string& name) {
  if (auto made = CreateLockDirs(dir); !made) return made;
  // A directory that was already there is checked as it is found.
  auto dirFd = OpenPrivateDir(dir);
  if (!dirFd) return std::unexpected(dirFd.error());

  const int fd = ::openat(*dirFd, name.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0400);
  const int openErr = errno;
  ::close(*dirFd);
  const std::string path = (std::filesystem::path(dir) / name).string();
  if (fd < 0) {
    return Fail(fmt::format("open {}: {}", path, Errno(openErr)), std::string(kLockOpenError));
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(fmt::format("open {}: not a regular file", path), std::string(kLockOpenError));
  }
  if (auto locked = LockFile_NoBlock(fd); !locked) {
    ::close(fd);
    return locked;
  }
  // The descriptor stays open for the life of the process: the system
  // releases the lock when the process ends.
  return {};
}

bool IsSupervisorChild() {
  const char* v = std::getenv("__HM_SUPERVISOR");
  const bool child = v != nullptr && *v != '\0';
  static std::once_flag logged;
  std::call_once(logged, [child] { log::Debugf("IsSupervisorChild {}", child); });
  return child;
}

}  // namespace hm::agent::runtime
