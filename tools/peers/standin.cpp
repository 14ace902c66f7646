#include "standin.h"

#include <openssl/evp.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

namespace hm::peers {
namespace {

using fakes::FakeService;
using nlohmann::json;

// Empty segments are dropped, so "/v2//hosts/" gives {"v2", "hosts"}.
std::vector<std::string> Segments(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) out.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The path after the API version segment, split at "/".
std::vector<std::string> ApiSegments(const std::string& path) {
  std::vector<std::string> s = Segments(path);
  if (!s.empty() && s.front() == "v2") s.erase(s.begin());
  return s;
}

// Gives "" for a length that is not a multiple of 4 and for input the decoder rejects.
std::string Unbase64(const std::string& in) {
  if (in.empty() || in.size() % 4 != 0) return "";
  std::string out(in.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return "";
  // EVP_DecodeBlock counts padding as data, so the trailing "=" signs are taken off: "QQ=="
  // decodes to 3 bytes, less 2, leaving 1. The length check above makes looking at the last two
  // characters valid.
  out.resize(static_cast<size_t>(n) - static_cast<size_t>(std::count(in.end() - 2, in.end(), '=')));
  return out;
}

// Control characters and overlong texts would spoil the one-line form.
std::string Short(std::string text, size_t max = 80) {
  for (char& c : text) {
    // Without the cast, bytes from 128 up could be negative where char is signed, and UTF-8 text
    // would be blanked.
    if (static_cast<unsigned char>(c) < 32) c = ' ';
  }
  // The limit counts bytes and the dots come on top, so a cut text is 83 bytes long by default.
  if (text.size() > max) text = text.substr(0, max) + "...";
  return text;
}

// A missing key, a null and a j that is not an object all give "". Strings come without quotes,
// other values as JSON text: 42 gives "42".
std::string Str(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

std::string DescribeBody(const std::vector<std::string>& s, const std::string& method, const json& body) {
  const auto at = [&](size_t i) { return i < s.size() ? s[i] : std::string(); };
  if (at(0) == "hosts" && at(2) == "agents") {
    const std::string& what = at(4);
    const std::string who = fmt::format("{} on host {}", at(3), at(1));
    if (what == "checkin") {
      std::vector<std::string> tasks;
      if (body.contains("tasks") && body["tasks"].is_array()) {
        for (const json& t : body["tasks"]) tasks.push_back(Str(t, "name") + "=" + Str(t, "status"));
      }
      return fmt::format("check-in    {} pid {} version {}: {} tasks [{}]", who, Str(body, "pid"),
                         Str(body, "version"), tasks.size(), fmt::join(tasks, " "));
    }
    if (what == "features") {
      std::vector<std::string> features;
      if (body.is_array()) {
        for (const json& f : body) features.push_back(fmt::format("{}={}", Str(f, "name"), Str(f, "state")));
      }
      return fmt::format("features    {}: {}", who, fmt::join(features, ", "));
    }
    if (what == "config" && method == "GET") return fmt::format("config      {}: fetch", who);
    if (what == "config") {
      const json elems = body.value("Elems", json::object());
      std::map<std::string, int> sources;
      for (const auto& [name, elem] : elems.items()) ++sources[elem.value("source", "default")];
      std::vector<std::string> parts;
      for (const auto& [source, n] : sources) parts.push_back(fmt::format("{} {}", n, source));
      return fmt::format("config      {}: report of {} options ({})", who, elems.size(), fmt::join(parts, ", "));
    }
    if (what == "profiles") {
      return fmt::format("profile     {}: {} ({} bytes)", who, at(5),
                         Unbase64(body.is_string() ? body.get<std::string>() : "").size());
    }
  }
  if (at(0) == "hosts" && at(2) == "credentials") {
    std::vector<std::string> keys;  // values may be passwords
    if (body.is_object()) {
      for (const auto& [key, value] : body.items()) keys.push_back(key);
    }
    return method == "GET" ? fmt::format("credentials host {}: fetch", at(1))
                           : fmt::format("credentials host {}: set ({})", at(1), fmt::join(keys, ","));
  }
  if (at(0) == "hosts" && at(2) == "variables") {
    std::vector<std::string> some;
    for (const auto& [name, value] : body.items()) {
      if (some.size() == 4) break;
      some.push_back(
          fmt::format("{}={}", name, Short(value.is_string() ? value.get<std::string>() : value.dump(), 20)));
    }
    return fmt::format("variables   host {}: {} settings ({}{})", at(1), body.size(), fmt::join(some, " "),
                       body.size() > some.size() ? " ..." : "");
  }
  if (at(0) == "hosts" && at(2) == "tags") {
    std::vector<std::string> added;
    if (body.contains("additions") && body["additions"].is_array()) {
      for (const json& t : body["additions"])
        added.push_back(Str(t, "key") + (Str(t, "value").empty() ? "" : "=" + Str(t, "value")));
    }
    return fmt::format("tags        host {}: add [{}] remove {}", at(1), fmt::join(added, " "),
                       Str(body, "removals").empty() ? "[]" : Str(body, "removals"));
  }
  if (at(0) == "events") {
    return fmt::format("event       host {}: \"{}\" level {}: {}", Str(body, "host"), Str(body, "type"),
                       Str(body, "level"), Short(Str(body, "message")));
  }
  if (at(0) == "asserts") {
    std::vector<std::string> parts;
    if (body.is_array()) {
      for (const json& a : body) {
        parts.push_back(fmt::format("{} {}: {}", Str(a, "condition"),
                                    Str(a, "passed") == "true" ? "passed" : "failed", Short(Str(a, "message"))));
      }
    }
    return fmt::format("assert      {}", fmt::join(parts, "; "));
  }
  if (at(0) == "queries" && at(1) == "samples") {
    std::vector<std::string> parts;
    if (body.is_array()) {
      for (const json& q : body) {
        if (parts.size() == 3) break;
        parts.push_back(fmt::format("{} \"{}\"", Str(q, "query"), Short(Unbase64(Str(q, "text")), 40)));
      }
    }
    return fmt::format("samples     {} query samples: {}{}", body.is_array() ? body.size() : 0,
                       fmt::join(parts, ", "), body.is_array() && body.size() > parts.size() ? ", ..." : "");
  }
  return "";
}

}  // namespace

std::string DescribeCall(const FakeService::Request& r) {
  const std::string target = r.path + (r.query.empty() ? "" : "?" + r.query);
  json body;
  if (!r.body.empty()) {
    // The false turns exceptions off: bad JSON comes back as a discarded value and is described by
    // its size.
    body = json::parse(r.body, nullptr, false);
    if (body.is_discarded()) return fmt::format("{} {}: {} bytes, not JSON", r.method, target, r.body.size());
  }
  std::string line = DescribeBody(ApiSegments(r.path), r.method, body);
  if (line.empty()) line = fmt::format("{} {}: {} bytes", r.method, target, r.body.size());
  return line;
}

ServiceStandIn::ServiceStandIn(Options options) : options_(std::move(options)) {
  fake_.KeepRequests(options_.keep_requests);
  // The handler holds this, so the object must stay at its address while fake_ can call it.
  fake_.ServeOthers([this](const FakeService::Request& r) { return Answer(r); });
}

FakeService::Answer ServiceStandIn::Answer(const FakeService::Request& r) {
  if (options_.print) options_.print(DescribeCall(r));
  const std::vector<std::string> s = ApiSegments(r.path);
  FakeService::Answer a;
  // Segment counts are compared exactly, so longer paths under config do not match here. A config
  // report, not being a GET, gets the default answer.
  if (s.size() == 5 && s[0] == "hosts" && s[2] == "agents" && s[4] == "config" && r.method == "GET") {
    a.body = json(options_.config).dump();
  } else if (s.size() == 6 && s[4] == "config" && s[5] == "current") {
    a.body = "{}";
  } else if (s.size() == 3 && s[0] == "hosts" && s[2] == "credentials" && r.method == "GET") {
    // An empty port means no credentials are held, whatever redis_host says.
    if (options_.redis_port.empty()) {
      a.status = 404;
      a.body = "{}";
    } else {
      a.body = json{{"host", options_.redis_host}, {"port", options_.redis_port}}.dump();
      a.headers.emplace("X-Hm-Meta-Credential-Type", "standin");
    }
  }
  return a;
}

}  // namespace hm::peers
