// The system calls memory blocks make (mlock, munlock, madvise, munmap, sched_yield), reached
// through one replaceable table so that tests can observe and script them exactly: a real ENOMEM
// from mlock cannot be provoked reliably, least of all when tests run as root.
//
// Each entry follows its system call's contract: 0 on success, -1 with errno set on failure.
// The table is read without a lock: replace it only while no memory block is being locked,
// unlocked or destroyed on another thread.
#ifndef STRINGS_INTERNAL_MEMBLOCK_SYSTEM_CALLS_H_
#define STRINGS_INTERNAL_MEMBLOCK_SYSTEM_CALLS_H_

#include <cstddef>

namespace strings {
namespace memblock_internal {

struct SystemCalls {
  int (*mlock)(const void* address, size_t length);
  int (*munlock)(const void* address, size_t length);
  int (*madvise)(void* address, size_t length, int advice);
  int (*munmap)(void* address, size_t length);
  int (*sched_yield)();
};

// The table in force; the real system calls until replaced.
const SystemCalls& GetSystemCalls();

// Installs `calls` and returns the table it replaces.
SystemCalls SetSystemCalls(const SystemCalls& calls);

}  // namespace memblock_internal
}  // namespace strings

#endif  // STRINGS_INTERNAL_MEMBLOCK_SYSTEM_CALLS_H_
