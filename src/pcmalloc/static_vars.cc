#include "pcmalloc/static_vars.h"

#include "pcmalloc/guarded_page_allocator.h"
#include "pcmalloc/peak_heap_tracker.h"

#include "pcmalloc/address_region.h"
#include "pcmalloc/experiments.h"
#include "pcmalloc/page_allocator.h"
#include "pcmalloc/size_class_info.h"
#include "pcmalloc/thread_cache.h"

namespace pcmalloc {
namespace pcmalloc_internal {

constinit thread_local char page_heap_lock_thread_tag
    __attribute__((tls_model("initial-exec"))) = 0;
constinit thread_local std::atomic<int> cache_locks_held
    __attribute__((tls_model("initial-exec"))){0};
constinit PageHeapLock pageheap_lock;
constinit Static tc_globals;

constinit bool Static::inited_ = false;
constinit bool Static::cpu_cache_active_ = false;
constinit cpu_cache_internal::CpuCache<cpu_cache_internal::StaticForwarder> Static::cpu_cache_{};
constinit SizeMap Static::sizemap_{};
constinit Static::NumaTopologyType Static::numa_topology_{};
constinit Arena Static::arena_{};
constinit PageHeapAllocator<SampledAllocation> Static::sampledallocation_allocator_{};
constinit PageHeapAllocator<StackTraceTable::LinkedSample> Static::linked_sample_allocator_{};
constinit PageHeapAllocator<Span> Static::span_allocator_{};
constinit TransferCacheManager Static::transfer_cache_{};
constinit ShardedTransferCacheManager Static::sharded_transfer_cache_{};
constinit PageHeapAllocator<ThreadCache> Static::threadcache_allocator_{};
constinit PageMap Static::pagemap_{};
constinit PageAllocator* Static::page_allocator_ = nullptr;
constinit SampledTotals Static::sampled_totals_{};

namespace {

constexpr size_t kGuardedMaxAllocatedSlots = 64;
constexpr size_t kGuardedTotalSlots = 128;

// Storage of the page allocator, built in place at start-up and never destroyed.
alignas(PageAllocator) unsigned char page_allocator_storage[sizeof(PageAllocator)];

// The storage of the singletons above.
constexpr size_t kStaticStorageBytes =
    sizeof(bool) * 2 + sizeof(SizeMap) + sizeof(Static::NumaTopologyType) + sizeof(Arena) +
    sizeof(PageHeapAllocator<SampledAllocation>) + sizeof(PageHeapAllocator<Span>) +
    sizeof(TransferCacheManager) + sizeof(ShardedTransferCacheManager) +
    sizeof(PageHeapAllocator<ThreadCache>) +
    sizeof(PageMap) + sizeof(PageAllocator) + sizeof(PageAllocator*) +
    sizeof(int64_t) * 6;

}  // namespace

void Static::ActivateCpuCache() {
  cpu_cache_.Activate();
  __atomic_store_n(&cpu_cache_active_, true, __ATOMIC_RELEASE);
}

size_t Static::metadata_bytes() {
  return arena_.bytes_allocated + AddressRegionFactory::InternalBytesAllocated() +
         kStaticStorageBytes;
}

void Static::SlowInitIfNecessary() {
  PageHeapLockHolder h(&pageheap_lock);
  // Another thread may have won the race.
  if (inited_) return;

  core::Span<const SizeClassInfo> size_classes = kSizeClasses;
  if (IsExperimentActive(Experiment::TEST_ONLY_PCMALLOC_POW2_SIZECLASS)) {
    size_classes = kExperimentalPow2SizeClasses;
  }
  PCMALLOC_CHECK(sizemap_.Init(size_classes));
  numa_topology_.Init();
  sampledallocation_allocator_.Init(&arena_);
  linked_sample_allocator_.Init(&arena_);
  peak_heap_tracker().Init(&arena_);
  span_allocator_.Init(&arena_);
  // Two records taken at start-up and never returned.
  (void)span_allocator_.New();
  (void)span_allocator_.New();
  // A request reaches the cold copies of the cold size map's classes and of the classes its
  // alignment search goes on to from those only.
  bool reached[kNumClasses] = {};
  sizemap_.MarkClassesColdRequestsReach(reached);
  transfer_cache_.InitCaches([&reached](int c) { return reached[c]; });
  sharded_transfer_cache_.Init();
  page_allocator_ = new (page_allocator_storage) PageAllocator();
  threadcache_allocator_.Init(&arena_);
  pagemap_.MapRootWithSmallPages();
  // At most 64 guarded objects live at once, out of 128 guarded pages.
  guardedpage_allocator().Init(kGuardedMaxAllocatedSlots, kGuardedTotalSlots);
  // Everything is built before the byte is set; the lock's release publishes it.
  __atomic_store_n(&inited_, true, __ATOMIC_RELEASE);
}

}  // namespace pcmalloc_internal
}  // namespace pcmalloc

extern "C" bool PCMalloc_Internal_CurrentThreadHoldsAllocatorLock() {
  return pcmalloc::pcmalloc_internal::pageheap_lock.HeldByCurrentThread() ||
         pcmalloc::pcmalloc_internal::CacheLock::AnyHeldByCurrentThread() ||
         pcmalloc::pcmalloc_internal::cpu_cache_internal::CurrentThreadInCpuRegionSetup();
}
