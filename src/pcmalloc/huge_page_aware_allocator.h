// The huge-page-aware page-level allocator: spans of whole pages packed so that memory stays in
// whole, backed huge pages. Requests of up to 128 pages go to the huge page filler, which packs
// them into partly used huge pages; requests of 129 to 131072 pages are served from the filler
// (below 256 pages), from huge regions when enough slack is outstanding, or as whole huge pages;
// larger requests always take whole huge pages. A span of whole huge pages whose length is not a
// multiple of 256 lends the free rest of its last huge page to the filler (a donation); when the
// span is freed while small spans still live there, the donated huge page stays in the filler,
// abandoned, until they are gone.
//
// Free backed huge pages wait in a huge cache; unbacked address space lives in a huge allocator,
// which obtains it from the system. A lifetime-based allocator, off unless switched on, can place
// large spans whose allocation site tends to free them soon in lifetime regions of their own.
//
// Invariants: a huge page has a PageTracker in its page-map slot exactly while it belongs to the
// filler; donated_huge_pages() counts the filler records marked donated and abandoned_pages() the
// donor pages of the abandoned ones.
//
// Everything runs under pageheap_lock: New, NewAligned, Print and PrintInPbtxt take it; the rest
// expect it held. The cache's release function drops it around the system call.
#ifndef PCMALLOC_HUGE_PAGE_AWARE_ALLOCATOR_H_
#define PCMALLOC_HUGE_PAGE_AWARE_ALLOCATOR_H_

#include <cstddef>
#include <cstdint>
#include <utility>

#include "pcmalloc/arena.h"
#include "pcmalloc/huge_allocator.h"
#include "pcmalloc/huge_cache.h"
#include "pcmalloc/huge_page_filler.h"
#include "pcmalloc/huge_region.h"
#include "pcmalloc/internal/clock.h"
#include "pcmalloc/internal/lifetime_predictions.h"
#include "pcmalloc/lifetime_based_allocator.h"
#include "pcmalloc/memory_modify_function.h"
#include "pcmalloc/page_allocator_interface.h"
#include "pcmalloc/page_tracker.h"

namespace pcmalloc {
namespace pcmalloc_internal {

class PageAllocator;

namespace huge_page_allocator_internal {

struct HugePageAwareAllocatorOptions {
  MemoryTag tag = MemoryTag::kNormal;
  bool use_huge_region_more_often = false;
  LifetimePredictionOptions lifetime_options;
  bool separate_allocs_for_few_and_many_objects_spans = false;
};

// What the allocator uses of the process; tests give their own.
struct HugePageAwareEnvironment {
  // Where spans are recorded.
  PageMap* pagemap;
  // Source of new address space; null: the system, tagged with the allocator's tag.
  VirtualAllocator* virtual_allocator;
  // Releases memory of the filler and the regions (lock held) and of the cache.
  MemoryModifyFunction release;
  MemoryModifyFunction cache_release;
  Clock clock;
  // Enforces the memory limit; null: the process's page allocator, when there is one.
  PageAllocator* limiter;
};

class HugePageAwareAllocator final : public PageAllocatorInterface {
 public:
  // Over the process's page map, the system's memory and the cycle clock.
  explicit HugePageAwareAllocator(const HugePageAwareAllocatorOptions& options);
  HugePageAwareAllocator(const HugePageAwareAllocatorOptions& options,
                         const HugePageAwareEnvironment& env);

  Span* New(Length n, size_t objects_per_span) override;
  // Alignments up to a huge page are met by whole huge pages; larger ones by an aligned run cut
  // out of a longer one, whose head and tail go straight back to the cache.
  Span* NewAligned(Length n, Length align, size_t objects_per_span) override;
  void Delete(Span* span, size_t objects_per_span) override;

  BackingStats stats() const override;
  void GetSmallSpanStats(SmallSpanStats* result) override;
  void GetLargeSpanStats(LargeSpanStats* result) override;
  Length ReleaseAtLeastNPages(Length num_pages, PageReleaseReason reason) override;
  void Print(Printer* out) override { Print(out, true); }
  void Print(Printer* out, bool everything);
  void PrintInPbtxt(PbtxtRegion* region) override;

  // Releases [start, start + bytes) to the system with pageheap_lock dropped around the call.
  static bool UnbackWithoutLock(void* start, size_t bytes);

  HugeLength donated_huge_pages() const { return donated_huge_pages_; }
  Length abandoned_pages() const { return abandoned_pages_; }
  const HugePageFiller& filler() const { return filler_; }
  const HugeRegionSet<HugeRegion>& regions() const { return regions_; }
  const HugeCache& cache() const { return cache_; }
  const HugeAllocator& huge_allocator() const { return alloc_; }
  LifetimeBasedAllocator& lifetime_allocator() { return lifetime_allocator_; }
  const LifetimeBasedAllocator& lifetime_allocator() const { return lifetime_allocator_; }
  // The filler record of huge page hp, or null.
  PageTracker* tracker(HugePage hp) const {
    return static_cast<PageTracker*>(pagemap_->GetHugepage(hp));
  }

 private:
  class VirtualMemoryAllocator final : public VirtualAllocator {
   public:
    explicit VirtualMemoryAllocator(HugePageAwareAllocator& hpaa) : hpaa_(hpaa) {}
    std::pair<void*, size_t> operator()(size_t bytes, size_t alignment) override;

   private:
    HugePageAwareAllocator& hpaa_;
  };

  class ArenaMetadataAllocator final : public MetadataAllocator {
   public:
    void* operator()(size_t bytes) override;
  };

  class RegionAllocImpl final : public LifetimeBasedAllocator::RegionAlloc {
   public:
    explicit RegionAllocImpl(HugePageAwareAllocator& hpaa) : hpaa_(hpaa) {}
    HugeRegion* AllocRegion(HugeLength n, HugeRange* range) override;

   private:
    HugePageAwareAllocator& hpaa_;
  };

  struct ComponentUsage {
    uint64_t used, free, unmapped;
  };
  struct Breakdown {
    ComponentUsage filler, region, lifetime, cache, alloc;
  };

  Span* LockAndAlloc(Length n, size_t objects, bool* from_released);
  // `lifetime` is the site of the request, or null; *lifetime_kept tells whether a tracker now
  // holds the lookup's reference.
  Span* AllocLarge(Length n, size_t objects, bool* from_released, LifetimeStats* lifetime,
                   bool* lifetime_kept);
  Span* AllocRawHugepages(Length n, size_t objects, bool* from_released);
  Span* AllocRawHugepagesAndMaybeTrackLifetime(
      Length n, size_t objects, const LifetimeBasedAllocator::AllocationResult& lifetime,
      bool* from_released, bool* lifetime_kept);
  // Makes the span of n pages at the start of the whole huge pages r, donating the rest of the
  // last one when n is not a multiple of 256.
  Span* SpanOfHugepages(HugeRange r, Length n, size_t objects);
  PageId AllocAndContribute(HugePage p, Length n, size_t objects, bool donated);
  Span* Finalize(Length n, size_t objects, PageId page);
  void ReleaseHugepage(PageTracker* pt);
  void ShrinkToUsageLimit(Length n);
  Breakdown ComputeBreakdown() const;
  // The used, free and unmapped bytes of a set of regions; returns their total length in bytes.
  static uint64_t RegionSetUsage(const HugeRegionSet<HugeRegion>& set, ComponentUsage* u);
  void AddAllSpanStats(SmallSpanStats* small, LargeSpanStats* large, PageAgeHistograms* ages);

  HugePageFiller filler_;
  HugeRegionSet<HugeRegion> regions_;
  PageHeapAllocator<PageTracker> tracker_allocator_;
  PageHeapAllocator<HugeRegion> region_allocator_;
  VirtualMemoryAllocator vm_allocator_;
  ArenaMetadataAllocator metadata_allocator_;
  HugeAllocator alloc_;
  HugeCache cache_;
  HugeLength donated_huge_pages_;
  Length abandoned_pages_;
  VirtualAllocator* virtual_allocator_;
  MemoryModifyFunction release_;
  Clock clock_;
  PageAllocator* limiter_;
  RegionAllocImpl lifetime_region_alloc_;
  LifetimeBasedAllocator lifetime_allocator_;
};

// Whether huge regions are used more often: either of the two experiments that ask for it.
bool huge_region_option();
// The lifetime options PCMALLOC_LIFETIMES_CONTROL names; the defaults (disabled) when it is unset.
LifetimePredictionOptions decide_lifetime_predictions();

}  // namespace huge_page_allocator_internal
}  // namespace pcmalloc_internal
}  // namespace pcmalloc

#endif  // PCMALLOC_HUGE_PAGE_AWARE_ALLOCATOR_H_
