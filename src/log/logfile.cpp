/*
 * Appends to a log file and, on each Write, first checks that the path still names the open file
 * and that the new bytes fit. checkFile does this work: it closes, rotates and reopens as needed,
 * and on success leaves fd_ open. A rotation prunes old backups and renames the file to a stamped
 * name, after which the reopen creates a fresh one. The identity in dev_ and ino_ and the base in
 * rotationBase_ outlive a close, so that a reopen can tell whether it got the same file back.
 */
#include "log/logfile.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/error.h"

namespace hm::log {

namespace detail {

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // An interrupted write reports an error only if nothing was written, so trying again
      // duplicates no bytes.
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace detail

namespace {

// The stamp of a backup made at t: YYYYMMDD.hhmm in UTC.
std::string BackupStamp(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // UTC keeps stamps in order when local clocks are set back at the end of daylight saving time.
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}{:02}{:02}.{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min);
}

// s with the glob(3) metacharacters escaped, so that a path is matched as is.
std::string GlobEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    // For example, "a[1].log" becomes "a\[1].log"; a "]" without an open bracket is already
    // literal.
    if (c == '\\' || c == '*' || c == '?' || c == '[') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

LogFileWriter::LogFileWriter(std::string fileName, LogfileOptions options)
    : fileName_(std::move(fileName)), opts_(std::move(options)) {}

LogFileWriter::~LogFileWriter() { CloseFile(); }

Result<std::unique_ptr<LogFileWriter>> LogFileWriter::New(std::string fileName, LogfileOptions options) {
  std::unique_ptr<LogFileWriter> w(new LogFileWriter(std::move(fileName), std::move(options)));
  // With no file open yet this opens or creates it, so a bad path is reported here and not at the
  // first Write.
  if (auto st = w->checkFile(0); !st) return std::unexpected(st.error());
  return w;
}

Result<size_t> LogFileWriter::Write(std::string_view bytes) {
  if (auto st = checkFile(bytes.size()); !st) return std::unexpected(st.error());
  // On failure the first part of bytes may already be in the file.
  if (!detail::WriteAll(fd_, bytes)) return std::unexpected(PathError("write", fileName_, errno));
  return bytes.size();
}

Status LogFileWriter::Close() {
  if (fd_ < 0) return Fail("invalid argument");
  int fd = fd_;
  // Cleared before the result is known: after a failed close the destructor must not close the
  // same number again, as it may belong to another file by then.
  fd_ = -1;
  if (::close(fd) != 0) return std::unexpected(PathError("close", fileName_, errno));
  return {};
}

void LogFileWriter::CloseFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Status LogFileWriter::checkFile(size_t n) {
  std::optional<Error> failure;  // of a rotation
  if (fd_ >= 0) {
    struct stat st{};
    if (::stat(fileName_.c_str(), &st) != 0) {
      // Removed or renamed by someone else: start a new file.
      CloseFile();
    } else if (st.st_dev != dev_ || st.st_ino != ino_) {
      // Replaced by another file: write to the one that has the name now.
      CloseFile();
    } else if (opts_.max_size > 0 && (n > static_cast<uint64_t>(opts_.max_size) ||
                                      st.st_size - rotationBase_ > opts_.max_size - static_cast<int64_t>(n))) {
      // With max_size 100, base 0 and 90 bytes in the file, 10 more still fit (90 > 90 is false)
      // but 11 rotate (90 > 89). A single write larger than max_size asks for a rotation every
      // time and is still written whole. Testing n against the limit first also keeps its cast to
      // a signed type in range.
      CloseFile();
      if (auto renamed = rotate(); !renamed) {
        // Go on appending to the same file; warn in it once.
        rotationBase_ = st.st_size;
        // Held back until the file is open again below, because the warning is written into that
        // file.
        failure = renamed.error();
      }
    }
  }
  bool newFile = fd_ < 0;
  if (newFile) {
    int fd;
    do {
      fd = ::open(fileName_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(PathError("open", fileName_, errno));
    struct stat st{};
    if (::fstat(fd, &st) == 0) {
      // After a failed rename the same inode comes back and keeps its base; a different file
      // starts again from 0.
      if (st.st_dev != dev_ || st.st_ino != ino_) rotationBase_ = 0;
      dev_ = st.st_dev;
      ino_ = st.st_ino;
    }
    fd_ = fd;
  }
  if (failure && !warnedRotation_) {
    WarnRotationFailed(*failure);
    warnedRotation_ = true;
  }
  return {};
}

// Writes straight to fd_, in the logger's line format. The logger calls in here holding its line
// lock, which is not recursive, so logging through it would deadlock. Needs fd_ open.
void LogFileWriter::WarnRotationFailed(const Error& why) {
  std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string line = fmt::format(
      "{:04}/{:02}/{:02} {:02}:{:02}:{:02} [WARN] pid[{}] cannot rotate the log file: {}; writing on to {} until "
      "it grows by another {} bytes\n",
      tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ::getpid(), why.message,
      fileName_, opts_.max_size);
  // The warning does not bring the next try closer.
  if (detail::WriteAll(fd_, line)) rotationBase_ += static_cast<int64_t>(line.size());
}

// Expects the file closed by the caller, which also reopens it whether or not the rename succeeds.
Status LogFileWriter::rotate() {
  std::vector<BackupInfo> backups;
  bool listed = false;
  if (opts_.max_backups > 0) {
    // The list is newest first. With max_backups 3, entries from index 2 on are deleted, leaving
    // two plus the one about to be made.
    backups = ListBackups();
    listed = true;
    // Make room for the backup made below.
    for (size_t i = static_cast<size_t>(opts_.max_backups) - 1; i < backups.size(); ++i) {
      ::unlink(backups[i].path.c_str());
    }
  }

  auto now = opts_.now ? opts_.now() : std::chrono::system_clock::now();
  std::string stamp = BackupStamp(now);
  std::string target = fileName_ + "." + stamp;

  // The first rotation of this writer learns the latest backup from disk. Otherwise a restart
  // within the same minute would reuse its name, and rename silently replaces an existing target.
  // The list was read before the pruning, so the index of a backup just deleted is not reused
  // either.
  if (!lastBackup_) {
    if (!listed) backups = ListBackups();
    lastBackup_ = backups.empty() ? BackupInfo{} : backups.front();
  }
  // Taken for the backup only once the rename succeeds.
  BackupInfo next = *lastBackup_;
  // A second backup in minute 20240131.2359 gets the suffix ".1", the next ".2".
  if (next.ts == stamp) {
    ++next.index;
    target += fmt::format(".{}", next.index);
  } else {
    next.ts = stamp;
    next.index = 0;
  }
  next.path = target;
  if (::rename(fileName_.c_str(), target.c_str()) != 0) {
    return std::unexpected(PathError("rename", fileName_ + " " + target, errno));
  }
  lastBackup_ = std::move(next);
  rotationBase_ = 0;
  warnedRotation_ = false;
  return {};
}

std::vector<LogFileWriter::BackupInfo> LogFileWriter::ListBackups() const {
  static const RE2 kBackupSuffix(R"(^\d{8}\.\d{4}(?:\.\d+)?$)");
  const std::string prefix = fileName_ + ".";
  // Only a coarse filter, since "?" matches more than digits: "agent.log.20240131.2359.gz" passes
  // it and is dropped by the regular expression.
  const std::string pattern = GlobEscape(prefix) + "????????.????*";

  std::vector<BackupInfo> backups;
  glob_t g{};
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) {
      std::string_view path = g.gl_pathv[i];
      if (!path.starts_with(prefix)) continue;
      std::string_view rest = path.substr(prefix.size());
      if (!RE2::FullMatch(rest, kBackupSuffix)) continue;
      // rest is DDDDDDDD.DDDD[.N]
      BackupInfo b;
      b.ts = std::string(rest.substr(0, 13));
      // The stamp takes 13 characters and the dot sits at position 13, so the index starts at 14.
      // One too large for 64 bits is skipped.
      if (rest.size() > 13) {
        std::string_view idx = rest.substr(14);
        auto [end, ec] = std::from_chars(idx.data(), idx.data() + idx.size(), b.index);
        if (ec != std::errc() || end != idx.data() + idx.size()) continue;
      }
      b.path = std::string(path);
      backups.push_back(std::move(b));
    }
  }
  ::globfree(&g);
  // Stamps have a fixed width, so text order is time order. Indexes compare as numbers, which puts
  // ".10" ahead of ".9".
  std::sort(backups.begin(), backups.end(), [](const BackupInfo& a, const BackupInfo& b) {
    if (a.ts != b.ts) return a.ts > b.ts;
    return a.index > b.index;
  });
  return backups;
}

}  // namespace hm::log
