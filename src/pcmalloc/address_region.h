// Where the allocator's address space comes from.
//
// An AddressRegionFactory turns a reserved (inaccessible) range of addresses into an
// AddressRegion, from which the allocator then carves memory it may use. The allocator has a
// built-in factory over mmap (system_alloc.h); a program may install its own with
// SetRegionFactory. Factories and regions are called with the system-allocation lock held and must
// not allocate through the process allocator: MallocInternal gives them memory for their records.
#ifndef PCMALLOC_ADDRESS_REGION_H_
#define PCMALLOC_ADDRESS_REGION_H_

#include <cstddef>
#include <cstdint>
#include <utility>

#include "core/types/span.h"

namespace pcmalloc {

class AddressRegion {
 public:
  AddressRegion() = default;
  virtual ~AddressRegion() = default;
  AddressRegion(const AddressRegion&) = delete;
  AddressRegion& operator=(const AddressRegion&) = delete;

  // At least `size` bytes aligned to `alignment`, readable and writable, with the size actually
  // given; {nullptr, 0} when the region cannot serve the request.
  virtual std::pair<void*, size_t> Alloc(size_t size, size_t alignment) = 0;
};

class AddressRegionFactory {
 public:
  // How the memory of a region will be used.
  enum class UsageHint {
    kNormal = 0,                // ordinary allocations
    kInfrequentAllocation = 1,  // sampled allocations: few, long-lived
    kInfrequentAccess = 2,      // cold allocations
  };

  AddressRegionFactory() = default;
  virtual ~AddressRegionFactory() = default;
  AddressRegionFactory(const AddressRegionFactory&) = delete;
  AddressRegionFactory& operator=(const AddressRegionFactory&) = delete;

  // A region over the reserved range [start, start + size); null on failure.
  virtual AddressRegion* Create(void* start, size_t size, UsageHint hint) = 0;

  // The factory's statistics as text and as text-proto fields; the characters written.
  virtual size_t GetStats(core::Span<char> buffer) = 0;
  virtual size_t GetStatsInPbtxt(core::Span<char> buffer) = 0;

 protected:
  // Memory for a factory's own records, never freed; null when none is left. Thread-safe.
  static void* MallocInternal(size_t size);

 public:
  // The bytes MallocInternal has handed out so far.
  static size_t InternalBytesAllocated();
};

}  // namespace pcmalloc

#endif  // PCMALLOC_ADDRESS_REGION_H_
