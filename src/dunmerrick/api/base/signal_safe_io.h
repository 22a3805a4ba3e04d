// File input and output and environment reads that may run inside signal handlers: no
// allocation, no locks, and every call interrupted by a signal (EINTR) is made again.
//
// Failures are reported by results and errno, except signal_safe_open with O_CREAT, which ends
// the process through the raw logger.
#ifndef DUNMERRICK_API_BASE_SIGNAL_SAFE_IO_H_
#define DUNMERRICK_API_BASE_SIGNAL_SAFE_IO_H_

#include <sys/types.h>

#include <cstddef>

namespace dunmerrick {
namespace api {
namespace base {
namespace internal {

// open(2) repeated while it fails with EINTR: the descriptor, or -1. O_CREAT is fatal (no mode).
int signal_safe_open(const char* path, int flags);
// The same with O_CREAT allowed, creating the file with `mode`.
int signal_safe_open(const char* path, int flags, mode_t mode);

// close(2) repeated while it fails with EINTR: 0 or -1.
int signal_safe_close(int fd);

// Reads until the buffer is full, end of file, an error, or (once something has been read) no
// more input is ready at once. Stores the byte count through nread when given; returns -1 when
// the last read failed, else the byte count.
ssize_t signal_safe_read(int fd, char* buf, size_t len, size_t* nread);

// Writes the whole buffer unless a write returns 0 or fails other than with EINTR. Stores the
// bytes written through nwritten when given; returns the last write's result.
ssize_t signal_safe_write(int fd, const char* buf, size_t len, size_t* nwritten);

// The value of `name` in environ, found without a lock (so also before the C library's
// environment lock exists); null when absent. Must not race with changes of the environment.
const char* thread_safe_getenv(const char* name);

}  // namespace internal
}  // namespace base
}  // namespace api
}  // namespace dunmerrick

#endif  // DUNMERRICK_API_BASE_SIGNAL_SAFE_IO_H_
