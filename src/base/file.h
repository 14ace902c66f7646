// Reading a small file that another party puts in place (a CA bundle, a
// token an orchestrator projects): links are followed, as such files are
// often links, but only a regular file is read (a FIFO would block, a device
// could be endless), and never much more than the caller takes.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

namespace hm {

struct FileReadError {
  enum class Step { Open, NotRegular, Read };
  Step step;
  int err = 0;  // errno of the failed call; 0 for NotRegular
};

// The regular file at path, read to its end but at most maxBytes + 1 bytes:
// a result longer than maxBytes tells the caller that the file is larger
// than it takes.
std::expected<std::string, FileReadError> ReadRegularFile(const std::string& path, size_t maxBytes);

}  // namespace hm
