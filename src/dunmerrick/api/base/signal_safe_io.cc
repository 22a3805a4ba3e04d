/*
 * Repeats each system call while it fails with EINTR and finds environment values by walking
 * environ itself. Reading and writing both keep a running total that advances the buffer position,
 * with the latest call's result deciding whether to go on. Reading also polls between calls, so it
 * does not block once it holds some bytes.
 */
#include "dunmerrick/api/base/signal_safe_io.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/base/internal/raw_logging.h"

extern char** environ;

namespace dunmerrick {
namespace api {
namespace base {
namespace internal {

int signal_safe_open(const char* path, int flags) {
  RAW_CHECK((flags & O_CREAT) == 0, "O_CREAT not supported");
  return signal_safe_open(path, flags, 0);
}

int signal_safe_open(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int signal_safe_close(int fd) {
  int result;
  do {
    result = close(fd);
  } while (result < 0 && errno == EINTR);
  return result;
}

namespace {

// Whether fd has input ready now (a zero-timeout poll, made again after EINTR).
bool InputReady(int fd) {
  pollfd p = {fd, POLLIN, 0};
  int ready;
  do {
    ready = poll(&p, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready > 0 && (p.revents & POLLIN) != 0;
}

}  // namespace

ssize_t signal_safe_read(int fd, char* buf, size_t len, size_t* nread) {
  size_t total = 0;
  ssize_t last = 0;
  while (total < len) {
    last = read(fd, buf + total, len - total);
    if (last < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (last == 0) break;
    total += static_cast<size_t>(last);
    // The first read may block; after a short one, reading goes on only if poll reports input.
    if (total < len && !InputReady(fd)) break;
  }
  if (nread != nullptr) *nread = total;
  return last < 0 ? -1 : static_cast<ssize_t>(total);
}

ssize_t signal_safe_write(int fd, const char* buf, size_t len, size_t* nwritten) {
  size_t total = 0;
  ssize_t last = 0;
  while (total < len) {
    last = write(fd, buf + total, len - total);
    if (last < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (last == 0) break;
    total += static_cast<size_t>(last);
  }
  if (nwritten != nullptr) *nwritten = total;
  // This is the last call's result, not the total: 10 bytes taken as 6 and then 4 return 4, with
  // 10 in nwritten.
  return last;
}

const char* thread_safe_getenv(const char* name) {
  char** env = environ;
  if (env == nullptr) return nullptr;
  const size_t name_len = strlen(name);
  for (; *env != nullptr; ++env) {
    const char* entry = *env;
    // Equal first name_len characters guarantee that entry[name_len] exists, if only as the
    // terminator. For PATH, the entry PATHX=1 has X at index 4 and is passed over.
    if (strncmp(entry, name, name_len) == 0 && entry[name_len] == '=') {
      return entry + name_len + 1;
    }
  }
  return nullptr;
}

}  // namespace internal
}  // namespace base
}  // namespace api
}  // namespace dunmerrick
