// The allocator's process-wide state: every singleton lives in static storage that is zero or
// constant at load time, so the allocator works from the first allocation of the process, before
// any constructor has run. SlowInitIfNecessary builds the singletons once, under pageheap_lock, on
// whichever thread first needs them; callers test IsInited first.
#ifndef PCMALLOC_STATIC_VARS_H_
#define PCMALLOC_STATIC_VARS_H_

#include <sched.h>

#include <cstddef>
#include <cstdint>

#include "core/base/attributes.h"
#include "core/base/internal/spinlock.h"
#include "dunmerrick/api/base/rseq_area.h"
#include "pcmalloc/arena.h"
#include "pcmalloc/cpu_cache.h"
#include "pcmalloc/internal/numa.h"
#include "pcmalloc/page_heap_lock.h"
#include "pcmalloc/pagemap.h"
#include "pcmalloc/sampled_allocation.h"
#include "pcmalloc/sampled_totals.h"
#include "pcmalloc/sharded_transfer_cache.h"
#include "pcmalloc/sizemap.h"
#include "pcmalloc/span.h"
#include "pcmalloc/stack_trace_table.h"
#include "pcmalloc/transfer_cache.h"

namespace pcmalloc {
namespace pcmalloc_internal {

class PageAllocator;
class ThreadCache;

// Guards the back end's shared state: page heaps, page map writes, the arena and the record
// pools, the one-time initialisation. Kernel-only scheduling.
extern PageHeapLock pageheap_lock;

inline constexpr size_t kNumaPartitions = 1;

class CORE_ATTRIBUTE_OBJECT_LOCAL Static {
 public:
  using NumaTopologyType = NumaTopology<kNumaPartitions, kNumBaseClasses>;

  // An acquire load: a thread that sees true sees every singleton built.
  static bool IsInited() { return __atomic_load_n(&inited_, __ATOMIC_ACQUIRE); }
  // Builds every singleton once; safe from any thread, a no-op once built.
  static void SlowInitIfNecessary() __attribute__((noinline));

  static SizeMap& sizemap() { return sizemap_; }
  static NumaTopologyType& numa_topology() { return numa_topology_; }
  // The arena and the record pools: callers hold pageheap_lock.
  static Arena& arena() { return arena_; }
  static PageHeapAllocator<Span>& span_allocator() { return span_allocator_; }
  static PageHeapAllocator<SampledAllocation>& sampledallocation_allocator() {
    return sampledallocation_allocator_;
  }
  // The entries of profile tables: callers hold pageheap_lock.
  static PageHeapAllocator<StackTraceTable::LinkedSample>& linked_sample_allocator() {
    return linked_sample_allocator_;
  }
  // The plain transfer caches (with the central free lists) and the sharded ones.
  static TransferCacheManager& transfer_cache() { return transfer_cache_; }
  static ShardedTransferCacheManager& sharded_transfer_cache() { return sharded_transfer_cache_; }
  // The per-thread cache records: callers hold pageheap_lock.
  static PageHeapAllocator<ThreadCache>& threadcache_allocator() { return threadcache_allocator_; }
  // The page-level back end; null until the allocator is initialised.
  static PageAllocator* page_allocator() { return page_allocator_; }
  // Span and size class of every page: writers hold pageheap_lock.
  static PageMap& pagemap() { return pagemap_; }
  static bool CpuCacheActive() { return __atomic_load_n(&cpu_cache_active_, __ATOMIC_ACQUIRE); }
  // The per-CPU cache; usable for allocation once CpuCacheActive.
  static cpu_cache_internal::CpuCache<cpu_cache_internal::StaticForwarder>& cpu_cache() {
    return cpu_cache_;
  }
  // Activates the per-CPU cache and publishes it (once, at start-up).
  static void ActivateCpuCache();

  // Bytes of allocator metadata: the arena's, the region factories' records and the singletons.
  static size_t metadata_bytes();

  // The process's sampled totals and the sample handles, per CPU.
  static SampledTotals& sampled_totals() { return sampled_totals_; }

 private:
  static SampledTotals sampled_totals_;
  static bool inited_;
  static bool cpu_cache_active_;
  static cpu_cache_internal::CpuCache<cpu_cache_internal::StaticForwarder> cpu_cache_;
  static SizeMap sizemap_;
  static NumaTopologyType numa_topology_;
  static Arena arena_;
  static PageHeapAllocator<SampledAllocation> sampledallocation_allocator_;
  static PageHeapAllocator<Span> span_allocator_;
  static PageHeapAllocator<StackTraceTable::LinkedSample> linked_sample_allocator_;
  static TransferCacheManager transfer_cache_;
  static ShardedTransferCacheManager sharded_transfer_cache_;
  static PageHeapAllocator<ThreadCache> threadcache_allocator_;
  static PageMap pagemap_;
  static PageAllocator* page_allocator_;
};

// Lets code written against an object reach the singletons.
extern Static tc_globals;

namespace cpu_cache_internal {

inline size_t StaticForwarder::class_to_size(size_t size_class) {
  return Static::sizemap().class_to_size(size_class);
}

inline size_t StaticForwarder::num_objects_to_move(size_t size_class) {
  return Static::sizemap().num_objects_to_move(size_class);
}

// The CPU whose sharded transfer cache serves the calling thread.
inline int CpuCacheShardingCpu() {
  const int32_t cpu = base::subtle::percpu::RseqCpuId(subtle::percpu::CurrentArea());
  return cpu >= 0 ? cpu : sched_getcpu();
}

// Whether the class's batches go through the sharded transfer cache.
inline bool CpuCacheUsesShardedCache(size_t size_class) {
  ShardedTransferCacheManager& sharded = Static::sharded_transfer_cache();
  if (!sharded.should_use(static_cast<int>(size_class))) return false;
  return sharded.use_generic_cache() || sharded.enable_cache_for_large_classes_only();
}

inline bool StaticForwarder::bypasses_cpu_cache(size_t size_class) {
  ShardedTransferCacheManager& sharded = Static::sharded_transfer_cache();
  return sharded.should_use(static_cast<int>(size_class)) &&
         sharded.enable_cache_for_large_classes_only();
}

inline int StaticForwarder::RemoveRange(size_t size_class, void** batch, int n) {
  if (CpuCacheUsesShardedCache(size_class)) {
    return Static::sharded_transfer_cache().RemoveRange(CpuCacheShardingCpu(),
                                                        static_cast<int>(size_class), batch, n);
  }
  return Static::transfer_cache().RemoveRange(static_cast<int>(size_class), batch, n);
}

inline void StaticForwarder::InsertRange(size_t size_class, core::Span<void*> batch) {
  if (CpuCacheUsesShardedCache(size_class)) {
    Static::sharded_transfer_cache().InsertRange(CpuCacheShardingCpu(),
                                                 static_cast<int>(size_class), batch);
    return;
  }
  Static::transfer_cache().InsertRange(static_cast<int>(size_class), batch);
}

}  // namespace cpu_cache_internal

}  // namespace pcmalloc_internal
}  // namespace pcmalloc

// Whether the calling thread holds a lock of the allocator that its own allocations would wait
// for: the page-heap lock, a central free list's or a transfer cache's lock, or a CPU's record
// lock while it sets up that CPU's region of the caches. For the failure handler below the allocator, which finds it by weak reference.
// Async-signal-safe; takes no lock.
extern "C" bool PCMalloc_Internal_CurrentThreadHoldsAllocatorLock();

#endif  // PCMALLOC_STATIC_VARS_H_
