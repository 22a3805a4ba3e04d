/*
 * Turns requests for runs of pages into spans and takes them back, moving memory between a filler,
 * huge regions, lifetime regions, a cache of huge pages and the allocator that obtains address
 * space. An allocation picks a source by length and by how much slack is outstanding, then ends in
 * Finalize, which records the span. Freeing has no record of that choice: Delete works it out
 * again from the page map's huge page slots and by asking the regions in turn. Those slots must
 * therefore be set or cleared whenever a huge page changes hands, and the donation counters must
 * move with them.
 */
#include "pcmalloc/huge_page_aware_allocator.h"

#include <new>

#include "core/base/internal/cycleclock.h"
#include "core/base/internal/spinlock.h"
#include "core/debugging/stacktrace.h"
#include "pcmalloc/experiments.h"
#include "pcmalloc/internal/environment.h"
#include "pcmalloc/page_allocator.h"
#include "pcmalloc/parameters.h"
#include "pcmalloc/static_vars.h"
#include "pcmalloc/system_alloc.h"

namespace pcmalloc {
namespace pcmalloc_internal {
namespace huge_page_allocator_internal {
namespace {

// Requests up to this many pages are small and go to the filler.
constexpr Length kHpaaMaxSmallPages(kPagesPerHugePage / 2);
// Requests above this many pages (1 GiB) take whole huge pages at once.
constexpr Length kHpaaMaxLargePages(HugeRegion::kNumPages);
// Outstanding slack below which no huge region is opened (64 MiB).
constexpr Length kHpaaRegionSlackThreshold((size_t{64} << 20) >> kPageShift);

// Releases nothing: a shadow region's addresses were never obtained from the system and may
// belong to anything else in the process.
bool ShadowRegionRelease(void*, size_t) { return true; }

double HpaaCycleClockFrequency() { return core::base_internal::CycleClock::Frequency(); }

int64_t HpaaCycleClockNow() { return core::base_internal::CycleClock::Now(); }

// Rounds up to whole huge pages: with 256 pages in each, 300 pages give (300 + 255) / 256 = 2,
// while 256 pages give exactly 1.
HugeLength HugePagesCovering(Length n) {
  return NHugePages((n.raw_num() + kPagesPerHugePage - 1) / kPagesPerHugePage);
}

// The pages of an n-page span of whole huge pages that lie in its last huge page.
Length PagesInLastHugepage(Length n) {
  // For 300 pages this is 300 - (2 - 1) * 256 = 44. An exact multiple such as 512 yields 256, not
  // 0, so callers test for a remainder before they treat the last huge page as shared.
  return n - (HugePagesCovering(n) - NHugePages(1)).in_pages();
}

// The values are positional and must follow the field order of HugePageAwareEnvironment. The two
// release functions differ on purpose: the filler and the regions release with the lock held
// throughout, while the cache gets the variant that drops it.
HugePageAwareEnvironment ProcessEnvironment() {
  return {&Static::pagemap(),
          nullptr,
          MemoryModifyFunction(SystemRelease),
          MemoryModifyFunction(HugePageAwareAllocator::UnbackWithoutLock),
          Clock{HpaaCycleClockNow, HpaaCycleClockFrequency},
          nullptr};
}

}  // namespace

HugePageAwareAllocator::HugePageAwareAllocator(const HugePageAwareAllocatorOptions& options)
    : HugePageAwareAllocator(options, ProcessEnvironment()) {}

// Members are initialised in declaration order, so vm_allocator_ and alloc_ are built before
// virtual_allocator_, release_ and clock_ have values. The helpers given *this merely store the
// reference here; address space must not be requested through them until construction has
// finished.
HugePageAwareAllocator::HugePageAwareAllocator(const HugePageAwareAllocatorOptions& options,
                                               const HugePageAwareEnvironment& env)
    : PageAllocatorInterface("HugePageAware", env.pagemap, options.tag, env.clock.now),
      filler_(options.separate_allocs_for_few_and_many_objects_spans, env.release, env.clock),
      regions_(options.use_huge_region_more_often),
      vm_allocator_(*this),
      alloc_(vm_allocator_, metadata_allocator_, env.clock),
      cache_(&alloc_, metadata_allocator_, env.cache_release, env.clock),
      virtual_allocator_(env.virtual_allocator),
      release_(env.release),
      clock_(env.clock),
      limiter_(env.limiter),
      lifetime_region_alloc_(*this),
      lifetime_allocator_(options.lifetime_options, &lifetime_region_alloc_, env.clock,
                          &Static::arena()) {
  // Both record allocators need their arena before the first PageTracker or HugeRegion is created,
  // so this comes before any allocation can run.
  tracker_allocator_.Init(&Static::arena());
  region_allocator_.Init(&Static::arena());
}

std::pair<void*, size_t> HugePageAwareAllocator::VirtualMemoryAllocator::operator()(
    size_t bytes, size_t alignment) {
  std::pair<void*, size_t> r = hpaa_.virtual_allocator_ != nullptr
                                   ? (*hpaa_.virtual_allocator_)(bytes, alignment)
                                   : SystemAlloc(bytes, alignment, hpaa_.tag_);
  // A refusal is passed on unchanged, and the page map is not asked to cover a null address.
  if (r.first == nullptr) return r;
  // Address space the page map cannot describe is never handed out: it stays reserved, unused.
  if (!hpaa_.pagemap_->Ensure(PageIdContaining(r.first), Length(r.second >> kPageShift))) {
    return {nullptr, 0};
  }
  return r;
}

// Serves two kinds of caller, told apart by *range on entry. An invalid range asks for n huge
// pages of real address space, and *range receives them; a valid one is used as it stands and n is
// ignored. On failure the result is null and *range stays invalid.
HugeRegion* HugePageAwareAllocator::RegionAllocImpl::AllocRegion(HugeLength n,
                                                                 HugeRange* range) {
  // A range named by the caller is a shadow: its region must never release anything.
  const bool shadow = range->valid();
  if (!shadow) {
    *range = hpaa_.alloc_.Get(n);
    if (!range->valid()) return nullptr;
  }
  const MemoryModifyFunction release =
      shadow ? MemoryModifyFunction(ShadowRegionRelease) : hpaa_.release_;
  // The release function chosen above is fixed for the region's lifetime, so a shadow region
  // cannot later start releasing real memory.
  return new (hpaa_.region_allocator_.New()) HugeRegion(*range, release, hpaa_.clock_);
}

void* HugePageAwareAllocator::ArenaMetadataAllocator::operator()(size_t bytes) {
  return Static::arena().Alloc(bytes, std::align_val_t{8});
}

// The lock must be held on entry and is held again on return, even when the release fails. Other
// threads can allocate and free in between, so allocator state read before a call that may end up
// here can be stale afterwards.
bool HugePageAwareAllocator::UnbackWithoutLock(void* start, size_t bytes) {
  pageheap_lock.Unlock();
  const bool ok = SystemRelease(start, bytes);
  pageheap_lock.Lock();
  return ok;
}

// With no limiter in the environment and no page allocator in the process yet, there is no limit
// to enforce and the call does nothing.
void HugePageAwareAllocator::ShrinkToUsageLimit(Length n) {
  PageAllocator* limiter = limiter_ != nullptr ? limiter_ : Static::page_allocator();
  if (limiter != nullptr) limiter->ShrinkToUsageLimit(n);
}

Span* HugePageAwareAllocator::New(Length n, size_t objects_per_span) {
  PCMALLOC_CHECK(n > Length(0));
  bool from_released;
  Span* span = LockAndAlloc(n, objects_per_span, &from_released);
  // Runs after LockAndAlloc has dropped the lock. It hints that the start of the span is about to
  // be written, and a prefetch does not fault even if the page is not backed.
  if (span != nullptr) __builtin_prefetch(span->start_address(), 1, 3);
  return span;
}

Span* HugePageAwareAllocator::LockAndAlloc(Length n, size_t objects, bool* from_released) {
  LifetimeStats* lifetime = nullptr;
  // The stack is captured and looked up before the lock is taken, which keeps the unwinding out of
  // the critical section. Just the middle range, 129 to 131072 pages, is looked up, because
  // AllocLarge is the one path that uses the result.
  if (lifetime_allocator_.enabled() && n > kHpaaMaxSmallPages && n <= kHpaaMaxLargePages) {
    LifetimeDatabase::Key key;
    key.depth = core::GetStackTrace(key.stack, LifetimeDatabase::kMaxStackDepth, 1);
    lifetime = lifetime_allocator_.lifetime_database().LookupOrAddLifetimeStats(&key);
  }
  PageHeapLockHolder h(&pageheap_lock);
  // The records of the span (and of a new huge page or region) come from the arena: with the
  // address space used up, pages left in huge pages could be given out only to crash for want of
  // them, so the allocation fails as the system's refusal of pages does.
  if (!Static::arena().Reserve()) return nullptr;
  if (n <= kHpaaMaxSmallPages) {
    const HugePageFiller::TryGetResult got = filler_.TryGet(n, objects);
    if (got.pt != nullptr) {
      *from_released = false;
      return Finalize(n, objects, got.page);
    }
    // No partly used huge page had room, so one fresh huge page is taken and its remainder is
    // shared through the filler.
    const HugeRange r = cache_.Get(NHugePages(1), from_released);
    if (!r.valid()) return nullptr;
    // Finalize applies the limit again, but doing it here matters: the new huge page is not in the
    // filler yet, so shrinking cannot break it up before the n pages are taken from it.
    ShrinkToUsageLimit(n);
    return Finalize(n, objects, AllocAndContribute(r.start(), n, objects, false));
  }
  if (n <= kHpaaMaxLargePages) {
    bool kept = false;
    Span* span = AllocLarge(n, objects, from_released, lifetime, &kept);
    // A span that nothing times gives the lookup's reference back at once.
    if (lifetime != nullptr && !kept) {
      lifetime_allocator_.lifetime_database().RemoveLifetimeStatsReference(lifetime);
    }
    return span;
  }
  return AllocRawHugepages(n, objects, from_released);
}

// The common last step of every successful allocation; the pages must already be reserved in their
// source. The limit is applied last, when the page map and the statistics already account for the
// span. Delete undoes the recording.
Span* HugePageAwareAllocator::Finalize(Length n, size_t, PageId page) {
  Span* span = Static::span_allocator().New();
  span->Init(page, n);
  pagemap_->Set(page, span);
  info_.RecordAlloc(page, n);
  ShrinkToUsageLimit(n);
  return span;
}

// Builds the filler record for huge page p with its first n pages already taken, and returns where
// they start. The pages are taken before Contribute, so the filler first sees the huge page with
// its true free space. For a donation, n is the donor's share of the last huge page, 44 for a
// 300-page span, and is remembered as the count to add to abandoned_pages_ if the donor leaves
// first.
PageId HugePageAwareAllocator::AllocAndContribute(HugePage p, Length n, size_t objects,
                                                  bool donated) {
  PCMALLOC_CHECK(p.start_addr() != nullptr);
  PageTracker* pt = new (tracker_allocator_.New()) PageTracker(p, donated, clock_.now());
  if (donated) pt->set_abandoned_count(n);
  const PageTracker::Allocation a = pt->Get(n);
  pagemap_->SetHugepage(p, pt);
  filler_.Contribute(pt, donated, objects);
  return p.first_page() + Length(a.index);
}

Span* HugePageAwareAllocator::SpanOfHugepages(HugeRange r, Length n, size_t objects) {
  // Delete looks up the slot of the span's first huge page to decide whether the filler owns it,
  // so a stale tracker must not remain there. If the span fits in one huge page, the donation
  // below fills this same slot again.
  pagemap_->SetHugepage(r.start(), nullptr);
  if (n % Length(kPagesPerHugePage) == Length(0)) {
    // The slot of the last huge page is read too, when lifetime tracking looks for a donation, so
    // it is cleared when nothing is donated.
    pagemap_->SetHugepage(r.end() - NHugePages(1), nullptr);
    return Finalize(n, objects, r.start().first_page());
  }
  ++donated_huge_pages_;
  // The returned page is not needed: the donor's share has to start at the beginning of the last
  // huge page, which is where Delete gives it back.
  AllocAndContribute(r.end() - NHugePages(1), PagesInLastHugepage(n), objects, true);
  Span* span = Finalize(n, objects, r.start().first_page());
  // Delete needs this flag for a donor of fewer than 256 pages, whose first huge page is also the
  // donated one and looks like that of any small span.
  span->set_donated(true);
  return span;
}

Span* HugePageAwareAllocator::AllocRawHugepages(Length n, size_t objects, bool* from_released) {
  const HugeRange r = cache_.Get(HugePagesCovering(n), from_released);
  if (!r.valid()) return nullptr;
  return SpanOfHugepages(r, n, objects);
}

// Falls back to whole huge pages while keeping the lifetime prediction alive where possible. The
// donated huge page's tracker carries the timing, so its slot is looked up through the span's last
// page. Whenever no tracker takes over, a shadow placement is given back at once, since nothing
// would free it later.
Span* HugePageAwareAllocator::AllocRawHugepagesAndMaybeTrackLifetime(
    Length n, size_t objects, const LifetimeBasedAllocator::AllocationResult& lifetime,
    bool* from_released, bool* lifetime_kept) {
  Span* span = AllocRawHugepages(n, objects, from_released);
  if (span == nullptr) {
    lifetime_allocator_.DropCounterfactual(lifetime, n);
    return nullptr;
  }
  PageTracker* pt = tracker(HugePageContaining(span->first_page() + n - Length(1)));
  if (pt != nullptr && pt->in_donated_lists() && lifetime.lifetime != nullptr) {
    pt->lifetime.lifetime_ = lifetime.lifetime;
    pt->lifetime.predicted_short_lived_ = lifetime.predicted_short_lived;
    // Remembering the shadow address ties it to the real span, so both can be ended together when
    // the donor is freed.
    if (lifetime.allocated && lifetime.is_counterfactual) {
      pt->lifetime.counterfactual_ptr = lifetime.page.start_addr();
    }
    lifetime_allocator_.lifetime_tracker().AddAllocation(&pt->lifetime, lifetime.lifetime,
                                                         lifetime.predicted_short_lived);
    *lifetime_kept = true;
  } else {
    lifetime_allocator_.DropCounterfactual(lifetime, n);
  }
  return span;
}

// Expects n between 129 and 131072 pages and tries the sources that waste least first. Exact
// multiples of 256 leave no remainder and take whole huge pages directly; lengths below 256 may
// still fit in the filler. Then come lifetime placement, existing regions, and finally a choice
// between a donation and a new region.
Span* HugePageAwareAllocator::AllocLarge(Length n, size_t objects, bool* from_released,
                                         LifetimeStats* lifetime, bool* lifetime_kept) {
  if (n % Length(kPagesPerHugePage) == Length(0)) {
    return AllocRawHugepages(n, objects, from_released);
  }
  if (n < Length(kPagesPerHugePage)) {
    const HugePageFiller::TryGetResult got = filler_.TryGet(n, objects);
    if (got.pt != nullptr) {
      *from_released = false;
      return Finalize(n, objects, got.page);
    }
  }
  const LifetimeBasedAllocator::AllocationResult placed =
      lifetime_allocator_.MaybeGet(n, from_released, lifetime);
  // A counterfactual result does not serve the request: the search goes on, and placed is carried
  // along until it is either attached to a tracker or dropped.
  if (placed.allocated && !placed.is_counterfactual) {
    *lifetime_kept = true;
    return Finalize(n, objects, placed.page);
  }
  PageId page;
  if (regions_.MaybeGet(n, &page, from_released)) {
    // Spans in huge regions are not timed: their shadow pages go back at once.
    lifetime_allocator_.DropCounterfactual(placed, n);
    return Finalize(n, objects, page);
  }

  const Length slack = info_.slack();
  const Length small = info_.small();
  const bool more_often = regions_.UseHugeRegionMoreOften();
  const Length donated = more_often ? slack + abandoned_pages_ : slack;
  // With 8 KiB pages the threshold is 8192 pages. Slack of 5000 with 4000 abandoned pages opens a
  // region when regions are used more often, since 9000 passes; otherwise 5000 falls short and the
  // span takes whole huge pages. The ordinary mode also requires slack to be at least as large as
  // the small-span total.
  if (donated < kHpaaRegionSlackThreshold || (!more_often && slack < small)) {
    return AllocRawHugepagesAndMaybeTrackLifetime(n, objects, placed, from_released,
                                                  lifetime_kept);
  }
  const HugeRange r = alloc_.Get(NHugePages(HugeRegion::kNumHugePages));
  // Address space for a full region may be refused where the few huge pages of this request can
  // still be had, so failure falls back. The shadow placement is dropped after this check because
  // the fallback may still track it.
  if (!r.valid()) {
    return AllocRawHugepagesAndMaybeTrackLifetime(n, objects, placed, from_released,
                                                  lifetime_kept);
  }
  lifetime_allocator_.DropCounterfactual(placed, n);
  HugeRegion* region = new (region_allocator_.New()) HugeRegion(r, release_, clock_);
  regions_.Contribute(region);
  // An empty region can hold any n accepted here, so this must succeed; it also sets page and
  // from_released.
  PCMALLOC_CHECK(regions_.MaybeGet(n, &page, from_released));
  return Finalize(n, objects, page);
}

Span* HugePageAwareAllocator::NewAligned(Length n, Length align, size_t objects_per_span) {
  // New takes the lock itself, so this hand-over has to happen before the lock is acquired below.
  if (align <= Length(1)) return New(n, objects_per_span);
  PageHeapLockHolder h(&pageheap_lock);
  if (!Static::arena().Reserve()) return nullptr;  // as in LockAndAlloc
  bool from_released;
  if (align <= Length(kPagesPerHugePage)) return AllocRawHugepages(n, objects_per_span, &from_released);
  // Whole huge pages enough to hold an aligned run of n pages wherever the run lands.
  const HugeLength align_hp = NHugePages(align.raw_num() / kPagesPerHugePage);
  const HugeLength need = HugePagesCovering(n);
  // With n = 300 and align = 1024, need is 2 and align_hp is 4, so 5 huge pages are requested. If
  // they start at index 6, first is (6 + 3) & ~3 = 8, head is 2 and tail is 5 - 2 - 2 = 1. The
  // mask works for power-of-two alignments.
  const HugeRange r = cache_.Get(need + align_hp - NHugePages(1), &from_released);
  if (!r.valid()) return nullptr;
  const uintptr_t mask = align_hp.raw_num() - 1;
  const HugePage first((r.start().index() + mask) & ~mask);
  const HugeLength head = first - r.start();
  const HugeLength tail = r.len() - head - need;
  if (head > NHugePages(0)) cache_.Release(HugeRange(r.start(), head));
  if (tail > NHugePages(0)) cache_.Release(HugeRange(first + need, tail));
  return SpanOfHugepages(HugeRange(first, need), n, objects_per_span);
}

// Expects a tracker that the filler has already given up. One released page is enough to make the
// whole huge page count as unbacked, so it does not enter the cache as backed memory. The tracker
// is deleted last because its location and released count are read first.
void HugePageAwareAllocator::ReleaseHugepage(PageTracker* pt) {
  const HugePage hp = pt->location();
  pagemap_->SetHugepage(hp, nullptr);
  if (pt->released_pages() != Length(0)) {
    cache_.ReleaseUnbacked(HugeRange(hp, NHugePages(1)));
  } else {
    cache_.Release(HugeRange(hp, NHugePages(1)));
  }
  tracker_allocator_.Delete(pt);
}

// Finds the owner by elimination: a tracker on the first huge page means the filler, then the
// regions and the lifetime regions are asked, and what is left is a run of whole huge pages.
// Length, address and donated flag are copied first because the span record is deleted before the
// pages are returned.
void HugePageAwareAllocator::Delete(Span* span, size_t objects_per_span) {
  const PageId p = span->first_page();
  const Length n = span->num_pages();
  const HugePage hp = HugePageContaining(p);
  info_.RecordFree(p, n);
  const bool was_donated = span->donated();
  Static::span_allocator().Delete(span);
  pagemap_->Set(p, nullptr);

  if (PageTracker* pt = tracker(hp); pt != nullptr) {
    // The donor's lifetime ends with its own free, whether or not its huge page empties: the
    // tracking (and a shadow allocation of n pages) must not wait for the small spans beside it.
    if (was_donated) lifetime_allocator_.MaybePutTracker(&pt->lifetime, n);
    // Put hands back the tracker when this free empties the huge page, which then leaves the
    // filler. Any other result means that other spans still live there and the tracker stays in
    // use.
    if (filler_.Put(pt, p, n, objects_per_span) == pt) {
      if (pt->was_donated()) {
        --donated_huge_pages_;
        // Abandoned means the donor was freed earlier and its pages were added to
        // abandoned_pages_. The last small span to go takes the same count off again, for instance
        // the 44 added for a 300-page donor.
        if (pt->abandoned()) {
          abandoned_pages_ -= pt->abandoned_count();
          pt->set_abandoned(false);
        }
      }
      lifetime_allocator_.MaybePutTracker(&pt->lifetime, n);
      ReleaseHugepage(pt);
    } else if (was_donated) {
      abandoned_pages_ += pt->abandoned_count();
      pt->set_abandoned(true);
    }
    return;
  }
  if (regions_.MaybePut(p, n)) return;
  if (lifetime_allocator_.MaybePut(p, n)) return;

  HugeLength hl = HugePagesCovering(n);
  if (n % Length(kPagesPerHugePage) != Length(0)) {
    const HugePage last = hp + hl - NHugePages(1);
    PageTracker* pt = tracker(last);
    // The donor's own pages have kept the last huge page in the filler until now, so its tracker
    // must still exist.
    PCMALLOC_CHECK(pt != nullptr);
    lifetime_allocator_.MaybePutTracker(&pt->lifetime, n);
    if (filler_.Put(pt, last.first_page(), PagesInLastHugepage(n), objects_per_span) == pt) {
      --donated_huge_pages_;
      // A partly unbacked last huge page goes back alone and leaves the range. An intact one loses
      // its tracker and stays in hl, so the run returns to the cache in one piece: a 300-page span
      // gives back 2 huge pages, or 1 if the last one is handled separately or kept by small
      // spans.
      if (pt->released_pages() != Length(0)) {
        ReleaseHugepage(pt);
        --hl;
      } else {
        pagemap_->SetHugepage(last, nullptr);
        tracker_allocator_.Delete(pt);
      }
    } else {
      abandoned_pages_ += pt->abandoned_count();
      pt->set_abandoned(true);
      --hl;
    }
  }
  if (hl > NHugePages(0)) cache_.Release(HugeRange(hp, hl));
}

Length HugePageAwareAllocator::ReleaseAtLeastNPages(Length num_pages, PageReleaseReason reason) {
  // Cached huge pages go first because releasing them breaks up no huge page in use. The target is
  // rounded up, so a request for 300 pages asks for 2 huge pages and can release 512.
  Length released =
      cache_.ReleaseCachedPages(HugePagesCovering(num_pages)).in_pages();
  if (Parameters::hpaa_subrelease() && released < num_pages) {
    // A requested release is not second-guessed by recent demand: right after demand drops, the
    // skip-subrelease window would otherwise decline every free page the filler holds.
    const SkipSubreleaseIntervals intervals =
        reason == PageReleaseReason::kRequested
            ? SkipSubreleaseIntervals{}
            : SkipSubreleaseIntervals{Parameters::filler_skip_subrelease_interval(),
                                      Parameters::filler_skip_subrelease_short_interval(),
                                      Parameters::filler_skip_subrelease_long_interval()};
    // Reached when the cache fell short, so the subtraction cannot wrap. This step may unback
    // parts of huge pages that still hold spans.
    released += filler_.ReleasePages(num_pages - released, intervals,
                                     Parameters::release_partial_alloc_pages(),
                                     /*hit_limit=*/false);
  }
  // Regions release whatever they can even if the target has been met, so the result can exceed
  // num_pages; it can also fall short.
  if (regions_.UseHugeRegionMoreOften()) released += regions_.Release().in_pages();
  info_.RecordRelease(num_pages, released);
  return released;
}

BackingStats HugePageAwareAllocator::stats() const {
  BackingStats s;
  const BackingStats region = regions_.stats();
  s.system_bytes = alloc_.system().in_bytes();
  s.free_bytes = region.free_bytes + cache_.size().in_bytes() + filler_.free_pages().in_bytes();
  // Address space that alloc_ holds but has not given out counts as unmapped. Partly unbacked huge
  // pages in the filler and regions add their own share.
  s.unmapped_bytes = (alloc_.system() - alloc_.used()).in_bytes() + region.unmapped_bytes +
                     filler_.unmapped_pages().in_bytes();
  // Shadow regions hold no memory.
  if (lifetime_allocator_.places_real_spans()) {
    const BackingStats lifetime = lifetime_allocator_.region_stats();
    s.free_bytes += lifetime.free_bytes;
    s.unmapped_bytes += lifetime.unmapped_bytes;
  }
  return s;
}

void HugePageAwareAllocator::AddAllSpanStats(SmallSpanStats* small, LargeSpanStats* large,
                                             PageAgeHistograms* ages) {
  alloc_.AddSpanStats(small, large, ages);
  filler_.AddSpanStats(small, large, ages);
  regions_.AddSpanStats(small, large, ages);
  cache_.AddSpanStats(small, large, ages);
}

void HugePageAwareAllocator::GetSmallSpanStats(SmallSpanStats* result) {
  // The components add to what they are given, so the result is cleared first; a null result is
  // passed through to them.
  if (result != nullptr) *result = SmallSpanStats();
  AddAllSpanStats(result, nullptr, nullptr);
}

void HugePageAwareAllocator::GetLargeSpanStats(LargeSpanStats* result) {
  if (result != nullptr) *result = LargeSpanStats();
  AddAllSpanStats(nullptr, result, nullptr);
}

uint64_t HugePageAwareAllocator::RegionSetUsage(const HugeRegionSet<HugeRegion>& set,
                                                ComponentUsage* u) {
  uint64_t total = 0;
  *u = {0, 0, 0};
  // Backed pages without a span are free and the unbacked rest is unmapped; used is what remains,
  // so the three parts sum to the returned total.
  for (const HugeRegion* r = set.first(); r != nullptr; r = set.next(r)) {
    total += r->location().byte_len();
    u->free += r->backed().in_bytes() - r->used_pages().in_bytes();
    u->unmapped += HugeRegion::kRegionBytes - r->backed().in_bytes();
  }
  u->used = total - u->free - u->unmapped;
  return total;
}

// Splits the address space so that each layer reports what the layers above it have not claimed.
// Pages flow from alloc_ through the cache to the filler, so totals of an outer layer include the
// inner ones and are subtracted.
HugePageAwareAllocator::Breakdown HugePageAwareAllocator::ComputeBreakdown() const {
  Breakdown b;
  const uint64_t filler_bytes = filler_.size().in_bytes();
  b.filler.unmapped = filler_.unmapped_pages().in_bytes();
  b.filler.free = filler_bytes - (filler_.used_pages() + filler_.unmapped_pages()).in_bytes();
  b.filler.used = filler_bytes - b.filler.free - b.filler.unmapped;

  const uint64_t region_total = RegionSetUsage(regions_, &b.region);
  b.lifetime = {0, 0, 0};
  uint64_t lifetime_total = 0;
  if (lifetime_allocator_.places_real_spans()) {
    lifetime_total = RegionSetUsage(lifetime_allocator_.lifetime_region().regions(), &b.lifetime);
  }

  // Usage covers huge pages the cache has given out, including those now in the filler. With 10
  // given out and 6 in the filler, the 4 left belong to spans of whole huge pages.
  b.cache.used = (cache_.usage() - filler_.size()).in_bytes();
  b.cache.free = cache_.size().in_bytes();
  b.cache.unmapped = 0;

  // Regions draw on alloc_ directly, bypassing the cache, so their length is taken off here.
  // Shadow regions were never drawn from it, which is why lifetime_total stays 0 for them.
  b.alloc.used = (alloc_.used() - cache_.usage() - cache_.size()).in_bytes() - region_total -
                 lifetime_total;
  b.alloc.free = 0;
  b.alloc.unmapped = (alloc_.system() - alloc_.used()).in_bytes();
  return b;
}

void HugePageAwareAllocator::Print(Printer* out, bool everything) {
  // One lock hold covers the whole report, so the totals and the per-component figures describe
  // the same moment.
  PageHeapLockHolder h(&pageheap_lock);
  const BackingStats bstats = stats();
  SmallSpanStats small;
  LargeSpanStats large;
  PageAgeHistograms ages(clock_.now());
  AddAllSpanStats(&small, &large, &ages);
  PrintStats("HugePageAware", out, bstats, small, large, everything);
  out->Append(
      "\nHuge page aware allocator components:\n"
      "------------------------------------------------\n");
  out->Append("HugePageAware: breakdown of used / free / unmapped space:\n");
  const Breakdown b = ComputeBreakdown();
  const auto line = [out](const char* label, const ComponentUsage& u) {
    constexpr double kMiB = 1048576.0;
    out->AppendFormatted("%s %6.1f MiB used, %6.1f MiB free, %6.1f MiB unmapped\n", label,
                         static_cast<double>(u.used) / kMiB, static_cast<double>(u.free) / kMiB,
                         static_cast<double>(u.unmapped) / kMiB);
  };
  line("HugePageAware: filler  ", b.filler);
  line("HugePageAware: region  ", b.region);
  if (lifetime_allocator_.places_real_spans()) line("HugePageAware: lifetime", b.lifetime);
  line("HugePageAware: cache   ", b.cache);
  line("HugePageAware: alloc   ", b.alloc);
  out->AppendFormatted("\nHugePageAware: filler donations %zu (%zu pages from abandoned donations)\n",
                       donated_huge_pages_.raw_num(), abandoned_pages_.raw_num());
  filler_.Print(out, everything);
  out->Append("\n");
  if (everything) {
    regions_.Print(out);
    out->Append("\n");
    cache_.Print(out);
    lifetime_allocator_.Print(out);
    out->Append("\n");
    alloc_.Print(out);
    out->Append("\n");
    info_.Print(out);
    ages.Print("HugePageAware", out);
  }
  out->AppendFormatted("PARAMETER use_huge_region_more_often %d\n",
                       regions_.UseHugeRegionMoreOften() ? 1 : 0);
  out->AppendFormatted("PARAMETER hpaa_subrelease %d\n", Parameters::hpaa_subrelease() ? 1 : 0);
}

void HugePageAwareAllocator::PrintInPbtxt(PbtxtRegion* region) {
  PageHeapLockHolder h(&pageheap_lock);
  SmallSpanStats small;
  LargeSpanStats large;
  PageAgeHistograms ages(clock_.now());
  AddAllSpanStats(&small, &large, &ages);
  PrintStatsInPbtxt(region, small, large, ages);

  PbtxtRegion hpaa = region->CreateSubRegion("huge_page_allocator");
  hpaa.PrintBool("using_hpaa", true);
  hpaa.PrintBool("using_hpaa_subrelease", Parameters::hpaa_subrelease());
  hpaa.PrintBool("use_huge_region_more_often", regions_.UseHugeRegionMoreOften());
  const Breakdown b = ComputeBreakdown();
  const auto usage = [&hpaa](const char* key, const ComponentUsage& u) {
    PbtxtRegion sub = hpaa.CreateSubRegion(key);
    sub.PrintI64("used", static_cast<int64_t>(u.used));
    sub.PrintI64("free", static_cast<int64_t>(u.free));
    sub.PrintI64("unmapped", static_cast<int64_t>(u.unmapped));
  };
  usage("filler_usage", b.filler);
  usage("region_usage", b.region);
  usage("cache_usage", b.cache);
  // Emitted just when lifetime regions hold real spans, so readers of this output must accept the
  // entry being absent.
  if (lifetime_allocator_.places_real_spans()) usage("lifetime_region_usage", b.lifetime);
  usage("alloc_usage", b.alloc);
  filler_.PrintInPbtxt(&hpaa);
  regions_.PrintInPbtxt(&hpaa);
  cache_.PrintInPbtxt(&hpaa);
  alloc_.PrintInPbtxt(&hpaa);
  lifetime_allocator_.PrintInPbtxt(&hpaa);
  info_.PrintInPbtxt(&hpaa, "hpaa_stat");
  hpaa.PrintI64("filler_donated_huge_pages", static_cast<int64_t>(donated_huge_pages_.raw_num()));
  hpaa.PrintI64("filler_abandoned_pages", static_cast<int64_t>(abandoned_pages_.raw_num()));
}

bool huge_region_option() {
  return IsExperimentActive(Experiment::TEST_ONLY_PCMALLOC_USE_HUGE_REGIONS_MORE_OFTEN) ||
         IsExperimentActive(Experiment::PCMALLOC_USE_HUGE_REGIONS_MORE_OFTEN_V2);
}

LifetimePredictionOptions decide_lifetime_predictions() {
  const char* e = thread_safe_getenv("PCMALLOC_LIFETIMES_CONTROL");
  // Just an unset variable gives the defaults; a variable that is set but empty still goes to
  // FromFlag.
  if (e == nullptr) return LifetimePredictionOptions();
  return LifetimePredictionOptions::FromFlag(e);
}

}  // namespace huge_page_allocator_internal
}  // namespace pcmalloc_internal
}  // namespace pcmalloc
