// Rules that turn raw option values into the settings other parts use.
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "agent/bootstrap/bindings.h"
#include "agent/samples/query_filter.h"
#include "agent/startup/options.h"
#include "base/textform.h"
#include "core/digest.h"
#include "log/log.h"

namespace hm::agent::startup {
namespace {

constexpr int kMaxSampleLength = 63488;

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

// Joins the non-empty elements with "/" and cleans the result; "" when all
// are empty.
std::string JoinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  for (auto e : elements) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  return joined.empty() ? joined : CleanPath(joined);
}

}  // namespace

Status TagDelimiters::Set(std::string_view text) {
  switch (text.size()) {
    case 0:
      value_.clear();
      return {};
    case 1:
      value_ = std::string(text) + " ";
      return {};
    case 2:
    case 4:
      value_.assign(text);
      return {};
    default:
      return Fail("invalid number of delimiters");
  }
}

std::string FillCredentialsPlaceholders(std::string_view path, uint64_t hostID, std::string_view hostType) {
  std::string out(path);
  if (out.empty()) return out;
  ReplaceAll(out, "%h", std::to_string(hostID));
  ReplaceAll(out, "%t", hostType);
  return out;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

config::StringSlice ExpandRunDir(const config::StringSlice& uris, std::string_view runDir) {
  constexpr std::string_view kPlaceholder = "{RUNDIR}";
  config::StringSlice out;
  for (const auto& uri : uris) {
    size_t pos = uri.find(kPlaceholder);
    if (pos == std::string::npos) {
      out.push_back(uri);
      continue;
    }
    std::string_view u = uri;
    out.push_back(JoinPath({u.substr(0, pos), runDir, u.substr(pos + kPlaceholder.size())}));
  }
  return out;
}

void ApplyMaxDigestLength(Options& opts) {
  digest::SetMaxLength(opts.max_digest_length);
  opts.max_digest_length = static_cast<int>(digest::MaxLength());
}

SampleLengths ClampSampleLengths(int maxSampleLength, int maxImportantSampleLength) {
  auto clamp = [](int n) { return (n <= 0 || n > kMaxSampleLength) ? kMaxSampleLength : n; };
  SampleLengths out{clamp(maxSampleLength), clamp(maxImportantSampleLength)};
  out.max_important_sample_length = std::max(out.max_important_sample_length, out.max_sample_length);
  return out;
}

void ApplySampleLengthLimits(Options& opts) {
  auto l = ClampSampleLengths(opts.max_sample_length, opts.max_important_sample_length);
  opts.max_sample_length = l.max_sample_length;
  opts.max_important_sample_length = l.max_important_sample_length;
}

SampleTextWhitelist ParseSampleTextWhitelist(std::string_view text) {
  SampleTextWhitelist out;
  if (text.empty()) return out;
  constexpr std::string_view kSep = ", ";
  size_t start = 0;
  while (true) {
    size_t sep = text.find(kSep, start);
    std::string_view piece =
        text.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
    auto id = samples::parseQueryID(piece);
    if (!id) {
      out.error = id.error();
      return out;
    }
    out.ids.push_back(*id);
    if (sep == std::string_view::npos) return out;
    start = sep + kSep.size();
  }
}

std::vector<uint64_t> ApplySampleTextWhitelist(const Options& opts) {
  auto parsed = ParseSampleTextWhitelist(opts.sample_text_whitelist);
  if (parsed.error) log::Warnln("Ignoring sample-text-whitelist due to error:", parsed.error->message);
  return parsed.ids;
}

void ApplyTagDenylist(Options& opts) {
  auto holds = [&](std::string_view tag) {
    return std::find(opts.tag_denylist.begin(), opts.tag_denylist.end(), tag) != opts.tag_denylist.end();
  };
  if (holds("db")) {
    log::Println("Disabling 'db' query tag metrics");
    opts.disable_db_metrics = true;
  }
  if (holds("user")) {
    log::Println("Disabling 'user' query tag metrics");
    opts.disable_user_metrics = true;
  }
  if (holds("origin")) {
    log::Println("Disabling 'origin' query tags metrics");
    opts.disable_caller_metrics = true;
  }
}

void DisableDynSampleText(Options& opts) {
  if (!opts.dyn_sample_text) return;
  opts.dyn_sample_text = false;
  log::Println("RT signals unsupported; ignoring dyn-sample-text");
}

int64_t LogMaxSizeBytes(int64_t megabytes) {
  constexpr int64_t kUnit = 1'000'000;
  int64_t bytes = 0;
  if (__builtin_mul_overflow(megabytes, kUnit, &bytes)) {
    return megabytes < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return bytes;
}

}  // namespace hm::agent::startup
