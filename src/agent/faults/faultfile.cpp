#include "agent/faults/faultfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <system_error>
#include <type_traits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/json.h"
#include "base/textform.h"

namespace hm::agent::faults {
namespace {

std::string Errno(int err) { return std::error_code(err, std::generic_category()).message(); }

using Json = nlohmann::json;

// Reads one member into out when present; a null member counts as absent.
template <typename T>
Status Member(const Json& obj, const char* key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  bool fits = false;
  if constexpr (std::is_same_v<T, std::string>) {
    fits = it->is_string();
  } else if constexpr (std::is_same_v<T, bool>) {
    fits = it->is_boolean();
  } else if constexpr (std::is_floating_point_v<T>) {
    fits = it->is_number();
  } else {
    static_assert(std::is_unsigned_v<T>);
    fits = it->is_number_unsigned() && it->template get<uint64_t>() <= std::numeric_limits<T>::max();
  }
  if (!fits) return Fail(fmt::format("member \"{}\" has the wrong type", key));
  out = it->template get<T>();
  return {};
}

// The digest travels as a string of decimal digits.
Status DigestMember(const Json& obj, uint64_t& out) {
  auto it = obj.find("digest");
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail("member \"digest\" is not a string");
  auto v = text::ParseUint(it->get<std::string>());
  const std::string& s = it->get_ref<const std::string&>();
  if (!v || s.empty() || s.find_first_not_of("0123456789") != std::string::npos) {
    return Fail(fmt::format("member \"digest\" is not a decimal number: {}", text::Quote(s)));
  }
  out = *v;
  return {};
}

}  // namespace

Result<std::string> EncodeFaultFile(const api::Event& e) {
  auto text = api::EncodeJson(api::ToJson(e));
  if (!text) return text;
  return *text + "\n";
}

Result<api::Event> DecodeFaultEvent(std::string_view json) {
  const Json obj = Json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (obj.is_discarded()) return Fail("invalid JSON");
  if (!obj.is_object()) return Fail("not a JSON object");
  api::Event e;
  for (const Status& s :
       {Member(obj, "start", e.Start), Member(obj, "uuid", e.UUID), Member(obj, "host", e.Host),
        Member(obj, "type", e.Type), Member(obj, "category", e.Category), Member(obj, "group", e.Group),
        Member(obj, "metric", e.Metric), Member(obj, "duration", e.Duration), Member(obj, "level", e.Level),
        Member(obj, "score", e.Score), DigestMember(obj, e.Digest), Member(obj, "message", e.Message),
        Member(obj, "meta", e.Meta), Member(obj, "action", e.Action), Member(obj, "alert", e.Alert),
        Member(obj, "internal", e.Internal), Member(obj, "resolved", e.Resolved)}) {
    if (!s) return std::unexpected(s.error());
  }
  return e;
}

std::string EventDebugForm(const api::Event& e) {
  return text::DebugRecord("api.Event")
      .Field("Start", uint64_t{e.Start})
      .Field("UUID", e.UUID)
      .Field("Host", e.Host)
      .Field("Type", e.Type)
      .Field("Category", e.Category)
      .Field("Group", e.Group)
      .Field("Metric", e.Metric)
      .Field("Duration", e.Duration)
      .Field("Level", e.Level)
      .Field("Score", e.Score)
      .Field("Digest", e.Digest)
      .Field("Message", e.Message)
      .Field("Meta", e.Meta)
      .Field("Action", e.Action)
      .Field("Alert", uint64_t{e.Alert})
      .Field("Internal", e.Internal)
      .Field("Resolved", e.Resolved)
      .str();
}

Status WriteFaultFile(const std::string& dir, const std::string& name, std::string_view content) {
  const std::string path = (std::filesystem::path(dir) / name).string();
  const std::string tmp = path + ".tmp";
  // The directory is shared with other agents: start from a fresh file so
  // that a planted link, FIFO or hard link under the ".tmp" name is never
  // written through.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
    return Fail(fmt::format("remove {}: {}", tmp, Errno(errno)));
  }
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) return Fail(fmt::format("open {}: {}", tmp, Errno(errno)));
  // Exactly 0640 whatever the umask: the other agents of the host read it.
  int err = ::fchmod(fd, 0640) == 0 ? 0 : errno;
  for (size_t done = 0; err == 0 && done < content.size();) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return Fail(fmt::format("write {}: {}", path, Errno(err)));
  }
  return {};
}

Result<std::string> ReadFaultFile(int dirFd, const std::string& name) {
  // Non-blocking, so that a FIFO planted under a ".fault" name cannot stall
  // the reader; no links, so that nothing outside the directory is read.
  const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(fmt::format("open {}: {}", name, Errno(errno)));
  struct stat st{};
  std::string out;
  std::string problem;
  if (::fstat(fd, &st) != 0) {
    problem = Errno(errno);
  } else if (!S_ISREG(st.st_mode)) {
    problem = "not a regular file";
  } else if (static_cast<uint64_t>(st.st_size) > kMaxFaultFileSize) {
    problem = fmt::format("larger than {} bytes", kMaxFaultFileSize);
  } else {
    // Read one byte beyond the cap to notice a file that grew meanwhile.
    out.resize(kMaxFaultFileSize + 1);
    size_t got = 0;
    while (got < out.size()) {
      const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        problem = Errno(errno);
        break;
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    out.resize(got);
    if (problem.empty() && got > kMaxFaultFileSize) {
      problem = fmt::format("larger than {} bytes", kMaxFaultFileSize);
    }
  }
  ::close(fd);
  if (!problem.empty()) return Fail(fmt::format("read {}: {}", name, problem));
  return out;
}

}  // namespace hm::agent::faults
