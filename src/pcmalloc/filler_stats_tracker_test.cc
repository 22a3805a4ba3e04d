/*
 * Drives both trackers with a fake clock, so that each report lands in a known one-second epoch,
 * and checks the answers against figures worked out by hand. The first two tests cover the demand
 * queries and what the ring forgets, the next two the settling of declined releases, and the last
 * the text and pbtxt reports. The helpers at the top build snapshots and turn a report into a
 * string.
 */
#include "pcmalloc/filler_stats_tracker.h"

#include <memory>
#include <string>
#include <vector>

#include "pcmalloc/huge_test_util.h"
#include "testing/test.h"

namespace {

using pcmalloc::pcmalloc_internal::FillerStats;
using pcmalloc::pcmalloc_internal::FillerStatsTracker;
using pcmalloc::pcmalloc_internal::HugeLength;
using pcmalloc::pcmalloc_internal::kTopRegion;
using pcmalloc::pcmalloc_internal::Length;
using pcmalloc::pcmalloc_internal::NHugePages;
using pcmalloc::pcmalloc_internal::PbtxtRegion;
using pcmalloc::pcmalloc_internal::Printer;
using pcmalloc::pcmalloc_internal::SkippedPages;
using pcmalloc::pcmalloc_internal::SkippedSubreleaseCorrectnessTracker;
using pcmalloc::pcmalloc_internal::huge_testing::fake_now;
using pcmalloc::pcmalloc_internal::huge_testing::FakeClockScope;
using pcmalloc::pcmalloc_internal::huge_testing::kFakeClock;

// Counts all huge pages as regular and leaves the other fields at zero; a test that needs donated
// pages or subrelease counters sets them afterwards.
FillerStats Demand(size_t used, size_t free = 0, size_t unmapped = 0, size_t huge_pages = 1) {
  FillerStats s;
  s.num_pages = Length(used);
  s.free_pages = Length(free);
  s.unmapped_pages = Length(unmapped);
  s.regular_huge_pages = NHugePages(huge_pages);
  return s;
}

// The vector starts zero-filled and the returned string ends at the first zero byte, so the report
// has to fit in the buffer.
std::string TrackerText(const FillerStatsTracker& t) {
  std::vector<char> buf(1 << 16);
  Printer out(buf.data(), buf.size());
  t.Print(&out);
  return buf.data();
}

// The buffer is far larger than for the text report, as the series can hold up to 600 measurements
// with four snapshots each.
std::string TrackerPbtxt(const FillerStatsTracker& t) {
  std::vector<char> buf(1 << 20);
  Printer out(buf.data(), buf.size());
  {
    // The region must be gone before the buffer is read, so that what it writes on closing is part
    // of the string.
    PbtxtRegion top(&out, kTopRegion);
    t.PrintInPbtxt(&top);
  }
  return buf.data();
}

TEST_CASE("Recent demand: the largest swing over the short interval plus the long-term minimum") {
  FakeClockScope clock;
  auto t = std::make_unique<FillerStatsTracker>(kFakeClock);
  // Seconds 0..3: demand swings 100..400, then 300..350, then 50..60, then stays at 200.
  const std::vector<std::vector<size_t>> epochs = {{100, 400}, {300, 350}, {50, 60}, {200}};
  // Each inner list is one second; its reports share an epoch, which ends up with their smallest
  // and largest demand.
  for (const auto& reports : epochs) {
    for (size_t used : reports) t->Report(Demand(used));
    clock.Advance(1);
  }
  // The loop leaves the clock one second past the last report. Stepping back makes second 3 the
  // current epoch, from which the cases count.
  clock.Advance(-1);
  struct Case {
    int short_s, long_s;
    size_t demand;
  };
  // The case {2, 3, 310} needs both parts: seconds 3 and 2 swing by 0 and 10, and the minimums of
  // seconds 3, 2 and 1 are 200, 50 and 300, so the sum is 10 + 300.
  const Case cases[] = {
      {1, 0, 0},             // the current epoch does not swing
      {2, 0, 10},            // 50..60
      {4, 0, 300},           // 100..400
      {0, 1, 200},           // current minimum
      {0, 3, 300},           // minimum of second 1
      {2, 3, 310},           //
      {4, 4000, 600},        // an interval past the window covers the whole ring
      {-5, -5, 0},           // negative intervals cover no epoch
  };
  for (const Case& c : cases) {
    CAPTURE(c.short_s);
    CAPTURE(c.long_s);
    EXPECT_EQ(t->GetRecentDemand(core::Seconds(c.short_s), core::Seconds(c.long_s)),
              Length(c.demand));
  }
  struct PeakCase {
    core::Duration interval;
    size_t peak;
  };
  // Only whole epochs count: 999 ms covers none, 2500 ms covers seconds 3 and 2 with peaks of 200
  // and 60, and 3 s adds second 1 with its 350.
  const PeakCase peaks[] = {{core::Milliseconds(999), 0},
                            {core::Seconds(1), 200},
                            {core::Milliseconds(2500), 200},
                            {core::Seconds(3), 350},
                            {core::Minutes(20), 400}};
  for (const PeakCase& p : peaks) {
    CAPTURE(core::ToInt64Milliseconds(p.interval));
    EXPECT_EQ(t->GetRecentPeak(p.interval), Length(p.peak));
  }
}

TEST_CASE("The rings forget what lies beyond the window or before a clock that stepped back") {
  // The clock starts at second 100, at 1024 ticks to the second.
  FakeClockScope clock(1024 * 100);
  auto t = std::make_unique<FillerStatsTracker>(kFakeClock);
  t->Report(Demand(500));
  clock.Advance(1);
  t->Report(Demand(100));
  EXPECT_EQ(t->GetRecentPeak(core::Minutes(10)), Length(500));
  clock.Advance(599);
  t->Report(Demand(90));
  // Second 100 has left the ten-minute window; second 101 is its oldest epoch.
  EXPECT_EQ(t->GetRecentPeak(core::Minutes(10)), Length(100));
  // At second 400 the report of second 101 would lie within ten minutes again, yet its 100 must
  // not show: after the step back only the new 80 remains.
  clock.Advance(-300);
  t->Report(Demand(80));
  EXPECT_EQ(t->GetRecentPeak(core::Minutes(10)), Length(80));
  // A single report has no swing, so the answer is 0 plus the minimum of 80.
  EXPECT_EQ(t->GetRecentDemand(core::Minutes(10), core::Minutes(10)), Length(80));
}

TEST_CASE("A declined release is confirmed by a peak within its interval, else dropped") {
  struct Case {
    size_t peak;
    int after_s;
    size_t correct, pending;
  };
  const Case cases[] = {
      {600, 10, 1, 0},   // demand back at the decision's level in time
      {599, 10, 0, 1},   // not quite: still pending
      {600, 300, 1, 0},  // the last epoch of the interval
      {600, 301, 0, 0},  // too late: dropped, neither correct nor pending
  };
  for (const Case& c : cases) {
    CAPTURE(c.peak);
    CAPTURE(c.after_s);
    FakeClockScope clock;
    auto t = std::make_unique<SkippedSubreleaseCorrectnessTracker>(kFakeClock);
    t->ReportSkippedSubreleasePages(Length(40), Length(600), core::Minutes(5));
    clock.Advance(c.after_s);
    t->ReportUpdatedPeak(Length(c.peak));
    EXPECT_EQ(t->correctly_skipped().count, c.correct);
    EXPECT_EQ(t->pending_skipped().count, c.pending);
    EXPECT_EQ(t->correctly_skipped().pages, Length(40 * c.correct));
    // The total keeps the decision whatever its outcome; a dropped one shows only as the gap
    // between the total and the other two sums.
    EXPECT(t->total_skipped() == (SkippedPages{Length(40), 1}));
  }
}

TEST_CASE("A decision already reached by an earlier peak is not counted twice") {
  FakeClockScope clock;
  auto t = std::make_unique<SkippedSubreleaseCorrectnessTracker>(kFakeClock);
  t->ReportSkippedSubreleasePages(Length(10), Length(500), core::Minutes(5));
  clock.Advance(1);
  t->ReportUpdatedPeak(Length(500));
  EXPECT_EQ(t->correctly_skipped().count, 1u);
  // Declined in second 1 after that second's peak of 500, so it takes a later peak to settle it.
  t->ReportSkippedSubreleasePages(Length(20), Length(700), core::Minutes(5));
  clock.Advance(1);
  t->ReportUpdatedPeak(Length(600));
  // The first decision stays counted once; the second waits for 700.
  EXPECT(t->correctly_skipped() == (SkippedPages{Length(10), 1}));
  EXPECT(t->pending_skipped() == (SkippedPages{Length(20), 1}));
  clock.Advance(1);
  // The walk meets the second decision at age 2 and counts it, as 700 exceeds the 600 seen since.
  // The first, at 500, lies below that 600 and is passed over, which leaves 10 + 20 pages.
  t->ReportUpdatedPeak(Length(700));
  EXPECT(t->correctly_skipped() == (SkippedPages{Length(30), 2}));
  EXPECT_EQ(t->pending_skipped().count, 0u);
}

TEST_CASE("Filler time series report: minimums, peaks, skipped releases and measurements") {
  FakeClockScope clock;
  auto t = std::make_unique<FillerStatsTracker>(kFakeClock);
  t->Report(Demand(100, 50, 10, 1));
  clock.Advance(1);
  // Second 1 has the highest demand and the fewest free pages, 20 backed and 50 with the unmapped
  // ones. Second 2 has the most huge pages, 5 against 4, so the two peaks in the report come from
  // different epochs.
  FillerStats big = Demand(700, 20, 30, 3);
  big.donated_huge_pages = NHugePages(1);
  t->Report(big);
  clock.Advance(1);
  FillerStats most_huge_pages = Demand(300, 64, 0, 5);
  most_huge_pages.num_pages_subreleased = Length(7);
  most_huge_pages.num_hugepages_broken = NHugePages(1);
  t->Report(most_huge_pages);
  // This query also sets the 60s shown in the report; GetRecentDemand is not called here, so its
  // two intervals print as 0s.
  EXPECT_EQ(t->GetRecentPeak(core::Seconds(60)), Length(700));
  t->ReportSkippedSubreleasePages(Length(8), Length(700));

  const std::string text = TrackerText(*t);
  CAPTURE(text);
  // The one decision is still pending, so both percentages have an empty denominator and print as
  // 0.0000%.
  EXPECT_EQ(
      text,
      "HugePageFiller: time series over 5 min interval\n\n"
      "HugePageFiller: realized fragmentation: 0.2 MiB\n"
      "HugePageFiller: minimum free pages: 50 (20 backed)\n"
      "HugePageFiller: at peak demand: 700 pages (and 20 free, 30 unmapped)\n"
      "HugePageFiller: at peak demand: 4 hps (3 regular, 1 donated, 0 partial, 0 released)\n"
      "HugePageFiller: at peak hps: 300 pages (and 64 free, 0 unmapped)\n"
      "HugePageFiller: at peak hps: 5 hps (5 regular, 0 donated, 0 partial, 0 released)\n"
      "\nHugePageFiller: Since the start of the execution, 1 subreleases (8 pages) were skipped "
      "due to either recent (60s) peaks, or the sum of short-term (0s) fluctuations and "
      "long-term (0s) trends.\n"
      "HugePageFiller: 0.0000% of decisions confirmed correct, 1 pending (0.0000% of pages, 8 "
      "pending), as per anticipated 300s realized fragmentation.\n"
      "HugePageFiller: Subrelease stats last 10 min: total 7 pages subreleased (0 pages from "
      "partial allocs), 1 hugepages broken\n");

  const std::string pbtxt = TrackerPbtxt(*t);
  CAPTURE(pbtxt);
  // Each piece is searched for on its own, so neither their order nor the text between them is
  // checked. The newest second, 2, sits at position 599, which puts second 0 at 597.
  for (const char* piece : {
           " filler_skipped_subrelease { skipped_subrelease_interval_ms: 60000 "
           "skipped_subrelease_short_interval_ms: 0 skipped_subrelease_long_interval_ms: 0 "
           "skipped_subrelease_pages: 8 correctly_skipped_subrelease_pages: 0 "
           "pending_skipped_subrelease_pages: 8 skipped_subrelease_count: 1 "
           "correctly_skipped_subrelease_count: 0 pending_skipped_subrelease_count: 1 "
           "next_peak_interval_ms: 300000}",
           " filler_stats_timeseries { window_ms: 1000 epochs: 600 min_free_pages_interval_ms: "
           "300000 min_free_pages: 50 min_free_backed_pages: 20 measurements {",
           " measurements { epoch: 597 timestamp_ms: 0 min_free_pages: 60 "
           "min_free_backed_pages: 50 num_pages_subreleased: 0 num_hugepages_broken: 0 "
           "partial_alloc_pages_subreleased: 0 at_minimum_demand { num_pages: 100 "
           "regular_huge_pages: 1 donated_huge_pages: 0 partial_released_huge_pages: 0 "
           "released_huge_pages: 0 used_pages_in_subreleased_huge_pages: 0} at_maximum_demand {",
           " measurements { epoch: 598 timestamp_ms: 1000 ",
           " measurements { epoch: 599 timestamp_ms: 2000 min_free_pages: 64 "
           "min_free_backed_pages: 64 num_pages_subreleased: 7 num_hugepages_broken: 1 ",
           " at_maximum_huge_pages { num_pages: 300 regular_huge_pages: 5 ",
       }) {
    CAPTURE(piece);
    EXPECT_NE(pbtxt.find(piece), std::string::npos);
  }
}

}  // namespace
