// A program that crashes while its allocator's lock is held, by the crashing thread itself: the
// failure handler must write its report, the stack and the status file without allocating, and
// the alarm must end the process when a later step of the handler waits for the lock.
//
// The allocator here is the C library's behind a wrapper with one lock, which the program's own
// definitions put in front of every allocation of the process.
#include <sched.h>
#include <stddef.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "base/init_vornel.h"

extern "C" {
void* __libc_malloc(size_t size);
void __libc_free(void* p);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void* __libc_valloc(size_t size);
void* __libc_pvalloc(size_t size);
}

namespace {

std::atomic<long> lock_owner{0};  // the holder's thread id; 0 when free

void Lock() {
  const long self = syscall(SYS_gettid);
  for (long expected = 0; !lock_owner.compare_exchange_weak(expected, self); expected = 0) {
    sched_yield();
  }
}

void Unlock() { lock_owner.store(0); }

}  // namespace

extern "C" {

void* malloc(size_t size) {
  Lock();
  void* p = __libc_malloc(size);
  Unlock();
  return p;
}

void free(void* p) {
  Lock();
  __libc_free(p);
  Unlock();
}

void* calloc(size_t n, size_t size) {
  Lock();
  void* p = __libc_calloc(n, size);
  Unlock();
  return p;
}

void* realloc(void* p, size_t size) {
  Lock();
  void* q = __libc_realloc(p, size);
  Unlock();
  return q;
}

void* memalign(size_t alignment, size_t size) {
  Lock();
  void* p = __libc_memalign(alignment, size);
  Unlock();
  return p;
}

void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }

int posix_memalign(void** out, size_t alignment, size_t size) {
  void* p = memalign(alignment, size);
  if (p == nullptr) return 12;  // ENOMEM
  *out = p;
  return 0;
}

void* valloc(size_t size) {
  Lock();
  void* p = __libc_valloc(size);
  Unlock();
  return p;
}

void* pvalloc(size_t size) {
  Lock();
  void* p = __libc_pvalloc(size);
  Unlock();
  return p;
}

}  // extern "C"

__attribute__((noinline)) void CrashHoldingTheAllocatorLock() {
  Lock();
  volatile int* volatile target = nullptr;
  *target = 1;
  asm volatile("");
}

int main(int argc, char** argv) {
  InitVornel(argv[0], &argc, &argv, true);
  CrashHoldingTheAllocatorLock();
  return 0;
}
