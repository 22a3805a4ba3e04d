// The unbacked free address space of one huge-page-aware allocator, in whole huge pages. Runs are
// handed out with a near-best-fit search over a HugeAddressMap; when nothing fits, new address
// space comes from a VirtualAllocator. Memory handed out is not backed yet; memory given back
// must already be released to the system. The address space only grows.
//
// Nothing here locks; callers hold pageheap_lock.
#ifndef PCMALLOC_HUGE_ALLOCATOR_H_
#define PCMALLOC_HUGE_ALLOCATOR_H_

#include <cstddef>
#include <utility>

#include "pcmalloc/huge_address_map.h"
#include "pcmalloc/internal/logging.h"
#include "pcmalloc/pages.h"
#include "pcmalloc/stats.h"

namespace pcmalloc {
namespace pcmalloc_internal {

// A source of address space: at least `bytes` bytes aligned to `alignment`, with the number of
// bytes actually obtained; a null pointer on failure.
class VirtualAllocator {
 public:
  virtual ~VirtualAllocator() = default;
  [[nodiscard]] virtual std::pair<void*, size_t> operator()(size_t bytes, size_t alignment) = 0;
};

// The near-best-fit search over a map's runs for n huge pages: follows one root-to-leaf path,
// preferring short runs, nodes near the root and low addresses; null when no run holds n.
HugeAddressMap::Node* FindNearBestFit(HugeAddressMap* map, HugeLength n);

class HugeAllocator {
 public:
  HugeAllocator(VirtualAllocator& allocate, MetadataAllocator& meta_allocate, Clock clock)
      : free_(meta_allocate, clock), allocate_(allocate) {}
  HugeAllocator(const HugeAllocator&) = delete;
  HugeAllocator& operator=(const HugeAllocator&) = delete;

  // n huge pages (n > 0), unbacked, at the lowest addresses of the chosen run; an empty range
  // when the system gives nothing.
  HugeRange Get(HugeLength n);
  // Takes back a range whose memory is already released to the system.
  void Release(HugeRange r);

  // The free space as returned spans.
  void AddSpanStats(SmallSpanStats* small, LargeSpanStats* large, PageAgeHistograms* ages) const;

  void Print(Printer* out) const;
  void PrintInPbtxt(PbtxtRegion* hpaa) const;

  // Verifies the map and the counters; a violation ends the process.
  void CheckFreelist();

  // Huge pages ever obtained from the system, and those handed out now.
  HugeLength system() const { return from_system_; }
  HugeLength used() const { return in_use_; }

 private:
  // New address space of at least n huge pages; empty when the system gives none.
  HugeRange AllocateRange(HugeLength n);

  HugeAddressMap free_;
  HugeLength from_system_;
  HugeLength in_use_;
  VirtualAllocator& allocate_;
};

}  // namespace pcmalloc_internal
}  // namespace pcmalloc

#endif  // PCMALLOC_HUGE_ALLOCATOR_H_
