#include "base/error.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace hm {

namespace {
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
}  // namespace

Cause ErrnoCause(int err) {
  switch (err) {
    case ECONNREFUSED:
      return Cause::ConnectionRefused;
    case ETIMEDOUT:
      return Cause::Timeout;
    case ENOENT:
      return Cause::NotExist;
    case EACCES:
    case EPERM:
      return Cause::Permission;
    case ENOTDIR:
      return Cause::NotDirectory;
    default:
      return Cause::None;
  }
}

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  // A one-letter text is lowered too, having no second capital to mark an acronym.
  if (!s.empty() && IsUpper(s[0]) && !(s.size() > 1 && IsUpper(s[1]))) s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Error PathError(std::string_view op, std::string_view path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, ErrnoText(err)), kind::kPathError);
}

}  // namespace hm
