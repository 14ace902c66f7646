#include "base/memory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <new>
#include <optional>
#include <set>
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
  bool executable = false;
  std::string_view file;  // "dev inode"
};

std::optional<Header> ParseHeader(std::string_view line) {
  std::string_view range = NextToken(line), perms = NextToken(line);
  NextToken(line);  // offset
  std::string_view dev = NextToken(line), inode = NextToken(line);
  size_t dash = range.find('-');
  if (dash == std::string_view::npos || perms.size() != 4 || dev.empty() || inode.empty()) return std::nullopt;
  auto begin = ParseHex(range.substr(0, dash)), end = ParseHex(range.substr(dash + 1));
  if (!begin || !end || *end <= *begin) return std::nullopt;
  Header h{*begin, *end, false, perms[2] == 'x', {}};
  h.file = std::string_view(dev.data(), static_cast<size_t>(inode.data() + inode.size() - dev.data()));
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

std::vector<Range> SelectDroppableRanges(std::string_view smaps, Files files) {
  std::vector<Range> out;
  // With Files::Code: the file of each range taken, and the files mapped
  // executable somewhere.
  std::vector<std::string_view> fileOf;
  std::set<std::string_view> codeFiles;
  // The mapping being read; its fields follow its header line.
  bool open = false, refused = false;
  Header h;
  constexpr size_t kUnread = SIZE_MAX;
  size_t rss = kUnread, anonymous = kUnread;
  auto finish = [&] {
    if (open && h.executable) codeFiles.insert(h.file);
    if (open && h.eligible && !refused && rss != kUnread && rss > 0 && anonymous == 0) {
      out.push_back({h.begin, h.end, rss});
      fileOf.push_back(h.file);
    }
    open = false;
  };
  while (!smaps.empty()) {
    size_t nl = smaps.find('\n');
    std::string_view line = smaps.substr(0, nl);
    smaps.remove_prefix(nl == std::string_view::npos ? smaps.size() : nl + 1);
    size_t colon = line.find(':');
    size_t space = line.find(' ');
    if (colon != std::string_view::npos && (space == std::string_view::npos || colon < space)) {
      if (!open) continue;
      std::string_view key = line.substr(0, colon), rest = line.substr(colon + 1);
      if (key == "Rss") {
        rss = ParseKb(rest).value_or(kUnread);
      } else if (key == "Anonymous") {
        anonymous = ParseKb(rest).value_or(kUnread);
      } else if (key == "VmFlags") {
        refused = HasRefusedFlag(rest);
      }
      continue;
    }
    finish();
    if (auto parsed = ParseHeader(line)) {
      open = true;
      h = *parsed;
      rss = anonymous = kUnread;
      refused = false;
    }
  }
  finish();
  if (files == Files::Code) {
    size_t kept = 0;
    for (size_t i = 0; i < out.size(); ++i) {
      if (codeFiles.contains(fileOf[i])) out[kept++] = out[i];
    }
    out.resize(kept);
  }
  return out;
}

size_t ReleaseIdlePages(Files files) noexcept {
  size_t dropped = 0;
  try {
    std::ifstream in("/proc/self/smaps");
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    for (const Range& r : SelectDroppableRanges(text, files)) {
      // A mapping unmapped since the listing fails with ENOMEM; nothing lost.
      if (madvise(reinterpret_cast<void*>(r.begin), r.end - r.begin, MADV_DONTNEED) == 0) dropped += r.resident;
    }
  } catch (const std::bad_alloc&) {
    // No room for the listing: the heap is all this call can give back.
  }
  // Last, so that the listing's own buffer is among what goes back.
  malloc_trim(0);
  return dropped;
}

}  // namespace hm::memory
