// System-call wrappers for the allocator's own file reads (/proc, /sys): usable inside a signal
// handler or before the allocator is initialised, since they neither allocate nor take locks.
// Each call interrupted by a signal (EINTR) is made again. Failures are reported by results and
// errno.
#ifndef PCMALLOC_INTERNAL_UTIL_H_
#define PCMALLOC_INTERNAL_UTIL_H_

#include <poll.h>
#include <sys/types.h>

#include <cstddef>

#include "core/time/duration.h"
#include "dunmerrick/api/base/signal_safe_io.h"

namespace pcmalloc {
namespace pcmalloc_internal {

// open(2); with O_CREAT the third argument is the mode. The descriptor, or -1.
int signal_safe_open(const char* path, int flags, ...);

inline int signal_safe_close(int fd) { return dunmerrick::api::base::internal::signal_safe_close(fd); }

// Writes all `count` bytes unless a write returns 0 or fails; stores the bytes written through
// `bytes_written` when given and returns the last write's result.
inline ssize_t signal_safe_write(int fd, const char* buf, size_t count,
                                 size_t* bytes_written = nullptr) {
  return dunmerrick::api::base::internal::signal_safe_write(fd, buf, count, bytes_written);
}

// Reads until `count` bytes, end of file, an error or, once something was read, no more input
// ready at once. Stores the bytes read through `bytes_read` when given; -1 on an error, else the
// bytes read.
inline ssize_t signal_safe_read(int fd, char* buf, size_t count, size_t* bytes_read = nullptr) {
  return dunmerrick::api::base::internal::signal_safe_read(fd, buf, count, bytes_read);
}

// Polls with zero time-outs, sleeping 1 ms between polls, until something is ready or `timeout`
// has been counted off in 1 ms steps (a negative timeout waits for ever). Returns the last poll's
// result. A zero timeout polls once and does not sleep.
int signal_safe_poll(struct pollfd* fds, int nfds, core::Duration timeout);

// The system's page size, read once.
size_t GetPageSize();

}  // namespace pcmalloc_internal
}  // namespace pcmalloc

#endif  // PCMALLOC_INTERNAL_UTIL_H_
