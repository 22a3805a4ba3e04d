/*
 * Checks a requested I/O class and level, packs them into the one value that Linux's ioprio_set
 * takes, and passes it through syscall(), as glibc has no wrapper for that call. Out-of-range
 * requests are refused before the kernel is asked. Failures are logged each time, while a
 * process-wide counter stops the success messages after the first 32.
 */
#include "thread/io_priority.h"

#include <errno.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/log/log.h"
#include "core/synchronization/mutex.h"

CORE_FLAG(bool, use_io_priority, false, "DEPRECATED: this flag has no effect.");

namespace util {
namespace {
constexpr int kIOPriorityWhoProcess = 1;
constexpr int kIOPriorityClassShift = 13;
constexpr int kLoggedSuccesses = 32;
constexpr int kMaxIOPriorityClass = 3;

core::Mutex logging_mutex;
int successes = 0;  // guarded by logging_mutex
}  // namespace

bool SetIOPriority(pid_t id, IOPriorityClass io_class, int level) {
  if (level < 0 || level > kMaxIOPriorityLevel) {
    LOG(ERROR) << "Requested I/O priority " << level << " is out of range [0-"
               << kMaxIOPriorityLevel << "]";
    return false;
  }
  if (io_class < 0 || io_class > kMaxIOPriorityClass) {
    LOG(ERROR) << "Requested I/O priority class " << static_cast<int>(io_class)
               << " cannot be used for setting io-priority";
    return false;
  }
  // The class sits above the 13 bits left for the level: class 2 with level 4 gives 4 + (2 << 13)
  // = 16388.
  const int value = level + (static_cast<int>(io_class) << kIOPriorityClassShift);
  if (syscall(SYS_ioprio_set, kIOPriorityWhoProcess, id, value) != 0) {
    // Saved first, because logging may change errno.
    const int err = errno;
    LOG(WARNING) << "Failed to set process I/O priority to class " << static_cast<int>(io_class)
                 << " priority " << level << ": " << strerror(err);
    return false;
  }
  core::MutexLock l(&logging_mutex);
  if (successes < kLoggedSuccesses) {
    ++successes;
    LOG(INFO) << "Process " << id << " I/O priority set: class " << static_cast<int>(io_class)
              << " level " << level;
  }
  return true;
}

}  // namespace util
