/*
 * Drives the allocator with a fake clock and with regions whose addresses have no memory behind
 * them, so placement, tracking and shadow bookkeeping can be checked without touching a page. Each
 * fixture owns a region source and one call site, and the tests look that site up anew for further
 * requests. The cases cover switching options, real placement, prediction, counterfactual shadows
 * and a source that has run out.
 */
#include "pcmalloc/lifetime_based_allocator.h"

#include <cstdlib>
#include <new>
#include <vector>

#include "pcmalloc/huge_test_util.h"
#include "pcmalloc/static_vars.h"
#include "testing/test.h"

namespace {

using pcmalloc::pcmalloc_internal::HugeLength;
using pcmalloc::pcmalloc_internal::HugePage;
using pcmalloc::pcmalloc_internal::HugePageContaining;
using pcmalloc::pcmalloc_internal::HugeRange;
using pcmalloc::pcmalloc_internal::HugeRegion;
using pcmalloc::pcmalloc_internal::Length;
using pcmalloc::pcmalloc_internal::LifetimeBasedAllocator;
using pcmalloc::pcmalloc_internal::LifetimeDatabase;
using pcmalloc::pcmalloc_internal::LifetimePredictionOptions;
using pcmalloc::pcmalloc_internal::LifetimeStats;
using pcmalloc::pcmalloc_internal::LifetimeTracker;
using pcmalloc::pcmalloc_internal::MemoryModifyFunction;
using pcmalloc::pcmalloc_internal::NHugePages;
using pcmalloc::pcmalloc_internal::PageId;
using pcmalloc::pcmalloc_internal::Static;
using pcmalloc::pcmalloc_internal::huge_testing::FakeClockScope;
using pcmalloc::pcmalloc_internal::huge_testing::kFakeClock;
using pcmalloc::pcmalloc_internal::huge_testing::kRecordingRelease;
using pcmalloc::pcmalloc_internal::huge_testing::ReleaseLogScope;
using Mode = LifetimePredictionOptions::Mode;
using Strategy = LifetimePredictionOptions::Strategy;

// Regions from the C heap over address space from a counter; records the ranges it was given.
class FakeRegionAlloc final : public LifetimeBasedAllocator::RegionAlloc {
 public:
  // The regions were built by placement new in malloc memory, so each needs its destructor called
  // before the free.
  ~FakeRegionAlloc() override {
    for (HugeRegion* r : regions_) {
      r->~HugeRegion();
      std::free(r);
    }
  }
  HugeRegion* AllocRegion(HugeLength n, HugeRange* range) override {
    // Refusals return before recording, so `given` lists only granted requests.
    if (fail) return nullptr;
    // Recorded before the range is filled in: an invalid entry means that the allocator asked for
    // fresh space, a valid one that it named a shadow range.
    given.push_back(*range);
    if (!range->valid()) {
      *range = HugeRange(HugePage(next_), n);
      // next_ is a huge page number, not an address, so each fresh range starts where the last one
      // ended.
      next_ += n.raw_num();
    }
    void* p = std::malloc(sizeof(HugeRegion));
    // Nothing is mapped at these addresses, so releases go to a function that records them.
    regions_.push_back(new (p) HugeRegion(*range, kRecordingRelease, kFakeClock));
    return regions_.back();
  }

  bool fail = false;
  std::vector<HugeRange> given;

 private:
  uintptr_t next_ = uintptr_t{1} << 20;
  std::vector<HugeRegion*> regions_;
};

// The default of 500 ms has to match the threshold of default-constructed options, or Enable would
// refuse the switch from disabled to counterfactual.
LifetimePredictionOptions Options(Mode mode, Strategy strategy, int threshold_ms = 500) {
  return LifetimePredictionOptions(mode, strategy, core::Milliseconds(threshold_ms));
}

// A lifetime allocator with a site of its own; each request looks the site up, as the page
// allocator does, taking one reference for it.
struct Fixture {
  // The comma expression runs the static initialisation before lba's constructor is given the
  // arena.
  explicit Fixture(const LifetimePredictionOptions& opts)
      : lba((Static::SlowInitIfNecessary(), opts), &regions, kFakeClock, &Static::arena()) {
    site = Lookup();
  }

  LifetimeStats* Lookup() {
    LifetimeDatabase::Key k;
    k.depth = 1;
    // The fixture's own address is the single stack frame, so every Lookup in one fixture finds
    // the same site and different live fixtures do not share one.
    k.stack[0] = this;
    return lba.lifetime_database().LookupOrAddLifetimeStats(&k);
  }

  // Declared before lba, which holds a pointer to it: built first and destroyed last.
  FakeRegionAlloc regions;
  LifetimeBasedAllocator lba;
  LifetimeStats* site;
};

TEST_CASE("LifetimeBasedAllocator Enable") {
  struct Case {
    const char* what;
    LifetimePredictionOptions from, to;
    bool place_first;
    bool accepted;
  } const cases[] = {
      {"enabled to disabled", Options(Mode::kEnabled, Strategy::kPredictRegion),
       LifetimePredictionOptions(), false, false},
      {"disabled to counterfactual", LifetimePredictionOptions(),
       Options(Mode::kCounterfactual, Strategy::kAlwaysRegion), false, true},
      {"counterfactual to enabled", Options(Mode::kCounterfactual, Strategy::kAlwaysRegion),
       Options(Mode::kEnabled, Strategy::kPredictRegion), false, true},
      {"a new threshold", LifetimePredictionOptions(),
       Options(Mode::kEnabled, Strategy::kPredictRegion, 250), false, false},
      {"after a placement", Options(Mode::kEnabled, Strategy::kAlwaysRegion),
       Options(Mode::kCounterfactual, Strategy::kAlwaysRegion), true, false},
      {"disabled to disabled", LifetimePredictionOptions(), LifetimePredictionOptions(), false,
       true},
  };
  for (const Case& c : cases) {
    CAPTURE(c.what);
    FakeClockScope clock;
    ReleaseLogScope log;
    Fixture f(c.from);
    // One placement is enough to make allocated() nonzero, which is what Enable tests.
    if (c.place_first) {
      bool from_released;
      REQUIRE(f.lba.MaybeGet(Length(300), &from_released, f.site).allocated);
    }
    EXPECT_EQ(f.lba.Enable(c.to), c.accepted);
    // A refused switch must leave the old options in force.
    const LifetimePredictionOptions& now = c.accepted ? c.to : c.from;
    EXPECT(f.lba.options().mode() == now.mode());
    EXPECT_EQ(f.lba.enabled(), now.enabled());
  }
}

TEST_CASE("LifetimeBasedAllocator places spans in real lifetime regions and times them") {
  FakeClockScope clock;
  ReleaseLogScope log;
  Fixture f(Options(Mode::kEnabled, Strategy::kAlwaysRegion));
  bool from_released;
  const LifetimeBasedAllocator::AllocationResult a =
      f.lba.MaybeGet(Length(300), &from_released, f.site);
  REQUIRE(a.allocated);
  EXPECT(!a.is_counterfactual);
  EXPECT(a.predicted_short_lived);
  REQUIRE_EQ(f.regions.given.size(), 1u);
  // The region came fresh from the source.
  EXPECT(!f.regions.given[0].valid());
  // 129 pages is the shortest length accepted. This span starts at offset 300, in slot 2, while
  // the first one uses slot 0, so each has its own record.
  const LifetimeBasedAllocator::AllocationResult b =
      f.lba.MaybeGet(Length(129), &from_released, f.Lookup());
  REQUIRE(b.allocated);
  EXPECT(b.page == a.page + Length(300));
  EXPECT_EQ(f.regions.given.size(), 1u);
  EXPECT_EQ(f.lba.lifetime_tracker().short_lived_predictions(), 2u);

  // 1024 * 128 pages is one whole region, so this page lies beyond the only region. The call must
  // return false and leave the counters alone.
  EXPECT(!f.lba.MaybePut(a.page + Length(1024 * 128), Length(300)));
  EXPECT(f.lba.MaybePut(a.page, Length(300)));
  EXPECT(f.lba.MaybePut(b.page, Length(129)));
  // The fake clock was not moved, so both spans lived for less than the threshold and each counts
  // for the site.
  EXPECT_EQ(f.site->short_lived_count(), 2u);
  const LifetimeBasedAllocator::Stats s = f.lba.GetStats();
  EXPECT_EQ(s.allocated, 2u);
  EXPECT_EQ(s.freed, 2u);
  EXPECT_EQ(s.allocated_pages, 429u);
  EXPECT_EQ(s.freed_pages, 429u);
  // Emptied huge pages of a lifetime region are released at once.
  EXPECT(!pcmalloc::pcmalloc_internal::huge_testing::release_log.empty());
}

TEST_CASE("LifetimeBasedAllocator predict_region places only sites predicted short-lived") {
  FakeClockScope clock;
  ReleaseLogScope log;
  Fixture f(Options(Mode::kEnabled, Strategy::kPredictRegion));
  bool from_released;
  const LifetimeBasedAllocator::AllocationResult r =
      f.lba.MaybeGet(Length(300), &from_released, f.site);
  EXPECT(!r.allocated);
  EXPECT(!r.predicted_short_lived);
  // Handed back with its site, for whole huge pages to time.
  EXPECT(r.lifetime == f.site);
  // Short-lived counts are added by hand, in place of eleven spans allocated and freed in time.
  for (int i = 0; i < 11; ++i) f.site->IncShortLived();
  const LifetimeBasedAllocator::AllocationResult p =
      f.lba.MaybeGet(Length(300), &from_released, f.Lookup());
  EXPECT(p.allocated);
  EXPECT(p.predicted_short_lived);
  // A null site is refused although the fixture's own site is predicted short-lived by now.
  EXPECT(!f.lba.MaybeGet(Length(300), &from_released, nullptr).allocated);
}

TEST_CASE("LifetimeBasedAllocator counterfactual regions are shadows at 1 GiB, 2 GiB, ...") {
  FakeClockScope clock;
  ReleaseLogScope log;
  Fixture f(Options(Mode::kCounterfactual, Strategy::kAlwaysRegion));
  bool from_released;
  // A request for a whole region leaves no room for the next, so the second one has to add a
  // region, at the following gibibyte.
  const Length whole(HugeRegion::kNumPages);
  const LifetimeBasedAllocator::AllocationResult a =
      f.lba.MaybeGet(whole, &from_released, f.site);
  const LifetimeBasedAllocator::AllocationResult b =
      f.lba.MaybeGet(whole, &from_released, f.Lookup());
  REQUIRE(a.allocated);
  REQUIRE(b.allocated);
  EXPECT(a.is_counterfactual);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a.page.start_addr()), uintptr_t{1} << 30);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b.page.start_addr()), uintptr_t{2} << 30);
  REQUIRE_EQ(f.regions.given.size(), 2u);
  EXPECT(f.regions.given[1] ==
         HugeRange(HugePageContaining(b.page), NHugePages(HugeRegion::kNumHugePages)));
  // Shadows are never timed by the lifetime allocator itself, nor freed as real spans.
  EXPECT_EQ(f.lba.lifetime_tracker().short_lived_predictions(), 0u);
  // The page does lie in a shadow region; the call is refused because this mode places no real
  // spans.
  EXPECT(!f.lba.MaybePut(a.page, whole));

  // The span that really served the request frees its shadow with its tracking.
  LifetimeTracker::Tracker t;
  // Sets up by hand what the real span's tracker would hold, then ends its tracking as a free
  // would.
  t.counterfactual_ptr = a.page.start_addr();
  f.lba.lifetime_tracker().AddAllocation(&t, nullptr, true);
  f.lba.MaybePutTracker(&t, whole);
  EXPECT(t.counterfactual_ptr == nullptr);
  EXPECT(!t.is_tracked());
  // Only the first shadow is back; the second is still held.
  EXPECT_EQ(f.lba.GetStats().freed_pages, HugeRegion::kNumPages);
  // No tracker was ever given this shadow, so it is returned directly from its result.
  f.lba.DropCounterfactual(b, whole);
  EXPECT_EQ(f.lba.GetStats().freed, 2u);
  // Both regions are empty, yet nothing counts as free, since emptied huge pages are released at
  // once.
  EXPECT(f.lba.region_stats().free_bytes == 0);
}

TEST_CASE("LifetimeBasedAllocator without address space serves nothing") {
  FakeClockScope clock;
  ReleaseLogScope log;
  Fixture f(Options(Mode::kEnabled, Strategy::kAlwaysRegion));
  // Can be set after construction because the allocator asks for its first region only when a
  // request needs one.
  f.regions.fail = true;
  bool from_released;
  const LifetimeBasedAllocator::AllocationResult r =
      f.lba.MaybeGet(Length(300), &from_released, f.site);
  EXPECT(!r.allocated);
  // The site is not handed back here, unlike after a refusal by prediction.
  EXPECT(r.lifetime == nullptr);
  EXPECT_EQ(f.lba.GetStats().allocated, 0u);
}

}  // namespace
