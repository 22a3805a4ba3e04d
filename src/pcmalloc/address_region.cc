#include "pcmalloc/address_region.h"

#include <atomic>

#include "core/base/internal/low_level_alloc.h"

namespace pcmalloc {
namespace {

constinit std::atomic<size_t> address_region_internal_bytes{0};

}  // namespace

void* AddressRegionFactory::MallocInternal(size_t size) {
  // A low-level arena of its own: the callers hold the system-allocation lock, so the records
  // cannot come from the allocator.
  static core::base_internal::LowLevelAlloc::Arena* arena =
      core::base_internal::LowLevelAlloc::NewArena(0);
  void* result = core::base_internal::LowLevelAlloc::AllocWithArena(size, arena);
  if (result != nullptr) address_region_internal_bytes.fetch_add(size, std::memory_order_relaxed);
  return result;
}

size_t AddressRegionFactory::InternalBytesAllocated() {
  return address_region_internal_bytes.load(std::memory_order_relaxed);
}

}  // namespace pcmalloc
