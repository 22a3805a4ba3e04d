/*
 * Keeps a bounded stock of free, still backed huge pages and steers its size by recent demand. A
 * get is served from a cached run or, on a miss, by the huge allocator; a release puts the range
 * in the cache and trims what exceeds the limit. Both report usage to rings of time slices, whose
 * minima and maxima raise the limit on a miss and help to lower it on a release or a periodic
 * call. A ring moves only on a report, so a query shows the state of the last report, not of the
 * present moment.
 */
#include "pcmalloc/huge_cache.h"

#include <algorithm>
#include <cmath>

namespace pcmalloc {
namespace pcmalloc_internal {
namespace {

uint64_t TicksIn(core::Duration d, Clock clock) {
  return static_cast<uint64_t>(core::ToDoubleSeconds(d) * clock.freq());
}

size_t MiB(HugeLength n) { return n.raw_num() * (kHugePageSize >> 20); }

}  // namespace

template <size_t kEpochs>
MinMaxTracker<kEpochs>::MinMaxTracker(Clock clock, core::Duration window)
    : epoch_length_(window / kEpochs),
      window_(window),
      epoch_of_(TicksIn(window / kEpochs, clock)),
      clock_(clock) {}

template <size_t kEpochs>
void MinMaxTracker<kEpochs>::Report(HugeLength v) {
  const uint64_t epoch = epoch_of_(static_cast<uint64_t>(clock_.now()));
  // last_epoch_ starts at 0, so a first report late on the clock is further ahead than the ring is
  // long. The cap at kEpochs then clears each entry once and brings current_ back to the index it
  // had.
  const uint64_t advance = std::min<uint64_t>(epoch - last_epoch_, kEpochs);
  last_epoch_ = epoch;
  if (!reported_) {
    reported_ = true;
    // The entries this report does not move past keep reading as zeros.
    if (advance < kEpochs) {
      // A clear bit reads as empty once reported_ is set, so the zeros must be stored before the
      // loop below clears the entries moved past.
      for (size_t i = 0; i < kEpochs; ++i) stored_[i] = {0, 0};
      written_.SetRangeValue(0, kEpochs, true);
    }
  }
  for (uint64_t i = 0; i < advance; ++i) {
    current_ = (current_ + 1) % kEpochs;
    written_.ClearBit(current_);
  }
  Stored& e = stored_[current_];
  // A clear bit means that stored_ may hold old or never written values, so the epoch's first
  // value replaces both bounds instead of being compared with them.
  if (!written_.GetBit(current_)) {
    e = {v.raw_num(), v.raw_num()};
    written_.SetBit(current_);
    return;
  }
  e.min = std::min(e.min, v.raw_num());
  e.max = std::max(e.max, v.raw_num());
}

template <size_t kEpochs>
size_t MinMaxTracker<kEpochs>::EpochsIn(core::Duration t) const {
  const double epochs = std::ceil(core::FDivDuration(t, epoch_length_));
  // The negated comparison also sends NaN and infinity to the whole ring, ahead of a cast that is
  // undefined for values out of range.
  if (!(epochs < static_cast<double>(kEpochs))) return kEpochs;
  return epochs <= 0 ? 0 : static_cast<size_t>(epochs);
}

template <size_t kEpochs>
HugeLength MinMaxTracker<kEpochs>::MinOverTime(core::Duration t) const {
  // Nil's minimum is the largest value, so empty epochs change nothing; when no epoch counts, the
  // caller gets that value, not zero.
  HugeLength m = Extrema::Nil().min;
  size_t i = current_;
  for (size_t k = EpochsIn(t); k > 0; --k) {
    m = std::min(m, Entry(i).min);
    i = i == 0 ? kEpochs - 1 : i - 1;
  }
  return m;
}

template <size_t kEpochs>
HugeLength MinMaxTracker<kEpochs>::MaxOverTime(core::Duration t) const {
  HugeLength m = Extrema::Nil().max;
  size_t i = current_;
  for (size_t k = EpochsIn(t); k > 0; --k) {
    m = std::max(m, Entry(i).max);
    i = i == 0 ? kEpochs - 1 : i - 1;
  }
  return m;
}

template <size_t kEpochs>
void MinMaxTracker<kEpochs>::Print(Printer* out) const {
  out->AppendFormatted("\nHugeCache: window %lldms * %zu",
                       static_cast<long long>(core::ToInt64Milliseconds(epoch_length_)),
                       kEpochs);
  size_t shown = 0;
  for (size_t offset = 0; offset < kEpochs; ++offset) {
    // The entry after current_ is the oldest, so offset kEpochs - 1 is the epoch of the last
    // report. Skipped epochs leave gaps in the offsets.
    const Extrema e = Entry((current_ + 1 + offset) % kEpochs);
    if (e.empty()) continue;
    if (shown % 100 == 0) out->AppendFormatted("\nHugeCache: Usage timeseries ");
    ++shown;
    out->AppendFormatted("%zu:%zu:%zd,", offset, e.min.raw_num(),
                         static_cast<ptrdiff_t>(e.max.raw_num()));
  }
  out->AppendFormatted("\n");
}

template <size_t kEpochs>
void MinMaxTracker<kEpochs>::PrintInPbtxt(PbtxtRegion* hpaa) const {
  PbtxtRegion history = hpaa->CreateSubRegion("huge_cache_history");
  history.PrintI64("window_ms", core::ToInt64Milliseconds(epoch_length_));
  history.PrintI64("epochs", static_cast<int64_t>(kEpochs));
  for (size_t offset = 0; offset < kEpochs; ++offset) {
    const Extrema e = Entry((current_ + 1 + offset) % kEpochs);
    if (e.empty()) continue;
    PbtxtRegion m = history.CreateSubRegion("measurements");
    m.PrintI64("epoch", static_cast<int64_t>(offset));
    m.PrintI64("min_bytes", static_cast<int64_t>(e.min.in_bytes()));
    m.PrintI64("max_bytes", static_cast<int64_t>(e.max.in_bytes()));
  }
}

// The members are defined in this file, so a ring size without an instantiation here would fail to
// link when used elsewhere.
template class MinMaxTracker<16>;
template class MinMaxTracker<600>;

// The 2 s trackers have 16 epochs of 125 ms: queries over kCacheTime read the latest 8, the shrink
// decision all 16. Starting both time stamps at now keeps earlier time out of the regret and the
// shrink delay.
HugeCache::HugeCache(HugeAllocator* allocator, MetadataAllocator& meta,
                     MemoryModifyFunction unback, Clock clock)
    : allocator_(allocator),
      cache_(meta, clock),
      clock_(clock),
      cache_time_ticks_(static_cast<int64_t>(clock.freq() * core::ToDoubleSeconds(kCacheTime))),
      last_limit_change_(clock.now()),
      last_regret_update_(clock.now()),
      history_tracker_(clock, core::Seconds(600)),
      usage_tracker_(clock, kCacheTime * 2),
      off_peak_tracker_(clock, kCacheTime * 2),
      size_tracker_(clock, kCacheTime * 2),
      unback_(unback) {}

HugeRange HugeCache::DoGet(HugeLength n, bool* from_released) {
  HugeAddressMap::Node* node = FindNearBestFit(&cache_, n);
  if (node != nullptr) {
    ++hits_;
    *from_released = false;
    size_ -= n;
    UpdateSize(size_);
    // Copied before Remove takes the node out. The front is handed out and the rest goes back: 3
    // from a run of 10 leaves 7.
    const HugeRange r = node->range();
    cache_.Remove(node);
    if (r.len() > n) cache_.Insert(HugeRange(r.start() + n, r.len() - n));
    return HugeRange(r.start(), n);
  }
  ++misses_;
  const HugeRange r = allocator_->Get(n);
  if (r.valid()) *from_released = true;
  return r;
}

HugeRange HugeCache::Get(HugeLength n, bool* from_released) {
  const HugeRange r = DoGet(n, from_released);
  // Reported before the limit is looked at: MaybeGrowCacheLimit subtracts the recent minimum from
  // usage_, and this report keeps that minimum from exceeding it.
  IncUsage(r.len());
  if (r.valid() && *from_released) MaybeGrowCacheLimit();
  return r;
}

void HugeCache::Release(HugeRange r) {
  DecUsage(r.len());
  cache_.Insert(r);
  size_ += r.len();
  if (size_ <= limit_) {
    ++fills_;
  } else {
    ++overflows_;
  }
  if (clock_.now() - last_limit_change_ > 2 * cache_time_ticks_) {
    total_fast_unbacked_ += MaybeShrinkCacheLimit();
  }
  total_fast_unbacked_ += ShrinkCache(limit_);
  UpdateSize(size_);
}

void HugeCache::ReleaseUnbacked(HugeRange r) {
  DecUsage(r.len());
  allocator_->Release(r);
}

HugeLength HugeCache::ReleaseCachedPages(HugeLength n) {
  // Runs even when n is 0 and may release more than n by itself; only a shortfall is then taken
  // from the runs within the limit.
  HugeLength released = MaybeShrinkCacheLimit();
  if (released < n) {
    const HugeLength wanted = n - released;
    const HugeLength target = size_ > wanted ? size_ - wanted : NHugePages(0);
    released += ShrinkCache(target);
  }
  UpdateSize(size_);
  total_periodic_unbacked_ += released;
  return released;
}

void HugeCache::IncUsage(HugeLength n) {
  usage_ += n;
  usage_tracker_.Report(usage_);
  history_tracker_.Report(usage_);
  // Zero cannot raise a maximum; it moves the ring on, so that old falls in usage drop out of the
  // window.
  off_peak_tracker_.Report(NHugePages(0));
}

void HugeCache::DecUsage(HugeLength n) {
  usage_ -= n;
  usage_tracker_.Report(usage_);
  history_tracker_.Report(usage_);
  // usage_ has just been reported, so the peak is at least as large and the difference cannot
  // wrap. A peak of 100 and a usage of 40 report 60.
  const HugeLength peak = usage_tracker_.MaxOverTime(kCacheTime);
  off_peak_tracker_.Report(peak - usage_);
}

void HugeCache::UpdateSize(HugeLength size) {
  size_tracker_.Report(size);
  const int64_t now = clock_.now();
  if (now > last_regret_update_) {
    regret_ += size.raw_num() * static_cast<uint64_t>(now - last_regret_update_);
    last_regret_update_ = now;
  }
}

void HugeCache::MaybeGrowCacheLimit() {
  // A dip counts only as far as usage both fell and came back, hence the smaller of the two. A
  // fall of 60 and a rise of 50 give a dip of 50 and a target of 50 + 5, the tenth being rounded
  // down.
  const HugeLength shrink = off_peak_tracker_.MaxOverTime(kCacheTime);
  const HugeLength grow = usage_ - usage_tracker_.MinOverTime(kCacheTime);
  const HugeLength dip = std::min(shrink, grow);
  const HugeLength target = dip + dip / 10;
  if (target > limit_) {
    last_limit_change_ = clock_.now();
    limit_ = target;
  }
}

HugeLength HugeCache::MaybeShrinkCacheLimit() {
  last_limit_change_ = clock_.now();
  // The lowest size of the last 2 s is the part of the cache that went unused. Under a fifth of
  // the limit it changes nothing; otherwise half of it, at least 1, comes off the limit, down to
  // kMinLimit. A low of 50 takes a limit of 100 to 75.
  const HugeLength low = size_tracker_.MinOverTime(kCacheTime * 2);
  if (low < limit_ / 5) return NHugePages(0);
  const HugeLength drop = std::max(low / 2, NHugePages(1));
  limit_ = limit_ <= drop ? kMinLimit : std::max(limit_ - drop, kMinLimit);
  return ShrinkCache(limit_);
}

HugeLength HugeCache::ShrinkCache(HugeLength target) {
  HugeLength removed = NHugePages(0);
  while (size_ > target) {
    HugeAddressMap::Node* node = FindNearBestFit(&cache_, NHugePages(1));
    PCMALLOC_CHECK(node);
    HugeRange r = node->range();
    cache_.Remove(node);
    const HugeLength excess = size_ - target;
    if (r.len() > excess) {
      cache_.Insert(HugeRange(r.start() + excess, r.len() - excess));
      r = HugeRange(r.start(), excess);
    }
    size_ -= r.len();
    // The release may drop pageheap_lock: the range is out of the cache and counted out first.
    if (!unback_(r.start_addr(), r.byte_len())) {
      // Undoes the removal so that size_ and the cached runs agree again. Another turn could pick
      // the same run and repeat the failing call without end, so the loop stops.
      size_ += r.len();
      cache_.Insert(r);
      break;
    }
    // Only after the release has succeeded: DoGet reports whatever the allocator hands out as
    // unbacked.
    allocator_->Release(r);
    removed += r.len();
  }
  return removed;
}

void HugeCache::AddSpanStats(SmallSpanStats* small, LargeSpanStats* large,
                             PageAgeHistograms* ages) const {
  // A huge page is above the small-span limit: only large spans occur.
  (void)small;
  for (const HugeAddressMap::Node* n = cache_.first(); n != nullptr; n = n->next()) {
    const Length pages = n->range().len().in_pages();
    if (large != nullptr) {
      ++large->spans;
      large->normal_pages += pages;
    }
    if (ages != nullptr) ages->RecordRange(pages, false, n->when());
  }
}

double HugeCache::HitRate() const {
  const size_t total = hits_ + misses_;
  return total == 0 ? 0.0 : static_cast<double>(hits_) / static_cast<double>(total);
}

double HugeCache::OverflowRate() const {
  const size_t total = fills_ + overflows_;
  return total == 0 ? 0.0 : static_cast<double>(overflows_) / static_cast<double>(total);
}

uint64_t HugeCache::RegretMiBSeconds() const {
  // Multiplies before dividing to keep fractions: 10 huge pages of 2 MiB for 512 ticks at 1024
  // ticks per second are 5120 * 2 / 1024 = 10 MiB*s.
  return regret_ * (kHugePageSize >> 20) / static_cast<uint64_t>(clock_.freq());
}

HugeCache::RecentRange HugeCache::UsageRange() {
  usage_tracker_.Report(usage_);
  return {usage_tracker_.MinOverTime(kCacheTime), usage_,
          usage_tracker_.MaxOverTime(kCacheTime)};
}

HugeCache::RecentRange HugeCache::OffPeakRange() {
  // Only reads the peak. Both printing methods call UsageRange first, which brings usage_tracker_
  // up to the present.
  const HugeLength off_peak = usage_tracker_.MaxOverTime(kCacheTime) - usage_;
  off_peak_tracker_.Report(off_peak);
  return {off_peak_tracker_.MinOverTime(kCacheTime), off_peak,
          off_peak_tracker_.MaxOverTime(kCacheTime)};
}

HugeCache::RecentRange HugeCache::CacheRange() const {
  return {size_tracker_.MinOverTime(kCacheTime), size_, size_tracker_.MaxOverTime(kCacheTime)};
}

void HugeCache::Print(Printer* out) {
  out->AppendFormatted("HugeCache: contains unused, backed hugepage(s) (kCacheTime = %lldms)\n",
                       static_cast<long long>(core::ToInt64Milliseconds(kCacheTime)));
  out->AppendFormatted(
      "HugeCache: %zu / %zu hugepages cached / cache limit (%.3f hit rate, %.3f overflow rate)\n",
      size_.raw_num(), limit_.raw_num(), HitRate(), OverflowRate());
  out->AppendFormatted("HugeCache: %zu MiB fast unbacked, %zu MiB periodic\n",
                       MiB(total_fast_unbacked_), MiB(total_periodic_unbacked_));
  UpdateSize(size_);
  out->AppendFormatted("HugeCache: %zu MiB*s cached since startup\n",
                       static_cast<size_t>(RegretMiBSeconds()));
  const RecentRange usage = UsageRange();
  out->AppendFormatted("HugeCache: recent usage range: %zu min - %zu curr -  %zu max MiB\n",
                       MiB(usage.min), MiB(usage.current), MiB(usage.max));
  const RecentRange off_peak = OffPeakRange();
  out->AppendFormatted("HugeCache: recent offpeak range: %zu min - %zu curr - %zu max MiB\n",
                       MiB(off_peak.min), MiB(off_peak.current), MiB(off_peak.max));
  const RecentRange cache = CacheRange();
  out->AppendFormatted("HugeCache: recent cache range: %zu min - %zu curr - %zu max MiB\n",
                       MiB(cache.min), MiB(cache.current), MiB(cache.max));
  // No report precedes this, so the last offset stands for the epoch of the latest usage change,
  // not of this call.
  history_tracker_.Print(out);
}

void HugeCache::PrintInPbtxt(PbtxtRegion* hpaa) {
  hpaa->PrintI64("huge_cache_time_const", core::ToInt64Milliseconds(kCacheTime));
  hpaa->PrintI64("cached_huge_page_bytes", static_cast<int64_t>(size_.in_bytes()));
  hpaa->PrintI64("max_cached_huge_page_bytes", static_cast<int64_t>(limit_.in_bytes()));
  hpaa->PrintDouble("huge_cache_hit_rate", HitRate());
  hpaa->PrintDouble("huge_cache_overflow_rate", OverflowRate());
  hpaa->PrintI64("fast_unbacked_bytes", static_cast<int64_t>(total_fast_unbacked_.in_bytes()));
  hpaa->PrintI64("periodic_unbacked_bytes",
                 static_cast<int64_t>(total_periodic_unbacked_.in_bytes()));
  UpdateSize(size_);
  hpaa->PrintI64("huge_cache_regret", static_cast<int64_t>(RegretMiBSeconds()));
  auto print_range = [hpaa](const char* key, const RecentRange& r) {
    PbtxtRegion sub = hpaa->CreateSubRegion(key);
    sub.PrintI64("min_bytes", static_cast<int64_t>(r.min.in_bytes()));
    sub.PrintI64("current_bytes", static_cast<int64_t>(r.current.in_bytes()));
    sub.PrintI64("max_bytes", static_cast<int64_t>(r.max.in_bytes()));
  };
  print_range("huge_cache_usage_stats", UsageRange());
  print_range("huge_cache_offpeak_stats", OffPeakRange());
  print_range("huge_cache_cache_stats", CacheRange());
  history_tracker_.PrintInPbtxt(hpaa);
}

}  // namespace pcmalloc_internal
}  // namespace pcmalloc
