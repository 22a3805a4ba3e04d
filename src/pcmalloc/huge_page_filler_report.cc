// The huge page filler's statistics and reports: counts by state, free spans, histograms of the
// huge pages' shapes and the text and text-proto reports.
#include <algorithm>

#include "pcmalloc/huge_page_filler.h"

namespace pcmalloc {
namespace pcmalloc_internal {
namespace huge_page_filler_internal {
namespace {

// Lower bounds of the histogram buckets. They must ascend, as the binary search in BucketNum
// needs, and start at 0 so that no value falls below the first bucket. Both ends are fine and the
// middle is coarse: a huge page with 3 or 253 free pages keeps its exact count, while one with 100
// shares the bucket 96..111.
constexpr size_t kUsageBucketBounds[UsageInfo::kBucketCapacity] = {
    0, 1, 2, 3, 4, 16, 32, 48, 64, 80, 96, 112, 128, 144, 160, 176, 192, 208, 224, 240,
    252, 253, 254, 255};
// A text histogram starts a new line before each of these buckets.
constexpr size_t kUsageBucketsPerLine = 6;

// The text report prints text as one phrase; the text-proto report splits the same state into type
// and objects, which PrintRaw writes as bare words, as in "type: REGULAR".
struct UsageTypeName {
  const char* text;
  const char* type;
  const char* objects;
};
// Indexed by UsageInfo::Type, so the rows must keep the order of that enum. A type added without a
// row here would leave null pointers for the reports to print.
constexpr UsageTypeName kUsageTypeNames[UsageInfo::kNumTypes] = {
    {"few-object regular", "REGULAR", "FEW_OBJECTS"},
    {"many-object regular", "REGULAR", "MANY_OBJECTS"},
    {"donated", "DONATED", "FEW_OBJECTS"},
    {"few-object partial released", "PARTIAL", "FEW_OBJECTS"},
    {"many-object partial released", "PARTIAL", "MANY_OBJECTS"},
    {"few-object released", "RELEASED", "FEW_OBJECTS"},
    {"many-object released", "RELEASED", "MANY_OBJECTS"},
};

// Runs before a type is used as an index, since a value outside the range would reach past the
// name table or the histogram arrays.
void CheckUsageType(int type) {
  if (type < 0 || type >= UsageInfo::kNumTypes) Crash(kCrashPlain, __FILE__, __LINE__, "bad type");
}

}  // namespace

UsageInfo::UsageInfo() {
  std::copy(std::begin(kUsageBucketBounds), std::end(kUsageBucketBounds), bucket_bounds_);
}

// upper_bound finds the first bound above v, and the bucket before it is the one that holds v. For
// 15 it stops at the bound 16, index 5, giving bucket 4 (4..15). A value above the last bound,
// such as 256, ends at the array's end and lands in the last bucket.
size_t UsageInfo::BucketNum(size_t v) const {
  const size_t* it = std::upper_bound(bucket_bounds_, bucket_bounds_ + buckets_size_, v);
  PCMALLOC_CHECK(it != bucket_bounds_);
  return static_cast<size_t>(it - bucket_bounds_) - 1;
}

// Adds one huge page to three histograms of its type, so within a type the three sum to the same
// number of huge pages.
void UsageInfo::Record(const PageTracker* pt, Type type) {
  CheckUsageType(type);
  ++free_page_histo_[type][BucketNum(pt->free_pages().raw_num())];
  ++longest_free_histo_[type][BucketNum(pt->longest_free().raw_num())];
  // Allocation counts are stored one lower, so that 1..256 fits the bounds 0..255. The printing
  // methods add the 1 back through their offset argument; the two must change together.
  ++nalloc_histo_[type][BucketNum(pt->allocs() - 1)];
}

// Prints the lower bound and the count of each bucket; the upper bound is left to the next column.
// With offset 1 the first column reads "<  1<=     3" when three huge pages have a single
// allocation.
void UsageInfo::PrintHisto(Printer* out, const uint64_t (&h)[kBucketCapacity], Type type,
                           const char* description, size_t offset) const {
  CheckUsageType(type);
  out->AppendFormatted("\nHugePageFiller: # of %s %s", kUsageTypeNames[type].text, description);
  for (size_t i = 0; i < buckets_size_; ++i) {
    if (i % kUsageBucketsPerLine == 0) out->AppendFormatted("\nHugePageFiller:");
    out->AppendFormatted(" <%3zu<=%6zu", bucket_bounds_[i] + offset, static_cast<size_t>(h[i]));
  }
  out->AppendFormatted("\n");
}

// Writes one subregion per bucket under the same repeated key, empty buckets included, with both
// bounds inclusive and shifted by offset.
void UsageInfo::PrintHisto(PbtxtRegion* hpaa, const uint64_t (&h)[kBucketCapacity],
                           const char* key, size_t offset) const {
  for (size_t i = 0; i < buckets_size_; ++i) {
    PbtxtRegion b = hpaa->CreateSubRegion(key);
    // A bucket ends just below the next one's lower bound: the bucket starting at 4 gets 15, as
    // the next starts at 16. The last bucket has no successor and reports its own lower bound as
    // its upper one.
    const size_t upper = i + 1 < buckets_size_ ? bucket_bounds_[i + 1] - 1 : bucket_bounds_[i];
    b.PrintI64("lower_bound", static_cast<int64_t>(bucket_bounds_[i] + offset));
    b.PrintI64("upper_bound", static_cast<int64_t>(upper + offset));
    b.PrintI64("value", static_cast<int64_t>(h[i]));
  }
}

// Groups the output by measure: free pages for each type first, then longest free ranges, then
// allocation counts.
void UsageInfo::Print(Printer* out) const {
  for (int t = 0; t < kNumTypes; ++t) {
    PrintHisto(out, free_page_histo_[t], static_cast<Type>(t), "hps with a<= # of free pages <b",
               0);
  }
  // Donated huge pages have one run each: their shape says nothing more.
  for (int t = 0; t < kNumTypes; ++t) {
    if (t == kDonated) continue;
    PrintHisto(out, longest_free_histo_[t], static_cast<Type>(t),
               "hps with a<= longest free range <b", 0);
  }
  for (int t = 0; t < kNumTypes; ++t) {
    if (t == kDonated) continue;
    PrintHisto(out, nalloc_histo_[t], static_cast<Type>(t), "hps with a<= # of allocations <b",
               1);
  }
}

// Groups the output by type, with the three histograms nested in one region per type. Unlike the
// text form it keeps all three for donated huge pages too, so readers find the same shape in each
// region.
void UsageInfo::Print(PbtxtRegion* hpaa) const {
  for (int t = 0; t < kNumTypes; ++t) {
    PbtxtRegion r = hpaa->CreateSubRegion("filler_tracker");
    r.PrintRaw("type", kUsageTypeNames[t].type);
    r.PrintRaw("objects", kUsageTypeNames[t].objects);
    PrintHisto(&r, free_page_histo_[t], "free_pages_histogram", 0);
    PrintHisto(&r, longest_free_histo_[t], "longest_free_range_histogram", 0);
    PrintHisto(&r, nalloc_histo_[t], "allocations_histogram", 1);
  }
}

}  // namespace huge_page_filler_internal

namespace {

using huge_page_filler_internal::UsageInfo;

// A ratio whose empty denominator reads as 0.
double FillerReportRatio(double num, double den) { return den == 0 ? 0.0 : num / den; }

}  // namespace

// Fills usage by walking the lists, one call per list group, so the type comes from the list a
// huge page is filed in and not from the tracker itself. Start index 0 includes full huge pages.
void HugePageFiller::RecordUsage(UsageInfo* usage) const {
  // Builds the callback for one type. The inner lambda copies the pointer and the type, as it
  // outlives the call that made it.
  auto record = [usage](UsageInfo::Type type) {
    return [usage, type](const PageTracker* pt) { usage->Record(pt, type); };
  };
  donated_lists_.Iter(record(UsageInfo::kDonated), 0);
  regular_lists_[0].Iter(record(UsageInfo::kSparseRegular), 0);
  regular_lists_[1].Iter(record(UsageInfo::kDenseRegular), 0);
  partial_lists_[0].Iter(record(UsageInfo::kSparsePartialReleased), 0);
  partial_lists_[1].Iter(record(UsageInfo::kDensePartialReleased), 0);
  released_lists_[0].Iter(record(UsageInfo::kSparseReleased), 0);
  released_lists_[1].Iter(record(UsageInfo::kDenseReleased), 0);
}

// Derives the counts from the list sizes. Index 0 holds huge pages with few objects, 1 those with
// many and 2 the total; donated huge pages belong to index 0.
HugePageFillerStats HugePageFiller::GetStats() const {
  HugePageFillerStats s;
  for (size_t d = 0; d < 2; ++d) {
    s.fully_released_huge_pages[d] = NHugePages(released_lists_[d].size());
    s.partially_released_huge_pages[d] = NHugePages(partial_lists_[d].size());
    s.released_huge_pages[d] = s.fully_released_huge_pages[d] + s.partially_released_huge_pages[d];
    // A list index is the longest free range times 8 plus a chunk of 0..7, so lists 0 to 7 hold
    // the huge pages with no free range at all.
    s.full_huge_pages[d] = NHugePages(regular_lists_[d].SizeOfLists(0, 8));
  }
  const HugeLength donated = NHugePages(donated_lists_.size());
  s.total_huge_pages[0] =
      donated + NHugePages(regular_lists_[0].size()) + s.released_huge_pages[0];
  s.total_huge_pages[1] = NHugePages(regular_lists_[1].size()) + s.released_huge_pages[1];
  // Donated huge pages count as partial even when they have no free page, because fullness is
  // looked up in the regular lists alone. With one full donated, and one full regular huge page,
  // this gives 1 + 1 - 1 = 1.
  s.partial_huge_pages[0] = donated + NHugePages(regular_lists_[0].size()) - s.full_huge_pages[0];
  s.partial_huge_pages[1] = NHugePages(regular_lists_[1].size()) - s.full_huge_pages[1];

  s.fully_released_huge_pages[2] = s.fully_released_huge_pages[0] + s.fully_released_huge_pages[1];
  s.partially_released_huge_pages[2] =
      s.partially_released_huge_pages[0] + s.partially_released_huge_pages[1];
  s.released_huge_pages[2] = s.released_huge_pages[0] + s.released_huge_pages[1];
  s.total_huge_pages[2] = size_;
  s.full_huge_pages[2] = s.full_huge_pages[0] + s.full_huge_pages[1];
  // Total partial is what remains of size_, which agrees with the two columns as long as each huge
  // page counted in size_ is in exactly one list. With 5 huge pages, 1 released and 2 full, 2
  // remain.
  s.partial_huge_pages[2] = size_ - s.partially_released_huge_pages[2] -
                            s.fully_released_huge_pages[2] - s.full_huge_pages[2];
  return s;
}

// Cuts the free pages of each huge page into pieces that are wholly backed or wholly released and
// adds each piece to the statistics asked for. Each of the three pointers may be null.
void HugePageFiller::AddSpanStats(SmallSpanStats* small, LargeSpanStats* large,
                                  PageAgeHistograms* ages) const {
  auto add = [&](const PageTracker* pt) {
    // One average free time stands for the whole huge page, so all its pieces are recorded with
    // the same age.
    const int64_t when = static_cast<int64_t>(pt->AverageFreeTime());
    const auto& used = pt->used_map();
    const auto& released = pt->released_map();
    constexpr size_t kN = kPagesPerHugePage;
    // Steps from one free run to the next. A full huge page has no clear bit, so the loop body
    // never runs for it.
    for (size_t index = used.FindClear(0); index < kN;) {
      const size_t run_end = used.FindSet(index);
      // Cut the free run where the release state changes.
      for (size_t s = index; s < run_end;) {
        const bool is_released = released.GetBit(s);
        size_t piece_end = kN;
        // At the last page s + 1 would lie outside the bitmap, so the piece simply ends at kN.
        // With pages 0..99 used and 200..255 released, s = 100 finds the set bit 200, a backed
        // piece of 100; s = 200 then finds none clear, a released piece of 56.
        if (s < kN - 1) piece_end = is_released ? released.FindClear(s + 1) : released.FindSet(s + 1);
        // The search looks at the released map alone and can run on across used pages, so the
        // piece is also cut at the end of the free run.
        const size_t n = std::min(piece_end, run_end) - s;
        if (n < kMaxPages) {
          // The null check is nested so that a short piece is dropped when small is null, and does
          // not fall through to the large spans. It also keeps n within the arrays indexed by
          // length.
          if (small != nullptr) {
            ++(is_released ? small->returned_length : small->normal_length)[n];
          }
        } else if (large != nullptr) {
          ++large->spans;
          (is_released ? large->returned_pages : large->normal_pages) += Length(n);
        }
        if (ages != nullptr) ages->RecordRange(Length(n), is_released, when);
        s += n;
      }
      index = run_end < kN ? used.FindClear(run_end) : kN;
    }
  };
  donated_lists_.Iter(add, 0);
  // Starting at list 8 passes over the full regular huge pages, which have no free run to report.
  regular_lists_[1].Iter(add, 8);
  partial_lists_[1].Iter(add, 0);
  released_lists_[1].Iter(add, 0);
  regular_lists_[0].Iter(add, 8);
  partial_lists_[0].Iter(add, 0);
  released_lists_[0].Iter(add, 0);
}

// Writes the summary lines and, when everything is set, the histograms and the time series after
// them. The short report is thus an exact prefix of the long one.
void HugePageFiller::Print(Printer* out, bool everything) const {
  const HugePageFillerStats s = GetStats();
  out->AppendFormatted("HugePageFiller: densely pack small requests into hugepages\n");
  out->AppendFormatted(
      "HugePageFiller: Overall, %zu total, %zu full, %zu partial, %zu released (%zu partially), "
      "0 quarantined\n",
      size_.raw_num(), s.full_huge_pages[2].raw_num(), s.partial_huge_pages[2].raw_num(),
      s.released_huge_pages[2].raw_num(), s.partially_released_huge_pages[2].raw_num());
  static constexpr const char* kDensityNames[2] = {"few", "many"};
  for (size_t d = 0; d < 2; ++d) {
    out->AppendFormatted(
        "HugePageFiller: those with %s objects, %zu total, %zu full, %zu partial, %zu released "
        "(%zu partially), 0 quarantined\n",
        kDensityNames[d], s.total_huge_pages[d].raw_num(), s.full_huge_pages[d].raw_num(),
        s.partial_huge_pages[d].raw_num(), s.released_huge_pages[d].raw_num(),
        s.partially_released_huge_pages[d].raw_num());
  }
  const double free = static_cast<double>(free_pages().raw_num());
  out->AppendFormatted("HugePageFiller: %zu pages free in %zu hugepages, %.4f free\n",
                       free_pages().raw_num(), size_.raw_num(),
                       FillerReportRatio(free, static_cast<double>(size_.in_pages().raw_num())));
  // Full and fully released huge pages are left out of the denominator here, though free still
  // covers the whole filler.
  const HugeLength non_full = s.partially_released_huge_pages[2] + s.partial_huge_pages[2];
  out->AppendFormatted("HugePageFiller: among non-fulls, %.4f free\n",
                       FillerReportRatio(free, static_cast<double>(non_full.in_pages().raw_num())));
  const Length used_in_subreleased = used_pages_in_released() + used_pages_in_partial_released();
  out->AppendFormatted(
      "HugePageFiller: %zu used pages in subreleased hugepages (%zu of them in partially "
      "released)\n",
      used_in_subreleased.raw_num(), used_pages_in_partial_released().raw_num());
  // The ratio divides the unmapped pages by the pages of the huge pages in both released states:
  // one huge page with 156 pages released gives 156 / 256 = 0.6094.
  out->AppendFormatted(
      "HugePageFiller: %zu hugepages partially released, %.4f released\n",
      s.released_huge_pages[2].raw_num(),
      FillerReportRatio(static_cast<double>(unmapped_.raw_num()),
                        static_cast<double>(s.released_huge_pages[2].in_pages().raw_num())));
  const double used = static_cast<double>(used_pages().raw_num());
  // The share of used pages that lie in huge pages with nothing released. The max keeps the
  // division defined when nothing is used, which then reads as 0.
  const double hugepageable = std::min(
      1.0, (used - static_cast<double>(used_in_subreleased.raw_num())) / std::max(used, 1.0));
  out->AppendFormatted("HugePageFiller: %.4f of used pages hugepageable\n", hugepageable);
  out->AppendFormatted(
      "HugePageFiller: Since startup, %zu pages subreleased, %zu hugepages broken, (%zu pages, "
      "%zu hugepages due to reaching pcmalloc limit)\n",
      total_pages_subreleased().raw_num(), total_hugepages_broken().raw_num(),
      total_pages_subreleased_due_to_limit().raw_num(),
      total_hugepages_broken_due_to_limit().raw_num());
  if (!everything) return;

  UsageInfo usage;
  RecordUsage(&usage);
  out->AppendFormatted("\n");
  out->AppendFormatted("HugePageFiller: fullness histograms\n");
  usage.Print(out);
  out->AppendFormatted("\n");
  stats_tracker_.Print(out);
}

// Writes scalar totals first, then the two density regions, more totals, the usage regions and the
// time series. The order of the keys is part of the output that the tests compare.
void HugePageFiller::PrintInPbtxt(PbtxtRegion* hpaa) const {
  const HugePageFillerStats s = GetStats();
  auto i64 = [](HugeLength n) { return static_cast<int64_t>(n.raw_num()); };
  hpaa->PrintI64("filler_full_huge_pages", i64(s.full_huge_pages[2]));
  hpaa->PrintI64("filler_partial_huge_pages", i64(s.partial_huge_pages[2]));
  hpaa->PrintI64("filler_released_huge_pages", i64(s.released_huge_pages[2]));
  hpaa->PrintI64("filler_partially_released_huge_pages", i64(s.partially_released_huge_pages[2]));
  static constexpr const char* kDensityRegions[2] = {"filler_few_object_alloc_stats",
                                                     "filler_many_object_alloc_stats"};
  for (size_t d = 0; d < 2; ++d) {
    PbtxtRegion r = hpaa->CreateSubRegion(kDensityRegions[d]);
    r.PrintI64("full_huge_pages", i64(s.full_huge_pages[d]));
    r.PrintI64("partial_huge_pages", i64(s.partial_huge_pages[d]));
    r.PrintI64("released_huge_pages", i64(s.released_huge_pages[d]));
    r.PrintI64("partially_released_huge_pages", i64(s.partially_released_huge_pages[d]));
  }
  const Length used_in_subreleased = used_pages_in_released() + used_pages_in_partial_released();
  hpaa->PrintI64("filler_free_pages", static_cast<int64_t>(free_pages().raw_num()));
  hpaa->PrintI64("filler_used_pages_in_subreleased",
                 static_cast<int64_t>(used_in_subreleased.raw_num()));
  hpaa->PrintI64("filler_used_pages_in_partial_released",
                 static_cast<int64_t>(used_pages_in_partial_released().raw_num()));
  // Given in bytes, unlike the page counts around it.
  hpaa->PrintI64("filler_unmapped_bytes", static_cast<int64_t>(unmapped_.in_bytes()));
  const double used = static_cast<double>(used_pages().raw_num());
  const double hugepageable = std::min(
      1.0, (used - static_cast<double>(used_in_subreleased.raw_num())) / std::max(used, 1.0));
  // Scales the used bytes by the hugepageable share: 101 used pages of 8192 bytes with a share of
  // 1.0 give 827392.
  hpaa->PrintI64("filler_hugepageable_used_bytes",
                 static_cast<int64_t>(used * static_cast<double>(kPageSize) * hugepageable));
  hpaa->PrintI64("filler_num_pages_subreleased",
                 static_cast<int64_t>(total_pages_subreleased().raw_num()));
  hpaa->PrintI64("filler_num_hugepages_broken", i64(total_hugepages_broken()));
  hpaa->PrintI64("filler_num_pages_subreleased_due_to_limit",
                 static_cast<int64_t>(total_pages_subreleased_due_to_limit().raw_num()));
  hpaa->PrintI64("filler_num_hugepages_broken_due_to_limit",
                 i64(total_hugepages_broken_due_to_limit()));

  UsageInfo usage;
  RecordUsage(&usage);
  usage.Print(hpaa);
  stats_tracker_.PrintInPbtxt(hpaa);
}

}  // namespace pcmalloc_internal
}  // namespace pcmalloc
