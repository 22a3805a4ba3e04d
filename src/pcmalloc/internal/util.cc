/*
 * Unpacks the optional mode of an open call before forwarding it, waits on descriptors by repeated
 * zero-timeout polls, and caches the page size.
 */
#include "pcmalloc/internal/util.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>

#include "core/base/internal/platform_hooks.h"

namespace pcmalloc {
namespace pcmalloc_internal {

int signal_safe_open(const char* path, int flags, ...) {
  mode_t mode = 0;
  // Reading a variadic argument that was not passed is undefined, so the mode is fetched only when
  // O_CREAT promises one.
  if ((flags & O_CREAT) != 0) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  return dunmerrick::api::base::internal::signal_safe_open(path, flags, mode);
}

int signal_safe_poll(struct pollfd* fds, int nfds, core::Duration timeout) {
  const core::Duration step = core::Milliseconds(1);
  core::Duration elapsed = core::ZeroDuration();
  int result = 0;
  while ((elapsed <= timeout || timeout < core::ZeroDuration()) && result == 0) {
    if (elapsed > core::ZeroDuration()) CoreInternalSleepFor(step);
    // Time is counted in steps, not measured: a 3 ms timeout makes four polls with three sleeps
    // between them.
    elapsed += step;
    do {
      result = poll(fds, static_cast<nfds_t>(nfds), 0);
    } while (result < 0 && errno == EINTR);
  }
  return result;
}

size_t GetPageSize() {
  static const size_t page_size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page_size;
}

}  // namespace pcmalloc_internal
}  // namespace pcmalloc
