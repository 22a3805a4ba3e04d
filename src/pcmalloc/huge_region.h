// Huge regions: 1 GiB stretches of address space (512 huge pages) in which spans are packed page
// by page, across huge-page boundaries, best fit. A region backs only the huge pages that hold
// allocated pages and releases huge pages that become empty, in runs. A HugeRegionSet keeps the
// regions of one owner in a list ordered by their longest free run, so that a request goes to the
// fullest region that can hold it. Regions are never closed; their huge pages are only released.
//
// Callers hold pageheap_lock; releases call the release function with it held.
#ifndef PCMALLOC_HUGE_REGION_H_
#define PCMALLOC_HUGE_REGION_H_

#include <cstddef>
#include <cstdint>

#include "pcmalloc/internal/clock.h"
#include "pcmalloc/internal/linked_list.h"
#include "pcmalloc/internal/logging.h"
#include "pcmalloc/internal/range_tracker.h"
#include "pcmalloc/memory_modify_function.h"
#include "pcmalloc/pages.h"
#include "pcmalloc/stats.h"

namespace pcmalloc {
namespace pcmalloc_internal {

class HugeRegion : public TList<HugeRegion>::Elem {
 public:
  static constexpr size_t kRegionBytes = size_t{1} << 30;
  static constexpr size_t kNumHugePages = kRegionBytes / kHugePageSize;
  static constexpr size_t kNumPages = kRegionBytes / kPageSize;

  // Over the unbacked huge pages of r; `unback` releases memory to the system.
  HugeRegion(HugeRange r, MemoryModifyFunction unback, Clock clock);
  HugeRegion(const HugeRegion&) = delete;
  HugeRegion& operator=(const HugeRegion&) = delete;

  // n pages, best fit; *from_released tells whether a huge page had to be backed. False when no
  // free run holds n.
  bool MaybeGet(Length n, PageId* page, bool* from_released);
  // Frees [p, p + n); with `release`, huge pages it empties are released at once.
  void Put(PageId p, Length n, bool release);
  // Releases every backed huge page without used pages; returns how many it found (those whose
  // release failed included).
  HugeLength Release();

  // Free runs as spans, split where the backing changes.
  void AddSpanStats(SmallSpanStats* small, LargeSpanStats* large, PageAgeHistograms* ages) const;
  BackingStats stats() const;

  Length used_pages() const { return Length(tracker_.used()); }
  // Free pages of backed huge pages, and pages of unbacked ones.
  Length free_pages() const { return backed_count_.in_pages() - used_pages(); }
  Length unmapped_pages() const { return Length(kNumPages) - backed_count_.in_pages(); }
  Length longest_free() const { return Length(tracker_.longest_free()); }
  HugeLength backed() const { return backed_count_; }
  HugeRange location() const { return location_; }
  bool contains(PageId p) const { return location_.contains(HugePageContaining(p)); }

  // One report line, and one "huge_region_details" sub-region.
  void Print(Printer* out) const;
  void PrintInPbtxt(PbtxtRegion* detail) const;

 private:
  void Dec(PageId p, Length n, bool release);
  void UnbackHugepages(const bool should_unback[kNumHugePages]);
  // Calls f(huge page index, first page of the run in it, pages of the run in it) for each huge
  // page that [p, p + n) touches.
  template <typename F>
  void ForEachHugePage(PageId p, Length n, F f) const;

  RangeTracker<kNumPages> tracker_;
  HugeRange location_;
  Length pages_used_[kNumHugePages];
  bool backed_[kNumHugePages];
  HugeLength backed_count_;
  int64_t free_since_[kNumHugePages];
  HugeLength total_unbacked_;
  MemoryModifyFunction unback_;
  Clock clock_;
};

template <typename Region>
class HugeRegionSet {
 public:
  // With use_huge_region_more_often, huge pages emptied by a free stay backed until Release.
  explicit HugeRegionSet(bool use_huge_region_more_often)
      : use_huge_region_more_often_(use_huge_region_more_often) {}
  HugeRegionSet(const HugeRegionSet&) = delete;
  HugeRegionSet& operator=(const HugeRegionSet&) = delete;

  // n pages from the region with the smallest longest free run that holds them.
  bool MaybeGet(Length n, PageId* page, bool* from_released);
  // Frees a span when one of the regions holds it; false otherwise.
  bool MaybePut(PageId p, Length n);
  // Adds a region; the set does not own its memory.
  void Contribute(Region* region);
  // Releases the empty backed huge pages of every region; returns how many.
  HugeLength Release();

  void AddSpanStats(SmallSpanStats* small, LargeSpanStats* large, PageAgeHistograms* ages) const;
  BackingStats stats() const;
  void Print(Printer* out) const;
  void PrintInPbtxt(PbtxtRegion* hpaa) const;

  bool UseHugeRegionMoreOften() const { return use_huge_region_more_often_; }
  size_t ActiveRegions() const { return region_count_; }
  // The regions in list order (for reports and tests).
  const Region* first() const { return list_.first(); }
  const Region* next(const Region* r) const { return list_.next(r); }

 private:
  // Moves a region whose longest free run changed to its place in the order.
  void Fix(Region* r);

  size_t region_count_ = 0;
  bool use_huge_region_more_often_;
  TList<Region> list_;
};

extern template class HugeRegionSet<HugeRegion>;

}  // namespace pcmalloc_internal
}  // namespace pcmalloc

#endif  // PCMALLOC_HUGE_REGION_H_
