// The front of the page-level back end: one page-level allocator per memory tag (normal, sampled,
// cold; the sampled and the cold one are built when first reached, so a process that never
// samples or never allocates cold memory does not touch their pages), the memory limit (soft: a
// warning; hard: the process ends when usage cannot be brought under it), releases to the system
// and the sums of the allocators' statistics.
//
// New and NewAligned take pageheap_lock through the allocator they reach; everything else but the
// limit getters and Print runs with pageheap_lock held by the caller.
#ifndef PCMALLOC_PAGE_ALLOCATOR_H_
#define PCMALLOC_PAGE_ALLOCATOR_H_

#include <cstddef>
#include <cstdint>
#include <utility>

#include "pcmalloc/huge_page_aware_allocator.h"
#include "pcmalloc/page_heap.h"

namespace pcmalloc {
namespace pcmalloc_internal {

class PageAllocator {
 public:
  enum Algorithm { kPageHeap = 0, kHpaa = 1 };

  // Over the process's page map and the system's release and clock.
  PageAllocator();
  // Over a page map of the caller's, for tests; null functions mean the system's.
  PageAllocator(PageMap* map, ReleaseFunction release, ClockFunction clock);
  PageAllocator(const PageAllocator&) = delete;
  PageAllocator& operator=(const PageAllocator&) = delete;

  // The allocator of `tag`, built on first use: the caller must not hold pageheap_lock unless the
  // tag's allocator is already built (a span of the tag exists).
  PageAllocatorInterface* impl(MemoryTag tag) const;
  // The allocator of `tag` when it is built, else null; never builds.
  PageAllocatorInterface* built(MemoryTag tag) const;

  Span* New(Length n, size_t objects_per_span, MemoryTag tag) {
    return impl(tag)->New(n, objects_per_span);
  }
  Span* NewAligned(Length n, Length align, size_t objects_per_span, MemoryTag tag) {
    return impl(tag)->NewAligned(n, align, objects_per_span);
  }
  // The span's tag has an allocator already: it made the span.
  void Delete(Span* span, size_t objects_per_span, MemoryTag tag) {
    built(tag)->Delete(span, objects_per_span);
  }

  Length ReleaseAtLeastNPages(Length n, PageReleaseReason reason);
  // The lifetime databases' locks of every back end, taken after pageheap_lock before fork and
  // released before it after.
  void LockLifetimeDatabasesForFork();
  void UnlockLifetimeDatabasesForFork();
  BackingStats stats() const;
  void GetSmallSpanStats(SmallSpanStats* result);
  void GetLargeSpanStats(LargeSpanStats* result);

  // `limit` in bytes (SIZE_MAX: none); applies it at once.
  void set_limit(size_t limit, bool is_hard);
  std::pair<size_t, bool> limit() const;
  int64_t limit_hits() const;
  int64_t successful_shrinks_after_limit_hit() const;

  struct PeakStats {
    size_t backed_bytes;
    size_t sampled_application_bytes;
  };
  PeakStats peak_stats() const { return peak_stats_; }

  // Brings usage under the limit before n more pages are handed out: releases, else warns once
  // (soft limit) or ends the process (hard limit). Records the peak.
  void ShrinkToUsageLimit(Length n);
  // True when at least `pages` pages were released.
  bool ShrinkHardBy(Length pages);

  int active_numa_partitions() const { return 1; }
  Algorithm algorithm() const { return alg_; }
  bool has_cold_impl() const { return has_cold_impl_; }

  void Print(Printer* out, MemoryTag tag);
  void PrintInPbtxt(PbtxtRegion* region, MemoryTag tag);

 private:
  // Builds the allocator of choice `index` (1 sampled, 2 cold) unless another thread did; takes
  // pageheap_lock.
  PageAllocatorInterface* BuildOnFirstUse(int index) const;

  // What every allocator is built with; the tag is set per choice.
  huge_page_allocator_internal::HugePageAwareAllocatorOptions options_;
  huge_page_allocator_internal::HugePageAwareEnvironment env_;
  // Left unwritten until a choice is built: its pages stay untouched.
  alignas(huge_page_allocator_internal::HugePageAwareAllocator) mutable unsigned char
      choices_[3][sizeof(huge_page_allocator_internal::HugePageAwareAllocator)];
  PageAllocatorInterface* normal_impl_[1];
  // Null until built; stored (release) under pageheap_lock, read (acquire) without it.
  mutable PageAllocatorInterface* sampled_impl_ = nullptr;
  mutable PageAllocatorInterface* cold_impl_ = nullptr;
  Algorithm alg_;
  bool has_cold_impl_;
  bool limit_is_hard_ = false;
  size_t limit_ = SIZE_MAX;
  int64_t limit_hits_ = 0;
  int64_t successful_shrinks_after_limit_hit_ = 0;
  PeakStats peak_stats_ = {0, 0};
};

// Whether the huge-page-aware back end is wanted; decided once per process.
bool want_hpaa();

}  // namespace pcmalloc_internal
}  // namespace pcmalloc

#endif  // PCMALLOC_PAGE_ALLOCATOR_H_
