/*
 * Routes page-level work to one of three huge-page-aware allocators picked by memory tag, and
 * holds their combined usage to a limit. The normal allocator is built in the constructor; impl()
 * builds the other two in place on demand, while sums, releases and fork locking go through
 * built() and skip those that do not exist. ShrinkToUsageLimit compares the summed statistics plus
 * metadata with the limit and calls ShrinkHardBy when they exceed it. The limit, its counters and
 * the construction of allocators all rely on pageheap_lock.
 */
#include "pcmalloc/page_allocator.h"

#include <new>

#include "core/base/internal/cycleclock.h"
#include "core/base/internal/spinlock.h"
#include "pcmalloc/hpaa_control.h"
#include "pcmalloc/huge_page_aware_allocator.h"
#include "pcmalloc/parameters.h"
#include "pcmalloc/static_vars.h"
#include "pcmalloc/system_alloc.h"

namespace pcmalloc {
namespace pcmalloc_internal {

namespace {

// Warn-once flags, written under pageheap_lock.
bool warned_soft_limit = false;

}  // namespace

// The function-local static is initialised once, even with several threads arriving together, so
// later changes to the settings have no effect on the answer.
bool want_hpaa() {
  static const bool value = huge_page_allocator_internal::decide_want_hpaa();
  return value;
}

PageAllocator::PageAllocator() : PageAllocator(&Static::pagemap(), nullptr, nullptr) {}

namespace {

double PageAllocatorCycleClockFrequency() { return core::base_internal::CycleClock::Frequency(); }

}  // namespace

namespace {

using huge_page_allocator_internal::HugePageAwareAllocator;
using huge_page_allocator_internal::HugePageAwareAllocatorOptions;
using huge_page_allocator_internal::HugePageAwareEnvironment;

// The position is the index into choices_ and the one impl() hands to BuildOnFirstUse, so the
// order must stay normal, sampled, cold.
constexpr MemoryTag kChoiceTags[3] = {MemoryTag::kNormal, MemoryTag::kSampled, MemoryTag::kCold};

HugePageAwareAllocatorOptions ChosenOptions() {
  // Every rule of the choice applies (a bad setting ends the process); this build always has the
  // huge-page-aware back end behind it.
  (void)want_hpaa();
  HugePageAwareAllocatorOptions options;
  options.use_huge_region_more_often = huge_page_allocator_internal::huge_region_option();
  options.separate_allocs_for_few_and_many_objects_spans =
      Parameters::separate_allocs_for_few_and_many_objects_spans();
  options.lifetime_options = huge_page_allocator_internal::decide_lifetime_predictions();
  return options;
}

// With the system's release, the cache's releases run without pageheap_lock.
HugePageAwareEnvironment ChosenEnvironment(PageMap* map, ReleaseFunction release,
                                           ClockFunction clock, PageAllocator* limiter) {
  // A caller's release function takes both release roles. A caller's clock replaces the readings
  // alone: the frequency stays that of the process's cycle clock.
  return HugePageAwareEnvironment{
      map,
      nullptr,
      MemoryModifyFunction(release != nullptr ? release : SystemRelease),
      MemoryModifyFunction(release != nullptr ? release
                                              : HugePageAwareAllocator::UnbackWithoutLock),
      Clock{clock != nullptr ? clock : CycleClockNow, PageAllocatorCycleClockFrequency},
      limiter};
}

}  // namespace

PageAllocator::PageAllocator(PageMap* map, ReleaseFunction release, ClockFunction clock)
    : options_(ChosenOptions()),
      env_(ChosenEnvironment(map, release, clock, this)),
      alg_(kHpaa),
      has_cold_impl_(true) {
  options_.tag = kChoiceTags[0];
  // Constructed inside this object's own storage, so no heap memory is needed. The sampled and
  // cold pointers keep their null initialisers until impl() is asked for them.
  normal_impl_[0] = new (choices_[0]) HugePageAwareAllocator(options_, env_);
}

PageAllocatorInterface* PageAllocator::BuildOnFirstUse(int index) const {
  PageAllocatorInterface** slot = index == 1 ? &sampled_impl_ : &cold_impl_;
  PageHeapLockHolder h(&pageheap_lock);
  // Two threads can both read null in impl() and arrive here; the second to get the lock finds the
  // slot filled and returns the first one's allocator.
  if (*slot == nullptr) {
    // A copy, so that the shared options_ keeps its own tag for later builds.
    HugePageAwareAllocatorOptions options = options_;
    options.tag = kChoiceTags[index];
    PageAllocatorInterface* a = new (choices_[index]) HugePageAwareAllocator(options, env_);
    // Published last: a thread that loads this pointer with acquire, without the lock, then sees
    // the finished object.
    __atomic_store_n(slot, a, __ATOMIC_RELEASE);
  }
  return *slot;
}

PageAllocatorInterface* PageAllocator::impl(MemoryTag tag) const {
  int index = 0;
  PageAllocatorInterface* a = normal_impl_[0];
  switch (tag) {
    case MemoryTag::kSampled:
      index = 1;
      a = __atomic_load_n(&sampled_impl_, __ATOMIC_ACQUIRE);
      break;
    case MemoryTag::kCold:
      index = 2;
      a = __atomic_load_n(&cold_impl_, __ATOMIC_ACQUIRE);
      break;
    default:
      break;
  }
  // Index 0 does not get here, because the constructor has set the normal allocator. That matters
  // since BuildOnFirstUse takes any index but 1 for the cold slot.
  if (__builtin_expect(a == nullptr, 0)) a = BuildOnFirstUse(index);
  return a;
}

PageAllocatorInterface* PageAllocator::built(MemoryTag tag) const {
  switch (tag) {
    case MemoryTag::kSampled:
      return __atomic_load_n(&sampled_impl_, __ATOMIC_ACQUIRE);
    case MemoryTag::kCold:
      return __atomic_load_n(&cold_impl_, __ATOMIC_ACQUIRE);
    default:
      return normal_impl_[0];
  }
}

Length PageAllocator::ReleaseAtLeastNPages(Length n, PageReleaseReason reason) {
  Length released;
  // Asks cold first, then normal, then sampled, each for what is still lacking. For n = 10, if
  // cold gives 4, normal is asked for 6; if it gives 8, the result is 12 and sampled is left
  // alone. The result can thus exceed n, or fall short when all three run out.
  for (PageAllocatorInterface* a : {has_cold_impl_ ? built(MemoryTag::kCold) : nullptr,
                                    normal_impl_[0], built(MemoryTag::kSampled)}) {
    if (a == nullptr) continue;
    if (released >= n) break;
    released += a->ReleaseAtLeastNPages(n - released, reason);
  }
  return released;
}

void PageAllocator::LockLifetimeDatabasesForFork() {
  if (alg_ != kHpaa) return;
  // Locks in the order normal, sampled, cold, and the unlock runs in reverse. pageheap_lock must
  // stay held across the pair: it keeps a new allocator from being built in between, whose lock
  // would then be released without having been taken.
  for (PageAllocatorInterface* a :
       {normal_impl_[0], built(MemoryTag::kSampled), built(MemoryTag::kCold)}) {
    if (a == nullptr) continue;
    static_cast<huge_page_allocator_internal::HugePageAwareAllocator*>(a)
        ->lifetime_allocator()
        .lifetime_database()
        .lock_for_fork()
        .Lock();
  }
}

void PageAllocator::UnlockLifetimeDatabasesForFork() {
  if (alg_ != kHpaa) return;
  for (PageAllocatorInterface* a :
       {built(MemoryTag::kCold), built(MemoryTag::kSampled), normal_impl_[0]}) {
    if (a == nullptr) continue;
    static_cast<huge_page_allocator_internal::HugePageAwareAllocator*>(a)
        ->lifetime_allocator()
        .lifetime_database()
        .lock_for_fork()
        .Unlock();
  }
}

BackingStats PageAllocator::stats() const {
  BackingStats s = normal_impl_[0]->stats();
  if (PageAllocatorInterface* sampled = built(MemoryTag::kSampled)) s += sampled->stats();
  if (PageAllocatorInterface* cold = built(MemoryTag::kCold); cold != nullptr && has_cold_impl_) {
    s += cold->stats();
  }
  return s;
}

void PageAllocator::GetSmallSpanStats(SmallSpanStats* result) {
  *result = SmallSpanStats();
  for (PageAllocatorInterface* a : {normal_impl_[0], built(MemoryTag::kSampled),
                                    has_cold_impl_ ? built(MemoryTag::kCold) : nullptr}) {
    if (a == nullptr) continue;
    SmallSpanStats one;
    a->GetSmallSpanStats(&one);
    *result += one;
  }
}

void PageAllocator::GetLargeSpanStats(LargeSpanStats* result) {
  *result = LargeSpanStats();
  for (PageAllocatorInterface* a : {normal_impl_[0], built(MemoryTag::kSampled),
                                    has_cold_impl_ ? built(MemoryTag::kCold) : nullptr}) {
    if (a == nullptr) continue;
    LargeSpanStats one;
    a->GetLargeSpanStats(&one);
    *result += one;
  }
}

void PageAllocator::set_limit(size_t limit, bool is_hard) {
  limit_ = limit;
  limit_is_hard_ = is_hard;
  // Zero pages, as no allocation is pending. A hard limit that cannot be met therefore ends the
  // process inside this call.
  ShrinkToUsageLimit(Length(0));
}

std::pair<size_t, bool> PageAllocator::limit() const {
  // This getter and the two below take the lock themselves, so a caller holding it must release it
  // first.
  PageHeapLockHolder h(&pageheap_lock);
  return {limit_, limit_is_hard_};
}

int64_t PageAllocator::limit_hits() const {
  PageHeapLockHolder h(&pageheap_lock);
  return limit_hits_;
}

int64_t PageAllocator::successful_shrinks_after_limit_hit() const {
  PageHeapLockHolder h(&pageheap_lock);
  return successful_shrinks_after_limit_hit_;
}

void PageAllocator::ShrinkToUsageLimit(Length n) {
  const BackingStats s = stats();
  // Usage is what the system has given minus what was returned, plus the allocator's metadata,
  // which can exceed a tiny limit before any span exists.
  const size_t backed = s.system_bytes - s.unmapped_bytes + Static::metadata_bytes();
  if (backed > peak_stats_.backed_bytes) {
    peak_stats_.backed_bytes = backed;
    peak_stats_.sampled_application_bytes =
        static_cast<size_t>(Static::sampled_totals().objects_size()) +
        n.in_bytes();
  }
  // The peak above is recorded even without a limit. Usage equal to the limit is allowed.
  if (limit_ == SIZE_MAX || backed <= limit_) return;
  ++limit_hits_;
  // Rounds up, so an excess of a single byte still asks for one whole page.
  if (ShrinkHardBy(BytesToLengthCeil(backed - limit_))) {
    ++successful_shrinks_after_limit_hit_;
    return;
  }
  if (limit_is_hard_) {
    // With the limit lifted, a further call to this function during the crash returns at the check
    // above instead of crashing again.
    limit_ = SIZE_MAX;
    // Nothing on this path may allocate: pageheap_lock is held.
    Crash(kCrashPlain, __FILE__, __LINE__,
          "Hit hard pcmalloc heap limit (e.g. --pcmalloc_heap_size_hard_limit). Aborting.\nIt was "
          "most likely set to catch allocations that would crash the process anyway. The crash "
          "report and the process's statistics show what held the memory.");
  }
  // The flag is shared by the whole process, not kept per allocator. After a soft limit is missed,
  // control returns and the allocation goes ahead.
  if (!warned_soft_limit) {
    warned_soft_limit = true;
    Log(kMessageWithStack, __FILE__, __LINE__, "Couldn't respect usage limit of ", limit_,
        "and OOM is likely to follow.");
  }
}

bool PageAllocator::ShrinkHardBy(Length pages) {
  Length released;
  constexpr PageReleaseReason kWhy = PageReleaseReason::kLimit;
  PageAllocatorInterface* cold = has_cold_impl_ ? built(MemoryTag::kCold) : nullptr;
  PageAllocatorInterface* sampled = built(MemoryTag::kSampled);
  if (cold != nullptr) released = cold->ReleaseAtLeastNPages(pages, kWhy);
  if (released < pages) {
    released += normal_impl_[0]->ReleaseAtLeastNPages(pages - released, kWhy);
  }
  if (released < pages && sampled != nullptr) {
    released += sampled->ReleaseAtLeastNPages(pages - released, kWhy);
  }
  // On false, whatever was released stays released.
  return released >= pages;
}

void PageAllocator::Print(Printer* out, MemoryTag tag) {
  if (tag == MemoryTag::kCold && !has_cold_impl_) return;
  if (tag == MemoryTag::kNormal) {
    normal_impl_[0]->Print(out);
    return;
  }
  const std::string_view label = MemoryTagToLabel(tag);
  const int len = static_cast<int>(label.size());
  // The label is a string_view, which need not end in a null byte, so its length is passed as the
  // precision.
  out->AppendFormatted("\n>>>>>>> Begin %.*s page allocator <<<<<<<\n", len, label.data());
  // Builds the allocator if its tag was not used before, so this call needs pageheap_lock free in
  // that case.
  impl(tag)->Print(out);
  out->AppendFormatted(">>>>>>> End %.*s page allocator <<<<<<<\n", len, label.data());
}

void PageAllocator::PrintInPbtxt(PbtxtRegion* region, MemoryTag tag) {
  PbtxtRegion sub = region->CreateSubRegion("page_allocator");
  sub.PrintRaw("tag", MemoryTagToLabel(tag));
  impl(tag)->PrintInPbtxt(&sub);
}

}  // namespace pcmalloc_internal
}  // namespace pcmalloc
