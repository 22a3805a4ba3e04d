/*
 * Reads a whole file through a raw descriptor in pieces of up to 16384 bytes until read returns 0,
 * starting an interrupted read again.
 */
#include "file/contents.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace file {

core::Status GetContents(std::string_view path, std::string* contents, const Options&) {
  std::string name(path);
  int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::ErrnoToStatus(errno, name);
  contents->clear();
  char buffer[16384];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      int error = errno;
      close(fd);
      return core::ErrnoToStatus(error, name);
    }
    if (n == 0) break;
    contents->append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return core::Status();
}

}  // namespace file
