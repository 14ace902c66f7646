// A log file that rotates by size into time-stamped backups and prunes old
// backups.
//
// Backups are named after the log file, a ".", the UTC stamp YYYYMMDD.hhmm
// and, for the second and later backup of one minute, "." and an index:
// agent.log.20240131.2359, agent.log.20240131.2359.1, ...
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace hm::log {

struct LogfileOptions {
  int64_t max_size = 0;  // bytes; <= 0 disables rotation
  int max_backups = 0;   // <= 0 keeps every backup
  // Stored only: standard error and output stay where they are.
  bool capture_stderr = false;
  bool capture_stdout = false;
  // Clock for backup stamps; empty means the system clock. Tests set it.
  std::function<std::chrono::system_clock::time_point()> now;
};

// Not safe for concurrent use: the logger calls it under its line lock.
class LogFileWriter {
 public:
  // Opens (creating with mode 0640) fileName for appending.
  static Result<std::unique_ptr<LogFileWriter>> New(std::string fileName, LogfileOptions options = {});
  ~LogFileWriter();
  LogFileWriter(const LogFileWriter&) = delete;
  LogFileWriter& operator=(const LogFileWriter&) = delete;

  // Writes all of bytes with one write call (retrying a partial write).
  // First reopens the file if it was removed or replaced on disk, and
  // rotates it when bytes would take it past max_size. Fails when the file
  // cannot be (re)opened or written. A rotation whose rename fails writes
  // one warning line into the file and is tried again only once another
  // max_size bytes have been written to it (the next rotation point).
  Result<size_t> Write(std::string_view bytes);

  // Closes the open file; "invalid argument" when none is open. A later
  // Write reopens it.
  Status Close();

  const std::string& FileName() const { return fileName_; }

 private:
  struct BackupInfo {
    std::string ts;  // YYYYMMDD.hhmm
    int64_t index = 0;
    std::string path;
  };

  LogFileWriter(std::string fileName, LogfileOptions options);
  Status checkFile(size_t n);
  void CloseFile();
  // The error of the rename when it failed.
  Status rotate();
  // The one warning line of a rotation that failed.
  void WarnRotationFailed(const Error& why);
  // Existing backups, newest first.
  std::vector<BackupInfo> ListBackups() const;

  std::string fileName_;
  LogfileOptions opts_;
  int fd_ = -1;
  // Device and inode of the open file, to notice a file replaced on disk.
  uint64_t dev_ = 0;
  uint64_t ino_ = 0;
  std::optional<BackupInfo> lastBackup_;
  // Size of the file when its rotation failed: it grows by max_size from
  // there before the next try. 0 after a success or on a new file.
  int64_t rotationBase_ = 0;
  bool warnedRotation_ = false;  // since the last successful rotation
};

namespace detail {
// Writes all of data to fd with one write(2) call, continuing after a
// partial write or an interrupt. Returns false (errno set) on failure.
bool WriteAll(int fd, std::string_view data);
}  // namespace detail

}  // namespace hm::log
