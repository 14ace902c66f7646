// Giving back resident memory the agent no longer needs once it has started:
// free heap pages, and the pages of its program and libraries that only
// start-up touched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace hm::memory {

struct Range {
  uintptr_t begin = 0;
  uintptr_t end = 0;
  size_t resident = 0;  // bytes resident when the listing was taken

  bool operator==(const Range&) const = default;
};

// From the text of /proc/<pid>/smaps, the mappings whose resident pages can
// be dropped without losing anything: private, readable, not writable
// mappings of a file that hold no page of their own (Anonymous 0), so every
// page is a clean copy of the file and comes back from it on the next touch.
// Locked, I/O and huge-page mappings are left alone, and so is anything
// resident 0. A mapping written before it was made read-only (relocations)
// holds private pages and is kept. Malformed lines are skipped.
//
// Files::Code takes only the mappings of files that are mapped executable
// too: the program and its libraries, which stay mapped as long as the
// process runs, so that no range can have been unmapped and its addresses
// given to new memory between the listing and the release. For releases
// while other threads run; Any also takes other files' mappings.
enum class Files { Any, Code };
std::vector<Range> SelectDroppableRanges(std::string_view smaps, Files files = Files::Any);

// Returns free heap pages to the system and drops the resident pages of the
// mappings above, so that what stays resident is what the agent touches
// again. Pages touched later fault back in from the page cache. Answers the
// bytes of file pages dropped (0 where /proc is not readable).
size_t ReleaseIdlePages(Files files = Files::Any) noexcept;

}  // namespace hm::memory
