// The page-heap lock: the spin lock of the allocator's back end, which also records the thread
// that holds it, so that a signal handler can tell, without taking any lock, whether the code it
// interrupted is inside the back end (where any allocation of its own would wait for ever).
//
// The holder is recorded by the address of a thread-local tag of the allocator's, stored after
// the lock is taken and cleared before it is released: one plain store each way. The record is
// exact for the thread that asks about itself, except in the few instructions between taking the
// lock and the store and between the clearing store and the release, where it says "not held".
// Nothing here allocates; HeldByCurrentThread is async-signal-safe.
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

// Scoped holder.
class PageHeapLockHolder {
 public:
  explicit PageHeapLockHolder(PageHeapLock* lock) : lock_(lock) { lock->Lock(); }
  ~PageHeapLockHolder() { lock_->Unlock(); }
  PageHeapLockHolder(const PageHeapLockHolder&) = delete;
  PageHeapLockHolder& operator=(const PageHeapLockHolder&) = delete;

 private:
  PageHeapLock* lock_;
};

}  // namespace pcmalloc_internal
}  // namespace pcmalloc

#endif  // PCMALLOC_PAGE_HEAP_LOCK_H_
