// The huge page filler: packs runs of 1 to 255 pages into partly used huge pages, one PageTracker
// per huge page, and gives free pages inside them back to the system (subrelease).
//
// Each record sits in exactly one list group by its state: regular (nothing released), donated
// (the tail of a large run, nothing taken from it yet), partial (some pages released, some free
// pages still backed) or released (no free page still backed); regular, partial and released
// lists exist per density (few or many objects per span, split at 17 when separation is on). A
// record's list index is its longest free range × 8 plus a chunk of its allocation count, so one
// bitmap search gives the best fit and, among equals, the huge page with the most allocations.
//
// Invariants: used, unmapped, used_in_partial and used_in_released are the sums over the records
// they describe; a record is unfiled before its shape or release state changes and refiled after;
// a huge page keeps its density mark for life, and donated huge pages are of the few density.
//
// Callers hold pageheap_lock for every call. Put drops it only around the release of an emptied,
// partly released huge page, whose record is then in no list and no longer counted in size().
// Nothing here allocates memory.
#ifndef PCMALLOC_HUGE_PAGE_FILLER_H_
#define PCMALLOC_HUGE_PAGE_FILLER_H_

#include <cstddef>
#include <cstdint>

#include "pcmalloc/filler_stats_tracker.h"
#include "pcmalloc/hinted_tracker_lists.h"
#include "pcmalloc/internal/clock.h"
#include "pcmalloc/internal/logging.h"
#include "pcmalloc/memory_modify_function.h"
#include "pcmalloc/page_tracker.h"
#include "pcmalloc/pages.h"
#include "pcmalloc/stats.h"

namespace pcmalloc {
namespace pcmalloc_internal {

// Huge-page counts by state, indexed few objects (0), many objects (1) and total (2).
struct HugePageFillerStats {
  HugeLength fully_released_huge_pages[3];
  HugeLength partially_released_huge_pages[3];
  HugeLength released_huge_pages[3];
  HugeLength total_huge_pages[3];
  HugeLength full_huge_pages[3];
  HugeLength partial_huge_pages[3];
};

namespace huge_page_filler_internal {

// Per-huge-page histograms of the report: free pages, longest free range and allocations - 1,
// for each of seven kinds of huge page. Lives on the printing routine's stack.
class UsageInfo {
 public:
  enum Type {
    kSparseRegular,
    kDenseRegular,
    kDonated,
    kSparsePartialReleased,
    kDensePartialReleased,
    kSparseReleased,
    kDenseReleased,
    kNumTypes,
  };
  static constexpr size_t kBucketCapacity = 24;

  UsageInfo();

  void Record(const PageTracker* pt, Type type);
  void Print(Printer* out) const;
  void Print(PbtxtRegion* hpaa) const;

  // The bucket that value v falls in.
  size_t BucketNum(size_t v) const;

 private:
  void PrintHisto(Printer* out, const uint64_t (&h)[kBucketCapacity], Type type,
                  const char* description, size_t offset) const;
  void PrintHisto(PbtxtRegion* hpaa, const uint64_t (&h)[kBucketCapacity], const char* key,
                  size_t offset) const;

  uint64_t free_page_histo_[kNumTypes][kBucketCapacity] = {};
  uint64_t longest_free_histo_[kNumTypes][kBucketCapacity] = {};
  uint64_t nalloc_histo_[kNumTypes][kBucketCapacity] = {};
  size_t bucket_bounds_[kBucketCapacity];
  size_t buckets_size_ = kBucketCapacity;
};

}  // namespace huge_page_filler_internal

class HugePageFiller {
 public:
  // Spans with at least this many objects are many-objects requests.
  static constexpr size_t kManyObjectsThreshold = 17;
  static constexpr size_t kNumLists = kPagesPerHugePage * 8;

  using PageTrackerLists = HintedTrackerLists<PageTracker, kNumLists>;
  using DonatedTrackerLists = HintedTrackerLists<PageTracker, kPagesPerHugePage>;
  // The filler's own lists, whose heads it keeps apart from their bitmaps.
  using PageTrackerListsOver = HintedTrackerListsOver<PageTracker, kNumLists>;
  using DonatedTrackerListsOver = HintedTrackerListsOver<PageTracker, kPagesPerHugePage>;

  // Where TryGet placed a run: its huge page's record (null when no huge page had room) and its
  // first page.
  struct TryGetResult {
    PageTracker* pt;
    PageId page;
  };

  // `unback` releases a byte range to the system; `clock` stamps free times and epochs.
  HugePageFiller(bool separate_few_and_many, MemoryModifyFunction unback, Clock clock);
  HugePageFiller(const HugePageFiller&) = delete;
  HugePageFiller& operator=(const HugePageFiller&) = delete;

  // n pages (1 to 255) for a span of `objects` objects, from a huge page the filler holds.
  TryGetResult TryGet(Length n, size_t objects);
  // Takes a new record whose first run the caller has already marked.
  void Contribute(PageTracker* pt, bool donated, size_t objects);
  // Frees [p, p + n) of pt's huge page; returns pt when the huge page became empty (the caller
  // then owns the record and the huge page), else null.
  PageTracker* Put(PageTracker* pt, PageId p, Length n, size_t objects);

  // Releases about `desired` free pages to the system and returns the pages released. Huge pages
  // already broken go first, the least used first; with skip-subrelease intervals, releases that
  // recent demand says will be wanted again are declined. `hit_limit` (a memory limit was reached)
  // ignores the intervals and `release_partial_alloc_pages`, which otherwise raises the request
  // to every backed free page of broken huge pages.
  Length ReleasePages(Length desired, SkipSubreleaseIntervals intervals,
                      bool release_partial_alloc_pages, bool hit_limit);
  // The desired release cut down to what recent demand leaves releasable, given the pages
  // already released; reports a declined part to the correctness tracker.
  Length GetDesiredSubreleasePages(Length desired, Length released,
                                   SkipSubreleaseIntervals intervals);
  // Backed free pages of huge pages that are already broken.
  Length FreePagesInPartialAllocs() const;

  void AddToFillerList(PageTracker* pt);
  void RemoveFromFillerList(PageTracker* pt);

  HugeLength size() const { return size_; }
  Length used_pages() const { return used_[0] + used_[1]; }
  Length free_pages() const { return size_.in_pages() - used_pages() - unmapped_; }
  Length unmapped_pages() const { return unmapped_; }
  Length used_pages_in_released() const { return used_in_released_[0] + used_in_released_[1]; }
  Length used_pages_in_partial_released() const {
    return used_in_partial_[0] + used_in_partial_[1];
  }
  // Pages released by Put with a whole emptied huge page, not yet credited to a subrelease.
  Length unaccounted_unmapped() const { return unaccounted_unmapped_; }

  // Since-start totals of subrelease.
  Length total_pages_subreleased() const {
    return subrelease_stats_.total_pages_subreleased + subrelease_stats_.num_pages_subreleased;
  }
  Length total_partial_alloc_pages_subreleased() const {
    return subrelease_stats_.total_partial_alloc_pages_subreleased +
           subrelease_stats_.num_partial_alloc_pages_subreleased;
  }
  HugeLength total_hugepages_broken() const {
    return subrelease_stats_.total_hugepages_broken + subrelease_stats_.num_hugepages_broken;
  }
  Length total_pages_subreleased_due_to_limit() const {
    return subrelease_stats_.total_pages_subreleased_due_to_limit;
  }
  HugeLength total_hugepages_broken_due_to_limit() const {
    return subrelease_stats_.total_hugepages_broken_due_to_limit;
  }

  const FillerStatsTracker& stats_tracker() const { return stats_tracker_; }

  HugePageFillerStats GetStats() const;
  // Free runs as spans, split where the release state changes, aged by the huge page's mean
  // free time. Null arguments are skipped.
  void AddSpanStats(SmallSpanStats* small, LargeSpanStats* large, PageAgeHistograms* ages) const;
  // With `everything`, the histograms and the time series too.
  void Print(Printer* out, bool everything) const;
  void PrintInPbtxt(PbtxtRegion* hpaa) const;

  // A record's list in the 2048-list groups: longest free range × 8 plus 7 - ceil(log2(allocs)),
  // the latter never below 0.
  static size_t ListIndex(const PageTracker* pt);
  // Orders candidates for release: fewer used pages first, then few-objects before many.
  static bool CompareForSubrelease(const PageTracker* a, const PageTracker* b);
  // Adds the records of `lists` from `start` on to `candidates` (capacity `cap`, `count` held),
  // keeping the cap records that sort first; returns the new count.
  template <size_t N>
  static size_t SelectCandidates(PageTracker** candidates, size_t cap, size_t count,
                                 const HintedTrackerListsOver<PageTracker, N>& lists,
                                 size_t start);

 private:
  static constexpr size_t kCandidates = 256;

  struct SubreleaseStats {
    Length total_pages_subreleased;
    Length total_partial_alloc_pages_subreleased;
    Length num_pages_subreleased;
    Length num_partial_alloc_pages_subreleased;
    HugeLength total_hugepages_broken;
    HugeLength num_hugepages_broken;
    bool limit_hit = false;
    Length total_pages_subreleased_due_to_limit;
    HugeLength total_hugepages_broken_due_to_limit;
  };

  size_t Density(const PageTracker* pt) const {
    return separate_few_and_many_ && pt->has_many_objects() ? 1 : 0;
  }
  // Releases free pages of the candidates, least used first, until `target` pages are released.
  Length ReleaseCandidates(PageTracker** candidates, size_t count, Length target);
  // Counts every record in its type's histograms.
  void RecordUsage(huge_page_filler_internal::UsageInfo* usage) const;
  // Feeds a snapshot to the time series and folds the per-update subrelease counters.
  void UpdateFillerStats();

  SubreleaseStats subrelease_stats_;
  // The seven lists' bitmaps and counts lie side by side (constructing them writes a page or two),
  // their heads at the end, written only when used.
  PageTrackerListsOver regular_lists_[2];
  DonatedTrackerListsOver donated_lists_;
  PageTrackerListsOver partial_lists_[2];
  PageTrackerListsOver released_lists_[2];
  Length used_in_released_[2];
  Length used_in_partial_[2];
  bool separate_few_and_many_;
  HugeLength size_;
  Length used_[2];
  Length unmapped_;
  Length unaccounted_unmapped_;
  FillerStatsTracker stats_tracker_;
  MemoryModifyFunction unback_;
  Clock clock_;
  PageTrackerListsOver::Heads regular_heads_[2];
  DonatedTrackerListsOver::Heads donated_heads_;
  PageTrackerListsOver::Heads partial_heads_[2];
  PageTrackerListsOver::Heads released_heads_[2];
};

}  // namespace pcmalloc_internal
}  // namespace pcmalloc

#endif  // PCMALLOC_HUGE_PAGE_FILLER_H_
