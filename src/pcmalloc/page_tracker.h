// The record of one huge page inside the huge page filler: which of its 256 pages are allocated
// (a range tracker), which are released to the system (a bitmap), and when its free pages became
// free on average.
//
// Invariants: released_count() is the number of set bits of released_map(); a released page is
// never allocated (taking a run clears the released bits it covers); unbroken() turns false at the
// first successful release and never returns. The record is linked into at most one list of its
// filler. Records come from their owner's record pool; nothing here allocates or locks: callers
// hold pageheap_lock.
#ifndef PCMALLOC_PAGE_TRACKER_H_
#define PCMALLOC_PAGE_TRACKER_H_

#include <cstddef>
#include <cstdint>

#include "pcmalloc/internal/lifetime_predictions.h"
#include "pcmalloc/internal/lifetime_tracker.h"
#include "pcmalloc/internal/linked_list.h"
#include "pcmalloc/internal/range_tracker.h"
#include "pcmalloc/memory_modify_function.h"
#include "pcmalloc/pages.h"

namespace pcmalloc {
namespace pcmalloc_internal {

class PageTracker : public TList<PageTracker>::Elem {
 public:
  // A run placed by Get: its first page index and how many of its pages had been released.
  struct Allocation {
    size_t index;
    Length previously_released;
  };

  // A fresh record of huge page `p`, all pages free and backed, free since `now` (cycle clock).
  PageTracker(HugePage p, bool was_donated, int64_t now)
      : location_(p),
        free_time_sum_(static_cast<uint64_t>(now) * kPagesPerHugePage),
        free_time_weight_(kPagesPerHugePage),
        was_donated_(was_donated) {}
  PageTracker(const PageTracker&) = delete;
  PageTracker& operator=(const PageTracker&) = delete;

  // Places n pages best fit (the caller knows longest_free() >= n); released pages inside the run
  // come back into use.
  Allocation Get(Length n);
  // Frees the n pages from page index `index`, freed at cycle-clock time `now`.
  void Put(size_t index, Length n, int64_t now);
  // Releases every maximal run of free, not yet released pages, one call each; returns the pages
  // released. A failed call leaves its run backed and unmarked.
  Length ReleaseFree(MemoryModifyFunction unback, int64_t now);

  // The mean cycle-clock time at which the free pages became free.
  uint64_t AverageFreeTime() const {
    return free_time_weight_ == 0 ? free_time_sum_ : free_time_sum_ / free_time_weight_;
  }

  HugePage location() const { return location_; }
  Length used_pages() const { return Length(pages_.used()); }
  Length free_pages() const { return Length(kPagesPerHugePage - pages_.used()); }
  Length longest_free() const { return Length(pages_.longest_free()); }
  size_t allocs() const { return pages_.allocs(); }
  bool empty() const { return pages_.used() == 0; }
  Length released_pages() const { return Length(released_count_); }
  bool unbroken() const { return unbroken_; }
  bool was_donated() const { return was_donated_; }
  const Bitmap<kPagesPerHugePage>& used_map() const { return pages_.bits(); }
  const Bitmap<kPagesPerHugePage>& released_map() const { return released_map_; }

  bool in_donated_lists() const { return in_donated_lists_; }
  void set_in_donated_lists(bool v) { in_donated_lists_ = v; }
  bool has_many_objects() const { return has_many_objects_; }
  void set_has_many_objects(bool v) { has_many_objects_ = v; }

  // Kept for the owner of donated huge pages: the pages of the donating run inside this huge page
  // and whether that run was freed while the huge page stayed in use.
  Length abandoned_count() const { return Length(abandoned_count_); }
  void set_abandoned_count(Length n) { abandoned_count_ = static_cast<uint16_t>(n.raw_num()); }
  bool abandoned() const { return abandoned_; }
  void set_abandoned(bool v) { abandoned_ = v; }

  // The lifetime tracking of the span that donated this huge page; kept by the owner and the
  // lifetime-based allocator. Tracks nothing in a fresh record.
  LifetimeTrackerImpl<LifetimeDatabase, LifetimeStats>::Tracker lifetime;

 private:
  HugePage location_;
  uint64_t free_time_sum_;
  uint64_t free_time_weight_;
  uint16_t released_count_ = 0;
  uint16_t abandoned_count_ = 0;
  bool in_donated_lists_ = false;
  bool was_donated_;
  bool abandoned_ = false;
  bool unbroken_ = true;
  RangeTracker<kPagesPerHugePage> pages_;
  Bitmap<kPagesPerHugePage> released_map_;
  bool has_many_objects_ = false;
};

}  // namespace pcmalloc_internal
}  // namespace pcmalloc

#endif  // PCMALLOC_PAGE_TRACKER_H_
