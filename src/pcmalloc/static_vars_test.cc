#include "pcmalloc/static_vars.h"

#include <cstdint>
#include <algorithm>
#include <new>

#include "core/base/internal/spinlock.h"
#include "pcmalloc/address_region.h"
#include "pcmalloc/arena.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace {

using pcmalloc::pcmalloc_internal::Arena;
using pcmalloc::pcmalloc_internal::kPageSize;
using pcmalloc::pcmalloc_internal::PageHeapAllocator;
using pcmalloc::pcmalloc_internal::pageheap_lock;
using pcmalloc::pcmalloc_internal::PageHeapLockHolder;
using pcmalloc::pcmalloc_internal::Span;
using pcmalloc::pcmalloc_internal::Static;

// In a process of its own: the other cases of the binary allocate spans and samples.
FRESH_PROCESS_TEST_CASE(StateBuiltOnce, "The allocator's state is built once at start-up") {
  // Flag registration initialised the allocator before the tests ran; asking again builds nothing.
  REQUIRE(Static::IsInited());
  Static::SlowInitIfNecessary();
  PageHeapLockHolder l(&pageheap_lock);
  const auto spans = Static::span_allocator().stats();
  EXPECT_EQ(spans.in_use, 2u);
  EXPECT_EQ(spans.total, 2u);
  const auto samples = Static::sampledallocation_allocator().stats();
  EXPECT_EQ(samples.in_use, 0u);
  EXPECT_EQ(samples.total, 1u);
  EXPECT_EQ(Static::sizemap().class_to_size(1), 8u);
  EXPECT_FALSE(Static::numa_topology().numa_aware());
  EXPECT_GE(Static::arena().blocks, 1u);
  EXPECT_GT(Static::metadata_bytes(),
            Static::arena().bytes_allocated + pcmalloc::AddressRegionFactory::InternalBytesAllocated());
}

TEST_CASE("Arena accounting across blocks") {
  Arena arena;
  PageHeapLockHolder l(&pageheap_lock);
  // The first request takes a block of at least 128 KiB.
  char* a = static_cast<char*>(arena.Alloc(3));
  EXPECT_EQ(arena.blocks, 1u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % kPageSize, 0u);
  EXPECT_GE(arena.bytes_unallocated + 3, Arena::kAllocIncrement);
  EXPECT_EQ(arena.bytes_unavailable, 0u);
  // The alignment gap counts as allocated.
  char* b = static_cast<char*>(arena.Alloc(16, std::align_val_t{64}));
  EXPECT_EQ(b, a + 64);
  EXPECT_EQ(arena.bytes_allocated, 80u);
  a[0] = b[15] = 1;

  struct Case {
    size_t fill_to_leave;  // bytes to leave in the current block first (0: leave as it is)
    size_t request;        // 0: more than the current block holds
  };
  // Larger than 128 KiB and than what is left: a block of at least the request. Smaller than
  // 128 KiB but not fitting: a new block of at least 128 KiB.
  const Case cases[] = {{0, 0}, {4096, 100 * 1024}};
  for (Case c : cases) {
    if (c.fill_to_leave != 0) {
      REQUIRE_GT(arena.bytes_unallocated, c.fill_to_leave);
      arena.Alloc(arena.bytes_unallocated - c.fill_to_leave);
      REQUIRE_EQ(arena.bytes_unallocated, c.fill_to_leave);
    }
    if (c.request == 0) c.request = arena.bytes_unallocated + Arena::kAllocIncrement;
    CAPTURE(c.request);
    const size_t left = arena.bytes_unallocated;
    const size_t unavailable = arena.bytes_unavailable;
    const size_t allocated = arena.bytes_allocated;
    const size_t blocks = arena.blocks;
    char* p = static_cast<char*>(arena.Alloc(c.request));
    EXPECT_EQ(arena.blocks, blocks + 1);
    EXPECT_EQ(arena.bytes_unavailable, unavailable + left);
    EXPECT_EQ(arena.bytes_allocated, allocated + c.request);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % kPageSize, 0u);
    EXPECT_GE(arena.bytes_unallocated + c.request, std::max(c.request, Arena::kAllocIncrement));
    p[0] = p[c.request - 1] = 1;
  }
}

TEST_CASE("Record pools keep returned records for reuse") {
  Arena arena;
  PageHeapAllocator<Span> pool;
  PageHeapLockHolder l(&pageheap_lock);
  pool.Init(&arena);
  EXPECT_EQ(pool.stats().in_use, 0u);
  EXPECT_EQ(pool.stats().total, 1u);
  const size_t arena_bytes = arena.bytes_allocated;
  Span* first = pool.New();
  EXPECT_EQ(arena.bytes_allocated, arena_bytes);  // the record kept at Init
  Span* second = pool.New();
  EXPECT_NE(first, second);
  EXPECT_EQ(pool.stats().in_use, 2u);
  EXPECT_EQ(pool.stats().total, 2u);
  pool.Delete(first);
  EXPECT_EQ(pool.New(), first);
  EXPECT_EQ(pool.stats().total, 2u);
}

TEST_CASE("Record pools keep a record type's alignment") {
  struct alignas(64) Lined {
    char bytes[72];
  };
  Arena arena;
  PageHeapAllocator<Lined> pool;
  PageHeapLockHolder l(&pageheap_lock);
  arena.Alloc(8);  // the arena's cursor off a line
  pool.Init(&arena);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(reinterpret_cast<uintptr_t>(pool.New()) % 64, 0u);
}

}  // namespace
