// Single-instance lock and the supervisor mark.
//
// Two copies of the agent for the same host must not run side by side: each
// takes an exclusive lock on a file named after itself in the lock directory
// and holds it until the process ends. An agent started by the supervisor
// skips the lock, since the supervisor keeps single instances itself.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace hm::agent::runtime {

// Kinds of LockProcess errors, so that start-up can tell a running instance
// (exit code 5) from a directory or file it cannot use.
inline constexpr std::string_view kLockDirError = "lock-dir";      // create or check the dir
inline constexpr std::string_view kLockOpenError = "lock-open";    // open the lock file
inline constexpr std::string_view kLockConflict = "lock-conflict"; // another process holds it
inline constexpr std::string_view kLockError = "lock";             // locking failed otherwise

// Creates dir (parents included, 0755) if needed, checks that it belongs to
// this user or root and is not writable by group or others, opens dir/name
// (created 0400, never through a link, a regular file only) and takes an
// exclusive non-blocking lock on it for the rest of the process's life.
//
// Errors carry one of the kinds above. kLockDirError for a directory that
// cannot be created reads "error creating locking directory (<dir>): <why>";
// kLockConflict reads "Cannot lock file".
Status LockProcess(const std::string& dir, const std::string& name);

// Tries once, without waiting, to lock the open file exclusively. A lock
// held elsewhere gives kLockConflict "Cannot lock file"; any other failure
// kLockError with the system's reason.
Status LockFile_NoBlock(int fd);

// True when "__HM_SUPERVISOR" is set to a non-empty value. The first call
// logs "IsSupervisorChild <result>" at DEBUG.
bool IsSupervisorChild();

}  // namespace hm::agent::runtime
