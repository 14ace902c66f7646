/*
 * Checks and reads through one descriptor, so the type, size and bytes belong to the same file
 * even if the path is replaced meanwhile.
 */
#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace hm {

std::expected<std::string, FileReadError> ReadRegularFile(const std::string& path, size_t maxBytes) {
  using Step = FileReadError::Step;
  // O_NONBLOCK lets the open of a FIFO without a writer return, so that fstat can reject it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::unexpected(FileReadError{Step::Open, errno});
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(FileReadError{Step::NotRegular, 0});
  }
  // Sized by fstat, grown if the file has grown since.
  const size_t cap = maxBytes + 1;
  // The spare byte lets end of file show without growing: 10 bytes get 11, and the second read
  // returns 0.
  std::string text(std::min(static_cast<size_t>(st.st_size) + 1, cap), '\0');
  size_t got = 0;
  while (got < cap) {
    // Here the size is below cap, so it grows and read is never asked for 0 bytes, which would
    // pass for end of file.
    if (got == text.size()) text.resize(std::min(text.size() * 2, cap));
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, as close may overwrite errno.
      int err = errno;
      ::close(fd);
      return std::unexpected(FileReadError{Step::Read, err});
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  text.resize(got);
  return text;
}

}  // namespace hm
