/*
 * Checks single regions, then sets of regions, against exact page counts, release calls and report
 * text. The helpers build regions of 512 huge pages, which is 131072 pages of 8 KiB or 1 GiB, on
 * addresses that are never mapped. Time comes from a clock moved by hand, and releases go to a
 * function that logs them. Both doubles keep their state in globals, so each test case opens a
 * FakeClockScope and a ReleaseLogScope before it makes a region. The set tests read the list order
 * through the regions' longest free runs, which change with each allocation and free.
 */
#include "pcmalloc/huge_region.h"

#include <memory>
#include <string>
#include <vector>

#include "pcmalloc/huge_test_util.h"
#include "testing/test.h"

namespace {

using pcmalloc::pcmalloc_internal::BackingStats;
using pcmalloc::pcmalloc_internal::CycleClockTicksPerSecond;
using pcmalloc::pcmalloc_internal::HugeLength;
using pcmalloc::pcmalloc_internal::HugePage;
using pcmalloc::pcmalloc_internal::HugeRange;
using pcmalloc::pcmalloc_internal::HugeRegion;
using pcmalloc::pcmalloc_internal::HugeRegionSet;
using pcmalloc::pcmalloc_internal::kHugePageSize;
using pcmalloc::pcmalloc_internal::kPageSize;
using pcmalloc::pcmalloc_internal::LargeSpanStats;
using pcmalloc::pcmalloc_internal::Length;
using pcmalloc::pcmalloc_internal::NHugePages;
using pcmalloc::pcmalloc_internal::PageAgeHistograms;
using pcmalloc::pcmalloc_internal::PageId;
using pcmalloc::pcmalloc_internal::PbtxtRegion;
using pcmalloc::pcmalloc_internal::Printer;
using pcmalloc::pcmalloc_internal::SmallSpanStats;
using pcmalloc::pcmalloc_internal::huge_testing::FakeClockScope;
using pcmalloc::pcmalloc_internal::huge_testing::kFakeClock;
using pcmalloc::pcmalloc_internal::huge_testing::kRecordingRelease;
using pcmalloc::pcmalloc_internal::huge_testing::release_fails;
using pcmalloc::pcmalloc_internal::huge_testing::release_log;
using pcmalloc::pcmalloc_internal::huge_testing::ReleaseCall;
using pcmalloc::pcmalloc_internal::huge_testing::ReleaseLogScope;

// Regions over address space that is never touched: region i starts at 1 TiB + i GiB.
std::unique_ptr<HugeRegion> MakeTestRegion(uintptr_t i = 0) {
  // The shifts turn the address 1 TiB into a huge page number, 2^40 / 2^21 = 524288. Region 1 then
  // starts at 524288 + 512 = 524800, exactly where region 0 ends, so neighbouring regions leave no
  // gap.
  const HugePage first((uintptr_t{1} << 40 >> 21) + i * HugeRegion::kNumHugePages);
  return std::make_unique<HugeRegion>(HugeRange(first, NHugePages(HugeRegion::kNumHugePages)),
                                      kRecordingRelease, kFakeClock);
}

PageId RegionPage(const HugeRegion& r, uintptr_t index) {
  return r.location().start().first_page() + Length(index);
}

void* RegionHugePageAddr(const HugeRegion& r, uintptr_t index) {
  return (r.location().start() + NHugePages(index)).start_addr();
}

// Allocates n pages from the region, which must hold them.
PageId RegionGet(HugeRegion& r, uintptr_t n, bool* from_released = nullptr) {
  PageId p;
  bool released = false;
  // REQUIRE rather than EXPECT, because callers go on to use the returned page and a failed
  // request would leave it meaningless.
  REQUIRE(r.MaybeGet(Length(n), &p, &released));
  if (from_released != nullptr) *from_released = released;
  return p;
}

TEST_CASE("HugeRegion backs the huge pages an allocation first touches") {
  FakeClockScope clock;
  ReleaseLogScope releases;
  auto r = MakeTestRegion();
  bool from_released = false;
  EXPECT(RegionGet(*r, 200, &from_released) == RegionPage(*r, 0));
  EXPECT(from_released);
  EXPECT_EQ(r->backed(), NHugePages(1));
  // The longest run counts unbacked pages too: 131072 - 200 = 130872. free_pages below covers just
  // the unused part of backed huge pages, 256 - 200 = 56.
  EXPECT_EQ(r->longest_free(), Length(130872));
  EXPECT_EQ(r->used_pages(), Length(200));
  EXPECT_EQ(r->free_pages(), Length(56));
  EXPECT_EQ(r->unmapped_pages(), Length(131072 - 256));

  // The next request continues at page 200: 56 pages in huge page 0, 244 in huge page 1.
  EXPECT(RegionGet(*r, 300, &from_released) == RegionPage(*r, 200));
  // One newly backed huge page is enough to set the flag, even though 56 of the 300 pages were
  // backed already. Two backed huge pages hold 512 pages and 500 are in use, which leaves the 12
  // free.
  EXPECT(from_released);
  EXPECT_EQ(r->backed(), NHugePages(2));
  EXPECT_EQ(r->free_pages(), Length(12));

  // Inside backed huge pages only: nothing to back.
  r->Put(RegionPage(*r, 0), Length(200), true);
  // The free above asked for a release, but pages 200 to 255 still belong to the 300-page
  // allocation, so huge page 0 is not empty and stays backed. The new request lands in the
  // 200-page hole instead of the long run at the end.
  EXPECT(RegionGet(*r, 150, &from_released) == RegionPage(*r, 0));
  EXPECT_FALSE(from_released);
  EXPECT(release_log.empty());

  // In use are 150 + 300 = 450 of the 512 backed pages. system_bytes covers the whole 1 GiB range,
  // backed or not, so used bytes are what remains after subtracting the free and unmapped bytes.
  const BackingStats s = r->stats();
  EXPECT_EQ(s.system_bytes, size_t{1} << 30);
  EXPECT_EQ(s.free_bytes, (512 - 450) * kPageSize);
  EXPECT_EQ(s.unmapped_bytes, (131072 - 512) * kPageSize);
}

TEST_CASE("HugeRegion releases emptied huge pages in runs") {
  FakeClockScope clock;
  ReleaseLogScope releases;
  SUBCASE("at once when the free asks for it") {
    auto r = MakeTestRegion();
    const PageId p = RegionGet(*r, 512);
    r->Put(p, Length(512), true);
    // 512 pages fill two adjacent huge pages, and these go back as one call of 4 MiB, not two of 2
    // MiB.
    EXPECT(release_log == (std::vector<ReleaseCall>{{RegionHugePageAddr(*r, 0), 4 << 20}}));
    EXPECT_EQ(r->backed(), NHugePages(0));
    EXPECT_EQ(r->unmapped_pages(), Length(131072));
  }
  SUBCASE("later, one call per run of empty huge pages") {
    auto r = MakeTestRegion();
    const PageId a = RegionGet(*r, 256);
    const PageId b = RegionGet(*r, 256);
    const PageId c = RegionGet(*r, 256);
    // b stays in use between a and c, so the two emptied huge pages cannot form one run. Release
    // therefore has to make two calls of one huge page each.
    r->Put(a, Length(256), false);
    r->Put(c, Length(256), false);
    EXPECT(release_log.empty());
    EXPECT_EQ(r->backed(), NHugePages(3));
    EXPECT_EQ(r->Release(), NHugePages(2));
    EXPECT(release_log == (std::vector<ReleaseCall>{{RegionHugePageAddr(*r, 0), kHugePageSize},
                                                    {RegionHugePageAddr(*r, 2), kHugePageSize}}));
    EXPECT_EQ(r->backed(), NHugePages(1));
    // The one huge page still backed holds b, so there is nothing to release and the log stays at
    // two entries. Freeing b with an immediate release then adds the third.
    EXPECT_EQ(r->Release(), NHugePages(0));
    r->Put(b, Length(256), true);
    EXPECT_EQ(release_log.size(), 3u);
    EXPECT_EQ(r->backed(), NHugePages(0));
  }
  SUBCASE("a failed release leaves them backed until a later one succeeds") {
    auto r = MakeTestRegion();
    const PageId p = RegionGet(*r, 512);
    release_fails = true;
    r->Put(p, Length(512), true);
    // The log counts attempts, as the recording function notes a call before it reports failure.
    // The free itself still takes effect: all 512 pages are free, yet remain backed, and the later
    // Release tries the same range again, giving the second entry.
    EXPECT_EQ(release_log.size(), 1u);
    EXPECT_EQ(r->backed(), NHugePages(2));
    EXPECT_EQ(r->free_pages(), Length(512));
    release_fails = false;
    EXPECT_EQ(r->Release(), NHugePages(2));
    EXPECT_EQ(release_log.size(), 2u);
    EXPECT_EQ(r->backed(), NHugePages(0));
  }
}

TEST_CASE("HugeRegion reports free runs as spans split by backing") {
  FakeClockScope clock(0, CycleClockTicksPerSecond());
  ReleaseLogScope releases;
  struct Case {
    const char* what;
    std::vector<uintptr_t> gets;                          // allocations in order
    std::vector<size_t> puts;                             // indices into gets, freed unreleased
    // One entry stands for one piece, not for a number of pages; the flag is false for an unbacked
    // piece.
    std::vector<std::pair<size_t, bool>> small;           // small pieces: length, backed
    uintptr_t large_normal, large_returned, large_spans;  // large pieces
  };
  // In the second case pages 200 to 499 stay in use. Pages 0 to 199 are a backed large piece, and
  // the free run from page 500 is cut at page 512, where backing ends: 12 backed pages count as
  // small, the other 131072 - 512 as large. That makes two large spans.
  const Case cases[] = {
      {"one partly used huge page", {200}, {}, {{56, true}}, 0, 131072 - 256, 1},
      {"a free run across backed and unbacked huge pages",
       {200, 300},
       {0},
       {{12, true}},
       200,
       131072 - 512,
       2},
      {"a backed piece over two huge pages", {512}, {0}, {}, 512, 131072 - 512, 2},
  };
  for (const Case& c : cases) {
    CAPTURE(c.what);
    auto r = MakeTestRegion();
    std::vector<PageId> pages;
    for (uintptr_t n : c.gets) pages.push_back(RegionGet(*r, n));
    for (size_t i : c.puts) r->Put(pages[i], Length(c.gets[i]), false);
    SmallSpanStats small;
    LargeSpanStats large;
    r->AddSpanStats(&small, &large, nullptr);
    // Walks all the small lengths, so a piece reported under a wrong length fails the test as well
    // as a missing one.
    for (size_t len = 0; len < pcmalloc::pcmalloc_internal::kMaxPages; ++len) {
      CAPTURE(len);
      int64_t normal = 0;
      int64_t returned = 0;
      for (const auto& [piece, backed] : c.small) {
        if (piece == len) ++(backed ? normal : returned);
      }
      EXPECT_EQ(small.normal_length[len], normal);
      EXPECT_EQ(small.returned_length[len], returned);
    }
    EXPECT_EQ(large.normal_pages, Length(c.large_normal));
    EXPECT_EQ(large.returned_pages, Length(c.large_returned));
    EXPECT_EQ(large.spans, c.large_spans);
  }
}

TEST_CASE("HugeRegion ages a free piece by the page-weighted times of its huge pages") {
  const double freq = CycleClockTicksPerSecond();
  FakeClockScope clock(0, freq);
  ReleaseLogScope releases;
  auto r = MakeTestRegion();
  // Separates the region's creation at 0 s from the allocation at 10 s. The unbacked rest must
  // keep the creation time, which makes it 70 s old at the end, not 60.
  clock.Advance(10);
  const PageId p = RegionGet(*r, 512);
  clock.Advance(10);
  r->Put(p, Length(256), false);  // huge page 0 free since 20 s
  clock.Advance(10);
  // One allocation is freed in two halves so that its huge pages carry different times. Weighted
  // by pages, the piece dates from (256 * 20 + 256 * 30) / 512 = 25 s.
  r->Put(p + Length(256), Length(256), false);  // huge page 1 free since 30 s
  clock.Advance(40);
  // At 70 s: the backed piece [0, 512) counts as free since 25 s (45 s old); the unbacked rest
  // since 0 s (70 s old).
  PageAgeHistograms ages(pcmalloc::pcmalloc_internal::huge_testing::fake_now);
  r->AddSpanStats(nullptr, nullptr, &ages);
  const auto* live = ages.live()->GetTotalHistogram();
  const auto* returned = ages.returned()->GetTotalHistogram();
  EXPECT_EQ(live->total(), Length(512));
  EXPECT_EQ(live->pages_in_bucket(2), 512u);  // 30 s to 1 min
  EXPECT_EQ(returned->total(), Length(131072 - 512));
  EXPECT_EQ(returned->pages_in_bucket(3), 131072u - 512);  // 1 min to 30 min
  // The bounds leave room for rounding: times are whole ticks at the machine's own clock rate, so
  // the average need not be exactly 45.
  EXPECT_GT(live->avg_age(), 44.9);
  EXPECT_LT(live->avg_age(), 45.1);
}

// The longest free runs of a set's regions, in list order.
std::vector<uintptr_t> SetOrder(const HugeRegionSet<HugeRegion>& set) {
  std::vector<uintptr_t> order;
  for (const HugeRegion* r = set.first(); r != nullptr; r = set.next(r)) {
    order.push_back(r->longest_free().raw_num());
  }
  return order;
}

TEST_CASE("HugeRegionSet serves a request from the fullest region that holds it") {
  FakeClockScope clock;
  ReleaseLogScope releases;
  struct Case {
    uintptr_t request;
    size_t region;  // which region serves it: 0, 1 or 2 (made with 10, 500 and 131072 free)
    std::vector<uintptr_t> order;
  };
  // Each order lists the longest runs after the request. For 495, region 0 with 10 free is too
  // small, region 1 keeps 500 - 495 = 5, and since 5 is below 10 it moves to the front of the
  // list.
  const Case cases[] = {
      {300, 1, {10, 200, 131072}},
      {495, 1, {5, 10, 131072}},  // the region's longest run falls below the first's
      {5, 0, {5, 500, 131072}},
      {501, 2, {10, 500, 130571}},
  };
  for (const Case& c : cases) {
    CAPTURE(c.request);
    std::unique_ptr<HugeRegion> regions[3] = {MakeTestRegion(0), MakeTestRegion(1),
                                              MakeTestRegion(2)};
    // Filled directly, before the set knows the regions: the set places a region by the run it has
    // when contributed.
    RegionGet(*regions[0], 131072 - 10);
    RegionGet(*regions[1], 131072 - 500);
    HugeRegionSet<HugeRegion> set(false);
    // Contributed out of order: the set sorts them.
    set.Contribute(regions[2].get());
    set.Contribute(regions[1].get());
    set.Contribute(regions[0].get());
    REQUIRE(SetOrder(set) == (std::vector<uintptr_t>{10, 500, 131072}));

    PageId p;
    bool from_released = false;
    REQUIRE(set.MaybeGet(Length(c.request), &p, &from_released));
    EXPECT(regions[c.region]->contains(p));
    EXPECT(SetOrder(set) == c.order);
  }
}

TEST_CASE("HugeRegionSet frees spans of its regions and reorders them") {
  FakeClockScope clock;
  ReleaseLogScope releases;
  for (const bool more_often : {false, true}) {
    CAPTURE(more_often);
    std::unique_ptr<HugeRegion> a = MakeTestRegion(0);
    std::unique_ptr<HugeRegion> b = MakeTestRegion(1);
    std::unique_ptr<HugeRegion> c = MakeTestRegion(2);
    const PageId big = RegionGet(*a, 131072 - 10);
    RegionGet(*b, 131072 - 200);
    HugeRegionSet<HugeRegion> set(more_often);
    set.Contribute(a.get());
    set.Contribute(b.get());
    set.Contribute(c.get());
    REQUIRE(SetOrder(set) == (std::vector<uintptr_t>{10, 200, 131072}));
    // The log still holds the calls of the previous round, which would spoil the count below.
    release_log.clear();

    EXPECT(set.MaybePut(big, Length(131072 - 10)));
    // a falls behind b and stops in front of c, whose run is as long.
    EXPECT(set.first() == b.get());
    EXPECT(set.next(set.first()) == a.get());
    EXPECT(SetOrder(set) == (std::vector<uintptr_t>{200, 131072, 131072}));
    // Emptied huge pages go at once, unless the set keeps them for the periodic release.
    EXPECT_EQ(release_log.size(), more_often ? 0u : 1u);
    // The 131062 pages reach into the last huge page, since 511 * 256 = 130816, so the allocation
    // had backed all 512.
    EXPECT_EQ(a->backed(), more_often ? NHugePages(512) : NHugePages(0));
    EXPECT_EQ(set.Release(), more_often ? NHugePages(512) : NHugePages(0));
    EXPECT_EQ(a->backed(), NHugePages(0));

    // The regions are adjacent, so the end of a or b would be a page of the next region. Just the
    // end of c lies outside the set.
    const PageId outside = c->location().end().first_page();
    EXPECT_FALSE(set.MaybePut(outside, Length(1)));
    PageId p;
    bool from_released = false;
    // One page more than a region holds. a and c are entirely free by now, but a request must fit
    // within a single region.
    EXPECT_FALSE(set.MaybeGet(Length(131073), &p, &from_released));
  }
}

TEST_CASE("HugeRegionSet reports") {
  FakeClockScope clock;
  ReleaseLogScope releases;
  std::unique_ptr<HugeRegion> a = MakeTestRegion(0);
  std::unique_ptr<HugeRegion> b = MakeTestRegion(1);
  HugeRegionSet<HugeRegion> set(false);
  set.Contribute(b.get());
  set.Contribute(a.get());
  PageId p;
  bool from_released = false;
  REQUIRE(set.MaybeGet(Length(200), &p, &from_released));
  // A huge page backed and released again counts in the region's lifetime total.
  PageId q;
  // These pages follow the first 200 and cover pages 200 to 711, which backs huge pages 1 and 2.
  // Freeing them empties both, while huge page 0 keeps its 200 used pages. One call returns 4 MiB,
  // the lifetime figure in the reports below.
  REQUIRE(set.MaybeGet(Length(512), &q, &from_released));
  REQUIRE(set.MaybePut(q, Length(512)));
  REQUIRE_EQ(release_log.size(), 1u);

  char buf[4096];
  Printer out(buf, sizeof(buf));
  set.Print(&out);
  // The used region comes first: its longest run is the shorter.
  EXPECT_EQ(std::string(buf),
            "HugeRegionSet: 1 MiB+ allocations best-fit into 1024 MiB slabs\n"
            "HugeRegionSet: 2 total regions\n"
            "HugeRegion: 1600 KiB used, 448 KiB free, 1046976 KiB contiguous space, "
            "1022 MiB unbacked, 4 MiB unbacked lifetime\n"
            "HugeRegion: 0 KiB used, 0 KiB free, 1048576 KiB contiguous space, "
            "1024 MiB unbacked, 0 MiB unbacked lifetime\n"
            "HugeRegionSet: 1 hugepages backed out of 1024 total\n"
            "HugeRegionSet: 56 pages free in backed region, 0.2188 free\n");

  Printer pb(buf, sizeof(buf));
  {
    PbtxtRegion region(&pb, pcmalloc::pcmalloc_internal::kTopRegion);
    set.PrintInPbtxt(&region);
  }
  // The buffer still holds the earlier report, so the length is taken from the space this printer
  // used up.
  EXPECT_EQ(std::string(buf, sizeof(buf) - pb.SpaceRemaining()),
            " min_huge_region_alloc_size: 1048576 huge_region_size: 1073741824"
            " huge_region_details { used_bytes: 1638400 free_bytes: 458752"
            " longest_free_range_bytes: 1072103424 unbacked_bytes: 1071644672"
            " total_unbacked_bytes: 4194304}"
            " huge_region_details { used_bytes: 0 free_bytes: 0"
            " longest_free_range_bytes: 1073741824 unbacked_bytes: 1073741824"
            " total_unbacked_bytes: 0}");

  const BackingStats s = set.stats();
  EXPECT_EQ(s.system_bytes, size_t{2} << 30);
  EXPECT_EQ(s.free_bytes, 56 * kPageSize);
  EXPECT_EQ(s.unmapped_bytes, (2 * 131072 - 256) * kPageSize);

  // Nothing backed: the free share prints as 0.
  HugeRegionSet<HugeRegion> empty(false);
  std::unique_ptr<HugeRegion> fresh = MakeTestRegion(2);
  empty.Contribute(fresh.get());
  Printer e(buf, sizeof(buf));
  empty.Print(&e);
  EXPECT_NE(std::string(buf).find("HugeRegionSet: 0 pages free in backed region, 0.0000 free\n"),
            std::string::npos);
}

}  // namespace
