// Free, still backed huge pages kept for quick reuse, and the time series of minima and maxima
// that size the cache.
//
// HugeCache serves whole huge pages: from its own cached runs (hits) or, on a miss, unbacked from
// the huge allocator. Its limit starts at 10 huge pages, grows when a miss follows a recent dip in
// demand, and shrinks when the cache has stayed well filled for 2 s; whatever is cached beyond
// the limit is released to the system through the release function and given back to the huge
// allocator. Callers hold pageheap_lock; the release function may drop and retake it, so a range
// leaves the cache and the size drops before the call.
#ifndef PCMALLOC_HUGE_CACHE_H_
#define PCMALLOC_HUGE_CACHE_H_

#include <cstddef>
#include <cstdint>

#include "core/time/duration.h"
#include "pcmalloc/huge_address_map.h"
#include "pcmalloc/huge_allocator.h"
#include "pcmalloc/internal/clock.h"
#include "pcmalloc/internal/logging.h"
#include "pcmalloc/internal/range_tracker.h"
#include "pcmalloc/memory_modify_function.h"
#include "pcmalloc/pages.h"
#include "pcmalloc/stats.h"

namespace pcmalloc {
namespace pcmalloc_internal {

// The smallest and largest values of a HugeLength quantity in each of kEpochs slices of a sliding
// window of time. Epochs without a report are empty and count in neither.
//
// An entry is written only when a report folds a value into it: clearing the entries that a
// report moves past, and every entry before the first report (all read as zero then), leaves
// their storage alone, so that a ring of 600 epochs in static storage makes one page resident at
// its start, not all of them.
template <size_t kEpochs>
class MinMaxTracker {
 public:
  struct Extrema {
    HugeLength min, max;

    static constexpr Extrema Nil() { return {HugeLength(~uintptr_t{0}), HugeLength(0)}; }
    bool empty() const { return min == Nil().min && max == Nil().max; }
  };

  MinMaxTracker(Clock clock, core::Duration window);

  // Moves to the current epoch, then folds `v` into it.
  void Report(HugeLength v);
  // The extremes of the latest ceil(t / epoch length) epochs, as the last Report left them.
  HugeLength MinOverTime(core::Duration t) const;
  HugeLength MaxOverTime(core::Duration t) const;

  // The non-empty epochs, oldest first.
  void Print(Printer* out) const;
  void PrintInPbtxt(PbtxtRegion* hpaa) const;

 private:
  // How many of the latest epochs t covers, at most all of them.
  size_t EpochsIn(core::Duration t) const;
  // Entry i: what a report wrote there, else zeros before the first report and empty after it.
  Extrema Entry(size_t i) const {
    if (written_.GetBit(i)) return {HugeLength(stored_[i].min), HugeLength(stored_[i].max)};
    return reported_ ? Extrema::Nil() : Extrema{HugeLength(0), HugeLength(0)};
  }

  // Left unwritten by the constructor; stored_[i] is read only while bit i of written_ is set.
  struct Stored {
    uintptr_t min;
    uintptr_t max;
  };

  core::Duration epoch_length_;
  core::Duration window_;
  Bitmap<(kEpochs + 63) / 64 * 64> written_;
  bool reported_ = false;
  Stored stored_[kEpochs];
  uint64_t last_epoch_ = 0;
  size_t current_ = 0;
  EpochDivider epoch_of_;
  Clock clock_;
};

class HugeCache {
 public:
  // Cached runs' nodes come from `meta`; `unback` releases a byte range to the system.
  HugeCache(HugeAllocator* allocator, MetadataAllocator& meta, MemoryModifyFunction unback,
            Clock clock);
  HugeCache(const HugeCache&) = delete;
  HugeCache& operator=(const HugeCache&) = delete;

  // n huge pages; *from_released tells whether they came unbacked from the huge allocator. An
  // empty range when none can be had.
  HugeRange Get(HugeLength n, bool* from_released);
  // Takes back backed huge pages.
  void Release(HugeRange r);
  // Takes back huge pages already released to the system: they go to the huge allocator.
  void ReleaseUnbacked(HugeRange r);
  // Releases about n cached huge pages to the system; returns how many it released.
  HugeLength ReleaseCachedPages(HugeLength n);

  // The cached runs as backed large spans.
  void AddSpanStats(SmallSpanStats* small, LargeSpanStats* large, PageAgeHistograms* ages) const;

  void Print(Printer* out);
  void PrintInPbtxt(PbtxtRegion* hpaa);

  HugeLength size() const { return size_; }
  HugeLength limit() const { return limit_; }
  HugeLength usage() const { return usage_; }

 private:
  static constexpr HugeLength kMinLimit = NHugePages(10);
  static constexpr core::Duration kCacheTime = core::Seconds(1);

  HugeRange DoGet(HugeLength n, bool* from_released);
  void IncUsage(HugeLength n);
  void DecUsage(HugeLength n);
  // Feeds the size tracker and the regret.
  void UpdateSize(HugeLength size);
  void MaybeGrowCacheLimit();
  HugeLength MaybeShrinkCacheLimit();
  // Releases cached runs, smallest first, until at most `target` huge pages stay cached.
  HugeLength ShrinkCache(HugeLength target);
  // The text and proto forms of one tracker's recent range; the off-peak line also reports.
  struct RecentRange {
    HugeLength min, current, max;
  };
  RecentRange UsageRange();
  RecentRange OffPeakRange();
  RecentRange CacheRange() const;
  double HitRate() const;
  double OverflowRate() const;
  uint64_t RegretMiBSeconds() const;

  HugeAllocator* allocator_;
  HugeAddressMap cache_;
  HugeLength size_;
  HugeLength limit_ = kMinLimit;
  size_t hits_ = 0;
  size_t misses_ = 0;
  size_t fills_ = 0;
  size_t overflows_ = 0;
  HugeLength usage_;
  Clock clock_;
  int64_t cache_time_ticks_;
  int64_t last_limit_change_;
  uint64_t regret_ = 0;
  int64_t last_regret_update_;
  MinMaxTracker<600> history_tracker_;
  MinMaxTracker<16> usage_tracker_;
  MinMaxTracker<16> off_peak_tracker_;
  MinMaxTracker<16> size_tracker_;
  HugeLength total_fast_unbacked_;
  HugeLength total_periodic_unbacked_;
  MemoryModifyFunction unback_;
};

}  // namespace pcmalloc_internal
}  // namespace pcmalloc

#endif  // PCMALLOC_HUGE_CACHE_H_
