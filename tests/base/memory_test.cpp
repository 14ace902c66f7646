#include "base/memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace hm::memory {
namespace {

// One mapping of /proc/<pid>/smaps as the kernel prints it.
std::string Mapping(const std::string& header, int rssKb, int anonKb, const std::string& flags = "rd mr mw me") {
  return header + "\nSize:                 64 kB\nKernelPageSize:        4 kB\nRss:                 " +
         std::to_string(rssKb) +
         " kB\nPss:                  10 kB\nPrivate_Clean:         0 kB\nAnonymous:           " +
         std::to_string(anonKb) + " kB\nLazyFree:              0 kB\nTHPeligible:    0\nVmFlags: " + flags + "\n";
}

// Apart from the three wanted mappings, each entry fails on one point: anonymous pages, write
// permission, sharing, no file path, a pseudo path, a locked mapping or nothing resident.
TEST(SelectDroppableRangesTest, TakesOnlyCleanPrivateReadOnlyFileMappings) {
  const std::string lib = "/usr/lib/x86_64-linux-gnu/libc.so.6";
  std::string smaps =
      Mapping("7f0000000000-7f0000010000 r--p 00000000 08:01 1234   " + lib, 40, 0) +
      Mapping("7f0000010000-7f0000020000 r-xp 00010000 08:01 1234   " + lib, 64, 0, "rd ex mr mw me") +
      // relocations written before the mapping was made read-only
      Mapping("7f0000020000-7f0000030000 r--p 00020000 08:01 1234   " + lib, 8, 4) +
      Mapping("7f0000030000-7f0000040000 rw-p 00030000 08:01 1234   " + lib, 8, 0) +
      Mapping("7f0000040000-7f0000050000 r--s 00000000 08:01 99   /dev/shm/x", 8, 0) +
      Mapping("7f0000050000-7f0000060000 r--p 00000000 00:00 0 ", 8, 0) +
      Mapping("7ffd00000000-7ffd00002000 r-xp 00000000 00:00 0                          [vdso]", 8, 0) +
      Mapping("7f0000060000-7f0000070000 r--p 00000000 08:01 77   /opt/locked", 8, 0, "rd mr mw me lo") +
      Mapping("7f0000070000-7f0000080000 r--p 00000000 08:01 78   /opt/cold", 0, 0) +
      // the program's own text, a path with spaces and a deleted file
      Mapping("555500000000-555500100000 r-xp 00000000 08:01 42   /opt/hm agent (deleted)", 100, 0);
  auto got = SelectDroppableRanges(smaps);
  // The third number is resident bytes, not the length of the range: the first mapping spans 64 kB
  // but has Rss 40, so it counts as 40 * 1024 = 40960.
  std::vector<Range> want = {
      {0x7f0000000000, 0x7f0000010000, 40 * 1024},
      {0x7f0000010000, 0x7f0000020000, 64 * 1024},
      {0x555500000000, 0x555500100000, 100 * 1024},
  };
  EXPECT_EQ(got, want);
}

// Files::Code: only the program's and the libraries' mappings, also their
// read-only data; a data file mapped read-only (which might be unmapped at
// any time) is left alone.
TEST(SelectDroppableRangesTest, CodeFilesOnlyLeavesDataFilesAlone) {
  const std::string lib = "/usr/lib/x86_64-linux-gnu/libz.so.1";
  std::string smaps = Mapping("7f0000000000-7f0000010000 r--p 00000000 08:01 1234   " + lib, 40, 0) +
                      Mapping("7f0000010000-7f0000020000 r-xp 00010000 08:01 1234   " + lib, 64, 0) +
                      Mapping("7f0000030000-7f0000040000 r--p 00000000 08:01 555   /etc/ld.so.cache", 8, 0) +
                      // the same inode number on another device is another file
                      Mapping("7f0000040000-7f0000050000 r--p 00000000 08:02 1234   /mnt/data", 8, 0);
  std::vector<Range> code = {
      {0x7f0000000000, 0x7f0000010000, 40 * 1024},
      {0x7f0000010000, 0x7f0000020000, 64 * 1024},
  };
  EXPECT_EQ(SelectDroppableRanges(smaps, Files::Code), code);
  EXPECT_EQ(SelectDroppableRanges(smaps).size(), 4u);
}

TEST(SelectDroppableRangesTest, SkipsWhatItCannotRead) {
  for (const std::string& smaps : {
           // The last input is cut after the Rss label but before its number, as if the read had
           // stopped short.
           std::string(""),
           std::string("garbage\n\n:\n"),
           // no Anonymous line: nothing proves the mapping is clean
           std::string("7f0000000000-7f0000010000 r--p 00000000 08:01 1 /a\nRss: 8 kB\n"),
           Mapping("7f0000010000-7f0000000000 r--p 00000000 08:01 1 /backwards", 8, 0),
           Mapping("zz-7f0000010000 r--p 00000000 08:01 1 /bad", 8, 0),
           Mapping("7f0000000000-7f0000010000 r--p 00000000 08:01 1 /a", 8, 0).substr(0, 120),
       }) {
    EXPECT_TRUE(SelectDroppableRanges(smaps).empty()) << smaps;
  }
}

// A temporary file of n pages, page i filled with the byte 'a' + i.
class MappedFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char path[] = "/tmp/hm_memory_test.XXXXXX";
    // mkstemp writes the chosen name into path, so it must be a writable array.
    fd_ = mkstemp(path);
    ASSERT_GE(fd_, 0);
    // The open descriptor keeps the file alive, so nothing is left in /tmp even if a test aborts.
    unlink(path);
    for (int i = 0; i < kPages; ++i) {
      std::string page(kPage, static_cast<char>('a' + i));
      ASSERT_EQ(write(fd_, page.data(), page.size()), static_cast<ssize_t>(page.size()));
    }
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, when fd_ may still be -1.
    if (fd_ >= 0) close(fd_);
  }

  // Resident kB of the mapping that starts at p, from /proc/self/smaps.
  static long ResidentKb(const void* p) {
    std::ifstream in("/proc/self/smaps");
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    char start[32];
    // The newline added before this text ties the match to the start of a line, where the
    // mapping's first address stands.
    snprintf(start, sizeof start, "%lx-", reinterpret_cast<unsigned long>(p));
    size_t at = text.find(std::string("\n") + start);
    if (at == std::string::npos) return -1;
    size_t rss = text.find("\nRss:", at);
    // Skips the five characters of "\nRss:"; atol passes over the padding. A result of -1 means
    // not found, which keeps it apart from a mapping with 0 kB resident.
    return rss == std::string::npos ? -1 : std::atol(text.c_str() + rss + 5);
  }

  static constexpr int kPages = 8;
  const size_t kPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  int fd_ = -1;
};

TEST_F(MappedFile, DropsCleanPagesWhichComeBackFromTheFile) {
  auto* p = static_cast<const char*>(mmap(nullptr, kPages * kPage, PROT_READ, MAP_PRIVATE, fd_, 0));
  ASSERT_NE(p, MAP_FAILED);
  int sum = 0;
  // Reading one byte per page faults all eight in; without this there would be nothing to release.
  for (int i = 0; i < kPages; ++i) sum += p[i * kPage];
  ASSERT_GT(ResidentKb(p), 0);

  EXPECT_GT(ReleaseIdlePages(), 0u);
  EXPECT_EQ(ResidentKb(p), 0);
  // These reads fault the pages in again, and each must show its own letter from the file.
  for (int i = 0; i < kPages; ++i) EXPECT_EQ(p[i * kPage + 7], 'a' + i) << "page " << i;
  EXPECT_GT(sum, 0);
  munmap(const_cast<char*>(p), kPages * kPage);
}

TEST_F(MappedFile, KeepsPagesWrittenBeforeTheMappingWasMadeReadOnly) {
  // As the loader does with relocations: private copies of file pages,
  // written, then protected.
  auto* p = static_cast<char*>(mmap(nullptr, kPages * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd_, 0));
  ASSERT_NE(p, MAP_FAILED);
  for (int i = 0; i < kPages; ++i) p[i * kPage] = 'Z';
  ASSERT_EQ(mprotect(p, kPages * kPage, PROT_READ), 0);

  ReleaseIdlePages();
  for (int i = 0; i < kPages; ++i) {
    // A dropped page would be read from the file again and show 'a' + i here instead of the
    // written 'Z'.
    EXPECT_EQ(p[i * kPage], 'Z') << "page " << i;
    EXPECT_EQ(p[i * kPage + 1], 'a' + i) << "page " << i;
  }
  munmap(p, kPages * kPage);
}

}  // namespace
}  // namespace hm::memory
