/*
 * Folds snapshots of the huge page filler into one-second epochs, estimates from them how much
 * demand may return, and prints the same data as text and pbtxt. Report feeds the ring;
 * GetRecentPeak and GetRecentDemand read it over an interval and remember that interval for the
 * reports. A declined release goes to the correctness tracker, which keeps a ring of its own. The
 * first Report of a new epoch hands that tracker the latest peak, which is when pending decisions
 * are settled. Summarize gives both reports their five-minute minimums and peaks.
 */
#include "pcmalloc/filler_stats_tracker.h"

#include <algorithm>

namespace pcmalloc {
namespace pcmalloc_internal {
namespace {

// A ratio whose empty denominator reads as 0.
double FillerRatioOrZero(double num, double den) { return den == 0 ? 0.0 : num / den; }

void PrintFillerStatsSnapshot(PbtxtRegion* parent, const char* key, const FillerStats& s) {
  PbtxtRegion r = parent->CreateSubRegion(key);
  r.PrintI64("num_pages", static_cast<int64_t>(s.num_pages.raw_num()));
  r.PrintI64("regular_huge_pages", static_cast<int64_t>(s.regular_huge_pages.raw_num()));
  r.PrintI64("donated_huge_pages", static_cast<int64_t>(s.donated_huge_pages.raw_num()));
  r.PrintI64("partial_released_huge_pages",
             static_cast<int64_t>(s.partial_released_huge_pages.raw_num()));
  r.PrintI64("released_huge_pages", static_cast<int64_t>(s.released_huge_pages.raw_num()));
  r.PrintI64("used_pages_in_subreleased_huge_pages",
             static_cast<int64_t>(s.used_pages_in_subreleased_huge_pages.raw_num()));
}

// Also takes a default snapshot, which prints as zeros; Print relies on that when there is no peak
// to show.
void PrintFillerPeakLines(Printer* out, const char* label, const FillerStats& s) {
  out->AppendFormatted("HugePageFiller: at peak %s: %zu pages (and %zu free, %zu unmapped)\n",
                       label, s.num_pages.raw_num(), s.free_pages.raw_num(),
                       s.unmapped_pages.raw_num());
  out->AppendFormatted(
      "HugePageFiller: at peak %s: %zu hps (%zu regular, %zu donated, %zu partial, %zu "
      "released)\n",
      label, s.total_huge_pages().raw_num(), s.regular_huge_pages.raw_num(),
      s.donated_huge_pages.raw_num(), s.partial_released_huge_pages.raw_num(),
      s.released_huge_pages.raw_num());
}

}  // namespace

// Six hundred epochs over ten minutes make each epoch one second long, so an age in this ring is
// also a number of seconds.
SkippedSubreleaseCorrectnessTracker::SkippedSubreleaseCorrectnessTracker(Clock clock)
    : ring_(clock, core::Minutes(10)) {}

// Books the decision as total and pending at once, then merges it into the current epoch's record.
// Decisions of one epoch share the highest level and the longest interval: declines at 500 and 700
// pages in the same second both wait for a peak of 700.
void SkippedSubreleaseCorrectnessTracker::ReportSkippedSubreleasePages(
    Length pages, Length pages_at_decision, core::Duration expected) {
  const SkippedPages decision{pages, 1};
  total_skipped_ += decision;
  pending_skipped_ += decision;
  // Five minutes become 300 epochs. A zero or negative interval becomes 0, and as
  // ReportUpdatedPeak looks at ages from 1 up, a record with only such decisions is never
  // confirmed.
  const int64_t interval_epochs =
      expected <= core::ZeroDuration() ? 0 : expected / ring_.epoch_length();
  ring_.Advance();
  Decisions& d = ring_.current();
  d.decisions += decision;
  d.max_pages_at_decision = std::max(d.max_pages_at_decision, pages_at_decision);
  d.max_interval_epochs = std::max(d.max_interval_epochs, interval_epochs);
}

// Walks from the newest past epoch to the oldest. A record counts only if no later peak has
// reached its level and its interval still covers its age. For 40 pages declined at a demand of
// 600 with an interval of 300 epochs, a peak of 600 at age 300 confirms it, a peak of 599 leaves
// it pending, and at age 301 it drops out.
void SkippedSubreleaseCorrectnessTracker::ReportUpdatedPeak(Length peak) {
  if (ring_.Advance()) last_confirmed_peak_ = Length(0);
  Decisions& now = ring_.current();
  now.max_confirmed_peak = std::max(now.max_confirmed_peak, peak);

  // Pending is rebuilt, not adjusted, so expired decisions vanish from it without any bookkeeping
  // of their own.
  pending_skipped_ = SkippedPages();
  // This must be the peak from before this call. Starting from now.max_confirmed_peak, which
  // already includes the new peak, would make every decision that the peak reaches look settled
  // earlier, and none would be counted.
  Length confirmed = last_confirmed_peak_;
  for (size_t age = 1; age < kEpochs; ++age) {
    const Decisions& d = ring_.at_age(age);
    if (d.decisions.count > 0 && d.max_pages_at_decision > confirmed &&
        d.max_interval_epochs >= static_cast<int64_t>(age)) {
      if (d.max_pages_at_decision <= peak) {
        correctly_skipped_ += d.decisions;
      } else {
        pending_skipped_ += d.decisions;
      }
    }
    // Raised only after the epoch's own decisions were tested, so a peak recorded in an epoch
    // rules out older decisions but not those of the same epoch.
    confirmed = std::max(confirmed, d.max_confirmed_peak);
  }
  // A further call in the same epoch then passes over decisions at or below this level, which have
  // already been counted.
  last_confirmed_peak_ = std::max(last_confirmed_peak_, peak);
}

FillerStatsTracker::FillerStatsTracker(Clock clock)
    : ring_(clock, kWindow), correctness_(clock) {}

void FillerStatsTracker::Report(const FillerStats& s) {
  const bool advanced = ring_.Advance();
  FillerStatsEntry& e = ring_.current();
  // A fresh entry holds zeros, so its minimums would stay at 0 unless the first snapshot seeded
  // all four extremes. This test has to come before min_free_pages is lowered below, as that field
  // is what marks an entry empty.
  if (e.empty()) {
    e.at_minimum_demand = e.at_maximum_demand = s;
    e.at_minimum_huge_pages = e.at_maximum_huge_pages = s;
  }
  if (s.num_pages < e.at_minimum_demand.num_pages) e.at_minimum_demand = s;
  if (s.num_pages > e.at_maximum_demand.num_pages) e.at_maximum_demand = s;
  if (s.total_huge_pages() < e.at_minimum_huge_pages.total_huge_pages()) {
    e.at_minimum_huge_pages = s;
  }
  if (s.total_huge_pages() > e.at_maximum_huge_pages.total_huge_pages()) {
    e.at_maximum_huge_pages = s;
  }
  // The two minimums may come from different snapshots: 50 free with 10 unmapped, then 20 free
  // with 50 unmapped, leave 60 and 20.
  e.min_free_pages = std::min(e.min_free_pages, s.free_pages + s.unmapped_pages);
  e.min_free_backed_pages = std::min(e.min_free_backed_pages, s.free_pages);
  // These are sums over the epoch, so a snapshot must carry only what was subreleased since the
  // one before; a running total would be added again with each report.
  e.num_pages_subreleased += s.num_pages_subreleased;
  e.num_partial_alloc_pages_subreleased += s.num_partial_alloc_pages_subreleased;
  e.num_hugepages_broken += s.num_hugepages_broken;

  // Settling walks 599 epochs, so it is done only on a new epoch and only while something is
  // pending.
  if (advanced && correctness_.pending_skipped().count != 0) {
    // Later snapshots of the previous epoch did not reach the tracker, so that epoch's maximum is
    // taken in too: a demand of 700 late in the last second still counts if this report shows 300.
    const Length previous_peak =
        ring_.at_age(1).empty() ? Length(0) : ring_.at_age(1).at_maximum_demand.num_pages;
    correctness_.ReportUpdatedPeak(std::max(s.num_pages, previous_peak));
  }
}

Length FillerStatsTracker::GetRecentPeak(core::Duration peak_interval) {
  last_intervals_.peak_interval = peak_interval;
  Length peak;
  ring_.ForEachRecent(ring_.EpochsIn(peak_interval), [&](const FillerStatsEntry& e) {
    peak = std::max(peak, e.at_maximum_demand.num_pages);
  });
  return peak;
}

// If the last three seconds ranged over 300..350, 50..60 and 200 alone, a short interval of 2 s
// gives a swing of 10, a long one of 3 s gives a minimum of 300, and the answer is 310.
Length FillerStatsTracker::GetRecentDemand(core::Duration short_interval,
                                           core::Duration long_interval) {
  last_intervals_.short_interval = short_interval;
  last_intervals_.long_interval = long_interval;
  Length fluctuation;
  // Only swings inside one epoch count, not a drop from one second to the next. The difference
  // cannot fall below zero, since both extremes start from the same snapshot.
  ring_.ForEachRecent(ring_.EpochsIn(short_interval), [&](const FillerStatsEntry& e) {
    fluctuation =
        std::max(fluctuation, e.at_maximum_demand.num_pages - e.at_minimum_demand.num_pages);
  });
  Length trend;
  ring_.ForEachRecent(ring_.EpochsIn(long_interval), [&](const FillerStatsEntry& e) {
    trend = std::max(trend, e.at_minimum_demand.num_pages);
  });
  return fluctuation + trend;
}

void FillerStatsTracker::ReportSkippedSubreleasePages(Length pages, Length pages_at_decision) {
  last_intervals_.expected_time_until_next_peak = kSummaryInterval;
  correctness_.ReportSkippedSubreleasePages(pages, pages_at_decision, kSummaryInterval);
}

// The peak pointers refer to entries in the ring, so they must be used before the next Report,
// which can overwrite them.
FillerStatsTracker::Summary FillerStatsTracker::Summarize() const {
  Summary sum;
  Length min_free = kMaxValidPages;
  Length min_backed = kMaxValidPages;
  ring_.ForEachRecent(ring_.EpochsIn(kSummaryInterval), [&](const FillerStatsEntry& e) {
    min_free = std::min(min_free, e.min_free_pages);
    min_backed = std::min(min_backed, e.min_free_backed_pages);
    // Newest first: a later entry replaces the peak only when strictly larger.
    if (sum.peak_demand == nullptr ||
        e.at_maximum_demand.num_pages > sum.peak_demand->num_pages) {
      sum.peak_demand = &e.at_maximum_demand;
    }
    if (sum.peak_huge_pages == nullptr ||
        e.at_maximum_huge_pages.total_huge_pages() > sum.peak_huge_pages->total_huge_pages()) {
      sum.peak_huge_pages = &e.at_maximum_huge_pages;
    }
  });
  // If no epoch was visited, the minimums still hold kMaxValidPages; leaving them out makes the
  // summary read 0 instead.
  if (sum.peak_demand != nullptr) {
    sum.min_free_pages = min_free;
    sum.min_free_backed_pages = min_backed;
  }
  return sum;
}

void FillerStatsTracker::Print(Printer* out) const {
  out->AppendFormatted("HugePageFiller: time series over %d min interval\n\n",
                       static_cast<int>(core::ToInt64Minutes(kSummaryInterval)));
  const Summary sum = Summarize();
  out->AppendFormatted("HugePageFiller: realized fragmentation: %.1f MiB\n",
                       sum.min_free_backed_pages.in_mib());
  out->AppendFormatted("HugePageFiller: minimum free pages: %zu (%zu backed)\n",
                       sum.min_free_pages.raw_num(), sum.min_free_backed_pages.raw_num());
  const FillerStats none;
  PrintFillerPeakLines(out, "demand", sum.peak_demand != nullptr ? *sum.peak_demand : none);
  PrintFillerPeakLines(out, "hps", sum.peak_huge_pages != nullptr ? *sum.peak_huge_pages : none);

  const SkippedPages total = correctness_.total_skipped();
  const SkippedPages correct = correctness_.correctly_skipped();
  const SkippedPages pending = correctness_.pending_skipped();
  out->AppendFormatted(
      "\nHugePageFiller: Since the start of the execution, %zu subreleases (%zu pages) were "
      "skipped due to either recent (%ds) peaks, or the sum of short-term (%ds) fluctuations and "
      "long-term (%ds) trends.\n",
      total.count, total.pages.raw_num(),
      static_cast<int>(core::ToInt64Seconds(last_intervals_.peak_interval)),
      static_cast<int>(core::ToInt64Seconds(last_intervals_.short_interval)),
      static_cast<int>(core::ToInt64Seconds(last_intervals_.long_interval)));
  // Pending decisions have no outcome yet and leave the denominator, while expired ones stay in it
  // as unconfirmed. With 5 declined, 1 pending and 3 correct this shows 75.0000%; when all are
  // pending, the empty denominator reads as 0.
  out->AppendFormatted(
      "HugePageFiller: %.4f%% of decisions confirmed correct, %zu pending (%.4f%% of pages, %zu "
      "pending), as per anticipated %ds realized fragmentation.\n",
      FillerRatioOrZero(100.0 * static_cast<double>(correct.count),
                        static_cast<double>(total.count - pending.count)),
      pending.count,
      FillerRatioOrZero(100.0 * static_cast<double>(correct.pages.raw_num()),
                        static_cast<double>((total.pages - pending.pages).raw_num())),
      pending.pages.raw_num(),
      static_cast<int>(core::ToInt64Seconds(last_intervals_.expected_time_until_next_peak)));

  Length subreleased, partial_subreleased;
  HugeLength broken;
  // Unlike the five-minute summary, these totals run over the whole ten-minute ring.
  ring_.ForEachRecent(kEpochs, [&](const FillerStatsEntry& e) {
    subreleased += e.num_pages_subreleased;
    partial_subreleased += e.num_partial_alloc_pages_subreleased;
    broken += e.num_hugepages_broken;
  });
  out->AppendFormatted(
      "HugePageFiller: Subrelease stats last %d min: total %zu pages subreleased (%zu pages from "
      "partial allocs), %zu hugepages broken\n",
      static_cast<int>(core::ToInt64Minutes(kWindow)), subreleased.raw_num(),
      partial_subreleased.raw_num(), broken.raw_num());
}

void FillerStatsTracker::PrintInPbtxt(PbtxtRegion* hpaa) const {
  {
    // The enclosing block closes this region before the time series opens, which makes the two
    // siblings under hpaa.
    PbtxtRegion skipped = hpaa->CreateSubRegion("filler_skipped_subrelease");
    skipped.PrintI64("skipped_subrelease_interval_ms",
                     core::ToInt64Milliseconds(last_intervals_.peak_interval));
    skipped.PrintI64("skipped_subrelease_short_interval_ms",
                     core::ToInt64Milliseconds(last_intervals_.short_interval));
    skipped.PrintI64("skipped_subrelease_long_interval_ms",
                     core::ToInt64Milliseconds(last_intervals_.long_interval));
    const SkippedPages total = correctness_.total_skipped();
    const SkippedPages correct = correctness_.correctly_skipped();
    const SkippedPages pending = correctness_.pending_skipped();
    skipped.PrintI64("skipped_subrelease_pages", static_cast<int64_t>(total.pages.raw_num()));
    skipped.PrintI64("correctly_skipped_subrelease_pages",
                     static_cast<int64_t>(correct.pages.raw_num()));
    skipped.PrintI64("pending_skipped_subrelease_pages",
                     static_cast<int64_t>(pending.pages.raw_num()));
    skipped.PrintI64("skipped_subrelease_count", static_cast<int64_t>(total.count));
    skipped.PrintI64("correctly_skipped_subrelease_count", static_cast<int64_t>(correct.count));
    skipped.PrintI64("pending_skipped_subrelease_count", static_cast<int64_t>(pending.count));
    skipped.PrintI64("next_peak_interval_ms",
                     core::ToInt64Milliseconds(last_intervals_.expected_time_until_next_peak));
  }

  PbtxtRegion series = hpaa->CreateSubRegion("filler_stats_timeseries");
  const int64_t epoch_ms = core::ToInt64Milliseconds(ring_.epoch_length());
  // Holds the length of one epoch, 1000 ms; the whole window is this times the number of epochs.
  series.PrintI64("window_ms", epoch_ms);
  series.PrintI64("epochs", static_cast<int64_t>(kEpochs));
  series.PrintI64("min_free_pages_interval_ms", core::ToInt64Milliseconds(kSummaryInterval));
  const Summary sum = Summarize();
  series.PrintI64("min_free_pages", static_cast<int64_t>(sum.min_free_pages.raw_num()));
  series.PrintI64("min_free_backed_pages",
                  static_cast<int64_t>(sum.min_free_backed_pages.raw_num()));
  ring_.ForEachOldestFirst([&](size_t pos, const FillerStatsEntry& e) {
    PbtxtRegion m = series.CreateSubRegion("measurements");
    m.PrintI64("epoch", static_cast<int64_t>(pos));
    // The newest entry sits at position 599 and has the number last_epoch. With last_epoch 2,
    // position 597 gives 2 - 599 + 597 = 0; the unsigned difference wraps on the way and the
    // addition brings it back.
    const uint64_t epoch_number = ring_.last_epoch() - (kEpochs - 1) + pos;
    m.PrintI64("timestamp_ms", static_cast<int64_t>(epoch_number) * epoch_ms);
    m.PrintI64("min_free_pages", static_cast<int64_t>(e.min_free_pages.raw_num()));
    m.PrintI64("min_free_backed_pages", static_cast<int64_t>(e.min_free_backed_pages.raw_num()));
    m.PrintI64("num_pages_subreleased", static_cast<int64_t>(e.num_pages_subreleased.raw_num()));
    m.PrintI64("num_hugepages_broken", static_cast<int64_t>(e.num_hugepages_broken.raw_num()));
    m.PrintI64("partial_alloc_pages_subreleased",
               static_cast<int64_t>(e.num_partial_alloc_pages_subreleased.raw_num()));
    PrintFillerStatsSnapshot(&m, "at_minimum_demand", e.at_minimum_demand);
    PrintFillerStatsSnapshot(&m, "at_maximum_demand", e.at_maximum_demand);
    PrintFillerStatsSnapshot(&m, "at_minimum_huge_pages", e.at_minimum_huge_pages);
    PrintFillerStatsSnapshot(&m, "at_maximum_huge_pages", e.at_maximum_huge_pages);
  });
}

}  // namespace pcmalloc_internal
}  // namespace pcmalloc
