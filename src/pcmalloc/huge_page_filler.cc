/*
 * Serves page runs from huge pages it already holds, takes them back, and returns free pages to
 * the system. A record is unlinked under its old state, changed, and refiled under the new one,
 * because its list, index and running sums are recomputed from the record itself. TryGet and Put
 * drive that cycle for single runs. ReleasePages drives it in batches: SelectCandidates picks
 * records, ReleaseCandidates releases and refiles them, and passes repeat until the request is met
 * or one yields nothing. UpdateFillerStats then passes the counters to the time series.
 */
#include "pcmalloc/huge_page_filler.h"

#include <algorithm>
#include <bit>

#include "pcmalloc/static_vars.h"

namespace pcmalloc {
namespace pcmalloc_internal {
namespace {

// Broken huge pages and unbroken ones are searched from the first list of huge pages with at
// least one free page.
constexpr size_t kFirstNonFullList = 8;

}  // namespace

HugePageFiller::HugePageFiller(bool separate_few_and_many, MemoryModifyFunction unback,
                               Clock clock)
    : regular_lists_{PageTrackerListsOver(&regular_heads_[0]),
                     PageTrackerListsOver(&regular_heads_[1])},
      donated_lists_(&donated_heads_),
      partial_lists_{PageTrackerListsOver(&partial_heads_[0]),
                     PageTrackerListsOver(&partial_heads_[1])},
      released_lists_{PageTrackerListsOver(&released_heads_[0]),
                      PageTrackerListsOver(&released_heads_[1])},
      separate_few_and_many_(separate_few_and_many),
      stats_tracker_(clock),
      unback_(unback),
      clock_(clock) {}

// With a longest free range of 10 pages and 5 allocations, bit_width(4) is 3, the chunk is 4 and
// the index is 84. An entirely free huge page would land at 2048 or above, past the last list, so
// Put hands such a record back instead of filing it.
size_t HugePageFiller::ListIndex(const PageTracker* pt) {
  // 7 - ceil(log2(allocs)), never below 0: 1 allocation gives 7, 65 and more give 0.
  const size_t allocs = pt->allocs();
  // Zero allocations need the guard: allocs - 1 would wrap to the largest size_t and put the
  // record in chunk 0, among the fullest.
  const size_t log = allocs <= 1 ? 0 : static_cast<size_t>(std::bit_width(allocs - 1));
  // From 129 allocations on log is 8, and 7 - log would wrap without the clamp.
  const size_t chunk = log >= 7 ? 0 : 7 - log;
  return pt->longest_free().raw_num() * 8 + chunk;
}

// Picks the group from the released count. With 100 pages used and 156 free, 0 released files it
// as regular, 40 as partial and 156 as released. The zero test comes first, so a full huge page,
// where both counts are 0, is regular. Filing here also ends donated status for good.
void HugePageFiller::AddToFillerList(PageTracker* pt) {
  pt->set_in_donated_lists(false);
  const size_t d = Density(pt);
  const size_t i = ListIndex(pt);
  if (pt->released_pages() == Length(0)) {
    regular_lists_[d].Add(pt, i);
  } else if (pt->released_pages() < pt->free_pages()) {
    partial_lists_[d].Add(pt, i);
    used_in_partial_[d] += pt->used_pages();
  } else {
    released_lists_[d].Add(pt, i);
    used_in_released_[d] += pt->used_pages();
  }
}

// Finds the list by recomputing the state, density and index used at filing, so it must run before
// the tracker changes; otherwise it would unlink from the wrong list and subtract the wrong used
// count.
void HugePageFiller::RemoveFromFillerList(PageTracker* pt) {
  if (pt->in_donated_lists()) {
    donated_lists_.Remove(pt, pt->longest_free().raw_num());
    return;
  }
  const size_t d = Density(pt);
  const size_t i = ListIndex(pt);
  if (pt->released_pages() == Length(0)) {
    regular_lists_[d].Remove(pt, i);
  } else if (pt->released_pages() < pt->free_pages()) {
    partial_lists_[d].Remove(pt, i);
    used_in_partial_[d] -= pt->used_pages();
  } else {
    released_lists_[d].Remove(pt, i);
    used_in_released_[d] -= pt->used_pages();
  }
}

// Looks for backed room first (regular, then donated) and turns to huge pages with released pages
// last. On a miss nothing has changed and the caller gets a null record.
HugePageFiller::TryGetResult HugePageFiller::TryGet(Length n, size_t objects) {
  const size_t d = separate_few_and_many_ && objects >= kManyObjectsThreshold ? 1 : 0;
  // The lowest index whose range can hold n: for 3 pages the search starts at 24, and 24 to 31 are
  // the exact fits.
  const size_t index = n.raw_num() * 8;
  PageTracker* pt = regular_lists_[d].GetLeast(index);
  // Many-objects requests never take donated huge pages: those keep the few density.
  if (pt == nullptr && d == 0) {
    pt = donated_lists_.GetLeast(n.raw_num());
  }
  if (pt == nullptr) {
    pt = partial_lists_[d].GetLeast(index);
    // GetLeast has already unlinked the record, so the old used count is taken off here, before
    // Get raises it; AddToFillerList adds the new count to whichever group it lands in.
    if (pt != nullptr) used_in_partial_[d] -= pt->used_pages();
  }
  if (pt == nullptr) {
    pt = released_lists_[d].GetLeast(index);
    if (pt != nullptr) used_in_released_[d] -= pt->used_pages();
  }
  if (pt == nullptr) return {nullptr, PageId(0)};

  const PageTracker::Allocation a = pt->Get(n);
  AddToFillerList(pt);
  used_[d] += n;
  // Released pages inside the run now count as used, so they leave the unmapped sum.
  unmapped_ -= a.previously_released;
  UpdateFillerStats();
  return {pt, pt->location().first_page() + Length(a.index)};
}

void HugePageFiller::Contribute(PageTracker* pt, bool donated, size_t objects) {
  const size_t d =
      separate_few_and_many_ && objects >= kManyObjectsThreshold && !donated ? 1 : 0;
  used_[d] += pt->used_pages();
  if (donated) {
    pt->set_in_donated_lists(true);
    donated_lists_.Add(pt, pt->longest_free().raw_num());
  } else {
    // The mark must be set before filing, since AddToFillerList reads it to choose the density.
    pt->set_has_many_objects(d == 1);
    AddToFillerList(pt);
  }
  ++size_;
  UpdateFillerStats();
}

// Frees the run, then either refiles the record or, if the huge page is now empty, gives it up.
// The density comes from the record's mark, not from the objects argument, so the subtraction hits
// the same counter that was raised.
PageTracker* HugePageFiller::Put(PageTracker* pt, PageId p, Length n, size_t objects) {
  (void)objects;
  RemoveFromFillerList(pt);
  pt->Put((p - pt->location().first_page()).raw_num(), n, clock_.now());
  used_[Density(pt)] -= n;
  if (pt->longest_free().raw_num() != kPagesPerHugePage) {
    AddToFillerList(pt);
    UpdateFillerStats();
    return nullptr;
  }

  --size_;
  const Length released = pt->released_pages();
  if (released > Length(0)) {
    // The huge page leaves the filler, and its released pages leave the unmapped sum with it. With
    // 40 pages released, 216 are still backed; a successful release of the whole range credits
    // those 216 to the next ReleasePages call. With all 256 released there is no system call.
    unmapped_ -= released;
    const Length backed = Length(kPagesPerHugePage) - released;
    if (backed > Length(0)) {
      // A broken huge page goes back whole and unbacked. The record is in no list and out of
      // size_, so the filler is consistent while the lock is down.
      pageheap_lock.Unlock();
      const bool ok = unback_(pt->location().start_addr(), kHugePageSize);
      pageheap_lock.Lock();
      if (ok) unaccounted_unmapped_ += backed;
    }
  }
  UpdateFillerStats();
  return pt;
}

// Must run after the lists and counters agree again, as it reads both. The num_ counters hold what
// happened since the last report; they are reported once, added to the totals and cleared. The
// public total accessors add both parts, so their results don't depend on when this runs.
void HugePageFiller::UpdateFillerStats() {
  FillerStats s;
  s.num_pages = used_pages();
  s.free_pages = free_pages();
  s.unmapped_pages = unmapped_;
  s.used_pages_in_subreleased_huge_pages =
      used_pages_in_released() + used_pages_in_partial_released();
  s.regular_huge_pages = NHugePages(regular_lists_[0].size() + regular_lists_[1].size());
  s.donated_huge_pages = NHugePages(donated_lists_.size());
  s.partial_released_huge_pages = NHugePages(partial_lists_[0].size() + partial_lists_[1].size());
  s.released_huge_pages = NHugePages(released_lists_[0].size() + released_lists_[1].size());
  s.num_pages_subreleased = subrelease_stats_.num_pages_subreleased;
  s.num_partial_alloc_pages_subreleased = subrelease_stats_.num_partial_alloc_pages_subreleased;
  s.num_hugepages_broken = subrelease_stats_.num_hugepages_broken;
  stats_tracker_.Report(s);

  SubreleaseStats& st = subrelease_stats_;
  st.total_pages_subreleased += st.num_pages_subreleased;
  st.total_partial_alloc_pages_subreleased += st.num_partial_alloc_pages_subreleased;
  st.total_hugepages_broken += st.num_hugepages_broken;
  st.num_pages_subreleased = Length(0);
  st.num_partial_alloc_pages_subreleased = Length(0);
  st.num_hugepages_broken = HugeLength(0);
}

// ---- Subrelease ----

bool HugePageFiller::CompareForSubrelease(const PageTracker* a, const PageTracker* b) {
  if (a->used_pages() != b->used_pages()) return a->used_pages() < b->used_pages();
  // Records equal in both keys compare false either way, which std::sort and the heap functions
  // require.
  return !a->has_many_objects() && b->has_many_objects();
}

// Calls can be chained over several list groups by passing the returned count on. A call that
// starts with count equal to cap relies on the heap an earlier call built.
template <size_t N>
size_t HugePageFiller::SelectCandidates(PageTracker** candidates, size_t cap, size_t count,
                                        const HintedTrackerListsOver<PageTracker, N>& lists,
                                        size_t start) {
  // Once full, the candidates form a max-heap whose top is the worst candidate held.
  lists.Iter(
      [&](PageTracker* pt) {
        if (count < cap) {
          candidates[count++] = pt;
          // The heap is built once, when the last slot fills; until then order doesn't matter. A
          // single slot needs no heap.
          if (count == cap && cap > 1) {
            std::make_heap(candidates, candidates + count, CompareForSubrelease);
          }
          return;
        }
        // The top is the worst record held, so a record that sorts after it can't belong to the
        // best cap. Otherwise pop_heap moves the top to the last slot, where the new record
        // overwrites it.
        if (CompareForSubrelease(candidates[0], pt)) return;
        std::pop_heap(candidates, candidates + count, CompareForSubrelease);
        candidates[count - 1] = pt;
        std::push_heap(candidates, candidates + count, CompareForSubrelease);
      },
      start);
  return count;
}

// The template is defined in this source file, so callers elsewhere can link only against the two
// list sizes instantiated here.
template size_t HugePageFiller::SelectCandidates(PageTracker**, size_t, size_t,
                                                 const PageTrackerListsOver&, size_t);
template size_t HugePageFiller::SelectCandidates(PageTracker**, size_t, size_t,
                                                 const DonatedTrackerListsOver&, size_t);

// The target is checked between huge pages and ReleaseFree is given no limit, so the result can
// exceed it: a target of 10 may release all 156 backed free pages of the first candidate.
Length HugePageFiller::ReleaseCandidates(PageTracker** candidates, size_t count, Length target) {
  std::sort(candidates, candidates + count, CompareForSubrelease);
  Length released;
  HugeLength broken;
  for (size_t i = 0; i < count && released < target; ++i) {
    PageTracker* pt = candidates[i];
    // A huge page counts as broken on its first turn even when its release calls fail.
    if (pt->unbroken()) ++broken;
    // Refiling follows even when nothing was released, and it moves a donated record to the
    // regular lists.
    RemoveFromFillerList(pt);
    const Length r = pt->ReleaseFree(unback_, clock_.now());
    unmapped_ += r;
    released += r;
    AddToFillerList(pt);
  }
  SubreleaseStats& st = subrelease_stats_;
  st.num_pages_subreleased += released;
  st.num_hugepages_broken += broken;
  if (st.limit_hit) {
    st.total_pages_subreleased_due_to_limit += released;
    st.total_hugepages_broken_due_to_limit += broken;
  }
  return released;
}

// Regular and donated huge pages have no released pages, so unmapped_ belongs wholly to the broken
// ones. Two broken huge pages with 100 and 50 used and 40 and 206 released give 512 - 150 - 246 =
// 116.
Length HugePageFiller::FreePagesInPartialAllocs() const {
  const size_t broken = partial_lists_[0].size() + partial_lists_[1].size() +
                        released_lists_[0].size() + released_lists_[1].size();
  return NHugePages(broken).in_pages() - used_pages_in_released() -
         used_pages_in_partial_released() - unmapped_;
}

// With 600 pages used, 200 free and a recent demand of 700, 100 are releasable. A desired 150 with
// nothing released yet becomes 100, and the other 50 are reported as skipped.
Length HugePageFiller::GetDesiredSubreleasePages(Length desired, Length released,
                                                 SkipSubreleaseIntervals intervals) {
  if (!intervals.SkipSubreleaseEnabled()) return desired;
  // Brings the time series up to date before demand is read from it.
  UpdateFillerStats();
  const Length demand =
      intervals.peak_interval != core::ZeroDuration()
          ? stats_tracker_.GetRecentPeak(intervals.peak_interval)
          : stats_tracker_.GetRecentDemand(intervals.short_interval, intervals.long_interval);
  if (demand == Length(0)) return desired;

  const Length current = used_pages() + free_pages();
  const Length releasable = current > demand ? current - demand : Length(0);
  // The desired amount counts from the start of the release call, so pages already credited are
  // added back.
  const Length new_desired = released + releasable;
  if (new_desired >= desired) return desired;

  const Length free = free_pages();
  const Length kept = free > releasable ? free - releasable : Length(0);
  // Bounded by the free pages that stay behind: in the example above, a desired 1000 reports 100
  // skipped, not 900.
  const Length skipped = std::min(desired - new_desired, kept);
  if (skipped > Length(0)) {
    stats_tracker_.ReportSkippedSubreleasePages(skipped, std::min(demand, current));
  }
  return new_desired;
}

Length HugePageFiller::ReleasePages(Length desired, SkipSubreleaseIntervals intervals,
                                    bool release_partial_alloc_pages, bool hit_limit) {
  if (release_partial_alloc_pages && !hit_limit) {
    desired = std::max(desired, FreePagesInPartialAllocs());
  }
  // Pages that Put released with emptied huge pages count toward this request first, and are
  // cleared so they are credited once.
  Length released = unaccounted_unmapped_;
  if (released > Length(0)) {
    subrelease_stats_.num_pages_subreleased += released;
    unaccounted_unmapped_ = Length(0);
  }
  if (released >= desired) return released;

  if (intervals.SkipSubreleaseEnabled() && !hit_limit) {
    desired = GetDesiredSubreleasePages(desired, released, intervals);
    if (desired <= released) return released;
  }
  subrelease_stats_.limit_hit = hit_limit;

  // The candidate span lives here: a release allocates nothing under the lock.
  PageTracker* candidates[kCandidates];
  while (released < desired) {
    size_t n = SelectCandidates(candidates, kCandidates, 0, partial_lists_[0], kFirstNonFullList);
    n = SelectCandidates(candidates, kCandidates, n, partial_lists_[1], kFirstNonFullList);
    const Length r = ReleaseCandidates(candidates, n, desired - released);
    subrelease_stats_.num_partial_alloc_pages_subreleased += r;
    // Zero means no candidates or only failed releases; another pass would repeat the same work
    // forever.
    if (r == Length(0)) break;
    released += r;
  }
  // Reached only when broken huge pages couldn't meet the request; this loop starts breaking whole
  // ones. A pass holds at most 256 candidates, so a large request may take several.
  while (released < desired) {
    // Indexes 0 to 7 mean a longest free range of 0, so starting at 8 passes over full huge pages.
    size_t n = SelectCandidates(candidates, kCandidates, 0, regular_lists_[0], kFirstNonFullList);
    n = SelectCandidates(candidates, kCandidates, n, regular_lists_[1], kFirstNonFullList);
    // Donated lists are indexed by page count alone; starting at 8 there would miss huge pages
    // whose longest free range is under 8 pages.
    n = SelectCandidates(candidates, kCandidates, n, donated_lists_, 0);
    const Length r = ReleaseCandidates(candidates, n, desired - released);
    if (r == Length(0)) break;
    released += r;
  }
  return released;
}

}  // namespace pcmalloc_internal
}  // namespace pcmalloc
