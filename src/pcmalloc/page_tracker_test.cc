/*
 * Drives PageTracker through take, free and release sequences on one fixed huge page and compares
 * the results with hand-counted runs. Releases go to a recording function whose log shows the
 * address and size of the calls, and release_fails makes them fail. The huge page is just a
 * number: the tracker computes addresses in it but reads no memory there. Outcomes depend on
 * placement, so the order of the Get and Put calls matters.
 */
#include "pcmalloc/page_tracker.h"

#include <vector>

#include "pcmalloc/huge_test_util.h"
#include "testing/test.h"

namespace {

using pcmalloc::pcmalloc_internal::HugePage;
using pcmalloc::pcmalloc_internal::kPageSize;
using pcmalloc::pcmalloc_internal::Length;
using pcmalloc::pcmalloc_internal::PageTracker;
using pcmalloc::pcmalloc_internal::huge_testing::kRecordingRelease;
using pcmalloc::pcmalloc_internal::huge_testing::release_fails;
using pcmalloc::pcmalloc_internal::huge_testing::release_log;
using pcmalloc::pcmalloc_internal::huge_testing::ReleaseCall;
using pcmalloc::pcmalloc_internal::huge_testing::ReleaseLogScope;

const HugePage kTrackedHugePage(uintptr_t{1} << 19);

void* TrackedPage(size_t index) {
  // Page 10 is at 2^40 + 10 * 8192, since huge page 2^19 starts at address 2^40.
  return (kTrackedHugePage.first_page() + Length(index)).start_addr();
}

TEST_CASE("ReleaseFree releases each free, unreleased run in one call, in address order") {
  ReleaseLogScope releases;
  PageTracker pt(kTrackedHugePage, false, 0);
  // Used: [0, 10), [20, 30) and, for now, [40, 50) and [50, 60).
  pt.Get(Length(10));
  pt.Get(Length(10));
  pt.Get(Length(10));
  pt.Get(Length(10));
  pt.Get(Length(10));
  pt.Get(Length(10));
  pt.Put(10, Length(10), 0);
  pt.Put(30, Length(10), 0);
  // Pages 10 to 19 and 30 to 39 make 20, and the tail from 60 to 255 makes 196.
  EXPECT_EQ(pt.ReleaseFree(kRecordingRelease, 0), Length(20 + 196));
  EXPECT(release_log == (std::vector<ReleaseCall>{{TrackedPage(10), 10 * kPageSize},
                                                  {TrackedPage(30), 10 * kPageSize},
                                                  {TrackedPage(60), 196 * kPageSize}}));
  EXPECT_FALSE(pt.unbroken());
  // Freeing [40, 60) joins it to the released run behind it: only the new pages go.
  pt.Put(40, Length(10), 0);
  pt.Put(50, Length(10), 0);
  release_log.clear();
  // Pages 40 to 59 are free and lie between released ones, so they form one run of 20 and the
  // total becomes 216 + 20 = 236.
  EXPECT_EQ(pt.ReleaseFree(kRecordingRelease, 0), Length(20));
  EXPECT(release_log == (std::vector<ReleaseCall>{{TrackedPage(40), 20 * kPageSize}}));
  EXPECT_EQ(pt.released_pages(), Length(236));
  EXPECT_EQ(pt.released_map().CountBits(0, 256), 236u);
  // Nothing left to release: no call.
  release_log.clear();
  EXPECT_EQ(pt.ReleaseFree(kRecordingRelease, 0), Length(0));
  EXPECT(release_log.empty());
}

TEST_CASE("A failed release call leaves its run backed, the huge page unbroken, and goes on") {
  ReleaseLogScope releases;
  PageTracker pt(kTrackedHugePage, false, 0);
  pt.Get(Length(100));
  release_fails = true;
  EXPECT_EQ(pt.ReleaseFree(kRecordingRelease, 0), Length(0));
  // The one free run is [100, 256); it is not tried again within the same pass.
  EXPECT_EQ(release_log.size(), 1u);
  EXPECT(pt.unbroken());
  EXPECT(pt.released_map().IsZero());
  release_fails = false;
  // The failed run stayed unmarked, so a later pass finds all 256 - 100 = 156 pages again.
  EXPECT_EQ(pt.ReleaseFree(kRecordingRelease, 0), Length(156));
}

TEST_CASE("Get brings released pages back into use and counts them") {
  ReleaseLogScope releases;
  PageTracker pt(kTrackedHugePage, false, 0);
  pt.Get(Length(56));
  REQUIRE_EQ(pt.ReleaseFree(kRecordingRelease, 0), Length(200));
  pt.Put(0, Length(56), 0);
  // Best fit is the whole huge page: pages 0..55 were backed, 56..99 released.
  const PageTracker::Allocation a = pt.Get(Length(100));
  EXPECT_EQ(a.index, 0u);
  // Pages 56 to 99 make 44, leaving 200 - 44 = 156 released.
  EXPECT_EQ(a.previously_released, Length(44));
  EXPECT_EQ(pt.released_pages(), Length(156));
  EXPECT_FALSE(pt.released_map().GetBit(99));
  EXPECT(pt.released_map().GetBit(100));
}

TEST_CASE("The average free time weighs each freed page by the time it was freed") {
  ReleaseLogScope releases;
  PageTracker pt(kTrackedHugePage, false, 1000);
  EXPECT_EQ(pt.AverageFreeTime(), 1000u);
  pt.Get(Length(128));
  pt.Put(0, Length(128), 3000);
  // (1000 * 256 + 3000 * 128) / 384
  EXPECT_EQ(pt.AverageFreeTime(), 1666u);
  // A release restarts the clock for every free page.
  pt.Get(Length(56));
  // 56 pages are in use, so the sum is reset to 5000 * 200 with weight 200.
  EXPECT_EQ(pt.ReleaseFree(kRecordingRelease, 5000), Length(200));
  EXPECT_EQ(pt.AverageFreeTime(), 5000u);
  // Taking pages does not move the average of those still free.
  pt.Get(Length(100));
  EXPECT_EQ(pt.AverageFreeTime(), 5000u);
  // A release with no free page leaves weight 0: the sum (0) stands for itself.
  PageTracker full(kTrackedHugePage, false, 1000);
  full.Get(Length(256));
  EXPECT_EQ(full.ReleaseFree(kRecordingRelease, 7000), Length(0));
  EXPECT_EQ(full.AverageFreeTime(), 0u);
}

}  // namespace
