// The allocator's source of address space and its way of giving physical memory back.
//
// Address space is reserved in regions of 1 GiB (larger requests get a region of their own)
// placed at random addresses inside the window of their memory tag, so the tag of every allocator
// byte is read from its address (pages.h). Reservations go through the process's exported mmap,
// so its hooks see each of them. Placements never start below 64 GiB: the JVM puts its compressed
// heap, class space and shared archive there, and a region in that range would push them away.
//
// SystemAlloc, GetRegionFactory and SetRegionFactory serialise on a lock of their own. MmapAligned
// has none: its callers hold pageheap_lock. SystemRelease takes no lock.
#ifndef PCMALLOC_SYSTEM_ALLOC_H_
#define PCMALLOC_SYSTEM_ALLOC_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "core/base/internal/spinlock.h"
#include "pcmalloc/address_region.h"
#include "pcmalloc/pages.h"

namespace pcmalloc {
namespace pcmalloc_internal {

// Size of the regions small requests are carved from; reservations are multiples of kMinSystemAlloc.
inline constexpr size_t kMinMmapAlloc = size_t{1} << 30;
inline constexpr size_t kMinSystemAlloc = kHugePageSize;
// No request or alignment may exceed one tag's address window.
inline constexpr size_t kTagWindowBytes = size_t{1} << kTagShift;
// Reservations start at or above this address.
inline constexpr uintptr_t kLowestHint = uintptr_t{64} << 30;

// The size of a new region for small requests: kMinMmapAlloc, or less under a limit on the
// address space.
size_t RegionSizeUnderLimit();

// Unmaps the address space of the current regions for small requests that was never handed out:
// a limit on the address space set after they were made (--virtual_memory_limit_mb, at start-up)
// then leaves it to the program. The next request makes a new region, sized under the limit. Only
// the built-in factory's regions; returns the bytes given back. Also exported to the start-up
// code as MallocExtension_Internal_ReleaseUnusedAddressSpace.
size_t ReleaseUnusedRegionSpace();

// At least `bytes` bytes aligned to `alignment` (raised to the system page size), readable and
// writable, in the window of `tag`, with the size actually given; {nullptr, 0} on failure. The
// memory was never handed out before and reads as zero (the page map's leaves rely on it).
std::pair<void*, size_t> SystemAlloc(size_t bytes, size_t alignment, MemoryTag tag);

// Gives back the physical memory of the whole system pages inside [start, start + length); the
// addresses stay reserved and read as zero when next touched. False when nothing was released
// (a range without a whole page, or the system refused: counted in SystemReleaseErrors). errno is
// left as it was.
bool SystemRelease(void* start, size_t length);

// Releases that the system refused.
int SystemReleaseErrors();

// Reserves `size` inaccessible bytes aligned to `alignment` inside the window of `tag`, after the
// previous reservation of the tag when possible; null (with a log line) after a failed mmap or
// 1000 placements elsewhere. Caller holds pageheap_lock.
void* MmapAligned(size_t size, size_t alignment, MemoryTag tag);

// MmapAligned, silent when the system has no room for the reservation (errno ENOMEM, as under a
// limit on the address space) unless `report_no_memory`: the caller may try a smaller one. errno
// tells why a null result failed.
void* MmapReservation(size_t size, size_t alignment, MemoryTag tag, bool report_no_memory);

// A random address in the window of `tag`, aligned to `size` and `alignment` rounded up to a
// power of two, not below kLowestHint.
uintptr_t RandomMmapHint(size_t size, size_t alignment, MemoryTag tag);

// The current factory, the built-in one until SetRegionFactory.
AddressRegionFactory* GetRegionFactory();

// The lock of the factory and the regions, which fork handlers hold across a fork.
core::base_internal::SpinLock& SystemAllocLockForFork();
// Later reservations come from `factory`; the current regions of all tags are abandoned.
void SetRegionFactory(AddressRegionFactory* factory);

// The built-in factory: regions over mmap reservations, counting the bytes reserved.
class MmapRegionFactory final : public AddressRegionFactory {
 public:
  constexpr MmapRegionFactory() = default;

  AddressRegion* Create(void* start, size_t size, UsageHint hint) override;
  size_t GetStats(core::Span<char> buffer) override;
  size_t GetStatsInPbtxt(core::Span<char> buffer) override;
  // `bytes` of its regions were unmapped.
  void Unreserved(size_t bytes);

 private:
  std::atomic<size_t> bytes_reserved_{0};
};

}  // namespace pcmalloc_internal
}  // namespace pcmalloc

#endif  // PCMALLOC_SYSTEM_ALLOC_H_
