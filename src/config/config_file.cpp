// Configuration files: each one JSON object of option name to value.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_error.h"
#include "base/textform.h"
#include "config/config.h"

namespace hm::config {
namespace {

// A configuration file is read whole; anything bigger than this is not one.
constexpr size_t kMaxConfigFileSize = 16u << 20;
// Nesting of JSON values turned into option text.
constexpr int kMaxJsonDepth = 32;

std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = s.find(',', start);
    if (comma == std::string::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, comma - start));
    start = comma + 1;
  }
}

// The text an option gets from a JSON member: strings as they are, numbers
// as float64 option text (1000000 gives 1e+06), arrays as [a b], objects as
// map[k:v] with sorted keys, null as <nil>.
Result<std::string> JsonToText(const nlohmann::json& v, int depth) {
  if (depth > kMaxJsonDepth) return Fail("nested too deeply");
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return v.get<std::string>();
    case nlohmann::json::value_t::boolean:
      return std::string(v.get<bool>() ? "true" : "false");
    case nlohmann::json::value_t::null:
      return std::string("<nil>");
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return text::FormatFloatOption(v.get<double>());
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& item : v) {
        auto t = JsonToText(item, depth + 1);
        if (!t) return t;
        if (!first) out += ' ';
        first = false;
        out += *t;
      }
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [key, item] : v.items()) {  // std::map: keys sorted
        auto t = JsonToText(item, depth + 1);
        if (!t) return t;
        if (!first) out += ' ';
        first = false;
        out += key + ":" + *t;
      }
      return out + "]";
    }
    default:
      return Fail("unsupported JSON value");
  }
}

}  // namespace

Status Config::ReadFiles() {
  if (ConfigFile.empty()) return {};
  for (const auto& path : SplitComma(ConfigFile)) {
    if (auto st = ReadFile(path); !st) return st;
  }
  return {};
}

Status Config::ReadFile(const std::string& path) {
  // Non-blocking open so that a FIFO without a writer cannot stall start-up.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    int err = errno;
    if (sources_.contains("config-file") && ConfigFileStrict) {
      return Fail(fmt::format("open {}: {}", path, ErrnoText(err)));
    }
    return {};
  }
  std::string content;
  bool readFailed = false;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      readFailed = true;
      break;
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
    if (content.size() > kMaxConfigFileSize) {
      ::close(fd);
      return Fail(fmt::format("config file {}: larger than {} bytes", path, kMaxConfigFileSize));
    }
  }
  ::close(fd);
  if (readFailed) return {};
  return ReadJsonBuffer(path, content);
}

Status Config::ReadJsonBuffer(const std::string& path, std::string_view content) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(content);
  } catch (const nlohmann::json::exception& e) {
    return Fail(fmt::format("config file {}: {}", path, JsonErrorText(e.what())));
  }
  if (!doc.is_object()) return Fail(fmt::format("config file {}: not a JSON object", path));
  for (const auto& [name, member] : doc.items()) {
    if (!IsDefined(name) || IsSet(name)) continue;  // unknown members are allowed
    auto value = JsonToText(member, 0);
    if (!value) {
      return Fail(fmt::format("config file {}: member {}: {}", path, text::Quote(name), value.error().message));
    }
    if (auto st = Set(name, *value); !st) return st;
    sources_[name] = std::string(kSourceCfgfile);
  }
  return {};
}

}  // namespace hm::config
