/*
 * Checks the age buckets, the allocation counters and the exact text of the free-span summary.
 * Records are fed directly with made-up lengths and times, so no allocator is involved. Report
 * text is captured through StatsTestText and compared whole, which means that any change of
 * spacing in a format string fails here. The expected figures depend on 8 KiB pages and a
 * kMaxPages of 128.
 */
#include "pcmalloc/stats.h"

#include <cstdint>
#include <string>
#include <vector>

#include "testing/test.h"

namespace {

using pcmalloc::pcmalloc_internal::BackingStats;
using pcmalloc::pcmalloc_internal::LargeSpanStats;
using pcmalloc::pcmalloc_internal::Length;
using pcmalloc::pcmalloc_internal::PageAgeHistograms;
using pcmalloc::pcmalloc_internal::PageAllocInfo;
using pcmalloc::pcmalloc_internal::PageId;
using pcmalloc::pcmalloc_internal::Printer;
using pcmalloc::pcmalloc_internal::SmallSpanStats;

// Runs `write` into a fresh printer and returns the text.
template <typename F>
std::string StatsTestText(F write) {
  // The string is cut at the first NUL, so the expected text has to fit in these 16 KiB.
  std::vector<char> buf(1 << 14);
  Printer out(buf.data(), buf.size());
  write(&out);
  return std::string(buf.data());
}

TEST_CASE("Age histogram buckets saturate and ages pick their bucket") {
  PageAgeHistograms::Histogram hist;
  // The second record brings the sum to 3 above UINT32_MAX: the bucket stops at its maximum while
  // the total keeps the excess.
  hist.Record(Length(UINT32_MAX - 2), 0.5);
  hist.Record(Length(5), 0.9);
  EXPECT_EQ(hist.pages_in_bucket(0), UINT32_MAX);
  EXPECT_EQ(hist.total(), Length(uint64_t{UINT32_MAX} + 3));

  // Values on both sides of the bucket bounds. 0.99 and 3599.5 show that fractions are cut rather
  // than rounded up into the next bucket.
  struct {
    double age;
    int bucket;
  } const cases[] = {{0.0, 0},    {0.99, 0},     {1.0, 1},    {29.9, 1},  {30, 2},
                     {59.9, 2},   {60, 3},       {1799, 3},   {1800, 4},  {3599.5, 4},
                     {3600, 5},   {28799.9, 5},  {28800, 6},  {1e9, 6}};
  for (const auto& c : cases) {
    CAPTURE(c.age);
    EXPECT_EQ(PageAgeHistograms::BucketNum(c.age), c.bucket);
  }

  // Pages freed after the histograms' time stamp count as idle for no time.
  PageAgeHistograms ages(1000);
  ages.RecordRange(Length(4), false, 5000);
  // The four pages must still be counted, at age 0 and on the live side only.
  EXPECT_EQ(ages.live()->GetSmallHistogram(Length(4))->pages_in_bucket(0), 4u);
  EXPECT_EQ(ages.live()->GetTotalHistogram()->avg_age(), 0.0);
  EXPECT_EQ(ages.returned()->GetTotalHistogram()->total(), Length(0));
}

TEST_CASE("Allocation counts split small from large and track the huge-page slack") {
  // Runs on the real clock, since none of the checks depends on time.
  PageAllocInfo info("Test");
  // The shortest large length: it rounds up to 256 pages, leaving a slack of 127.
  info.RecordAlloc(PageId(100), Length(129));
  EXPECT_EQ(info.slack(), Length(127));
  EXPECT_EQ(info.small(), Length(0));
  // 129 pages fall in the range (128, 256].
  EXPECT_EQ(&info.counts_for(Length(129)), &info.counts_for(Length(256)));
  // Comparing addresses shows whether two lengths share a counter, whatever the counts are.
  EXPECT_NE(&info.counts_for(Length(129)), &info.counts_for(Length(257)));
  EXPECT_EQ(info.counts_for(Length(129)).nalloc, 1);
  // Exactly kMaxPages pages still count as small here, so the slack does not move.
  info.RecordAlloc(PageId(400), Length(128));
  EXPECT_EQ(info.slack(), Length(127));
  EXPECT_EQ(info.small(), Length(128));
  EXPECT_EQ(info.counts_for(Length(128)).alloc_size, Length(128));
  EXPECT_NE(&info.counts_for(Length(128)), &info.counts_for(Length(129)));
  EXPECT_EQ(info.largest_seen(), Length(129));
  info.RecordFree(PageId(100), Length(129));
  EXPECT_EQ(info.slack(), Length(0));
  // 200 was never recorded; it reads the counter shared by 129 to 256. The size added is the real
  // 129 pages, not the end of the range.
  EXPECT_EQ(info.counts_for(Length(200)).nfree, 1);
  EXPECT_EQ(info.counts_for(Length(200)).free_size, Length(129));
  info.RecordFree(PageId(400), Length(128));
  EXPECT_EQ(info.small(), Length(0));
}

TEST_CASE("Free-span summaries") {
  // Prefix and digits take 5 of the 6 columns, so one space is due. The second case has an empty
  // prefix and one digit, hence three spaces.
  EXPECT_EQ(StatsTestText([](Printer* out) {
              pcmalloc::pcmalloc_internal::PrintRightAdjustedWithPrefix(out, ">=", 128, 6);
            }),
            " >=128");
  EXPECT_EQ(StatsTestText([](Printer* out) {
              pcmalloc::pcmalloc_internal::PrintRightAdjustedWithPrefix(out, "", 7, 4);
            }),
            "   7");

  const std::string dashes = "------------------------------------------------\n";
  const std::string empty_header =
      dashes + "Zero: 0 sizes;    0.0 MiB free;    0.0 MiB unmapped\n" + dashes;
  // The large line is expected even with no spans at all, but only in the full report.
  const std::string empty_large =
      " >=128 large *      0 spans ~    0.0 MiB;    0.0 MiB cum; unmapped:    0.0 MiB;    0.0 "
      "MiB cum\n";
  for (bool everything : {false, true}) {
    CAPTURE(everything);
    EXPECT_EQ(StatsTestText([everything](Printer* out) {
                pcmalloc::pcmalloc_internal::PrintStats("Zero", out, BackingStats(),
                                                        SmallSpanStats(), LargeSpanStats(),
                                                        everything);
              }),
              everything ? empty_header + empty_large : empty_header);
  }

  // The header figures come from here alone. They need not agree with the span tables below, whose
  // backed spans add up to 5 MiB, not 3.
  BackingStats backing;
  backing.free_bytes = 3 << 20;
  backing.unmapped_bytes = 1 << 19;
  SmallSpanStats small;
  small.normal_length[2] = 64;     // 1 MiB
  small.returned_length[2] = 32;   // 0.5 MiB
  small.normal_length[64] = 4;     // 2 MiB
  LargeSpanStats large;
  large.spans = 2;
  // 256 backed and 384 returned pages make 640, or 5 MiB. The running totals thus go 1.5, 3.5, 8.5
  // MiB, and the unmapped ones 0.5, 0.5, 3.5.
  large.normal_pages = Length(256);
  large.returned_pages = Length(384);
  EXPECT_EQ(StatsTestText([&](Printer* out) {
              pcmalloc::pcmalloc_internal::PrintStats("Mix", out, backing, small, large, true);
            }),
            dashes + "Mix: 2 sizes;    3.0 MiB free;    0.5 MiB unmapped\n" + dashes +
                "     2 pages *     96 spans ~    1.5 MiB;    1.5 MiB cum; unmapped:    0.5 MiB; "
                "   0.5 MiB cum\n"
                "    64 pages *      4 spans ~    2.0 MiB;    3.5 MiB cum; unmapped:    0.0 MiB; "
                "   0.5 MiB cum\n"
                " >=128 large *      2 spans ~    5.0 MiB;    8.5 MiB cum; unmapped:    3.0 MiB; "
                "   3.5 MiB cum\n");
}

}  // namespace
