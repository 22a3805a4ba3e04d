// Lifetime-based placement of large spans: per allocation site (the call stack of the request)
// the allocator learns whether spans of more than 1 MiB tend to be freed within the threshold, and
// places the spans predicted short-lived in huge regions of their own, so that they do not
// fragment the memory that holds long-lived spans. In counterfactual mode it makes the same
// decisions in shadow regions, at addresses 1 GiB, 2 GiB, ... that were never obtained from the
// system: their bookkeeping runs, their memory is never touched or released, and the real spans go
// where they would have gone anyway.
//
// LifetimeBasedRegion keeps the lifetime regions and, for each real one, a slot array of one
// tracking record per 128-page slot; spans placed there are longer than 128 pages, so no two live
// spans start in the same slot. Lifetime regions and slot arrays are never given back.
//
// Callers hold pageheap_lock, except for the database lookup, which takes its own lock before
// pageheap_lock is taken. enabled() is read without a lock: a stale value only makes one request
// skip or take the lookup.
#ifndef PCMALLOC_LIFETIME_BASED_ALLOCATOR_H_
#define PCMALLOC_LIFETIME_BASED_ALLOCATOR_H_

#include <cstddef>
#include <cstdint>

#include "pcmalloc/arena.h"
#include "pcmalloc/huge_region.h"
#include "pcmalloc/internal/clock.h"
#include "pcmalloc/internal/lifetime_predictions.h"
#include "pcmalloc/internal/lifetime_tracker.h"
#include "pcmalloc/internal/linked_list.h"
#include "pcmalloc/internal/logging.h"
#include "pcmalloc/pages.h"
#include "pcmalloc/stats.h"

namespace pcmalloc {
namespace pcmalloc_internal {

using LifetimeTracker = LifetimeTrackerImpl<LifetimeDatabase, LifetimeStats>;

class LifetimeBasedRegion {
 public:
  // Tracking records of one 1 GiB lifetime region, one per 128-page slot.
  static constexpr size_t kSlotPages = kPagesPerHugePage / 2;
  static constexpr size_t kSlotsPerRegion = HugeRegion::kNumPages / kSlotPages;
  struct TrackerArray : TList<TrackerArray>::Elem {
    HugeRange range;
    LifetimeTracker::Tracker trackers[kSlotsPerRegion];
  };

  explicit LifetimeBasedRegion(bool is_counterfactual);
  LifetimeBasedRegion(const LifetimeBasedRegion&) = delete;
  LifetimeBasedRegion& operator=(const LifetimeBasedRegion&) = delete;

  // n (more than 128) pages from a lifetime region; with `tracker`, the slot record of the span's
  // first page (null when its region has none). False when no region holds n.
  bool MaybeGet(Length n, PageId* page, bool* from_released, LifetimeTracker::Tracker** tracker);
  // Frees a span when a lifetime region holds it, handing out its slot record as MaybeGet does.
  bool MaybePut(PageId p, Length n, LifetimeTracker::Tracker** tracker);
  // Adds a region; `slots` (null for a shadow region) covers it.
  void Contribute(HugeRegion* region, TrackerArray* slots);

  void set_counterfactual(bool v) { is_counterfactual_ = v; }
  bool is_counterfactual() const { return is_counterfactual_; }
  uint64_t allocated() const { return allocated_; }
  uint64_t freed() const { return freed_; }
  uint64_t allocated_pages() const { return allocated_pages_; }
  uint64_t freed_pages() const { return freed_pages_; }
  BackingStats stats() const { return region_set_.stats(); }
  const HugeRegionSet<HugeRegion>& regions() const { return region_set_; }

 private:
  LifetimeTracker::Tracker* SlotOf(PageId p) const;

  HugeRegionSet<HugeRegion> region_set_;
  TList<TrackerArray> tracker_arrays_;
  bool is_counterfactual_;
  uint64_t allocated_ = 0;
  uint64_t freed_ = 0;
  uint64_t allocated_pages_ = 0;
  uint64_t freed_pages_ = 0;
};

class LifetimeBasedAllocator {
 public:
  // Where lifetime regions come from.
  class RegionAlloc {
   public:
    virtual ~RegionAlloc() = default;
    // A region over `range`, or over n fresh huge pages when the range is empty (the range is
    // then filled in); null when no address space can be had. A range the caller names was never
    // obtained from the system (a shadow region): the region must never release it.
    virtual HugeRegion* AllocRegion(HugeLength n, HugeRange* range) = 0;
  };

  struct AllocationResult {
    bool allocated = false;
    bool is_counterfactual = false;
    bool predicted_short_lived = false;
    LifetimeStats* lifetime = nullptr;
    PageId page;
  };

  struct Stats {
    LifetimePredictionOptions opts;
    uint64_t expired_lifetimes;
    uint64_t overestimated_lifetimes;
    uint64_t short_lived_predictions;
    uint64_t long_lived_predictions;
    uint64_t allocated;
    uint64_t freed;
    uint64_t allocated_pages;
    uint64_t freed_pages;
    size_t database_size;
    uint64_t database_evictions;
  };

  // Shadow regions start here and follow one another every gibibyte.
  static constexpr uintptr_t kFirstCounterfactualAddress = uintptr_t{1} << 30;

  // Slot arrays come from `arena`.
  LifetimeBasedAllocator(const LifetimePredictionOptions& opts, RegionAlloc* region_alloc,
                         Clock clock, Arena* arena);
  LifetimeBasedAllocator(const LifetimeBasedAllocator&) = delete;
  LifetimeBasedAllocator& operator=(const LifetimeBasedAllocator&) = delete;

  // For a large request of n pages from the site `lifetime` (null: no lookup was made): pages in
  // a lifetime region when the site is predicted short-lived (always with kAlwaysRegion). A
  // counterfactual result is a shadow: its page must not be used. The result keeps the lookup's
  // reference on `lifetime` only when it is allocated and not counterfactual.
  AllocationResult MaybeGet(Length n, bool* from_released, LifetimeStats* lifetime);
  // Frees a span placed in a real lifetime region; false when it is not in one.
  bool MaybePut(PageId p, Length n);
  // Ends the tracking in `tracker` of an n-page span served elsewhere, freeing its shadow pages.
  void MaybePutTracker(LifetimeTracker::Tracker* tracker, Length n);
  // Gives back a shadow allocation that no span will track.
  void DropCounterfactual(const AllocationResult& result, Length n);

  // Switches to `opts`; refused once on (to disabled), with a new threshold, or after any span
  // was placed in a lifetime region.
  bool Enable(const LifetimePredictionOptions& opts);

  bool enabled() const { return __atomic_load_n(&enabled_, __ATOMIC_RELAXED); }
  // Mode enabled, whose regions hold real memory.
  bool places_real_spans() const {
    return opts_.mode() == LifetimePredictionOptions::Mode::kEnabled;
  }
  const LifetimePredictionOptions& options() const { return opts_; }
  LifetimeDatabase& lifetime_database() { return lifetime_database_; }
  LifetimeTracker& lifetime_tracker() { return lifetime_tracker_; }
  const LifetimeBasedRegion& lifetime_region() const { return lifetime_region_; }
  BackingStats region_stats() const { return lifetime_region_.stats(); }

  Stats GetStats() const;
  void Print(Printer* out) const;
  void PrintInPbtxt(PbtxtRegion* region) const;

 private:
  bool AddLifetimeRegion();

  LifetimePredictionOptions opts_;
  LifetimeDatabase lifetime_database_;
  LifetimeBasedRegion lifetime_region_;
  LifetimeTracker lifetime_tracker_;
  PageHeapAllocator<LifetimeBasedRegion::TrackerArray> tracker_array_allocator_;
  RegionAlloc* region_alloc_;
  uintptr_t next_counterfactual_address_ = kFirstCounterfactualAddress;
  bool enabled_;
};

}  // namespace pcmalloc_internal
}  // namespace pcmalloc

#endif  // PCMALLOC_LIFETIME_BASED_ALLOCATOR_H_
