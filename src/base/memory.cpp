#include "base/memory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace hm::memory {

namespace {

std::string_view NextToken(std::string_view& s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string_view::npos) {
    s = {};
    return {};
  }
  s.remove_prefix(b);
  size_t e = s.find(' ');
  std::string_view tok = s.substr(0, e);
  s.remove_prefix(e == std::string_view::npos ? s.size() : e);
  return tok;
}

std::optional<uintptr_t> ParseHex(std::string_view s) {
  uintptr_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (ec != std::errc{} || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// A mapping's header line: "begin-end perms offset dev inode [path]".
struct Header {
  uintptr_t begin = 0, end = 0;
  bool eligible = false;  // by its permissions and backing alone
};

std::optional<Header> ParseHeader(std::string_view line) {
  std::string_view range = NextToken(line), perms = NextToken(line);
  NextToken(line);  // offset
  std::string_view dev = NextToken(line), inode = NextToken(line);
  size_t dash = range.find('-');
  if (dash == std::string_view::npos || perms.size() != 4 || dev.empty() || inode.empty()) return std::nullopt;
  auto begin = ParseHex(range.substr(0, dash)), end = ParseHex(range.substr(dash + 1));
  if (!begin || !end || *end <= *begin) return std::nullopt;
  Header h{*begin, *end, false};
  // Pseudo-files ([vdso], [heap]) and anonymous memory have inode 0.
  h.eligible = perms[0] == 'r' && perms[1] == '-' && perms[3] == 'p' && inode != "0";
  return h;
}

// The kB figure of a "Name:   123 kB" line.
std::optional<size_t> ParseKb(std::string_view rest) {
  std::string_view num = NextToken(rest);
  size_t v = 0;
  auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
  if (ec != std::errc{} || p != num.data() + num.size() || num.empty()) return std::nullopt;
  return v * 1024;
}

bool HasRefusedFlag(std::string_view flags) {
  // locked, I/O or raw page mappings, huge pages, never-dump device memory
  for (std::string_view f = NextToken(flags); !f.empty(); f = NextToken(flags)) {
    if (f == "lo" || f == "io" || f == "pf" || f == "ht" || f == "dd") return true;
  }
  return false;
}

}  // namespace

std::vector<Range> SelectDroppableRanges(std::string_view smaps) {
  std::vector<Range> out;
  struct Current {
    Header h;
    std::optional<size_t> rss, anonymous;
    bool refused = false;
  };
  std::optional<Current> cur;
  auto finish = [&] {
    if (cur && cur->h.eligible && !cur->refused && cur->rss && *cur->rss > 0 && cur->anonymous &&
        *cur->anonymous == 0) {
      out.push_back({cur->h.begin, cur->h.end, *cur->rss});
    }
    cur.reset();
  };
  while (!smaps.empty()) {
    size_t nl = smaps.find('\n');
    std::string_view line = smaps.substr(0, nl);
    smaps.remove_prefix(nl == std::string_view::npos ? smaps.size() : nl + 1);
    size_t colon = line.find(':');
    size_t space = line.find(' ');
    if (colon != std::string_view::npos && (space == std::string_view::npos || colon < space)) {
      if (!cur) continue;
      std::string_view key = line.substr(0, colon), rest = line.substr(colon + 1);
      if (key == "Rss") {
        cur->rss = ParseKb(rest);
      } else if (key == "Anonymous") {
        cur->anonymous = ParseKb(rest);
      } else if (key == "VmFlags") {
        cur->refused = HasRefusedFlag(rest);
      }
      continue;
    }
    finish();
    if (auto h = ParseHeader(line)) cur = Current{.h = *h};
  }
  finish();
  return out;
}

size_t ReleaseIdlePages() {
  size_t dropped = 0;
  {
    std::ifstream in("/proc/self/smaps");
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    for (const Range& r : SelectDroppableRanges(text)) {
      // A mapping unmapped since the listing fails with ENOMEM; nothing lost.
      if (madvise(reinterpret_cast<void*>(r.begin), r.end - r.begin, MADV_DONTNEED) == 0) dropped += r.resident;
    }
  }
  // Last, so that the listing's own buffer is among what goes back.
  malloc_trim(0);
  return dropped;
}

}  // namespace hm::memory
