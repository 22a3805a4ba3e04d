// The page-heap lock: the spin lock of the allocator's back end, which also records the thread
// that holds it, so that a signal handler can tell, without taking any lock, whether the code it
// interrupted is inside the back end (where any allocation of its own would wait for ever).
//
// The holder is recorded by the address of a thread-local tag of the allocator's, stored after
// the lock is taken and cleared before it is released: one plain store each way. The record is
// exact for the thread that asks about itself, except in the few instructions between taking the
// lock and the store and between the clearing store and the release, where it says "not held".
// Nothing here allocates; HeldByCurrentThread is async-signal-safe. The caches' locks above the
// page heap (CacheLock) count their holders in the same way.
#ifndef PCMALLOC_PAGE_HEAP_LOCK_H_
#define PCMALLOC_PAGE_HEAP_LOCK_H_

#include <atomic>

#include "core/base/internal/spinlock.h"

namespace pcmalloc {
namespace pcmalloc_internal {

// One per thread; only its address is used.
extern constinit thread_local char page_heap_lock_thread_tag
    __attribute__((tls_model("initial-exec")));

class PageHeapLock {
 public:
  constexpr PageHeapLock() = default;
  PageHeapLock(const PageHeapLock&) = delete;
  PageHeapLock& operator=(const PageHeapLock&) = delete;

  void Lock() {
    lock_.Lock();
    owner_.store(&page_heap_lock_thread_tag, std::memory_order_relaxed);
  }

  void Unlock() {
    owner_.store(nullptr, std::memory_order_relaxed);
    lock_.Unlock();
  }

  // Best effort for another thread's view; only for assertions.
  bool IsHeld() const { return lock_.IsHeld(); }

  // Whether the calling thread holds the lock. Async-signal-safe.
  bool HeldByCurrentThread() const {
    return owner_.load(std::memory_order_relaxed) == &page_heap_lock_thread_tag;
  }

 private:
  core::base_internal::SpinLock lock_;
  std::atomic<const char*> owner_{nullptr};
};

// Holds a PageHeapLock or a CacheLock (below) for its scope.
template <typename Lock>
class AllocatorLockHolder {
 public:
  explicit AllocatorLockHolder(Lock* lock) : lock_(lock) { lock->Lock(); }
  ~AllocatorLockHolder() { lock_->Unlock(); }
  AllocatorLockHolder(const AllocatorLockHolder&) = delete;
  AllocatorLockHolder& operator=(const AllocatorLockHolder&) = delete;

 private:
  Lock* lock_;
};

using PageHeapLockHolder = AllocatorLockHolder<PageHeapLock>;

// How many cache locks (below) the thread holds.
extern constinit thread_local std::atomic<int> cache_locks_held
    __attribute__((tls_model("initial-exec")));

// The spin lock of a central free list or a transfer cache. A thread that misses its per-CPU
// cache takes these on its way to the page heap, so a signal handler's allocation may wait for
// one the interrupted code of its own thread holds; the holder counts the ones it holds, with a
// plain thread-local store each way beside the lock's own atomics (never on the per-CPU fast
// path). The count is exact for the thread that asks about itself except in the instructions
// between taking the lock and the count and between the count and the release. Async-signal-safe
// to read.
class CacheLock {
 public:
  constexpr CacheLock() = default;
  CacheLock(const CacheLock&) = delete;
  CacheLock& operator=(const CacheLock&) = delete;

  void Lock() {
    lock_.Lock();
    CountHeld(1);
  }

  bool TryLock() {
    if (!lock_.TryLock()) return false;
    CountHeld(1);
    return true;
  }

  void Unlock() {
    CountHeld(-1);
    lock_.Unlock();
  }

  // Best effort for another thread's view; only for assertions.
  bool IsHeld() const { return lock_.IsHeld(); }

  // Whether the calling thread holds any cache lock. Async-signal-safe.
  static bool AnyHeldByCurrentThread() {
    return cache_locks_held.load(std::memory_order_relaxed) != 0;
  }

 private:
  // Only this thread writes its count; a handler that interrupts it reads what program order
  // left, which the fence keeps the compiler from moving across the lock's own operations.
  static void CountHeld(int delta) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    cache_locks_held.store(cache_locks_held.load(std::memory_order_relaxed) + delta,
                           std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
  }

  core::base_internal::SpinLock lock_;
};

using CacheLockHolder = AllocatorLockHolder<CacheLock>;

}  // namespace pcmalloc_internal
}  // namespace pcmalloc

#endif  // PCMALLOC_PAGE_HEAP_LOCK_H_
