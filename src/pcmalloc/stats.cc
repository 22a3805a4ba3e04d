/*
 * Turns free-span counters, page ages and allocation counts into text and text-proto reports.
 * RecordRange converts a cycle-clock difference into seconds and files the pages by state, length
 * and age; PageAgeHistograms::Print and PrintStatsInPbtxt read the result. PageAllocInfo counts in
 * RecordAlloc and RecordFree, and its two print methods divide by the time since construction.
 * Ages and rates all rest on CycleClockTicksPerSecond. The two records split lengths differently:
 * a run of exactly kMaxPages pages is large for the age histograms but small for PageAllocInfo.
 */
#include "pcmalloc/stats.h"

#include <algorithm>
#include <cstring>

#include "core/base/internal/cycleclock.h"
#include "core/base/internal/unscaledcycleclock.h"

namespace pcmalloc {
namespace pcmalloc_internal {

namespace {

// Lower bounds of the age buckets, in seconds: 0 s, 1 s, 30 s, 1 min, 30 min, 1 h, 8 h.
constexpr int64_t kAgeBucketLowerSecs[kNumAgeBuckets] = {0, 1, 30, 60, 1800, 3600, 28800};
// Column heads in the order of the bounds above, so the two tables must change together. The first
// label is an upper limit, the others are lower bounds.
constexpr const char* kAgeBucketLabels[kNumAgeBuckets] = {"<1s", "1s",  "30s", "1m",
                                                          "30m", "1h",  "8+h"};
// Passed as the format string itself, so it must not contain a percent sign.
constexpr const char kStatsDashes[] = "------------------------------------------------\n";

double PagesToMiB(uintptr_t pages) { return Length(pages).in_mib(); }

}  // namespace

// Tick differences from CycleClockNow are divided by this value, so the factor has to match that
// clock's scale relative to the unscaled one; a mismatch would skew every age and rate.
double CycleClockTicksPerSecond() {
  return core::base_internal::UnscaledCycleClock::Frequency() * 0.5;
}

int64_t CycleClockNow() { return core::base_internal::CycleClock::Now(); }

// Each pass drops one digit and writes a space once none remain. For 128 after ">=" in width 6,
// three passes leave 12, 1 and 0, which gives one space and " >=128". A number too long for the
// width is written whole, without padding.
void PrintRightAdjustedWithPrefix(Printer* out, const char* prefix, uintptr_t number, int width) {
  // One column is set aside for the first digit, which is printed even for zero. A negative result
  // just skips the loop.
  const int steps = width - static_cast<int>(strlen(prefix)) - 1;
  uintptr_t rest = number;
  for (int i = 0; i < steps; ++i) {
    rest /= 10;
    if (rest == 0) out->AppendFormatted(" ");
  }
  out->AppendFormatted("%s%zu", prefix, static_cast<size_t>(number));
}

void PrintStats(const char* label, Printer* out, const BackingStats& backing,
                const SmallSpanStats& small, const LargeSpanStats& large, bool everything) {
  // Counts lengths, not spans, and leaves out the large spans. A length counts even if all its
  // free spans are returned.
  size_t nonempty_sizes = 0;
  for (size_t i = 0; i < kMaxPages; ++i) {
    if (small.normal_length[i] + small.returned_length[i] != 0) ++nonempty_sizes;
  }
  out->AppendFormatted(kStatsDashes);
  out->AppendFormatted("%s: %zu sizes; %6.1f MiB free; %6.1f MiB unmapped\n", label,
                       nonempty_sizes, backing.free_bytes / 1048576.0,
                       backing.unmapped_bytes / 1048576.0);
  out->AppendFormatted(kStatsDashes);
  if (!everything) return;

  uintptr_t cum_pages = 0;
  uintptr_t cum_returned_pages = 0;
  for (size_t i = 0; i < kMaxPages; ++i) {
    const size_t total = static_cast<size_t>(small.normal_length[i] + small.returned_length[i]);
    if (total == 0) continue;
    const size_t returned = static_cast<size_t>(small.returned_length[i]);
    // The first running total includes returned pages; the second is the returned part of it. With
    // 64 backed and 32 returned spans of 2 pages, 192 and 64 pages are added, printed as 1.5 and
    // 0.5 MiB.
    cum_pages += i * total;
    cum_returned_pages += i * returned;
    out->AppendFormatted(
        "%6zu pages * %6zu spans ~ %6.1f MiB; %6.1f MiB cum; unmapped: %6.1f MiB; %6.1f MiB cum\n",
        i, total, PagesToMiB(i * total), PagesToMiB(cum_pages), PagesToMiB(i * returned),
        PagesToMiB(cum_returned_pages));
  }
  // The large spans close the running totals, so the last line carries the sums over all lengths.
  // It is written even when there are no large spans.
  cum_pages += large.normal_pages.raw_num() + large.returned_pages.raw_num();
  cum_returned_pages += large.returned_pages.raw_num();
  PrintRightAdjustedWithPrefix(out, ">=", kMaxPages, 6);
  out->AppendFormatted(
      " large * %6zu spans ~ %6.1f MiB; %6.1f MiB cum; unmapped: %6.1f MiB; %6.1f MiB cum\n",
      large.spans, (large.normal_pages + large.returned_pages).in_mib(), PagesToMiB(cum_pages),
      large.returned_pages.in_mib(), PagesToMiB(cum_returned_pages));
}

// Scans from the oldest bucket down and takes the first bound reached, which relies on the bounds
// ascending. Anything below one second, negative ages included, ends in bucket 0.
int PageAgeHistograms::BucketNum(double age_secs) {
  // Fractions are cut, not rounded: 3599.5 s becomes 3599 and stays in the 30-minute bucket.
  const int64_t secs = static_cast<int64_t>(age_secs);
  for (int i = kNumAgeBuckets - 1; i > 0; --i) {
    if (secs >= kAgeBucketLowerSecs[i]) return i;
  }
  return 0;
}

// Accepts i equal to kNumAgeBuckets, so a caller can use i + 1 as the upper end of the last, open
// bucket. A negative i is not allowed.
int64_t PageAgeHistograms::BucketLowerSecs(int i) {
  return i < kNumAgeBuckets ? kAgeBucketLowerSecs[i] : 2147483647;
}

void PageAgeHistograms::Histogram::Record(Length pages, double age) {
  uint32_t& bucket = buckets_[BucketNum(age)];
  // Added in 64 bits so that the overflow shows before the value is stored. Only the bucket is
  // capped; the page total below keeps the full sum, so the mean age stays right.
  const uint64_t sum = uint64_t{bucket} + pages.raw_num();
  bucket = sum > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(sum);
  total_pages_ += pages;
  // Weighted by pages: 3 pages idle 10 s and 1 page idle 2 s average 8 s.
  total_age_ += static_cast<double>(pages.raw_num()) * age;
}

void PageAgeHistograms::Histogram::Print(Printer* out) const {
  out->AppendFormatted(" %7.1f", avg_age());
  for (int i = 0; i < kNumAgeBuckets; ++i) out->AppendFormatted(" %7u", buckets_[i]);
  out->AppendFormatted("\n");
}

// `pages` must be at least 1, as index 0 of the small table stands for one page. Every range is
// also added to the total, whichever row it lands in.
void PageAgeHistograms::PerSizeHistograms::Record(Length pages, double age) {
  (pages < Length(kMaxPages) ? small_[pages.raw_num() - 1] : large_).Record(pages, age);
  total_.Record(pages, age);
}

void PageAgeHistograms::PerSizeHistograms::Print(const char* title, Printer* out) const {
  out->AppendFormatted("%-15s TOTAL PAGES: ", title);
  total_.Print(out);
  // Makes the row heads as wide as the TOTAL line's: "Live span" has 9 characters, so 9 + 2 + 10 +
  // 8 = 29, the same as 15 + 14 above.
  const int width = std::max(0, 19 - static_cast<int>(strlen(title)));
  for (size_t n = 1; n < kMaxPages; ++n) {
    if (small_[n - 1].total() == Length(0)) continue;
    out->AppendFormatted("%s, ", title);
    PrintRightAdjustedWithPrefix(out, "", n, width);
    out->AppendFormatted(" pages: ");
    small_[n - 1].Print(out);
  }
  if (large_.total() != Length(0)) {
    out->AppendFormatted("%s, ", title);
    PrintRightAdjustedWithPrefix(out, ">=", kMaxPages, width);
    out->AppendFormatted(" pages: ");
    large_.Print(out);
  }
}

PageAgeHistograms::PageAgeHistograms(int64_t now)
    : now_(now), freq_(CycleClockTicksPerSecond()) {}

void PageAgeHistograms::RecordRange(Length pages, bool released, int64_t when) {
  // All ranges are aged against the one reading given at construction. A range freed after that
  // reading would get a negative age, so it is held at zero.
  const double age = std::max(0.0, static_cast<double>(now_ - when) / freq_);
  (released ? returned_ : live_).Record(pages, age);
}

void PageAgeHistograms::Print(const char* label, Printer* out) const {
  out->AppendFormatted(kStatsDashes);
  out->AppendFormatted(
      "%s cache entry age (count of pages in spans of a given size that have been idle for up "
      "to the given period of time)\n",
      label);
  out->AppendFormatted(kStatsDashes);
  out->AppendFormatted("                                 mean");
  for (int i = 0; i < kNumAgeBuckets; ++i) out->AppendFormatted("%8s", kAgeBucketLabels[i]);
  out->AppendFormatted("\n");
  live_.Print("Live span", out);
  out->AppendFormatted("\n");
  returned_.Print("Unmapped span", out);
}

// Age buckets without bytes are left out, so a reader has to match them by min_age_secs and
// max_age_secs, not by position.
void PageHeapEntry::PrintInPbtxt(PbtxtRegion* parent, const char* key) const {
  PbtxtRegion entry = parent->CreateSubRegion(key);
  entry.PrintI64("span_size", span_size);
  entry.PrintI64("present", present);
  entry.PrintI64("released", released);
  entry.PrintI64("num_spans", num_spans);
  entry.PrintDouble("avg_live_age_secs", avg_live_age_secs);
  entry.PrintDouble("avg_released_age_secs", avg_released_age_secs);
  for (int k = 0; k < kNumAgeBuckets; ++k) {
    const int64_t low = PageAgeHistograms::BucketLowerSecs(k);
    const int64_t high = PageAgeHistograms::BucketLowerSecs(k + 1);
    if (live_age_hist_bytes[k] != 0) {
      PbtxtRegion hist = entry.CreateSubRegion("live_age_hist");
      hist.PrintI64("bytes", live_age_hist_bytes[k]);
      hist.PrintI64("min_age_secs", low);
      hist.PrintI64("max_age_secs", high);
    }
    if (released_age_hist_bytes[k] != 0) {
      PbtxtRegion hist = entry.CreateSubRegion("released_age_hist");
      hist.PrintI64("bytes", released_age_hist_bytes[k]);
      hist.PrintI64("min_age_secs", low);
      hist.PrintI64("max_age_secs", high);
    }
  }
}

namespace {

// Buckets hold pages and are widened to 64 bits before scaling to bytes. A bucket that has reached
// its cap yields a figure that is too low, while the averages are unaffected.
void FillAgeColumns(PageHeapEntry* entry, const PageAgeHistograms::Histogram* live,
                    const PageAgeHistograms::Histogram* returned) {
  entry->avg_live_age_secs = live->avg_age();
  entry->avg_released_age_secs = returned->avg_age();
  for (int k = 0; k < kNumAgeBuckets; ++k) {
    entry->live_age_hist_bytes[k] = static_cast<int64_t>(live->pages_in_bucket(k)) * kPageSize;
    entry->released_age_hist_bytes[k] =
        static_cast<int64_t>(returned->pages_in_bucket(k)) * kPageSize;
  }
}

}  // namespace

void PrintStatsInPbtxt(PbtxtRegion* region, const SmallSpanStats& small,
                       const LargeSpanStats& large, const PageAgeHistograms& ages) {
  // The age histograms start at one page, so entry 0 of the span counts has to stay zero.
  for (size_t i = 0; i < kMaxPages; ++i) {
    const int64_t spans = small.normal_length[i] + small.returned_length[i];
    if (spans == 0) continue;
    const int64_t span_bytes = static_cast<int64_t>(i * kPageSize);
    // The scalar fields have no defaults; each must be set before the entry is printed.
    PageHeapEntry entry;
    entry.span_size = span_bytes;
    entry.present = span_bytes * small.normal_length[i];
    entry.released = span_bytes * small.returned_length[i];
    entry.num_spans = spans;
    FillAgeColumns(&entry, ages.live()->GetSmallHistogram(Length(i)),
                   ages.returned()->GetSmallHistogram(Length(i)));
    entry.PrintInPbtxt(region, "page_heap");
  }
  // The row for large spans is written even when it is empty, with -1 in place of a single span
  // size.
  PageHeapEntry entry;
  entry.span_size = -1;
  entry.present = static_cast<int64_t>(large.normal_pages.in_bytes());
  entry.released = static_cast<int64_t>(large.returned_pages.in_bytes());
  entry.num_spans = static_cast<int64_t>(large.spans);
  FillAgeColumns(&entry, ages.live()->GetLargeHistogram(), ages.returned()->GetLargeHistogram());
  entry.PrintInPbtxt(region, "page_heap");
  // Given in pages, unlike span_size, which is in bytes.
  region->PrintI64("min_large_span_size", kMaxPages);
}

// The baseline is read through clock_, which works because clock_ is declared before
// baseline_ticks_ and so is initialised first.
PageAllocInfo::PageAllocInfo(const char* name, int64_t (*clock)())
    : name_(name),
      clock_(clock != nullptr ? clock : CycleClockNow),
      baseline_ticks_(clock_()) {}

// A length of 129 pages rounds up to 256 and gives 127; whole multiples of a huge page give 0.
Length PageAllocInfo::LargeSlack(Length n) {
  const uintptr_t rounded =
      (n.raw_num() + kPagesPerHugePage - 1) / kPagesPerHugePage * kPagesPerHugePage;
  return Length(rounded - n.raw_num());
}

// Each index covers a range that ends at a power of two: 129 and 256 both give 8, 257 gives 9. A
// length of 1 would pass zero to the builtin, whose result is then undefined; callers come here
// only above kMaxPages.
int PageAllocInfo::LargeIndex(Length n) {
  // ceil(log2 n) for n above 1.
  return 64 - __builtin_clzll(static_cast<unsigned long long>(n.raw_num() - 1));
}

// The page id is ignored and `n` must be at least 1. Small lengths have a counter each, large ones
// share one per power-of-two range.
void PageAllocInfo::RecordAlloc(PageId, Length n) {
  largest_seen_ = std::max(largest_seen_, n);
  if (n <= Length(kMaxPages)) {
    num_small_ += n;
    small_[n.raw_num() - 1].Alloc(n);
  } else {
    slack_ += LargeSlack(n);
    large_[LargeIndex(n)].Alloc(n);
  }
}

// Needs the length that was passed to RecordAlloc, or the small-page and slack totals drift. The
// largest length seen is a high-water mark and is not lowered.
void PageAllocInfo::RecordFree(PageId, Length n) {
  if (n <= Length(kMaxPages)) {
    num_small_ -= n;
    small_[n.raw_num() - 1].Free(n);
  } else {
    slack_ -= LargeSlack(n);
    large_[LargeIndex(n)].Free(n);
  }
}

const PageAllocInfo::Counts& PageAllocInfo::counts_for(Length n) const {
  return n <= Length(kMaxPages) ? small_[n.raw_num() - 1] : large_[LargeIndex(n)];
}

int64_t PageAllocInfo::TimeTicks() const {
  return clock_() - baseline_ticks_;
}

// Sizes never allocated get no line. The single-size field is 21 wide to match the bracketed
// range, 2 + 7 + 3 + 7 + 2. Rates count all allocations since construction, including those
// already freed.
void PageAllocInfo::PrintEntry(Printer* out, const Counts& c, uintptr_t low, uintptr_t high,
                               double secs) const {
  if (c.nalloc == 0) return;
  if (low == high) {
    out->AppendFormatted("%s: %21zu page info: ", name_, static_cast<size_t>(low));
  } else {
    out->AppendFormatted("%s: [ %7zu , %7zu ] page info: ", name_, static_cast<size_t>(low),
                         static_cast<size_t>(high));
  }
  out->AppendFormatted(
      "%10zu / %10zu a/f, %8zu (%6.1f MiB) live, %8.3g allocs/s (%6.1f MiB/s)\n",
      static_cast<size_t>(c.nalloc), static_cast<size_t>(c.nfree),
      static_cast<size_t>(c.nalloc - c.nfree), (c.alloc_size - c.free_size).in_mib(),
      static_cast<double>(c.nalloc) / secs, c.alloc_size.in_mib() / secs);
}

void PageAllocInfo::Print(Printer* out) const {
  const double secs = static_cast<double>(TimeTicks()) / CycleClockTicksPerSecond();
  out->AppendFormatted("%s: stats on allocation sizes\n", name_);
  out->AppendFormatted("%s: %zu pages live small allocation\n", name_,
                       static_cast<size_t>(num_small_.raw_num()));
  out->AppendFormatted("%s: %zu pages of slack on large allocations\n", name_,
                       static_cast<size_t>(slack_.raw_num()));
  out->AppendFormatted("%s: largest seen allocation %zu pages\n", name_,
                       static_cast<size_t>(largest_seen_.raw_num()));
  out->AppendFormatted("%s: per-size information:\n", name_);
  for (uintptr_t n = 1; n <= kMaxPages; ++n) PrintEntry(out, small_[n - 1], n, n, secs);
  // Rebuilds the range from the index, the reverse of LargeIndex: 8 gives 129 to 256. Ranges up to
  // kMaxPages are never filled and so print nothing.
  for (int i = 0; i < kAddressBitsForPages; ++i) {
    const uintptr_t high = uintptr_t{1} << i;
    PrintEntry(out, large_[i], high / 2 + 1, high, secs);
  }
}

void PageAllocInfo::PrintInPbtxt(PbtxtRegion* region, const char* key) const {
  const double secs = static_cast<double>(TimeTicks()) / CycleClockTicksPerSecond();
  region->PrintI64("num_small_allocation_pages", static_cast<int64_t>(num_small_.raw_num()));
  region->PrintI64("num_slack_pages", static_cast<int64_t>(slack_.raw_num()));
  region->PrintI64("largest_allocation_pages", static_cast<int64_t>(largest_seen_.raw_num()));
  // Applies the same skip rule and the same rates as PrintEntry, but reports live and allocated
  // sizes in bytes.
  auto entry = [&](const Counts& c, uintptr_t low, uintptr_t high) {
    if (c.nalloc == 0) return;
    PbtxtRegion sub = region->CreateSubRegion(key);
    sub.PrintI64("min_span_pages", static_cast<int64_t>(low));
    sub.PrintI64("max_span_pages", static_cast<int64_t>(high));
    sub.PrintI64("num_spans_allocated", c.nalloc);
    sub.PrintI64("num_spans_freed", c.nfree);
    sub.PrintI64("live_bytes", static_cast<int64_t>((c.alloc_size - c.free_size).in_bytes()));
    sub.PrintDouble("spans_allocated_per_second", static_cast<double>(c.nalloc) / secs);
    sub.PrintI64("bytes_allocated_per_second",
                 static_cast<int64_t>(static_cast<double>(c.alloc_size.in_bytes()) / secs));
  };
  for (uintptr_t n = 1; n <= kMaxPages; ++n) entry(small_[n - 1], n, n);
  for (int i = 0; i < kAddressBitsForPages; ++i) {
    const uintptr_t high = uintptr_t{1} << i;
    entry(large_[i], high / 2 + 1, high);
  }
}

}  // namespace pcmalloc_internal
}  // namespace pcmalloc
