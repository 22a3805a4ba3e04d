#include "pcmalloc/page_heap_lock.h"

#include <atomic>
#include <optional>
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

TEST_CASE("The failure handler's query answers for the page-heap lock and a CPU region's "
          "set-up") {
  using pcmalloc::pcmalloc_internal::pageheap_lock;
  using pcmalloc::pcmalloc_internal::cpu_cache_internal::CpuRegionSetupMark;
  struct Case {
    bool page_heap_lock;
    bool cpu_region_setup;
  };
  const Case cases[] = {{false, false}, {true, false}, {false, true}, {true, true}};
  for (const Case& c : cases) {
    CAPTURE(c.page_heap_lock);
    CAPTURE(c.cpu_region_setup);
    EXPECT_FALSE(PCMalloc_Internal_CurrentThreadHoldsAllocatorLock());
    {
      if (c.page_heap_lock) pageheap_lock.Lock();
      std::optional<CpuRegionSetupMark> mark;
      if (c.cpu_region_setup) mark.emplace();
      EXPECT_EQ(PCMalloc_Internal_CurrentThreadHoldsAllocatorLock(),
                c.page_heap_lock || c.cpu_region_setup);
      // Another thread holds neither.
      bool other = true;
      std::thread([&] { other = PCMalloc_Internal_CurrentThreadHoldsAllocatorLock(); }).join();
      EXPECT_FALSE(other);
      if (c.page_heap_lock) pageheap_lock.Unlock();
    }
    EXPECT_FALSE(PCMalloc_Internal_CurrentThreadHoldsAllocatorLock());
  }
}

}  // namespace
