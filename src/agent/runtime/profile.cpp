/*
 * Samples the process's CPU time in repeated rounds and uploads what each round recorded. The
 * option is split and checked first, so a bad one ends the call before the buffer exists or the
 * profiler starts. One in-memory file serves the whole loop: it is emptied, filled by the
 * profiler, read back into a string and sent. A failed read or upload is logged and the loop goes
 * on, while a failure to start the profiler ends it.
 */
#include "agent/runtime/profile.h"

#include <gperftools/profiler.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "api/client.h"
#include "base/textform.h"
#include "log/log.h"

namespace hm::agent::runtime {
namespace {

std::string Errno(int err) { return std::error_code(err, std::generic_category()).message(); }

// Keeps empty pieces and gives at least one: "cpu/30s" becomes "cpu" and "30s", "cpu/" becomes
// "cpu" and "", and "cpu" stays a single piece, which Profile refuses.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t from = 0;
  for (size_t at; (at = s.find(sep, from)) != std::string::npos; from = at + 1) {
    out.push_back(s.substr(from, at - from));
  }
  out.push_back(s.substr(from));
  return out;
}

Result<std::string> ReadAll(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return Fail(Errno(errno));
  std::string out(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < out.size()) {
    // The explicit offset leaves the descriptor's position alone, and a short read resumes at got.
    const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Errno(errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace

Status Profile(const std::shared_ptr<api::Client>& client, uint64_t hostID, const std::string& agentName,
               const std::string& option, Signal stop) {
  const std::vector<std::string> pieces = Split(option, '/');
  if (pieces.size() != 2) return Fail(fmt::format("prof: option '{}' isn't type/duration", option));
  auto interval = text::ParseDuration(pieces[1]);
  if (!interval) {
    return Fail(fmt::format("prof: bad duration in option '{}': {}", option, interval.error()));
  }
  // A zero interval would upload profiles back to back for ever.
  if (*interval <= std::chrono::nanoseconds::zero()) {
    return Fail(fmt::format("prof: bad duration in option '{}': not positive", option));
  }
  const std::string& type = pieces[0];
  if (type != "cpu") return Fail(fmt::format("prof: bad profile type in option '{}'", option));
  log::Printf("will send {} profile every {}", type, text::FormatDuration(*interval));

  // The profiler writes to a path: an anonymous in-memory file, reached
  // through /proc, keeps the profile off every shared directory.
  const int buf = ::memfd_create("hm-profile", MFD_CLOEXEC);
  if (buf < 0) return Fail(fmt::format("prof: error starting CPU profile: {}", Errno(errno)));
  const std::string path = fmt::format("/proc/self/fd/{}", buf);
  for (;;) {
    if (::ftruncate(buf, 0) != 0 || ProfilerStart(path.c_str()) == 0) {
      ::close(buf);
      return Fail("prof: error starting CPU profile: the profiler is busy or cannot write its output");
    }
    const bool stopped = stop.WaitFor(*interval);
    // Stopping makes the profiler write out its samples, so it has to come before ReadAll. When
    // stop has fired, the unfinished round is dropped unsent.
    ProfilerStop();
    if (stopped) break;
    auto profile = ReadAll(buf);
    if (!profile) {
      log::Warnln("error sending", type, "profile:", profile.error());
      continue;
    }
    // Sampling is off during the upload, so rounds start one interval plus the upload time apart.
    const api::Outcome out = client->Agents.SendProfile(hostID, agentName, type, *profile);
    if (out.error) {
      log::Warnln("error sending", type, "profile:", *out.error);
    } else {
      log::Println("sent", type, "profile");
    }
  }
  ::close(buf);
  return {};
}

}  // namespace hm::agent::runtime
