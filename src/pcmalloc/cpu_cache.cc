/*
 * Gives the CPU cache code its access to the process-wide arena, page allocator, size map and
 * parameters. Calls that touch the arena or the page allocator take pageheap_lock themselves, so
 * the caller must not hold it; the other reads go without it.
 */
#include "pcmalloc/cpu_cache.h"

#include "core/base/internal/spinlock.h"
#include "pcmalloc/page_allocator.h"
#include "pcmalloc/parameters.h"
#include "pcmalloc/static_vars.h"

namespace pcmalloc {
namespace pcmalloc_internal {
namespace cpu_cache_internal {

// The initial-exec model finds the flag at a fixed offset from the thread pointer, without a
// runtime call that might itself allocate, and constinit rules out initialisation code on first
// use.
constinit thread_local std::atomic<bool> in_cpu_region_setup
    __attribute__((tls_model("initial-exec"))){false};

void* StaticForwarder::Alloc(size_t size, std::align_val_t alignment) {
  PageHeapLockHolder h(&pageheap_lock);
  return Static::arena().Alloc(size, alignment);
}

// Takes `size` out of bytes_allocated before the attempt and puts it back on failure, so a null
// result leaves the counter as it was. The counter is unsigned, so the caller must have counted
// `size` already.
void* StaticForwarder::AllocReportedImpending(size_t size, std::align_val_t alignment) {
  PageHeapLockHolder h(&pageheap_lock);
  Static::arena().bytes_allocated -= size;
  void* result = Static::arena().TryAlloc(size, alignment);
  if (result == nullptr) Static::arena().bytes_allocated += size;
  return result;
}

// The deltas are signed and may lower a counter: 4096 with -1024 becomes 3072. One lock hold
// covers both, so no other holder of the lock sees just one changed.
void StaticForwarder::ArenaUpdateAllocatedAndNonresident(int64_t allocated, int64_t nonresident) {
  PageHeapLockHolder h(&pageheap_lock);
  Arena& arena = Static::arena();
  arena.bytes_allocated = static_cast<size_t>(static_cast<int64_t>(arena.bytes_allocated) +
                                              allocated);
  arena.bytes_nonresident = static_cast<size_t>(static_cast<int64_t>(arena.bytes_nonresident) +
                                                nonresident);
}

void StaticForwarder::ShrinkToUsageLimit() {
  PageHeapLockHolder h(&pageheap_lock);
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

}  // namespace cpu_cache_internal
}  // namespace pcmalloc_internal
}  // namespace pcmalloc
