/*
 * Checks that the allocator's locks report their holder correctly to the thread that asks. The
 * first test uses a lock of its own; the others take the process's real locks and put the question
 * through the failure handler's query. Each of them also asks from a second thread, because a lock
 * that merely reported being taken would pass the checks made by its holder.
 */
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
  // Starts as true, the answer the callers do not expect, so a thread that failed to write it
  // would be noticed. The join makes the plain bool readable here.
  bool held = true;
  std::thread([&] { held = lock.HeldByCurrentThread(); }).join();
  return held;
}

// Follows the holder record through a scoped hold, a release and retake inside that scope, and a
// hold by another thread.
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
    // Retaken also because the scoped holder will unlock once more at the end of the block.
    lock.Lock();
    EXPECT(lock.HeldByCurrentThread());
  }
  EXPECT_FALSE(lock.HeldByCurrentThread());
  EXPECT_FALSE(lock.IsHeld());

  // Held by another thread, the lock is not this one's.
  std::atomic<bool> taken{false};
  std::atomic<bool> release{false};
  // Needs no atomic: the holder writes it before it ends, and it is read only after the join.
  bool holder_says = false;
  std::thread holder([&] {
    lock.Lock();
    holder_says = lock.HeldByCurrentThread();
    taken.store(true);
    while (!release.load()) std::this_thread::yield();
    lock.Unlock();
  });
  while (!taken.load()) std::this_thread::yield();
  // IsHeld and HeldByCurrentThread must differ here: the lock is taken, but not by the thread that
  // asks.
  EXPECT(lock.IsHeld());
  EXPECT_FALSE(lock.HeldByCurrentThread());
  release.store(true);
  holder.join();
  EXPECT(holder_says);
  EXPECT_FALSE(lock.HeldByCurrentThread());
}

// Runs the four combinations of the two conditions, so that either one alone is seen to suffice
// and neither hides the other.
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
      // The mark lasts until the inner block ends, so the check after the block sees both
      // conditions gone.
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

// Takes the locks singly and together, through Lock and through TryLock, since each of those
// counts the hold in its own code.
TEST_CASE("The failure handler's query counts the central free lists' and transfer caches' "
          "locks") {
  using pcmalloc::pcmalloc_internal::CacheLock;
  using pcmalloc::pcmalloc_internal::kNumClasses;
  using pcmalloc::pcmalloc_internal::Static;
  // The largest class, which nothing else of this test allocates from while its locks are held.
  const int size_class = static_cast<int>(kNumClasses) - 1;
  // The two locks belong to one size class: the central free list is the backing store of this
  // transfer cache.
  CacheLock& transfer = Static::transfer_cache().cache(size_class).lock_for_fork();
  CacheLock& central = Static::transfer_cache().cache(size_class).backing().lock_for_fork();
  // Another thread, started before any lock is taken, asks when told to.
  std::atomic<int> ask{0};
  std::atomic<int> other_answer{-1};
  std::thread other([&] {
    int asked = 0;
    while ((asked = ask.load(std::memory_order_acquire)) >= 0) {
      if (asked > 0) {
        other_answer.store(PCMalloc_Internal_CurrentThreadHoldsAllocatorLock() ? 1 : 0,
                           std::memory_order_release);
        ask.store(0, std::memory_order_release);
      }
    }
  });
  auto held_by_other = [&] {
    other_answer.store(-1);
    ask.store(1, std::memory_order_release);
    while (other_answer.load(std::memory_order_acquire) < 0) {
    }
    return other_answer.load() == 1;
  };
  struct Case {
    bool transfer_cache;
    bool central_free_list;
    bool by_try_lock;
  };
  const Case cases[] = {{true, false, false}, {false, true, false}, {true, true, false},
                        {true, false, true}, {true, true, true}};
  for (const Case& c : cases) {
    CAPTURE(c.transfer_cache);
    CAPTURE(c.central_free_list);
    CAPTURE(c.by_try_lock);
    // Each case has to start with nothing held, or a count left by the one before could satisfy
    // the checks below.
    REQUIRE_FALSE(PCMalloc_Internal_CurrentThreadHoldsAllocatorLock());
    auto take = [&](CacheLock& lock) {
      if (c.by_try_lock) {
        // A failed TryLock leaves the count alone, so however often this repeats, the hold is
        // counted once.
        while (!lock.TryLock()) {
        }
      } else {
        lock.Lock();
      }
    };
    if (c.transfer_cache) take(transfer);
    if (c.central_free_list) take(central);
    EXPECT(PCMalloc_Internal_CurrentThreadHoldsAllocatorLock());
    EXPECT_FALSE(held_by_other());
    // With both held, releasing one leaves the other counted.
    if (c.transfer_cache) transfer.Unlock();
    // With both taken the count goes from 2 to 1 and the answer stays true. With only the transfer
    // cache's lock it goes from 1 to 0, and with only the central list's nothing has been released
    // yet.
    EXPECT_EQ(PCMalloc_Internal_CurrentThreadHoldsAllocatorLock(), c.central_free_list);
    if (c.central_free_list) central.Unlock();
    EXPECT_FALSE(PCMalloc_Internal_CurrentThreadHoldsAllocatorLock());
  }
  // A negative value ends the other thread's loop, which the join below depends on.
  ask.store(-1, std::memory_order_release);
  other.join();
}

}  // namespace
