#include "pcmalloc/page_heap_lock.h"

#include <atomic>
#include <thread>

#include "pcmalloc/static_vars.h"
#include "testing/test.h"

namespace {

using pcmalloc::pcmalloc_internal::PageHeapLock;
using pcmalloc::pcmalloc_internal::PageHeapLockHolder;

// Whether another thread, asked while `lock` is as it is, says it holds it.
bool HeldByAnotherThread(const PageHeapLock& lock) {
  bool held = true;
  std::thread([&] { held = lock.HeldByCurrentThread(); }).join();
  return held;
}

TEST_CASE("The page-heap lock knows its holder and no other thread") {
  PageHeapLock lock;
  EXPECT_FALSE(lock.HeldByCurrentThread());
  {
    PageHeapLockHolder h(&lock);
    EXPECT(lock.HeldByCurrentThread());
    EXPECT(lock.IsHeld());
    EXPECT_FALSE(HeldByAnotherThread(lock));
    // The back end drops and retakes the lock around a release to the system.
    lock.Unlock();
    EXPECT_FALSE(lock.HeldByCurrentThread());
    lock.Lock();
    EXPECT(lock.HeldByCurrentThread());
  }
  EXPECT_FALSE(lock.HeldByCurrentThread());
  EXPECT_FALSE(lock.IsHeld());

  // Held by another thread, the lock is not this one's.
  std::atomic<bool> taken{false};
  std::atomic<bool> release{false};
  bool holder_says = false;
  std::thread holder([&] {
    lock.Lock();
    holder_says = lock.HeldByCurrentThread();
    taken.store(true);
    while (!release.load()) std::this_thread::yield();
    lock.Unlock();
  });
  while (!taken.load()) std::this_thread::yield();
  EXPECT(lock.IsHeld());
  EXPECT_FALSE(lock.HeldByCurrentThread());
  release.store(true);
  holder.join();
  EXPECT(holder_says);
  EXPECT_FALSE(lock.HeldByCurrentThread());
}

TEST_CASE("The failure handler's query answers for the allocator's own page-heap lock") {
  using pcmalloc::pcmalloc_internal::pageheap_lock;
  EXPECT_FALSE(PCMalloc_Internal_CurrentThreadHoldsPageHeapLock());
  {
    PageHeapLockHolder h(&pageheap_lock);
    EXPECT(PCMalloc_Internal_CurrentThreadHoldsPageHeapLock());
  }
  EXPECT_FALSE(PCMalloc_Internal_CurrentThreadHoldsPageHeapLock());
}

}  // namespace
