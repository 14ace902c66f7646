#include "agent/bootstrap/credsfile.h"
#include "base/json_error.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/textform.h"

namespace hm::agent::bootstrap {
namespace {

using nlohmann::json;

// A credentials file is a few hundred bytes; anything near this size (or a
// device that never ends) is not one.
constexpr size_t kMaxCredsFileSize = 16u << 20;

Result<std::string> ReadWholeFile(const std::string& path) {
  // Non-blocking open: a FIFO without a writer must not stall start-up.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(PathError("open", path, errno));
  std::string content;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error e = PathError("read", path, errno);
      ::close(fd);
      return std::unexpected(std::move(e));
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
    if (content.size() > kMaxCredsFileSize) {
      ::close(fd);
      return Fail(fmt::format("read {}: larger than {} bytes", path, kMaxCredsFileSize), kind::kPathError);
    }
  }
  ::close(fd);
  return content;
}

Error TypeError(const json& found, std::string_view into) {
  return Error(fmt::format("json: cannot unmarshal {} into {}", found.type_name(), into),
               "*json.UnmarshalTypeError");
}

// A JSON object of texts as a credential map; null members read as empty
// texts. A member of any other type is an error that names the member.
Result<Creds> CredsFromObject(const json& obj, std::string_view owner) {
  Creds creds;
  for (const auto& [name, value] : obj.items()) {
    if (value.is_null()) {
      creds[name];
      continue;
    }
    if (!value.is_string()) {
      std::string where = owner.empty()
                              ? fmt::format("credential {}", text::Quote(name))
                              : fmt::format("credential {} of {}", text::Quote(name), text::Quote(owner));
      return std::unexpected(TypeError(value, where));
    }
    creds[name] = value.get<std::string>();
  }
  return creds;
}

bool IsFlat(const json& doc) {
  for (const auto& [name, value] : doc.items()) {
    if (!value.is_string() && !value.is_null()) return false;
  }
  return true;
}

class credsContainer final : public CredsContainer {
 public:
  void Store(HostPort key, Creds creds) { credentials_[std::move(key)] = std::move(creds); }

  std::optional<Creds> GetCredsForHostPort(const HostPort& hp) const override {
    const Creds* best = nullptr;
    int bestScore = 3;
    for (const auto& [key, creds] : credentials_) {
      int score = 0;
      if (!PartMatches(key.host, hp.host, score) || !PartMatches(key.port, hp.port, score)) continue;
      if (score < bestScore) {
        best = &creds;
        bestScore = score;
      }
    }
    if (best == nullptr) return std::nullopt;
    return *best;
  }

  size_t Len() const override { return credentials_.size(); }

  std::string String() const override {
    std::string out = "map[";
    bool first = true;
    for (const auto& [key, creds] : credentials_) {
      if (!first) out += ' ';
      first = false;
      out += fmt::format("{{{} {}}}:{}", key.host, key.port, text::FormatMap(creds));
    }
    return out + "]";
  }

 private:
  // Whether a key part fits the wanted part; a "*" on either side adds one
  // to score.
  static bool PartMatches(const std::string& keyPart, const std::string& wanted, int& score) {
    if (keyPart == "*" || wanted == "*") {
      ++score;
      return true;
    }
    return keyPart == wanted;
  }

  std::map<HostPort, Creds> credentials_;
};

}  // namespace

Result<HostPort> GetHostPortFromBinding(std::string_view text) {
  if (text.find(',') != std::string_view::npos) return Fail("unexpected ','", kind::kErrorString);
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon == text.size() - 1) {
    return Fail("expected ':'", kind::kErrorString);
  }
  std::string_view host = Trim(text.substr(0, colon));
  std::string_view port = Trim(text.substr(colon + 1));
  if (host.empty() || port.empty()) return Fail("extra spaces", kind::kErrorString);
  return HostPort{std::string(host), std::string(port)};
}

LoadedCreds newCredsContainer(const std::string& path) {
  auto container = std::make_unique<credsContainer>();
  auto done = [&](Status status) { return LoadedCreds{std::move(container), std::move(status)}; };
  if (path.empty()) return done({});

  auto content = ReadWholeFile(path);
  if (!content) return done(std::unexpected(content.error()));
  std::string_view text = Trim(*content);
  if (text.empty()) return done({});
  if (text.front() != '{') {
    return done(Fail("invalid json (does not start with '{')", kind::kErrorString));
  }

  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    return done(Fail(JsonErrorText(e.what()), "*json.SyntaxError"));
  }
  if (!doc.is_object()) return done(std::unexpected(TypeError(doc, "credentials")));

  // Flat: one credential map for every server.
  if (IsFlat(doc) && !doc.empty()) {
    auto creds = CredsFromObject(doc, "");
    if (!creds) return done(std::unexpected(creds.error()));
    container->Store(HostPort{"*", "*"}, std::move(*creds));
    return done({});
  }

  // Keyed by "host:port". Types are checked for the whole document before
  // any key is split, so that a malformed document stores nothing.
  std::map<std::string, Creds> keyed;
  for (const auto& [name, value] : doc.items()) {
    if (value.is_null()) {
      keyed[name];
      continue;
    }
    if (!value.is_object()) {
      return done(std::unexpected(TypeError(value, fmt::format("credentials of {}", text::Quote(name)))));
    }
    auto creds = CredsFromObject(value, name);
    if (!creds) return done(std::unexpected(creds.error()));
    keyed[name] = std::move(*creds);
  }
  auto loaded = std::make_unique<credsContainer>();
  for (auto& [name, creds] : keyed) {
    auto hp = GetHostPortFromBinding(name);
    if (!hp) {
      return done(Fail(fmt::format("invalid host:port {} ({})", text::Quote(name), hp.error().message),
                       kind::kErrorString));
    }
    loaded->Store(std::move(*hp), std::move(creds));
  }
  container = std::move(loaded);
  return done({});
}

}  // namespace hm::agent::bootstrap
