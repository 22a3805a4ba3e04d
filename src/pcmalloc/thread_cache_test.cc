/*
 * Drives ThreadCache directly and checks its list limits, scavenging, budget sharing, stealing and
 * release at thread exit. Tests of the lists work on the calling thread's own cache, while tests
 * of the budget link caches by hand with NewHeap and must delete them again. Each test first calls
 * ThreadCacheTestInit, because a thread's cache is recorded for that thread only once the key
 * exists. Helpers and DeleteCache take pageheap_lock themselves, so the tests close their locked
 * blocks before calling them.
 */
#include "pcmalloc/thread_cache.h"

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/internal/spinlock.h"
#include "pcmalloc/parameters.h"
#include "pcmalloc/static_vars.h"
#include "pcmalloc/transfer_cache.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace {

using pcmalloc::pcmalloc_internal::pageheap_lock;
using pcmalloc::pcmalloc_internal::PageHeapLockHolder;
using pcmalloc::pcmalloc_internal::Static;
using pcmalloc::pcmalloc_internal::ThreadCache;

// The per-thread-cache key, made once for the binary (the allocator's entry points make it at
// start-up in a program that they serve).
void ThreadCacheTestInit() {
  // The static local runs the lambda once, even with several callers. The check on tsd_inited
  // matters because a second InitTSD would replace the key.
  static const bool once = [] {
    Static::SlowInitIfNecessary();
    if (!ThreadCache::tsd_inited()) ThreadCache::InitTSD();
    return true;
  }();
  (void)once;
}

size_t TctClassOf(size_t size) { return Static::sizemap().SizeClass(size); }
size_t TctBatch(size_t cl) { return Static::sizemap().num_objects_to_move(cl); }

// Gives objects straight back to the transfer cache of their class.
void TctReturn(size_t cl, std::vector<void*>* objects) {
  // Goes round the thread cache, so its lists and limits stay as they are. Pieces hold at most one
  // batch, as in ReleaseToCentralCache: 70 objects in batches of 32 go as 32, 32 and 6.
  const size_t batch = TctBatch(cl);
  for (size_t i = 0; i < objects->size(); i += batch) {
    const size_t n = std::min(batch, objects->size() - i);
    Static::transfer_cache().InsertRange(static_cast<int>(cl),
                                         core::Span<void*>(objects->data() + i, n));
  }
  objects->clear();
}

// Allocates from the cache until the list limit of `cl` reaches `limit`; returns the objects.
std::vector<void*> TctGrowLimit(ThreadCache* tc, size_t cl, uint32_t limit) {
  // Only a miss raises the limit, so the objects are held, not freed, to keep the list running
  // empty. The limit asked for must be within the list's reach, or the loop would not end by
  // itself. The last fetch can leave objects in the list when this returns.
  std::vector<void*> held;
  while (tc->freelist(cl).max_length() < limit) {
    void* p = tc->Allocate(cl);
    REQUIRE(p != nullptr);
    held.push_back(p);
  }
  return held;
}

// Budget bookkeeping, under pageheap_lock: the pool plus every cache's budget is the whole budget.
void ExpectThreadCacheBudgetBalanced() {
  // Also compares the length of the list with the counter, which NewHeap and DeleteCache keep
  // separately.
  PageHeapLockHolder h(&pageheap_lock);
  int64_t claimed = 0;
  int count = 0;
  for (ThreadCache* c = ThreadCache::thread_heaps(); c != nullptr; c = c->next()) {
    claimed += static_cast<int64_t>(c->max_size());
    ++count;
  }
  EXPECT_EQ(count, ThreadCache::thread_heap_count());
  EXPECT_EQ(ThreadCache::unclaimed_cache_space() + claimed,
            static_cast<int64_t>(ThreadCache::overall_thread_cache_size()));
}

FRESH_PROCESS_TEST_CASE(TctListLimitGrowth,
                        "Thread cache list limit: slow start, then a batch at a time up to 8190") {
  ThreadCacheTestInit();
  const size_t cl = TctClassOf(9472);
  REQUIRE(TctBatch(cl) == 6);
  ThreadCache* tc = ThreadCache::CreateCacheIfNecessary();
  EXPECT_EQ(tc->freelist(cl).max_length(), 1u);

  std::vector<uint32_t> limits;
  std::vector<void*> held;
  // From 6, the limit needs 1364 steps of 6 to reach 8190, which is the 1369th miss. Recording
  // 1400 misses therefore also shows that it stays there.
  while (limits.size() < 1400) {
    // Read before the call: only an allocation from an empty list fetches and moves the limit.
    const bool fetches = tc->freelist(cl).empty();
    void* p = tc->Allocate(cl);
    REQUIRE(p != nullptr);
    held.push_back(p);
    // Returned past the cache, so the list is not refilled and the misses go on while few objects
    // are held.
    if (held.size() == 6) TctReturn(cl, &held);
    if (fetches) limits.push_back(tc->freelist(cl).max_length());
  }
  const std::vector<uint32_t> start = {2, 3, 4, 5, 6, 12, 18, 24};
  EXPECT(std::vector<uint32_t>(limits.begin(), limits.begin() + 8) == start);
  for (size_t i = 5; i < limits.size(); ++i) {
    CAPTURE(i);
    EXPECT_EQ(limits[i], std::min<uint32_t>(limits[i - 1] + 6, 8190));
  }
  EXPECT_EQ(limits.back(), 8190u);

  TctReturn(cl, &held);
  ThreadCache::BecomeIdle();
  EXPECT(ThreadCache::GetCacheIfPresent() == nullptr);
}

FRESH_PROCESS_TEST_CASE(TctListLimitShrinks,
                        "Thread cache list limit shrinks by a batch at the fourth overflow") {
  ThreadCacheTestInit();
  const size_t cl = TctClassOf(64);
  REQUIRE(TctBatch(cl) == 32);
  ThreadCache* tc = ThreadCache::CreateCacheIfNecessary();
  // With full fetches, misses 1 to 31 bring 496 objects and the limit to 32. Miss 32 brings 32
  // more, sets the limit to 64 and leaves 31 in the list, with 497 held. The four overflows then
  // need 34 + 3 * 32 = 130 of those.
  std::vector<void*> held = TctGrowLimit(tc, cl, 64);
  EXPECT_EQ(tc->freelist(cl).max_length(), 64u);

  int overflows = 0;
  size_t next = 0;
  while (overflows < 4) {
    REQUIRE(next < held.size());
    const uint32_t before = tc->freelist(cl).length();
    tc->Deallocate(held[next++], cl);
    // A push that does not overflow makes the list longer; an overflow ends with 33 objects, fewer
    // than before the push.
    if (tc->freelist(cl).length() > before) continue;
    // The push made the list one too long: a batch went back.
    ++overflows;
    CAPTURE(overflows);
    EXPECT_EQ(tc->freelist(cl).length(), 65u - 32u);
    EXPECT_EQ(tc->freelist(cl).max_length(), overflows < 4 ? 64u : 32u);
    EXPECT_EQ(tc->freelist(cl).length_overages(),
              overflows < 4 ? static_cast<uint32_t>(overflows) : 0u);
  }
  held.erase(held.begin(), held.begin() + static_cast<ptrdiff_t>(next));
  TctReturn(cl, &held);
  ThreadCache::BecomeIdle();
}

FRESH_PROCESS_TEST_CASE(TctScavenge,
                        "Thread cache scavenge releases half of what stayed untouched") {
  ThreadCacheTestInit();
  ThreadCache* tc = ThreadCache::CreateCacheIfNecessary();
  // With 10 objects in a list, taking 3 leaves a mark of 7, and 7 / 2 releases 3. Taking 9 leaves
  // a mark of 1, which releases 1. Taking all 10 leaves a mark of 0, which releases nothing.
  struct {
    size_t size;
    uint32_t taken;  // objects popped and pushed back since the previous scavenge
    uint32_t released;
  } const cases[] = {{8, 3, 3}, {16, 9, 1}, {32, 10, 0}};
  std::vector<std::vector<void*>> held;
  for (const auto& c : cases) {
    const size_t cl = TctClassOf(c.size);
    held.push_back(TctGrowLimit(tc, cl, 12));
    while (!tc->freelist(cl).empty()) held.back().push_back(tc->Allocate(cl));
    // Ten objects stay under the limit of at least 12, so no push overflows. The list was emptied
    // just before, so its mark is 0 and the first scavenge releases nothing from it.
    for (int i = 0; i < 10; ++i) {
      tc->Deallocate(held.back().back(), cl);
      held.back().pop_back();
    }
  }
  // Every list holds 10; from now on the low-water marks count.
  tc->Scavenge();
  for (const auto& c : cases) {
    const size_t cl = TctClassOf(c.size);
    EXPECT_EQ(tc->freelist(cl).lowwatermark(), 10u);
    std::vector<void*> taken;
    // All are taken before any goes back, so the mark falls by the full count while the length
    // ends at 10 again.
    for (uint32_t i = 0; i < c.taken; ++i) taken.push_back(tc->Allocate(cl));
    for (void* p : taken) tc->Deallocate(p, cl);
    EXPECT_EQ(tc->freelist(cl).length(), 10u);
  }
  tc->Scavenge();
  for (const auto& c : cases) {
    CAPTURE(c.size);
    const size_t cl = TctClassOf(c.size);
    EXPECT_EQ(tc->freelist(cl).length(), 10u - c.released);
    EXPECT_EQ(tc->freelist(cl).lowwatermark(), 10u - c.released);
  }
  for (size_t i = 0; i < held.size(); ++i) TctReturn(TctClassOf(cases[i].size), &held[i]);
  ThreadCache::BecomeIdle();
}

TEST_CASE("Thread cache shares: 512 KiB with 100 caches, 4 MiB with one") {
  ThreadCacheTestInit();
  std::vector<ThreadCache*> caches;
  size_t saved;
  {
    PageHeapLockHolder h(&pageheap_lock);
    // The expected shares hold only if no other cache is counted.
    REQUIRE(ThreadCache::thread_heap_count() == 0);
    saved = ThreadCache::overall_thread_cache_size();
    // NewHeap only links a cache and does not make it the thread's own, so one thread can have 100
    // of them. Neither BecomeIdle nor the key's destructor would release these.
    for (int i = 0; i < 100; ++i) caches.push_back(ThreadCache::NewHeap(pthread_self()));
    ThreadCache::set_overall_thread_cache_size(32 << 20);
    EXPECT_EQ(ThreadCache::per_thread_cache_size(), 512u << 10);
  }
  ExpectThreadCacheBudgetBalanced();
  while (caches.size() > 1) {
    // Takes pageheap_lock itself, so the loop must run outside the locked blocks.
    ThreadCache::DeleteCache(caches.back());
    caches.pop_back();
  }
  {
    PageHeapLockHolder h(&pageheap_lock);
    ThreadCache::set_overall_thread_cache_size(32 << 20);
    EXPECT_EQ(ThreadCache::per_thread_cache_size(), 4u << 20);
    // A budget below the floor is raised to it.
    ThreadCache::set_overall_thread_cache_size(1000);
    EXPECT_EQ(ThreadCache::overall_thread_cache_size(), 512u << 10);
  }
  ExpectThreadCacheBudgetBalanced();
  ThreadCache::DeleteCache(caches.back());
  PageHeapLockHolder h(&pageheap_lock);
  ThreadCache::set_overall_thread_cache_size(saved);
}

TEST_CASE("The total thread-cache budget setter resizes the thread caches") {
  ThreadCacheTestInit();
  const size_t saved = MallocExtension_Internal_GetMaxTotalThreadCacheBytes();
  ThreadCache* heap;
  {
    PageHeapLockHolder h(&pageheap_lock);
    // With any other cache, the share of 3 MiB expected below would be divided further. That value
    // lies between the two clamp bounds, so neither of them hides a wrong result.
    REQUIRE(ThreadCache::thread_heap_count() == 0);
    heap = ThreadCache::NewHeap(pthread_self());
  }
  // One cache: its share is the whole budget, within [512 KiB, 4 MiB].
  PCMalloc_Internal_SetMaxTotalThreadCacheBytes(3 << 20);
  {
    PageHeapLockHolder h(&pageheap_lock);
    EXPECT_EQ(ThreadCache::overall_thread_cache_size(), 3u << 20);
    EXPECT_EQ(ThreadCache::per_thread_cache_size(), 3u << 20);
  }
  ExpectThreadCacheBudgetBalanced();
  ThreadCache::DeleteCache(heap);
  PCMalloc_Internal_SetMaxTotalThreadCacheBytes(saved);
  PageHeapLockHolder h(&pageheap_lock);
  EXPECT_EQ(ThreadCache::overall_thread_cache_size(), saved);
}

TEST_CASE("Thread cache stealing examines at most 10 caches") {
  ThreadCacheTestInit();
  std::vector<ThreadCache*> poor;
  ThreadCache* rich;
  size_t saved;
  {
    PageHeapLockHolder h(&pageheap_lock);
    REQUIRE(ThreadCache::thread_heap_count() == 0);
    saved = ThreadCache::overall_thread_cache_size();
    ThreadCache::set_overall_thread_cache_size(32 << 20);
    // Made first, so it ends up last in the list, behind the 11 poor caches, and the cursor starts
    // on it. It then drains the pool: of 512 steps of 64 KiB the poor caches hold 11, which leaves
    // it 501.
    rich = ThreadCache::NewHeap(pthread_self());
    for (int i = 0; i < 11; ++i) poor.push_back(ThreadCache::NewHeap(pthread_self()));
    while (ThreadCache::unclaimed_cache_space() > 0) rich->IncreaseCacheLimitLocked();
    EXPECT_GT(rich->max_size(), ThreadCache::kMinThreadCacheSize);
    for (ThreadCache* p : poor) EXPECT_LE(p->max_size(), ThreadCache::kMinThreadCacheSize);

    ThreadCache* thief = poor[5];
    int steals = 0;
    int misses = 0;
    // Steals and misses alternate. The first call finds the rich cache at distance 1 and leaves
    // the cursor past the end. The second starts at the head, where the distance is 12, and gives
    // up after 10 caches. The third finds it at distance 2 and leaves the cursor past the end
    // again.
    for (int call = 0; call < 6; ++call) {
      CAPTURE(call);
      // Where the rich cache lies from the cursor, in list order, the cursor's cache being 1.
      ThreadCache* start = ThreadCache::next_memory_steal() != nullptr
                               ? ThreadCache::next_memory_steal()
                               : ThreadCache::thread_heaps();
      int distance = 1;
      for (ThreadCache* c = start; c != rich; ++distance) {
        c = c->next() != nullptr ? c->next() : ThreadCache::thread_heaps();
      }
      const size_t rich_before = rich->max_size();
      const size_t thief_before = thief->max_size();
      thief->IncreaseCacheLimitLocked();
      if (distance <= ThreadCache::kMaxCachesToExamine) {
        ++steals;
        EXPECT_EQ(rich->max_size(), rich_before - ThreadCache::kStealAmount);
        EXPECT_EQ(thief->max_size(), thief_before + ThreadCache::kStealAmount);
      } else {
        ++misses;
        EXPECT_EQ(rich->max_size(), rich_before);
        EXPECT_EQ(thief->max_size(), thief_before);
        // A miss still moves the cursor, so a later call can reach the rich cache.
        EXPECT(ThreadCache::next_memory_steal() != start);
      }
    }
    EXPECT_GT(steals, 0);
    EXPECT_GT(misses, 0);
  }
  ExpectThreadCacheBudgetBalanced();
  for (ThreadCache* p : poor) ThreadCache::DeleteCache(p);
  ThreadCache::DeleteCache(rich);
  PageHeapLockHolder h(&pageheap_lock);
  EXPECT_EQ(ThreadCache::thread_heap_count(), 0);
  ThreadCache::set_overall_thread_cache_size(saved);
}

FRESH_PROCESS_TEST_CASE(TctSetspecificReentry,
                        "Thread cache survives an allocation inside pthread_setspecific") {
  ThreadCacheTestInit();
  static std::atomic<int> reentries{0};
  static ThreadCache* seen_inside = nullptr;
  // The hook has to be a plain function pointer, so the lambda captures nothing and reports
  // through statics. Its call to CreateCacheIfNecessary must return the cache being registered,
  // which works because thread_local_data_ is set before SetSpecific.
  ThreadCache::SetSetspecificForTesting([](pthread_key_t key, const void* value) {
    ThreadCache* tc = ThreadCache::CreateCacheIfNecessary();
    seen_inside = tc;
    const size_t cl = TctClassOf(32);
    void* p = tc->Allocate(cl);
    if (p != nullptr) tc->Deallocate(p, cl);
    // Must do nothing here: the in-setspecific mark is set. Otherwise it would delete the cache
    // that the outer call is about to return or to delete itself.
    ThreadCache::BecomeIdle();
    ++reentries;
    return pthread_setspecific(key, value);
  });
  int count_before;
  {
    PageHeapLockHolder h(&pageheap_lock);
    count_before = ThreadCache::thread_heap_count();
  }
  std::thread t([count_before] {
    ThreadCache* tc = ThreadCache::CreateCacheIfNecessary();
    EXPECT_EQ(reentries.load(), 1);
    EXPECT_EQ(seen_inside, tc);
    EXPECT_EQ(ThreadCache::GetCacheIfPresent(), tc);
    {
      PageHeapLockHolder h(&pageheap_lock);
      EXPECT_EQ(ThreadCache::thread_heap_count(), count_before + 1);
    }
    // Runs the hook a second time, now with a null value and the cache still in place. The object
    // that the hook freed into the cache goes back in Cleanup.
    ThreadCache::BecomeIdle();
    EXPECT_EQ(reentries.load(), 2);
    EXPECT(ThreadCache::GetCacheIfPresent() == nullptr);
    PageHeapLockHolder h(&pageheap_lock);
    EXPECT_EQ(ThreadCache::thread_heap_count(), count_before);
  });
  t.join();
  // Only after the join, since the hook is shared by all threads.
  ThreadCache::SetSetspecificForTesting(nullptr);
  ExpectThreadCacheBudgetBalanced();
}

FRESH_PROCESS_TEST_CASE(TctLaterDestructor,
                        "Thread cache made by a later thread-exit destructor is released too") {
  ThreadCacheTestInit();
  static pthread_key_t later_key;
  static std::atomic<bool> cache_was_gone{false};
  // Made after the cache key, so its destructor runs after the cache's in each round.
  REQUIRE(pthread_key_create(&later_key, [](void*) {
            cache_was_gone = ThreadCache::GetCacheIfPresent() == nullptr;
            // Registers a new cache under the key after the first one was released in this round.
            // The key now has a value again, so pthreads runs another round, and that releases the
            // new cache.
            ThreadCache* tc = ThreadCache::CreateCacheIfNecessary();
            const size_t cl = TctClassOf(16);
            void* p = tc->Allocate(cl);
            if (p != nullptr) tc->Deallocate(p, cl);
          }) == 0);
  int count_before;
  {
    PageHeapLockHolder h(&pageheap_lock);
    count_before = ThreadCache::thread_heap_count();
  }
  std::thread t([] {
    ThreadCache* tc = ThreadCache::CreateCacheIfNecessary();
    void* p = tc->Allocate(TctClassOf(16));
    tc->Deallocate(p, TctClassOf(16));
    // Any non-null value will do: pthreads skips the destructor of a key whose value is null.
    pthread_setspecific(later_key, &later_key);
  });
  t.join();
  EXPECT(cache_was_gone.load());
  {
    PageHeapLockHolder h(&pageheap_lock);
    EXPECT_EQ(ThreadCache::thread_heap_count(), count_before);
  }
  ExpectThreadCacheBudgetBalanced();
  pthread_key_delete(later_key);
}

FRESH_PROCESS_TEST_CASE(TctSixtyFourThreads,
                        "Thread caches of 64 threads that hand objects to each other") {
  ThreadCacheTestInit();
  constexpr int kThreads = 64;
  constexpr int kRounds = 4000;
  // Small and large objects alike, so that lists with different batch sizes and byte costs share
  // one budget.
  const size_t classes[] = {TctClassOf(8), TctClassOf(64), TctClassOf(1024), TctClassOf(9472)};
  struct Mailbox {
    std::mutex mu;
    std::vector<std::pair<void*, size_t>> objects;
  };
  std::vector<Mailbox> boxes(kThreads);
  int count_before;
  {
    PageHeapLockHolder h(&pageheap_lock);
    count_before = ThreadCache::thread_heap_count();
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ThreadCache* tc = ThreadCache::CreateCacheIfNecessary();
      std::vector<std::pair<void*, size_t>> mine;
      for (int round = 0; round < kRounds; ++round) {
        const size_t cl = classes[(round + t) % 4];
        void* p = tc->Allocate(cl);
        if (p == nullptr) {
          ++failures;
          continue;
        }
        *static_cast<uintptr_t*>(p) = static_cast<uintptr_t>(t);
        {
          // The target box moves on each round, so objects are mostly freed by a thread other than
          // the one that allocated them. No thread holds two box locks at once, so they cannot
          // deadlock.
          std::lock_guard<std::mutex> l(boxes[(t + 1 + round) % kThreads].mu);
          boxes[(t + 1 + round) % kThreads].objects.emplace_back(p, cl);
        }
        if (round % 8 == 7) {
          {
            std::lock_guard<std::mutex> l(boxes[t].mu);
            // The swap keeps the lock short; the objects are freed after it is released.
            mine.swap(boxes[t].objects);
          }
          for (auto [q, qcl] : mine) tc->Deallocate(q, qcl);
          mine.clear();
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // What no thread took back goes to the transfer caches.
  for (Mailbox& box : boxes) {
    for (auto [p, cl] : box.objects) {
      // One object per call, because a box mixes classes and InsertRange takes a single class.
      Static::transfer_cache().InsertRange(static_cast<int>(cl), core::Span<void*>(&p, 1));
    }
  }
  {
    PageHeapLockHolder h(&pageheap_lock);
    // The threads never call BecomeIdle, so this count relies on the key's destructor having
    // released each cache before the join returned.
    EXPECT_EQ(ThreadCache::thread_heap_count(), count_before);
  }
  ExpectThreadCacheBudgetBalanced();
}

}  // namespace
