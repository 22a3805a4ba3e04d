// A program that crashes while the process allocator's page-heap lock is held, by the crashing
// thread itself: the failure handler must write its report, the stack and the status file
// without waiting for that lock, and the alarm must end the process when a later step of the
// handler (the allocator's statistics) waits for it.
#include "base/init_vornel.h"
#include "pcmalloc/static_vars.h"

__attribute__((noinline)) void CrashHoldingTheAllocatorLock() {
  pcmalloc::pcmalloc_internal::pageheap_lock.Lock();
  volatile int* volatile target = nullptr;
  *target = 1;
  asm volatile("");
}

int main(int argc, char** argv) {
  InitVornel(argv[0], &argc, &argv, true);
  CrashHoldingTheAllocatorLock();
  return 0;
}
