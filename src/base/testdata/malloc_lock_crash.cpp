// A program that crashes while the process allocator's page-heap lock is held, by the crashing
// thread itself: the failure handler must write its report, the stack and the status file
// without waiting for that lock, and the alarm must end the process when a later step of the
// handler (the allocator's statistics) waits for it. Given the argument "sigterm", the thread
// holding the lock is sent SIGTERM instead, which must end the process by that signal at once;
// "sigterm-new-thread" does that on a thread that has not allocated yet (with the per-CPU caches
// off, as before they are activated at start-up, it has no cache of its own for the handler).
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include "base/init_vornel.h"
#include "pcmalloc/static_vars.h"

__attribute__((noinline)) void CrashHoldingTheAllocatorLock() {
  pcmalloc::pcmalloc_internal::pageheap_lock.Lock();
  volatile int* volatile target = nullptr;
  *target = 1;
  asm volatile("");
}

// tgkill: the process may have other threads, and the signal must reach the one holding the lock
// (a signal sent to the thread itself is delivered before the call returns).
__attribute__((noinline)) void TerminatedHoldingTheAllocatorLock() {
  pcmalloc::pcmalloc_internal::pageheap_lock.Lock();
  syscall(SYS_tgkill, getpid(), static_cast<pid_t>(syscall(SYS_gettid)), SIGTERM);
  asm volatile("");
}

// Allocates nothing before it takes the lock.
void* TerminatedOnNewThread(void*) {
  TerminatedHoldingTheAllocatorLock();
  return nullptr;
}

int main(int argc, char** argv) {
  InitVornel(argv[0], &argc, &argv, true);
  if (argc > 1 && strcmp(argv[1], "sigterm") == 0) {
    TerminatedHoldingTheAllocatorLock();
    return 3;  // ran on after the report
  }
  if (argc > 1 && strcmp(argv[1], "sigterm-new-thread") == 0) {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, TerminatedOnNewThread, nullptr) != 0) return 4;
    pthread_join(thread, nullptr);
    return 3;  // ran on after the report
  }
  CrashHoldingTheAllocatorLock();
  return 0;
}
