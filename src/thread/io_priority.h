// I/O scheduling priority of a process or thread.
//
// Thread-safe. Failures are logged and answered false.
#ifndef THREAD_IO_PRIORITY_H_
#define THREAD_IO_PRIORITY_H_

#include <sys/types.h>

#include "core/flags/flag.h"

CORE_DECLARE_FLAG(bool, use_io_priority);

namespace util {

enum IOPriorityClass : int {
  kIOPriorityClassNone = 0,
  kIOPriorityClassRealtime = 1,
  kIOPriorityClassBestEffort = 2,
  kIOPriorityClassIdle = 3,
};

inline constexpr int kMaxIOPriorityLevel = 7;

// Sets the I/O class and level (0 to 7) of process or thread `id` (0: the caller).
bool SetIOPriority(pid_t id, IOPriorityClass io_class, int level);

}  // namespace util

#endif  // THREAD_IO_PRIORITY_H_
