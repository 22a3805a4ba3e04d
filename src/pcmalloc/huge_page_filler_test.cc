/*
 * Exercises the huge page filler through a fixture with a fake clock and a recorded release
 * function, so placement, release order, accounting and reports can be checked page by page. Most
 * tests build huge pages of a known shape with Contribute, Donate or Get, then free runs or
 * release pages, and compare trackers, counters or the release log. A huge page has 256 pages
 * here, which is where most expected numbers come from: 100 used pages leave 156. The order of the
 * steps matters throughout, as each one refiles a huge page and so decides what the next request
 * finds. Report tests look for whole pieces of text, so a change of wording or spacing shows up in
 * them.
 */
#include "pcmalloc/huge_page_filler.h"

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "pcmalloc/huge_page_filler_test_util.h"
#include "testing/test.h"

namespace {

using pcmalloc::pcmalloc_internal::HugeLength;
using pcmalloc::pcmalloc_internal::HugePageFiller;
using pcmalloc::pcmalloc_internal::HugePageFillerStats;
using pcmalloc::pcmalloc_internal::kHugePageSize;
using pcmalloc::pcmalloc_internal::kPageSize;
using pcmalloc::pcmalloc_internal::LargeSpanStats;
using pcmalloc::pcmalloc_internal::Length;
using pcmalloc::pcmalloc_internal::NHugePages;
using pcmalloc::pcmalloc_internal::PageAgeHistograms;
using pcmalloc::pcmalloc_internal::PageTracker;
using pcmalloc::pcmalloc_internal::PbtxtRegion;
using pcmalloc::pcmalloc_internal::Printer;
using pcmalloc::pcmalloc_internal::SkipSubreleaseIntervals;
using pcmalloc::pcmalloc_internal::SmallSpanStats;
using pcmalloc::pcmalloc_internal::huge_testing::fake_now;
using pcmalloc::pcmalloc_internal::huge_testing::FillerFixture;
using pcmalloc::pcmalloc_internal::huge_testing::release_fails;
using pcmalloc::pcmalloc_internal::huge_testing::release_log;
using pcmalloc::pcmalloc_internal::huge_testing::ReleaseCall;
using pcmalloc::pcmalloc_internal::kTopRegion;
using pcmalloc::pcmalloc_internal::huge_page_filler_internal::UsageInfo;
using Run = FillerFixture::Run;
using pcmalloc::pcmalloc_internal::HugePage;
using pcmalloc::pcmalloc_internal::MemoryModifyFunction;
using pcmalloc::pcmalloc_internal::pageheap_lock;
using pcmalloc::pcmalloc_internal::PageHeapLockHolder;
using pcmalloc::pcmalloc_internal::huge_testing::FakeClockScope;
using pcmalloc::pcmalloc_internal::huge_testing::kFakeClock;
using pcmalloc::pcmalloc_internal::huge_testing::kRecordingRelease;
using pcmalloc::pcmalloc_internal::huge_testing::UntouchedPages;

constexpr Length L(size_t n) { return Length(n); }

// Offset of the run's first page within its huge page, 0 to 255.
size_t IndexIn(const Run& r) { return (r.page - r.pt->location().first_page()).raw_num(); }

// The returned string ends at the first null character in the buffer, so the report has to fit in
// the 1 MiB given here.
std::string FillerText(const HugePageFiller& f, bool everything) {
  std::vector<char> buf(1 << 20);
  Printer out(buf.data(), buf.size());
  f.Print(&out, everything);
  return buf.data();
}

std::string FillerPbtxt(const HugePageFiller& f) {
  std::vector<char> buf(1 << 21);
  Printer out(buf.data(), buf.size());
  {
    // The inner scope ends the region before the buffer is read, so that whatever the region
    // writes on closing is in the result.
    PbtxtRegion top(&out, kTopRegion);
    f.PrintInPbtxt(&top);
  }
  return buf.data();
}

TEST_CASE("The list index is the longest free range times 8 plus the allocation chunk") {
  struct Case {
    size_t allocs, chunk;
  };
  // The chunk starts at 7 for a single allocation and drops by one each time the count passes a
  // power of two: 2 gives 6, 3 and 4 give 5, 5 to 8 give 4. From 65 allocations on it stays at 0.
  const Case cases[] = {{1, 7},  {2, 6},  {3, 5},  {4, 5},  {5, 4},  {8, 4},   {9, 3},
                        {16, 3}, {17, 2}, {32, 2}, {33, 1}, {64, 1}, {65, 0}, {200, 0}};
  for (const Case& c : cases) {
    CAPTURE(c.allocs);
    PageTracker pt(pcmalloc::pcmalloc_internal::HugePage(1), false, 0);
    for (size_t i = 0; i < c.allocs; ++i) pt.Get(L(1));
    // The one-page runs are packed from the front, so the rest is one free range. Three
    // allocations leave 253 pages: 253 * 8 + 5 = 2029.
    EXPECT_EQ(HugePageFiller::ListIndex(&pt), (256 - c.allocs) * 8 + c.chunk);
  }
  PageTracker full(pcmalloc::pcmalloc_internal::HugePage(1), false, 0);
  full.Get(L(256));
  // No free range and one allocation give 0 * 8 + 7, the highest index a full huge page can have.
  // Code that wants to pass over full huge pages therefore starts at list 8.
  EXPECT_EQ(HugePageFiller::ListIndex(&full), 7u);
}

TEST_CASE("TryGet takes regular, then donated, then partly released, then released huge pages") {
  FillerFixture f;
  HugePageFiller& filler = f.filler();
  // R: one run of 200 pages, its 56 free pages released.
  const Run r = f.Contribute({L(200)});
  REQUIRE_EQ(f.Release(L(1)), L(56));
  // P: two runs of 100, the 56 free pages released, then the second run freed: 100 backed free.
  const Run p1 = f.Contribute({L(100)});
  const Run p2 = f.Get(L(100));
  // The later steps rely on both runs sharing one huge page; R cannot take the second, having only
  // 56 pages outside its run.
  REQUIRE(p2.pt == p1.pt);
  REQUIRE_EQ(f.Release(L(1)), L(56));
  REQUIRE_FALSE(f.Put(p2));
  // D: donated, 100 pages used; G: regular, 200 used.
  const Run d = f.Donate(L(100));
  const Run g = f.Contribute({L(200)});
  // R and P have 56 released pages each. P has backed free pages again and so counts as partly
  // released with its 100 used pages, while R has none and counts as released with its 200.
  REQUIRE_EQ(filler.unmapped_pages(), L(112));
  REQUIRE_EQ(filler.used_pages_in_partial_released(), L(100));
  REQUIRE_EQ(filler.used_pages_in_released(), L(200));

  // G has exactly 56 free pages and becomes full, which leaves no regular huge page for the next
  // request and forces it to the donated one.
  EXPECT(f.Get(L(56)).pt == g.pt);
  EXPECT(d.pt->in_donated_lists());
  EXPECT(f.Get(L(56)).pt == d.pt);
  // Taken once, the donated huge page files as regular.
  EXPECT_FALSE(d.pt->in_donated_lists());
  // D had 156 free pages; two runs of 56 leave the 44 that the last checks rely on.
  EXPECT(f.Get(L(56)).pt == d.pt);
  // D keeps 44 free pages: the next 100 come from the partly released P, whose backed free
  // pages 100..199 fit exactly; P is then fully released.
  const Run from_p = f.Get(L(100));
  EXPECT(from_p.pt == p1.pt);
  EXPECT_EQ(IndexIn(from_p), 100u);
  EXPECT_EQ(filler.used_pages_in_partial_released(), L(0));
  // P now has 200 used pages and no backed free ones, so its used pages join R's 200 in the
  // released count.
  EXPECT_EQ(filler.used_pages_in_released(), L(400));
  // Only released huge pages are left with room; among equal fits the one with more
  // allocations wins. The run brings its released pages back.
  const Run from_released = f.Get(L(56));
  EXPECT(from_released.pt == p1.pt);
  EXPECT_EQ(from_released.pt->released_pages(), L(0));
  EXPECT_EQ(filler.unmapped_pages(), L(56));
  EXPECT_EQ(filler.used_pages_in_released(), L(200));
  EXPECT(f.Get(L(56)).pt == r.pt);
  EXPECT_EQ(filler.unmapped_pages(), L(0));
  EXPECT_EQ(filler.used_pages_in_released(), L(0));
  // D keeps 44 free pages, the rest are full.
  EXPECT(filler.TryGet(L(45), 1).pt == nullptr);
  // TryGet is called directly to see a miss as a null tracker; 45 pages fail and 44 succeed, which
  // pins D's remaining range exactly.
  EXPECT(filler.TryGet(L(44), 1).pt == d.pt);
}

TEST_CASE("Among equal longest free ranges the most allocations win, then the last filed") {
  FillerFixture f;
  const Run one_a = f.Contribute({L(200)});
  const Run two = f.Contribute({L(100), L(100)});
  const Run one_b = f.Contribute({L(200)});
  // All three have a longest range of 56. The one with two allocations is in list 56 * 8 + 6 = 454
  // and the others in 455, and the lower index is taken first.
  EXPECT(f.Get(L(10)).pt == two.pt);
  // two is now in a smaller range's list; one_b was filed after one_a.
  EXPECT(f.Get(L(50)).pt == one_b.pt);
  // one_b has 6 free pages left after the previous request, so one_a is the only one that still
  // has 50.
  EXPECT(f.Get(L(50)).pt == one_a.pt);
}

TEST_CASE("A 255-page request fits only a huge page whose single used page lies at an end") {
  FillerFixture f;
  // Used page in the middle: longest free range 128.
  PageTracker* middle = f.NewTracker(false);
  middle->Get(L(127));
  // The first run takes pages 0..126 and this one page 127. Freeing the first leaves ranges of 127
  // and 128 pages: 255 free pages in total, but not in one piece.
  middle->Get(L(1));
  middle->Put(0, L(127), fake_now);
  f.filler().Contribute(middle, false, 1);
  EXPECT(f.filler().TryGet(L(255), 1).pt == nullptr);
  const Run end = f.Contribute({L(1)});
  const HugePageFiller::TryGetResult r = f.filler().TryGet(L(255), 1);
  EXPECT(r.pt == end.pt);
  // The used page is page 0, so the run has to start right behind it and reach the end of the huge
  // page.
  EXPECT(r.page == end.page + L(1));
}

TEST_CASE("Density: 17 objects and more never take donated huge pages, and the mark is for life") {
  struct Case {
    bool separate;
    size_t objects;
    bool takes_donated;
    bool takes_many;
  };
  // With separation on, 16 objects is the last count treated as few and 17 the first treated as
  // many. With it off, both counts share the same lists, so donated huge pages and the one
  // contributed with 17 objects are open to either.
  const Case cases[] = {
      {true, 16, true, false},
      {true, 17, false, true},
      {false, 16, true, true},
      {false, 17, true, true},
  };
  for (const Case& c : cases) {
    CAPTURE(c.separate);
    CAPTURE(c.objects);
    {
      FillerFixture f(c.separate);
      const Run d = f.Donate(L(1));
      // The huge page is the only one in the filler, so a refusal shows as a null tracker and not
      // as another choice.
      EXPECT_EQ(f.filler().TryGet(L(1), c.objects).pt == d.pt, c.takes_donated);
    }
    FillerFixture f(c.separate);
    const Run many = f.Contribute({L(1)}, 17);
    // Without separation the mark is not set, whatever the object count.
    EXPECT_EQ(many.pt->has_many_objects(), c.separate);
    const Run second = f.Get(L(1), 17);
    EXPECT(second.pt == many.pt);
    REQUIRE_FALSE(f.Put(second));
    // The mark survives a round trip through the lists.
    EXPECT_EQ(f.filler().TryGet(L(1), c.objects).pt == many.pt, c.takes_many);
  }
}

TEST_CASE("Put hands back an emptied huge page; a never released one makes no release call") {
  FillerFixture f;
  // The filler starts empty, so the fixture has to bring in a huge page for this request; the
  // second run then fits behind the first.
  const Run a = f.Get(L(10));
  const Run b = f.Get(L(20));
  REQUIRE(a.pt == b.pt);
  EXPECT_EQ(f.filler().size(), NHugePages(1));
  EXPECT_FALSE(f.Put(a));
  EXPECT(f.Put(b));
  EXPECT_EQ(f.filler().size(), NHugePages(0));
  EXPECT_EQ(f.filler().used_pages(), L(0));
  EXPECT_EQ(f.filler().free_pages(), L(0));
  // All its pages were still backed, so the huge page goes back intact and the filler asks for no
  // release.
  EXPECT(release_log.empty());
  EXPECT_EQ(f.filler().GetStats().total_huge_pages[2], NHugePages(0));
}

TEST_CASE("An emptied partly released huge page is released whole and credited once") {
  for (bool fails : {false, true}) {
    CAPTURE(fails);
    FillerFixture f;
    const Run a = f.Get(L(100));
    // Releasing part of the huge page first is what makes the later Put take the path that
    // releases the rest.
    REQUIRE_EQ(f.Release(L(1)), L(156));
    release_log.clear();
    // Set only after the first release, so that it affects just the one made by Put.
    release_fails = fails;
    EXPECT(f.Put(a));
    EXPECT_EQ(f.filler().unmapped_pages(), L(0));
    REQUIRE_EQ(release_log.size(), 1u);
    // The call covers the whole huge page, including the 156 pages released before.
    EXPECT(release_log[0] == (ReleaseCall{a.pt->location().start_addr(), kHugePageSize}));
    // A failed release is not credited.
    EXPECT_EQ(f.filler().unaccounted_unmapped(), fails ? L(0) : L(100));
    release_log.clear();
    // The credit alone meets a request, without a release call.
    EXPECT_EQ(f.Release(L(50)), fails ? L(0) : L(100));
    EXPECT(release_log.empty());
    EXPECT_EQ(f.filler().unaccounted_unmapped(), L(0));
    // 156 pages from the first release plus the 100 credited, or the 156 alone when the second
    // call failed.
    EXPECT_EQ(f.filler().total_pages_subreleased(), fails ? L(156) : L(256));
  }
}

// Filled by LockCheckingRelease, one entry per call. It is a global because the release function
// takes only an address and a size, and the test clears it before use.
std::vector<bool> lock_held_at_filler_release;

bool LockCheckingRelease(void*, size_t) {
  lock_held_at_filler_release.push_back(pageheap_lock.IsHeld());
  return true;
}

TEST_CASE("pageheap_lock is dropped only around the release of an emptied huge page") {
  lock_held_at_filler_release.clear();
  FakeClockScope clock;
  PageHeapLockHolder h(&pageheap_lock);
  // Built by hand to plug in the checking function. The filler is declared after the lock holder,
  // so it is destroyed while the lock is still held.
  auto filler = std::make_unique<HugePageFiller>(true, MemoryModifyFunction(LockCheckingRelease),
                                                 kFakeClock);
  PageTracker pt(HugePage(uintptr_t{1} << 19), false, 0);
  pt.Get(L(100));
  filler->Contribute(&pt, false, 1);
  REQUIRE_EQ(filler->ReleasePages(L(1), {}, false, false), L(156));
  EXPECT(filler->Put(&pt, pt.location().first_page(), L(100), 1) == &pt);
  // The first entry is the partial release, made under the lock; the second is the whole release
  // inside Put, made with the lock dropped. The next check shows that Put takes the lock again
  // before it returns.
  EXPECT(lock_held_at_filler_release == std::vector<bool>{true, false});
  EXPECT(pageheap_lock.IsHeld());
}

TEST_CASE("Release candidates: fewer used pages first, then few objects before many") {
  struct Case {
    size_t used_a;
    bool many_a;
    size_t used_b;
    bool many_b;
    bool a_first;
  };
  // Used pages outrank density: 10 used with many objects goes before 20 used with few. The last
  // two rows are ties and give false, as a strict ordering must when an element is compared with
  // its equal.
  const Case cases[] = {
      {10, false, 20, false, true}, {20, false, 10, false, false}, {10, true, 20, false, true},
      {10, false, 10, true, true},  {10, true, 10, false, false},  {10, true, 10, true, false},
      {10, false, 10, false, false},
  };
  for (const Case& c : cases) {
    PageTracker a(pcmalloc::pcmalloc_internal::HugePage(1), false, 0);
    PageTracker b(pcmalloc::pcmalloc_internal::HugePage(2), false, 0);
    a.Get(L(c.used_a));
    b.Get(L(c.used_b));
    a.set_has_many_objects(c.many_a);
    b.set_has_many_objects(c.many_b);
    EXPECT_EQ(HugePageFiller::CompareForSubrelease(&a, &b), c.a_first);
  }
}

TEST_CASE("Constructing a filler writes its lists' bitmaps on one page and no list's heads") {
  // A mapping with untouched pages lets the test count which ones the constructor writes.
  // Initialising each list head up front would bring in a large part of the object's more than 100
  // pages.
  UntouchedPages pages(sizeof(HugePageFiller));
  REQUIRE(pages.get() != nullptr);
  auto* filler = new (pages.get()) HugePageFiller(true, kRecordingRelease, kFakeClock);
  // The counters and the seven lists' bitmaps in front, the time series' first and last words:
  // one page per list besides would be 7 more.
  EXPECT_LE(pages.resident_pages(), 5u);
  EXPECT_GT(pages.pages(), 100u);
  // Placement new does not own the memory, so the destructor is called by hand before the mapping
  // goes away.
  filler->~HugePageFiller();
}

TEST_CASE("SelectCandidates keeps the least used records across list groups") {
  FillerFixture f;
  HugePageFiller::PageTrackerLists lists;
  std::vector<PageTracker*> trackers;
  for (size_t used : {50, 10, 40, 20, 30}) {
    PageTracker* pt = f.NewTracker(false);
    pt->Get(L(used));
    // Filed under the index for its current shape. The trackers must not change until they are
    // removed below, where the index is computed again to find the same list.
    lists.Add(pt, HugePageFiller::ListIndex(pt));
    trackers.push_back(pt);
  }
  PageTracker* held[3];
  // Starts with nothing held and room for three; index 8 leaves out full huge pages.
  size_t n = HugePageFiller::SelectCandidates(held, 3, 0, lists, 8);
  REQUIRE_EQ(n, 3u);
  std::vector<size_t> used;
  for (size_t i = 0; i < n; ++i) used.push_back(held[i]->used_pages().raw_num());
  // The order inside the held array is not part of what is tested, so the counts are sorted before
  // the comparison.
  std::sort(used.begin(), used.end());
  EXPECT(used == std::vector<size_t>{10, 20, 30});
  // A second group competes with what is held.
  HugePageFiller::PageTrackerLists more;
  PageTracker* light = f.NewTracker(false);
  light->Get(L(5));
  more.Add(light, HugePageFiller::ListIndex(light));
  // Passing n keeps the three records from the first group. The newcomer with 5 used pages then
  // pushes out the one with 30, the most used of those held.
  n = HugePageFiller::SelectCandidates(held, 3, n, more, 8);
  used.clear();
  for (size_t i = 0; i < n; ++i) used.push_back(held[i]->used_pages().raw_num());
  std::sort(used.begin(), used.end());
  EXPECT(used == std::vector<size_t>{5, 10, 20});
  for (PageTracker* pt : trackers) lists.Remove(pt, HugePageFiller::ListIndex(pt));
  more.Remove(light, HugePageFiller::ListIndex(light));
}

TEST_CASE("Subrelease takes broken huge pages first, then the least used unbroken ones") {
  FillerFixture f;
  HugePageFiller& filler = f.filler();
  // Z: runs of 200 and 50; its 6 free pages released, then the 50-page run freed.
  const Run z = f.Contribute({L(200), L(50)});
  REQUIRE_EQ(f.Release(L(1)), L(6));
  REQUIRE_FALSE(f.Put({z.pt, z.page + L(200), L(50), 1}));
  const Run x = f.Contribute({L(200)});
  const Run y = f.Contribute({L(100)});
  release_log.clear();

  // Ten pages are asked for but the free range goes as a whole. Z is chosen in spite of its 200
  // used pages, more than Y's 100, because it is already broken.
  EXPECT_EQ(f.Release(L(10)), L(50));
  REQUIRE_EQ(release_log.size(), 1u);
  EXPECT(release_log[0] == (ReleaseCall{FillerFixture::PageAddr(z.pt, 200), 50 * kPageSize}));
  EXPECT_EQ(filler.total_partial_alloc_pages_subreleased(), L(50));
  release_log.clear();

  // Z has no backed free pages left, so an unbroken huge page must be broken, and Y has fewer used
  // pages than X.
  EXPECT_EQ(f.Release(L(10)), L(156));
  REQUIRE_EQ(release_log.size(), 1u);
  EXPECT(release_log[0] == (ReleaseCall{FillerFixture::PageAddr(y.pt, 100), 156 * kPageSize}));
  EXPECT_FALSE(y.pt->unbroken());
  EXPECT(x.pt->unbroken());
  // Z's two releases and Y's one. Only Z and Y were broken, and Z's second release does not count
  // it again.
  EXPECT_EQ(filler.unmapped_pages(), L(6 + 50 + 156));
  EXPECT_EQ(filler.total_hugepages_broken(), NHugePages(2));
  EXPECT_EQ(filler.total_partial_alloc_pages_subreleased(), L(50));

  // Release-partial-alloc-pages raises a small request to every backed free page of broken
  // huge pages; under a limit it does not.
  const Run y2 = f.Get(L(100));
  // Only Y has a free range of 100 pages or more, as X and Z have at most 56. Taking the run and
  // freeing it again leaves 100 backed free pages in a broken huge page.
  REQUIRE(y2.pt == y.pt);
  REQUIRE_FALSE(f.Put(y2));
  REQUIRE_EQ(filler.FreePagesInPartialAllocs(), L(100));
  EXPECT_EQ(f.Release(L(1), {}, true, true), L(100));
  const Run y3 = f.Get(L(100));
  REQUIRE(y3.pt == y.pt);
  REQUIRE_FALSE(f.Put(y3));
  // Just the release made with the last argument set counts towards the limit totals.
  EXPECT_EQ(filler.total_pages_subreleased_due_to_limit(), L(100));
  release_log.clear();
  // Other ranges to choose from: an unbroken huge page and the partly released Y.
  EXPECT_EQ(f.Release(L(1), {}, true, false), L(100));
  EXPECT_EQ(release_log.size(), 1u);
  EXPECT(x.pt->unbroken());
}

TEST_CASE("A failing release leaves pages backed but counts the huge page as broken") {
  FillerFixture f;
  const Run a = f.Get(L(100));
  release_fails = true;
  EXPECT_EQ(f.Release(L(10)), L(0));
  EXPECT_EQ(release_log.size(), 1u);
  EXPECT_EQ(a.pt->released_pages(), L(0));
  EXPECT(a.pt->released_map().IsZero());
  EXPECT(a.pt->unbroken());
  EXPECT_EQ(f.filler().unmapped_pages(), L(0));
  EXPECT_EQ(f.filler().free_pages(), L(156));
  // The huge page is counted when it is picked, before the outcome of the call is known, while its
  // tracker still reads as unbroken and keeps all 156 free pages backed.
  EXPECT_EQ(f.filler().total_hugepages_broken(), NHugePages(1));
  EXPECT_EQ(f.filler().GetStats().released_huge_pages[2], NHugePages(0));
}

TEST_CASE("A full donated huge page is a candidate that releases nothing") {
  FillerFixture f;
  const Run d = f.Donate(L(256));
  EXPECT_EQ(f.Release(L(1)), L(0));
  EXPECT(release_log.empty());
  // Being picked takes the huge page out of the donated lists for good, and it counts as broken
  // although it had no page to give.
  EXPECT_FALSE(d.pt->in_donated_lists());
  EXPECT_EQ(f.filler().total_hugepages_broken(), NHugePages(1));
}

// Demand of 512 pages in epoch 0, 256 from second 1 on, with 256 free pages backed.
void BuildFallingDemand(FillerFixture& f, std::vector<Run>* kept) {
  std::vector<Run> runs;
  // Two runs of 128 fill a huge page, so four runs make two full ones. The checks below confirm
  // the pairing, as freeing one run of each pair is what leaves both half used.
  for (int i = 0; i < 4; ++i) runs.push_back(f.Get(L(128)));
  REQUIRE(runs[0].pt == runs[1].pt);
  REQUIRE(runs[2].pt == runs[3].pt);
  // An epoch lasts one second, so this step puts the drop in demand into a new epoch.
  f.clock().Advance(1);
  REQUIRE_FALSE(f.Put(runs[1]));
  REQUIRE_FALSE(f.Put(runs[3]));
  kept->push_back(runs[0]);
  kept->push_back(runs[2]);
}

TEST_CASE("Skip-subrelease declines a release under a recent peak and confirms it later") {
  FillerFixture f;
  HugePageFiller& filler = f.filler();
  std::vector<Run> kept;
  BuildFallingDemand(f, &kept);
  f.clock().Advance(9);
  // Without intervals nothing is judged.
  EXPECT_EQ(filler.GetDesiredSubreleasePages(L(256), L(0), {}), L(256));
  EXPECT_EQ(filler.stats_tracker().correctness().total_skipped().count, 0u);
  SkipSubreleaseIntervals peak{core::Seconds(60), {}, {}};
  // The interval reaches back to the peak of 512 pages. The filler backs 256 used and 256 free
  // pages, just that many, so nothing may go.
  EXPECT_EQ(f.Release(L(256), peak), L(0));
  EXPECT(release_log.empty());
  // A reference to the filler's own record, so the checks below see it change with each later
  // step.
  const auto& correctness = filler.stats_tracker().correctness();
  EXPECT(correctness.total_skipped() ==
         (pcmalloc::pcmalloc_internal::SkippedPages{L(256), 1}));
  EXPECT(correctness.pending_skipped() == correctness.total_skipped());

  // Demand climbs back to 384 two seconds later: not yet the 512 of the decision.
  f.clock().Advance(2);
  const Run back1 = f.Get(L(128));
  // The pending decision needs demand to reach 512; 384 is not enough to confirm it.
  EXPECT_EQ(correctness.pending_skipped().count, 1u);
  EXPECT_EQ(correctness.correctly_skipped().count, 0u);
  const Run back2 = f.Get(L(128));
  // The next epoch sees the previous one's peak of 512.
  f.clock().Advance(1);
  // The freed run matters only as an event in the new epoch, on which the tracker can look back at
  // the finished one.
  REQUIRE_FALSE(f.Put(back2));
  EXPECT(correctness.correctly_skipped() ==
         (pcmalloc::pcmalloc_internal::SkippedPages{L(256), 1}));
  EXPECT_EQ(correctness.pending_skipped().count, 0u);
  (void)back1;
}

TEST_CASE("A declined release whose peak never returns drops out uncounted") {
  FillerFixture f;
  std::vector<Run> kept;
  BuildFallingDemand(f, &kept);
  const auto& correctness = f.filler().stats_tracker().correctness();
  f.clock().Advance(1);
  EXPECT_EQ(f.Release(L(256), {core::Seconds(60), {}, {}}), L(0));
  REQUIRE_EQ(correctness.pending_skipped().count, 1u);
  f.clock().Advance(100);
  // Demand rises to 257, far from 512, so 100 seconds after the decision it is still open.
  const Run r = f.Get(L(1));
  EXPECT_EQ(correctness.pending_skipped().count, 1u);
  f.clock().Advance(250);
  REQUIRE_FALSE(f.Put(r));
  // By now 350 seconds have passed since the decision. It leaves the pending count without
  // entering the correct one, while the total keeps it.
  EXPECT_EQ(correctness.pending_skipped().count, 0u);
  EXPECT_EQ(correctness.correctly_skipped().count, 0u);
  EXPECT_EQ(correctness.total_skipped().count, 1u);
}

TEST_CASE("Skip-subrelease: outside the peak interval, or with no whole epoch, the release runs") {
  struct Case {
    core::Duration peak;
    Length released;
  };
  const Case cases[] = {
      {core::Seconds(60), L(0)},         // the peak of 512 is within reach
      {core::Seconds(5), L(256)},        // only the last 5 epochs, demand 256
      {core::Milliseconds(500), L(256)}  // no whole epoch: demand 0, no skipping
  };
  for (const Case& c : cases) {
    FillerFixture f;
    std::vector<Run> kept;
    BuildFallingDemand(f, &kept);
    f.clock().Advance(9);
    EXPECT_EQ(f.Release(L(256), {c.peak, {}, {}}), c.released);
    // A limit-driven release ignores the intervals.
    EXPECT_EQ(f.Release(L(256), {c.peak, {}, {}}, false, true), L(256) - c.released);
    EXPECT_EQ(f.filler().unmapped_pages(), L(256));
  }
}

TEST_CASE("Skip-subrelease with short and long intervals adds fluctuation and trend") {
  FillerFixture f;
  std::vector<Run> kept;
  // The four requests of 128 pages climb from 128 to 512 within one epoch, which is where the
  // fluctuation used below comes from.
  BuildFallingDemand(f, &kept);
  // Epoch 0 swung from 128 to 512 (fluctuation 384) and the minimum stayed at 256 since: 640
  // pages of demand cover all 512 backed pages.
  f.clock().Advance(1);
  EXPECT_EQ(f.Release(L(256), {{}, core::Seconds(10), core::Seconds(10)}), L(0));
  // Only the trend of the last two epochs (minimum 256): 256 of 512 backed pages may go.
  EXPECT_EQ(f.Release(L(256), {{}, {}, core::Seconds(2)}), L(256));
}

TEST_CASE("Filler text report: counts, ratios and the free-pages histogram") {
  FillerFixture f;
  // The free pages are 10, 10 and 200, which gives 220 / 768 = 0.2865. In the histogram the two
  // tens fall in the bucket from 4 and the 200 in the one from 192.
  f.Contribute({L(246)});
  f.Contribute({L(246)});
  f.Contribute({L(56)});
  const std::string text = FillerText(f.filler(), true);
  CAPTURE(text);
  const char* const kExpected[] = {
      "HugePageFiller: densely pack small requests into hugepages\n"
      "HugePageFiller: Overall, 3 total, 0 full, 3 partial, 0 released (0 partially), 0 "
      "quarantined\n"
      "HugePageFiller: those with few objects, 3 total, 0 full, 3 partial, 0 released (0 "
      "partially), 0 quarantined\n"
      "HugePageFiller: those with many objects, 0 total, 0 full, 0 partial, 0 released (0 "
      "partially), 0 quarantined\n"
      "HugePageFiller: 220 pages free in 3 hugepages, 0.2865 free\n"
      "HugePageFiller: among non-fulls, 0.2865 free\n"
      "HugePageFiller: 0 used pages in subreleased hugepages (0 of them in partially released)\n"
      "HugePageFiller: 0 hugepages partially released, 0.0000 released\n"
      "HugePageFiller: 1.0000 of used pages hugepageable\n"
      "HugePageFiller: Since startup, 0 pages subreleased, 0 hugepages broken, (0 pages, 0 "
      "hugepages due to reaching pcmalloc limit)\n"
      "\nHugePageFiller: fullness histograms\n",
      "HugePageFiller: # of few-object regular hps with a<= # of free pages <b\n"
      "HugePageFiller: <  0<=     0 <  1<=     0 <  2<=     0 <  3<=     0 <  4<=     2 < 16<=     0\n"
      "HugePageFiller: < 32<=     0 < 48<=     0 < 64<=     0 < 80<=     0 < 96<=     0 <112<=     0\n"
      "HugePageFiller: <128<=     0 <144<=     0 <160<=     0 <176<=     0 <192<=     1 <208<=     0\n"
      "HugePageFiller: <224<=     0 <240<=     0 <252<=     0 <253<=     0 <254<=     0 <255<=     0\n",
      "HugePageFiller: # of few-object regular hps with a<= # of allocations <b\n"
      "HugePageFiller: <  1<=     3 <  2<=     0",
      "\nHugePageFiller: # of donated hps with a<= # of free pages <b\n",
      "HugePageFiller: time series over 5 min interval\n\n"
      "HugePageFiller: realized fragmentation: 0.1 MiB\n"
      "HugePageFiller: minimum free pages: 10 (10 backed)\n",
  };
  for (const char* piece : kExpected) {
    CAPTURE(piece);
    EXPECT_NE(text.find(piece), std::string::npos);
  }
  EXPECT_EQ(text.find("# of donated hps with a<= longest free range"), std::string::npos);
  EXPECT_EQ(text.find("# of donated hps with a<= # of allocations"), std::string::npos);
  // Without everything the report ends after the since-startup line.
  const std::string brief = FillerText(f.filler(), false);
  // The long report adds an empty line before the histograms, so the match begins exactly where
  // the short one ends.
  EXPECT_EQ(brief.size(), text.find("\nHugePageFiller: fullness histograms"));
}

TEST_CASE("An empty filler reports zeros and no division by zero") {
  FillerFixture f;
  const std::string text = FillerText(f.filler(), true);
  CAPTURE(text);
  for (const char* piece :
       {"HugePageFiller: 0 pages free in 0 hugepages, 0.0000 free\n",
        "HugePageFiller: among non-fulls, 0.0000 free\n",
        "HugePageFiller: 0 hugepages partially released, 0.0000 released\n",
        "HugePageFiller: 0.0000 of used pages hugepageable\n",
        "HugePageFiller: at peak demand: 0 pages (and 0 free, 0 unmapped)\n",
        "HugePageFiller: 0.0000% of decisions confirmed correct, 0 pending (0.0000% of pages, 0 "
        "pending), as per anticipated 0s realized fragmentation.\n"}) {
    CAPTURE(piece);
    EXPECT_NE(text.find(piece), std::string::npos);
  }
  // A floating-point 0 / 0 would print as nan, so its absence shows that each ratio handles an
  // empty denominator.
  EXPECT_EQ(text.find("nan"), std::string::npos);
}

TEST_CASE("Used pages all in subreleased huge pages are 0.0000 hugepageable") {
  FillerFixture f;
  f.Get(L(100));
  // Breaks the only huge page, so all 100 used pages count as subreleased and (100 - 100) / 100
  // gives 0.
  REQUIRE_EQ(f.Release(L(1)), L(156));
  const std::string text = FillerText(f.filler(), false);
  CAPTURE(text);
  EXPECT_NE(text.find("HugePageFiller: 0.0000 of used pages hugepageable\n"), std::string::npos);
  EXPECT_NE(text.find("HugePageFiller: 1 hugepages partially released, 0.6094 released\n"),
            std::string::npos);
  EXPECT_NE(text.find("HugePageFiller: Since startup, 156 pages subreleased, 1 hugepages broken"),
            std::string::npos);
  EXPECT_NE(FillerPbtxt(f.filler()).find(" filler_hugepageable_used_bytes: 0 "),
            std::string::npos);
}

TEST_CASE("Usage histogram buckets") {
  const UsageInfo usage;
  struct Case {
    size_t value, bucket;
  };
  // Values on both sides of a bound show that bounds are inclusive below: 15 stays in bucket 4 and
  // 16 opens bucket 5. 256 shares the last bucket with 255.
  const Case cases[] = {{0, 0},    {1, 1},    {3, 3},    {4, 4},    {15, 4},   {16, 5},
                        {239, 18}, {240, 19}, {251, 19}, {252, 20}, {254, 22}, {255, 23},
                        {256, 23}};
  for (const Case& c : cases) {
    CAPTURE(c.value);
    EXPECT_EQ(usage.BucketNum(c.value), c.bucket);
  }
}

// The keys of the outermost level of a text-proto report, in order.
std::vector<std::string> TopLevelKeys(const std::string& pbtxt) {
  std::vector<std::string> keys;
  // Number of open braces; words inside a region are read but not kept.
  int depth = 0;
  size_t i = 0;
  while (i < pbtxt.size()) {
    const char c = pbtxt[i];
    if (c == '{') {
      ++depth;
      ++i;
    } else if (c == '}') {
      --depth;
      ++i;
    } else if (c == ' ') {
      ++i;
    } else {
      // The current character is not a delimiter, so the word has at least one character and
      // back() is valid. If no delimiter follows, end is npos, the word runs to the end of the
      // text and the loop stops.
      const size_t end = pbtxt.find_first_of(" {}", i);
      std::string word = pbtxt.substr(i, end - i);
      // A word is a key if it ends in a colon or opens a region; other words are values. "a: 1 b {
      // c: 2}" thus gives a and b. The size check comes first because compare throws for a
      // position past the end.
      const bool is_key =
          word.back() == ':' || (end < pbtxt.size() && pbtxt.compare(end, 2, " {") == 0);
      if (depth == 0 && is_key) {
        if (word.back() == ':') word.pop_back();
        keys.push_back(word);
      }
      i = end;
    }
  }
  return keys;
}

TEST_CASE("Filler text-proto report: keys in order") {
  FillerFixture f;
  f.Get(L(100));
  // With 20 objects this request counts as many and gets a huge page of its own, so the free pages
  // are 156 + 255 = 411 and the used ones 101.
  f.Get(L(1), 20);
  const std::string pbtxt = FillerPbtxt(f.filler());
  CAPTURE(pbtxt);
  std::vector<std::string> expected = {
      "filler_full_huge_pages",
      "filler_partial_huge_pages",
      "filler_released_huge_pages",
      "filler_partially_released_huge_pages",
      "filler_few_object_alloc_stats",
      "filler_many_object_alloc_stats",
      "filler_free_pages",
      "filler_used_pages_in_subreleased",
      "filler_used_pages_in_partial_released",
      "filler_unmapped_bytes",
      "filler_hugepageable_used_bytes",
      "filler_num_pages_subreleased",
      "filler_num_hugepages_broken",
      "filler_num_pages_subreleased_due_to_limit",
      "filler_num_hugepages_broken_due_to_limit",
  };
  // One region per usage type, written even for types that no huge page has.
  for (int i = 0; i < 7; ++i) expected.push_back("filler_tracker");
  expected.push_back("filler_skipped_subrelease");
  expected.push_back("filler_stats_timeseries");
  EXPECT(TopLevelKeys(pbtxt) == expected);
  for (const char* piece :
       {" filler_partial_huge_pages: 2 ", " filler_free_pages: 411 ",
        " filler_hugepageable_used_bytes: 827392 ",
        " filler_many_object_alloc_stats { full_huge_pages: 0 partial_huge_pages: 1 ",
        " filler_tracker { type: REGULAR objects: FEW_OBJECTS free_pages_histogram { "
        "lower_bound: 0 upper_bound: 0 value: 0}",
        " allocations_histogram { lower_bound: 1 upper_bound: 1 value: 1}",
        " longest_free_range_histogram { lower_bound: 255 upper_bound: 255 value: 1} "
        "allocations_histogram {",
        " filler_tracker { type: DONATED objects: FEW_OBJECTS",
        " window_ms: 1000 epochs: 600 min_free_pages_interval_ms: 300000 min_free_pages: 156 "
        "min_free_backed_pages: 156 measurements { epoch: 599 timestamp_ms: 0 min_free_pages: "
        "156"}) {
    CAPTURE(piece);
    EXPECT_NE(pbtxt.find(piece), std::string::npos);
  }
}

TEST_CASE("GetStats counts huge pages by state and density") {
  FillerFixture f;
  f.Contribute({L(256)});                    // few: full
  const Run b = f.Contribute({L(10)}, 20);   // many: the least used, released below
  f.Contribute({L(256)}, 20);                // many: full
  f.Donate(L(256));                          // few: donated counts as partial, whatever its fill
  const Run e = f.Contribute({L(200)}, 20);  // many: partial
  // The huge page with 10 used pages is the least used of those with free pages, so its 246 go and
  // the other partial one stays unbroken.
  REQUIRE_EQ(f.Release(L(1)), L(246));
  EXPECT_FALSE(b.pt->unbroken());
  EXPECT(e.pt->unbroken());
  const HugePageFillerStats s = f.filler().GetStats();
  struct Row {
    // Points at a three-entry array inside s: few, many and total, in that order.
    const HugeLength* field;
    size_t few, many, total;
  };
  const Row rows[] = {
      {s.total_huge_pages, 2, 3, 5},          {s.full_huge_pages, 1, 1, 2},
      {s.partial_huge_pages, 1, 1, 2},        {s.released_huge_pages, 0, 1, 1},
      {s.fully_released_huge_pages, 0, 1, 1}, {s.partially_released_huge_pages, 0, 0, 0},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    CAPTURE(i);
    EXPECT_EQ(rows[i].field[0], NHugePages(rows[i].few));
    EXPECT_EQ(rows[i].field[1], NHugePages(rows[i].many));
    EXPECT_EQ(rows[i].field[2], NHugePages(rows[i].total));
  }
}

TEST_CASE("AddSpanStats splits free runs where the release state changes") {
  FillerFixture f;
  // Pages 0..99 used, 100..199 free and backed, 200..255 released.
  const Run a = f.Contribute({L(100), L(100)});
  // Releases the 56 pages behind the two runs. The second run is freed only afterwards, so its
  // pages stay backed and border on the released ones.
  REQUIRE_EQ(f.Release(L(1)), L(56));
  REQUIRE_FALSE(f.Put({a.pt, a.page + L(100), L(100), 1}));
  // A second huge page with 246 free backed pages: one large span.
  f.Contribute({L(10)});
  SmallSpanStats small;
  LargeSpanStats large;
  PageAgeHistograms ages(fake_now);
  f.filler().AddSpanStats(&small, &large, &ages);
  // The free run 100..255 is one stretch in the used map but is reported as two spans, a backed
  // one of 100 and a released one of 56.
  EXPECT_EQ(small.normal_length[100], 1);
  EXPECT_EQ(small.returned_length[56], 1);
  EXPECT_EQ(large.spans, 1u);
  EXPECT_EQ(large.normal_pages, L(246));
  EXPECT_EQ(large.returned_pages, L(0));
  // The backed pieces of both huge pages, 100 + 246; ages are recorded for small and large pieces
  // alike.
  EXPECT_EQ(ages.live()->GetTotalHistogram()->total(), L(346));
  EXPECT_EQ(ages.returned()->GetTotalHistogram()->total(), L(56));
  // Null statistics are skipped.
  f.filler().AddSpanStats(nullptr, nullptr, nullptr);
}

}  // namespace
