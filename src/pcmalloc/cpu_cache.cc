#include "pcmalloc/cpu_cache.h"

#include <sched.h>

#include "core/base/internal/spinlock.h"
#include "dunmerrick/api/base/rseq_area.h"
#include "pcmalloc/page_allocator.h"
#include "pcmalloc/parameters.h"
#include "pcmalloc/static_vars.h"

namespace pcmalloc {
namespace pcmalloc_internal {
namespace cpu_cache_internal {

namespace {

// The CPU whose sharded transfer cache serves the calling thread.
int ShardingCpu() {
  const int32_t cpu = base::subtle::percpu::RseqCpuId(subtle::percpu::CurrentArea());
  return cpu >= 0 ? cpu : sched_getcpu();
}

// Whether the class's batches go through the sharded transfer cache.
bool UsesShardedCache(size_t size_class) {
  ShardedTransferCacheManager& sharded = Static::sharded_transfer_cache();
  if (!sharded.should_use(static_cast<int>(size_class))) return false;
  return sharded.use_generic_cache() || sharded.enable_cache_for_large_classes_only();
}

}  // namespace

void* StaticForwarder::Alloc(size_t size, std::align_val_t alignment) {
  core::base_internal::SpinLockHolder h(&pageheap_lock);
  return Static::arena().Alloc(size, alignment);
}

void* StaticForwarder::AllocReportedImpending(size_t size, std::align_val_t alignment) {
  core::base_internal::SpinLockHolder h(&pageheap_lock);
  Static::arena().bytes_allocated -= size;
  return Static::arena().Alloc(size, alignment);
}

void StaticForwarder::ArenaUpdateAllocatedAndNonresident(int64_t allocated, int64_t nonresident) {
  core::base_internal::SpinLockHolder h(&pageheap_lock);
  Arena& arena = Static::arena();
  arena.bytes_allocated = static_cast<size_t>(static_cast<int64_t>(arena.bytes_allocated) +
                                              allocated);
  arena.bytes_nonresident = static_cast<size_t>(static_cast<int64_t>(arena.bytes_nonresident) +
                                                nonresident);
}

void StaticForwarder::ShrinkToUsageLimit() {
  core::base_internal::SpinLockHolder h(&pageheap_lock);
  Static::page_allocator()->ShrinkToUsageLimit(Length(0));
}

core::Span<const size_t> StaticForwarder::cold_size_classes() {
  return Static::sizemap().ColdSizeClasses();
}

uint64_t StaticForwarder::max_per_cpu_cache_size() {
  return static_cast<uint64_t>(Parameters::max_per_cpu_cache_size());
}

bool StaticForwarder::dynamic_slab_enabled() {
  return Parameters::per_cpu_caches_dynamic_slab_enabled();
}

double StaticForwarder::dynamic_slab_grow_threshold() {
  return Parameters::per_cpu_caches_dynamic_slab_grow_threshold();
}

double StaticForwarder::dynamic_slab_shrink_threshold() {
  return Parameters::per_cpu_caches_dynamic_slab_shrink_threshold();
}

bool StaticForwarder::bypasses_cpu_cache(size_t size_class) {
  ShardedTransferCacheManager& sharded = Static::sharded_transfer_cache();
  return sharded.should_use(static_cast<int>(size_class)) &&
         sharded.enable_cache_for_large_classes_only();
}

int StaticForwarder::RemoveRange(size_t size_class, void** batch, int n) {
  if (UsesShardedCache(size_class)) {
    return Static::sharded_transfer_cache().RemoveRange(ShardingCpu(), static_cast<int>(size_class),
                                                        batch, n);
  }
  return Static::transfer_cache().RemoveRange(static_cast<int>(size_class), batch, n);
}

void StaticForwarder::InsertRange(size_t size_class, core::Span<void*> batch) {
  if (UsesShardedCache(size_class)) {
    Static::sharded_transfer_cache().InsertRange(ShardingCpu(), static_cast<int>(size_class),
                                                 batch);
    return;
  }
  Static::transfer_cache().InsertRange(static_cast<int>(size_class), batch);
}

}  // namespace cpu_cache_internal
}  // namespace pcmalloc_internal
}  // namespace pcmalloc
