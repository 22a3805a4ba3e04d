/*
 * A request passes from the site's prediction to a lifetime region, with one new region added when
 * the present ones cannot hold it. For a real span, tracking starts in the slot record of its
 * first page, and freeing finds the same record again from the page. A shadow span has no slot
 * record: its pages go back through the tracker of the span that really served the request, or
 * directly when nothing will track it. Allocation counters only grow, and Enable relies on that to
 * tell whether a placement was ever made.
 */
#include "pcmalloc/lifetime_based_allocator.h"

#include <new>

namespace pcmalloc {
namespace pcmalloc_internal {

LifetimeBasedRegion::LifetimeBasedRegion(bool is_counterfactual)
    : region_set_(/*use_huge_region_more_often=*/false), is_counterfactual_(is_counterfactual) {}

// Walks the slot arrays for the one covering p's huge page, then divides the offset from the
// region's first page by 128: offset 300 is slot 2. Shadow regions have no array, so their pages
// yield null.
LifetimeTracker::Tracker* LifetimeBasedRegion::SlotOf(PageId p) const {
  const HugePage hp = HugePageContaining(p);
  for (TrackerArray* a = tracker_arrays_.first(); a != nullptr; a = tracker_arrays_.next(a)) {
    if (a->range.contains(hp)) {
      return &a->trackers[(p - a->range.start().first_page()).raw_num() / kSlotPages];
    }
  }
  return nullptr;
}

bool LifetimeBasedRegion::MaybeGet(Length n, PageId* page, bool* from_released,
                                   LifetimeTracker::Tracker** tracker) {
  // Two live spans must not share a record. At 129 pages, starts 0 and 129 fall in slots 0 and 1;
  // at 100 pages, starts 0 and 100 would both be slot 0.
  if (n <= Length(kSlotPages)) Crash(kCrashPlain, __FILE__, __LINE__, "n > kPagesPerHugePage / 2");
  if (!region_set_.MaybeGet(n, page, from_released)) return false;
  ++allocated_;
  allocated_pages_ += n.raw_num();
  if (tracker != nullptr) *tracker = SlotOf(*page);
  return true;
}

bool LifetimeBasedRegion::MaybePut(PageId p, Length n, LifetimeTracker::Tracker** tracker) {
  if (!region_set_.MaybePut(p, n)) return false;
  // Looking the slot up after the pages are freed is fine: it depends only on the address and on
  // slot arrays, which stay in the list.
  if (tracker != nullptr) *tracker = SlotOf(p);
  ++freed_;
  freed_pages_ += n.raw_num();
  return true;
}

void LifetimeBasedRegion::Contribute(HugeRegion* region, TrackerArray* slots) {
  region_set_.Contribute(region);
  if (slots != nullptr) tracker_arrays_.append(slots);
}

// The tracker is given the address of lifetime_database_, which is declared before it and so is
// already built.
LifetimeBasedAllocator::LifetimeBasedAllocator(const LifetimePredictionOptions& opts,
                                               RegionAlloc* region_alloc, Clock clock,
                                               Arena* arena)
    : opts_(opts),
      lifetime_region_(opts.counterfactual()),
      lifetime_tracker_(&lifetime_database_, opts.threshold(), clock),
      region_alloc_(region_alloc),
      enabled_(opts.enabled()) {
  tracker_array_allocator_.Init(arena);
}

bool LifetimeBasedAllocator::AddLifetimeRegion() {
  const bool counterfactual = opts_.counterfactual();
  HugeRange range;
  if (counterfactual) {
    // Naming the range makes this a shadow region. In the other mode the range stays empty, and
    // AllocRegion fills it in.
    range = HugeRange(HugePageContaining(reinterpret_cast<void*>(next_counterfactual_address_)),
                      NHugePages(HugeRegion::kNumHugePages));
    // Advanced before the outcome is known, so a failed attempt skips its address range and no two
    // shadow regions overlap.
    next_counterfactual_address_ += HugeRegion::kRegionBytes;
  }
  HugeRegion* region = region_alloc_->AllocRegion(NHugePages(HugeRegion::kNumHugePages), &range);
  if (region == nullptr) return false;
  LifetimeBasedRegion::TrackerArray* slots = nullptr;
  if (!counterfactual) {
    // Zero records track nothing.
    slots = new (tracker_array_allocator_.New()) LifetimeBasedRegion::TrackerArray();
    // SlotOf finds the array by this range, so it is set before Contribute links the array in.
    slots->range = range;
  }
  lifetime_region_.Contribute(region, slots);
  return true;
}

LifetimeBasedAllocator::AllocationResult LifetimeBasedAllocator::MaybeGet(
    Length n, bool* from_released, LifetimeStats* lifetime) {
  AllocationResult result;
  // Without a site there is nothing to predict from or to time, even under kAlwaysRegion.
  if (lifetime == nullptr) return result;
  result.is_counterfactual = opts_.counterfactual();
  result.lifetime = lifetime;
  if (opts_.strategy() == LifetimePredictionOptions::Strategy::kAlwaysRegion &&
      opts_.enabled()) {
    result.predicted_short_lived = true;
  } else {
    result.predicted_short_lived = lifetime->IsPredictedShortLived();
    // Still handed back with the site, so that whole huge pages can time the span.
    if (!result.predicted_short_lived) return result;
  }

  LifetimeTracker::Tracker* tracker = nullptr;
  // Shadow pages have no slot record to ask for.
  LifetimeTracker::Tracker** want = result.is_counterfactual ? nullptr : &tracker;
  PageId page;
  if (!lifetime_region_.MaybeGet(n, &page, from_released, want)) {
    // One new region, one retry. On failure the result is blank, with a null lifetime, unlike the
    // return above for a site not predicted short-lived, which keeps the site.
    if (!AddLifetimeRegion() || !lifetime_region_.MaybeGet(n, &page, from_released, want)) {
      return AllocationResult();
    }
  }
  result.allocated = true;
  result.page = page;
  if (!result.is_counterfactual) {
    PCMALLOC_CHECK(tracker != nullptr);
    // This is the record that MaybePut will reach through SlotOf when the span is freed.
    tracker->lifetime_ = lifetime;
    tracker->predicted_short_lived_ = result.predicted_short_lived;
    lifetime_tracker_.AddAllocation(tracker, lifetime, result.predicted_short_lived);
  }
  return result;
}

bool LifetimeBasedAllocator::MaybePut(PageId p, Length n) {
  // In counterfactual mode the regions cover invented addresses. A real span whose address
  // happened to match would otherwise free shadow pages.
  if (!places_real_spans()) return false;
  LifetimeTracker::Tracker* stats = nullptr;
  if (!lifetime_region_.MaybePut(p, n, &stats)) return false;
  PCMALLOC_CHECK(stats != nullptr);
  // MaybeGet never attaches a shadow to a slot record; shadows belong to spans served elsewhere.
  PCMALLOC_CHECK(stats->counterfactual_ptr == nullptr);
  lifetime_tracker_.RemoveAllocation(stats);
  return true;
}

void LifetimeBasedAllocator::MaybePutTracker(LifetimeTracker::Tracker* stats, Length n) {
  PCMALLOC_CHECK(stats != nullptr);
  if (stats->counterfactual_ptr != nullptr) {
    // n must be the length the shadow was allocated with, since it is freed with the same length
    // as the real span.
    lifetime_region_.MaybePut(PageIdContaining(stats->counterfactual_ptr), n, nullptr);
    // Cleared so that this record cannot free the shadow pages a second time.
    stats->counterfactual_ptr = nullptr;
  }
  lifetime_tracker_.RemoveAllocation(stats);
}

void LifetimeBasedAllocator::DropCounterfactual(const AllocationResult& result, Length n) {
  // Real or unallocated results pass through untouched, so a caller need not sort them out first.
  if (result.allocated && result.is_counterfactual) {
    lifetime_region_.MaybePut(result.page, n, nullptr);
  }
}

bool LifetimeBasedAllocator::Enable(const LifetimePredictionOptions& opts) {
  if (opts_.enabled() && !opts.enabled()) return false;
  // The tracker received the threshold at construction and is not told of a new one here.
  // allocated() is a running total, so freeing every span does not make a switch possible again.
  if (opts.threshold() != opts_.threshold() || lifetime_region_.allocated() > 0) return false;
  lifetime_region_.set_counterfactual(opts.counterfactual());
  opts_ = opts;
  // Pairs with the relaxed load in enabled(), which runs without the lock; opts_ itself is for
  // callers holding it.
  __atomic_store_n(&enabled_, opts.enabled(), __ATOMIC_RELAXED);
  return true;
}

LifetimeBasedAllocator::Stats LifetimeBasedAllocator::GetStats() const {
  Stats s;
  s.opts = opts_;
  s.expired_lifetimes = lifetime_tracker_.expired_lifetimes();
  s.overestimated_lifetimes = lifetime_tracker_.overestimated_lifetimes();
  s.short_lived_predictions = lifetime_tracker_.short_lived_predictions();
  s.long_lived_predictions = lifetime_tracker_.long_lived_predictions();
  // Running totals: the spans now live are allocated minus freed.
  s.allocated = lifetime_region_.allocated();
  s.freed = lifetime_region_.freed();
  s.allocated_pages = lifetime_region_.allocated_pages();
  s.freed_pages = lifetime_region_.freed_pages();
  s.database_size = lifetime_database_.size();
  s.database_evictions = lifetime_database_.evictions();
  return s;
}

void LifetimeBasedAllocator::Print(Printer* out) const {
  if (!opts_.enabled()) {
    out->Append("HugePageAware: Lifetime-based allocations disabled.\n");
    return;
  }
  const Stats s = GetStats();
  out->Append("HugePageAware: *** Lifetime-based regions: ***\n");
  // The braces turn the uint64_t counters into the size_t that %zu expects, and would not compile
  // if that narrowed.
  out->AppendFormatted(
      "HugePageAware: Predictions: %zu short / %zu long lived (%zu expired, %zu overestimated)\n",
      size_t{s.short_lived_predictions}, size_t{s.long_lived_predictions},
      size_t{s.expired_lifetimes}, size_t{s.overestimated_lifetimes});
  // The options print themselves inside the parentheses, in the middle of this output line.
  out->Append("HugePageAware: Lifetime-based allocations (");
  opts_.Print(out);
  out->AppendFormatted("): Threshold = %.2fs, %zu stack traces (%zu evicted)\n",
                       core::ToDoubleSeconds(opts_.threshold()), s.database_size,
                       size_t{s.database_evictions});
  out->AppendFormatted(
      "LifetimeBasedRegion: %ld allocated (%ld pages), %ld freed (%ld pages) in lifetime "
      "region.\n",
      static_cast<long>(s.allocated), static_cast<long>(s.allocated_pages),
      static_cast<long>(s.freed), static_cast<long>(s.freed_pages));
  out->Append("\n");
}

void LifetimeBasedAllocator::PrintInPbtxt(PbtxtRegion* region) const {
  PbtxtRegion sub = region->CreateSubRegion("lifetime_based_allocator_stats");
  // Written in either state, so that a reader can tell a disabled allocator from absent data; the
  // other fields appear only when enabled.
  sub.PrintBool("enabled", opts_.enabled());
  if (!opts_.enabled()) return;
  const Stats s = GetStats();
  const auto i64 = [](uint64_t v) { return static_cast<int64_t>(v); };
  sub.PrintBool("counterfactual", opts_.counterfactual());
  sub.PrintI64("threshold_ms", core::ToInt64Milliseconds(opts_.threshold()));
  sub.PrintI64("num_predicted_short_lived", i64(s.short_lived_predictions));
  sub.PrintI64("num_predicted_long_lived", i64(s.long_lived_predictions));
  sub.PrintI64("num_expired", i64(s.expired_lifetimes));
  sub.PrintI64("num_overestimated", i64(s.overestimated_lifetimes));
  sub.PrintI64("database_size", i64(s.database_size));
  sub.PrintI64("database_evicted_count", i64(s.database_evictions));
  sub.PrintI64("lifetime_region_allocated", i64(s.allocated));
  sub.PrintI64("lifetime_region_allocated_pages", i64(s.allocated_pages));
  sub.PrintI64("lifetime_region_freed", i64(s.freed));
  sub.PrintI64("lifetime_region_freed_pages", i64(s.freed_pages));
}

}  // namespace pcmalloc_internal
}  // namespace pcmalloc
