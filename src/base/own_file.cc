/*
 * Opens first and judges afterwards: type and owner are read from the descriptor rather than the
 * name, so a swapped name cannot change the answer, and truncation waits until both have passed.
 */
#include "base/own_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace base {

int OpenOwnFileForWriting(const char* path, mode_t mode, const char** reason) {
  const char* why = nullptr;
  const int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) {
    const int error = errno;
    if (reason != nullptr) *reason = error == ELOOP ? "it is a symbolic link" : strerror(error);
    errno = error;
    return -1;
  }
  struct stat st;
  // A refusal by type or owner sets no errno; the zero stored here lets the exit path report
  // EPERM.
  errno = 0;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    why = "it is not a regular file of this process's user";
  } else if (ftruncate(fd, 0) != 0 || fcntl(fd, F_SETFL, O_WRONLY) != 0) {
    why = strerror(errno);
  }
  if (why == nullptr) return fd;
  const int error = errno == 0 ? EPERM : errno;
  close(fd);
  if (reason != nullptr) *reason = why;
  errno = error;
  return -1;
}

}  // namespace base
