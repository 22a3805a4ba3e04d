/*
 * Exercises the page heap through a wrapper that gives each test a heap and page map of its own, a
 * settable clock and, where wanted, its own release function. The wrapper records the spans in
 * use, so a test allocates through it, frees some spans and then reads lists, counters and page
 * map to see where the memory went. Tests that need known neighbours first use up all free memory,
 * since a freed span could otherwise merge with what lies beside it. One test replays a random
 * sequence against a model of the live spans, and the last compares both text reports with exact
 * expected output. The clock, the release counters and the release log are globals shared by the
 * callbacks and the tests.
 */
#include "pcmalloc/page_heap.h"

#include <sys/mman.h>

#include <cstring>
#include <map>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "core/base/internal/spinlock.h"
#include "pcmalloc/internal/mincore.h"
#include "pcmalloc/static_vars.h"
#include "pcmalloc/system_alloc.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace {

using pcmalloc::pcmalloc_internal::BackingStats;
using pcmalloc::pcmalloc_internal::kMaxPages;
using pcmalloc::pcmalloc_internal::kPageSize;
using pcmalloc::pcmalloc_internal::LargeSpanStats;
using pcmalloc::pcmalloc_internal::Length;
using pcmalloc::pcmalloc_internal::MemoryTag;
using pcmalloc::pcmalloc_internal::MInCore;
using pcmalloc::pcmalloc_internal::PageHeap;
using pcmalloc::pcmalloc_internal::PageId;
using pcmalloc::pcmalloc_internal::PageReleaseReason;
using pcmalloc::pcmalloc_internal::PageMap;
using pcmalloc::pcmalloc_internal::pageheap_lock;
using pcmalloc::pcmalloc_internal::PageHeapLockHolder;
using pcmalloc::pcmalloc_internal::ReleaseFunction;
using pcmalloc::pcmalloc_internal::SmallSpanStats;
using pcmalloc::pcmalloc_internal::Span;
using pcmalloc::pcmalloc_internal::Static;
using pcmalloc::pcmalloc_internal::SystemRelease;
using pcmalloc::pcmalloc_internal::SystemReleaseErrors;

// Time in clock ticks. It stands still until a test moves it, so span ages come out exact.
int64_t page_heap_test_now = 1000;
int64_t PageHeapTestClock() { return page_heap_test_now; }

// A page heap over a page map of its own. Heaps are never destroyed: at the end the heap's free
// memory goes back to the system and its map is unmapped.
class PrivatePageHeap {
 public:
  // The allocator's static state has to be set up first, because the heap takes span records and
  // metadata from its pools.
  explicit PrivatePageHeap(ReleaseFunction release = nullptr) {
    Static::SlowInitIfNecessary();
    map_storage_ = mmap(nullptr, sizeof(PageMap), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    REQUIRE(map_storage_ != MAP_FAILED);
    map_ = new (map_storage_) PageMap();
    // The heap lives in a member buffer, so a copied wrapper would have a heap_ that still points
    // into the source object.
    heap_ = new (heap_storage_) PageHeap(map_, MemoryTag::kNormal, release, PageHeapTestClock);
  }
  ~PrivatePageHeap() {
    {
      PageHeapLockHolder h(&pageheap_lock);
      // Calls the heap directly: the wrapper's Delete would change live_ during this loop and take
      // pageheap_lock a second time.
      for (Span* s : live_) heap_->Delete(s, 1);
      // With 64-bit addresses this asks for 2^44 - 1 pages, far more than a test allocates, yet
      // multiplied by the 8 KiB page size it stays below 2^57 and cannot overflow.
      heap_->ReleaseAtLeastNPages(Length(~uintptr_t{0} >> 20), PageReleaseReason::kRequested);
    }
    // Has to follow the deletes and the release, since the heap works on this map.
    munmap(map_storage_, sizeof(PageMap));
  }

  PageHeap& heap() { return *heap_; }
  PageMap& map() { return *map_; }

  // Lengths and alignments are in pages. The heap's New is called without pageheap_lock, while its
  // Delete, release and statistics calls are made under it.
  Span* New(size_t n) { return Keep(heap_->New(Length(n), 1)); }
  Span* NewAligned(size_t n, size_t align) {
    return Keep(heap_->NewAligned(Length(n), Length(align), 1));
  }
  void Delete(Span* s) {
    // Forgetting the span here keeps the destructor from deleting it a second time.
    std::erase(live_, s);
    PageHeapLockHolder h(&pageheap_lock);
    heap_->Delete(s, 1);
  }
  Length Release(size_t n) {
    PageHeapLockHolder h(&pageheap_lock);
    return heap_->ReleaseAtLeastNPages(Length(n), PageReleaseReason::kRequested);
  }
  BackingStats stats() {
    PageHeapLockHolder h(&pageheap_lock);
    return heap_->stats();
  }
  SmallSpanStats small() {
    PageHeapLockHolder h(&pageheap_lock);
    SmallSpanStats s;
    heap_->GetSmallSpanStats(&s);
    return s;
  }
  LargeSpanStats large() {
    PageHeapLockHolder h(&pageheap_lock);
    LargeSpanStats s;
    heap_->GetLargeSpanStats(&s);
    return s;
  }
  Span* At(PageId p) { return map_->GetDescriptor(p); }

  // A span whose neighbours stay in use: the heap may place new memory right before or right
  // after earlier spans, so a one-page span in use goes between.
  Span* NewApart(size_t n) {
    // With no free page left, New(n) must grow the heap, and the second fill takes the rest of
    // that growth. New(1) then grows it again and the last fill uses up what remains, so on return
    // the heap has no free span at all.
    FillFreeSpans();
    Span* s = New(n);
    FillFreeSpans();
    New(1);
    FillFreeSpans();
    return s;
  }

  // Allocates every free page, so that the spans freed next have no free neighbours and the
  // next request grows the heap.
  void FillFreeSpans() {
    // Each round asks for exactly the length of a span just seen, so it uses up one free span
    // without leaving a remainder, and the loop ends.
    while (true) {
      Length n;
      {
        PageHeapLockHolder h(&pageheap_lock);
        // The last span visited decides n, which stays zero when nothing is free. The lock is
        // dropped again before New.
        heap_->VisitFreeSpans([&n](const Span* s, size_t, bool) { n = s->num_pages(); });
      }
      if (n == Length(0)) return;
      New(n.raw_num());
    }
  }

 private:
  Span* Keep(Span* s) {
    REQUIRE(s != nullptr);
    live_.push_back(s);
    return s;
  }

  void* map_storage_;
  PageMap* map_;
  alignas(PageHeap) unsigned char heap_storage_[sizeof(PageHeap)];
  PageHeap* heap_;
  std::vector<Span*> live_;
};

PageId LastPage(const Span* s) { return s->first_page() + s->num_pages() - Length(1); }

// Page-heap tests run each in a process of its own: the span records and metadata they take
// from the allocator's pools are never given back.
FRESH_PROCESS_TEST_CASE(PageHeapTestExactLengthAndBestFit,
                        "Below 128 pages the exact-length lists, from 128 the best fit") {
  PrivatePageHeap h;
  Span* small = h.NewApart(127);
  Span* big = h.NewApart(300);
  Span* exact_large = h.NewApart(128);
  // Noted before the deletes, because afterwards the Span pointers no longer describe memory the
  // test holds.
  const PageId small_first = small->first_page();
  const PageId exact_first = exact_large->first_page();
  h.Delete(small);
  h.Delete(big);
  h.Delete(exact_large);
  REQUIRE_EQ(h.small().normal_length[127], 1);

  // 127 pages: the 127-page list, though a large span would serve too.
  Span* again = h.New(127);
  EXPECT_EQ(again->first_page(), small_first);
  // Cutting the request from a large span instead would leave this count at 1.
  EXPECT_EQ(h.small().normal_length[127], 0);

  // 128 pages: the shortest large span that fits.
  const LargeSpanStats before = h.large();
  Span* large_again = h.New(128);
  EXPECT_EQ(large_again->first_page(), exact_first);
  // An exact fit removes one large span. Cutting 128 pages from the 300-page span would leave 172,
  // which is still large, and the count would not change.
  EXPECT_EQ(h.large().spans, before.spans - 1);
}

FRESH_PROCESS_TEST_CASE(PageHeapTestLowerOfEqualLargeSpans,
                        "Of two equal large free spans the lower one is taken") {
  PrivatePageHeap h;
  Span* a = h.NewApart(150);
  Span* b = h.NewApart(150);
  // A large span left over from the setup could serve the final request in place of a or b.
  REQUIRE_EQ(h.small().normal_length[0] + h.large().spans, 0);
  Span* lower = a->first_page() < b->first_page() ? a : b;
  Span* higher = lower == a ? b : a;
  const PageId lower_first = lower->first_page();
  // The higher one ends up at the front of the list.
  h.Delete(lower);
  h.Delete(higher);
  // Taking the front of the list would return the higher span.
  EXPECT_EQ(h.New(150)->first_page(), lower_first);
}

FRESH_PROCESS_TEST_CASE(PageHeapTestMergesByKind,
                        "Free neighbours of the same kind merge, of different kinds do not") {
  PrivatePageHeap h;
  Span* a = h.New(3);
  Span* b = h.New(4);
  Span* c = h.New(5);
  Span* e = h.New(2);
  // Uses up the memory around the four spans, so that once freed they can merge only with each
  // other.
  h.FillFreeSpans();
  REQUIRE_EQ(b->first_page(), a->first_page() + Length(3));
  REQUIRE_EQ(c->first_page(), b->first_page() + Length(4));
  REQUIRE_EQ(e->first_page(), c->first_page() + Length(5));
  const PageId first = a->first_page();
  h.Delete(a);
  h.Delete(c);
  // Freed last, b has a free neighbour on both sides, so this one delete joins 3 + 4 + 5 pages
  // into 12.
  h.Delete(b);
  Span* merged = h.At(first);
  REQUIRE(merged != nullptr);
  EXPECT_EQ(merged->num_pages(), Length(12));
  EXPECT_EQ(merged->location(), Span::ON_NORMAL_FREELIST);
  EXPECT_EQ(h.At(first + Length(11)), merged);
  const SmallSpanStats small = h.small();
  EXPECT_EQ(small.normal_length[12], 1);
  EXPECT_EQ(small.normal_length[3] + small.normal_length[4] + small.normal_length[5], 0);

  // Once released, the 12 pages do not merge with a normal neighbour.
  EXPECT_EQ(h.Release(12), Length(12));
  h.Delete(e);
  Span* released = h.At(first);
  Span* normal = h.At(first + Length(12));
  EXPECT_EQ(released->location(), Span::ON_RETURNED_FREELIST);
  EXPECT_EQ(normal->location(), Span::ON_NORMAL_FREELIST);
  EXPECT_EQ(normal->num_pages(), Length(2));
  EXPECT_EQ(normal->first_page(), first + Length(12));
}

FRESH_PROCESS_TEST_CASE(PageHeapTestAlignedOnEmptyHeap,
                        "An aligned span on an empty heap leaves the rest on the free lists") {
  PrivatePageHeap h;
  Span* s = h.NewAligned(5, 256);
  EXPECT_EQ(s->first_page().index() % 256, 0u);
  EXPECT_EQ(s->num_pages(), Length(5));
  EXPECT_EQ(h.At(s->first_page()), s);
  EXPECT_EQ(h.At(LastPage(s)), s);
  const BackingStats st = h.stats();
  // Memory trimmed off to reach the alignment must show up as free or unmapped, or the sum falls
  // short of what the system supplied.
  EXPECT_EQ(st.free_bytes + st.unmapped_bytes + 5 * kPageSize, st.system_bytes);
  // Free memory on both sides unless the span sits at an edge of the grown memory.
  Span* after = h.At(s->first_page() + Length(5));
  REQUIRE(after != nullptr);
  EXPECT_NE(after->location(), Span::IN_USE);
  Span* before = h.At(s->first_page() - Length(1));
  if (before != nullptr) EXPECT_NE(before->location(), Span::IN_USE);
}

int release_calls_for_page_heap_test = 0;
bool CountingRelease(void* start, size_t length) {
  ++release_calls_for_page_heap_test;
  return SystemRelease(start, length);
}

FRESH_PROCESS_TEST_CASE(PageHeapTestReleaseWithNothingBacked,
                        "A release with no backed free spans gives back nothing after one pass") {
  PrivatePageHeap h(CountingRelease);
  release_calls_for_page_heap_test = 0;
  // The index must end where it began: a pass over empty lists makes one full round and then
  // stops.
  EXPECT_EQ(h.heap().release_index(), 128u);
  EXPECT_EQ(h.Release(10), Length(0));
  EXPECT_EQ(h.heap().release_index(), 128u);  // 129 visits
  // A request for no pages releases nothing, even with a backed free span.
  Span* s = h.New(20);
  h.Delete(s);
  // Declared after h, so it is destroyed first and gives up the lock before h's destructor takes
  // it.
  PageHeapLockHolder lock(&pageheap_lock);
  PageHeap& heap = h.heap();
  EXPECT_EQ(heap.ReleaseAtLeastNPages(Length(0), PageReleaseReason::kRequested), Length(0));
  EXPECT_EQ(release_calls_for_page_heap_test, 0);
}

// Fails every other call: the failing calls go to the system with a range it refuses.
void* unreleasable_page_for_page_heap_test = nullptr;
int flaky_release_calls = 0;
std::vector<std::pair<void*, bool>> flaky_release_log;
bool FlakyRelease(void* start, size_t length) {
  // Calls count from zero: 0 and 2 release the real range, 1 and 3 fail.
  const bool fail = (flaky_release_calls++ % 2) == 1;
  const bool ok = fail ? SystemRelease(unreleasable_page_for_page_heap_test, kPageSize)
                       : SystemRelease(start, length);
  // Logs the start the heap asked for, even when another address went to the system, so that each
  // result can be tied to its span.
  flaky_release_log.emplace_back(start, ok);
  return ok;
}

FRESH_PROCESS_TEST_CASE(PageHeapTestRefusedReleases,
                        "Only releases that succeed count, and refused spans stay backed") {
  // An address in the kernel's half: nothing of ours can ever be mapped there, so the system
  // always refuses to release it. (A page unmapped here would be handed out again by the next
  // mmap of the heap itself.)
  unreleasable_page_for_page_heap_test = reinterpret_cast<void*>(uintptr_t{0xffffffffffe00000});
  flaky_release_calls = 0;
  flaky_release_log.clear();

  PrivatePageHeap h(FlakyRelease);
  std::vector<Span*> spans;
  // Kept apart, the spans cannot merge when freed, so a start address identifies one of them.
  for (size_t n : {3, 5, 7, 9}) spans.push_back(h.NewApart(n));
  std::map<void*, size_t> pages_at;
  for (Span* s : spans) {
    // Writing makes the pages resident; otherwise the residency check for refused spans would have
    // nothing to find.
    memset(s->start_address(), 1, s->bytes_in_span());
    pages_at[s->start_address()] = s->num_pages().raw_num();
    h.Delete(s);
  }
  const int errors_before = SystemReleaseErrors();
  // More than the 24 free pages, so the heap has to try all four spans.
  const Length released = h.Release(1000);
  // A refused span stays on its normal list and is tried again by the next pass.
  std::map<void*, bool> last_result;
  size_t succeeded = 0;
  int failures = 0;
  for (const auto& [start, ok] : flaky_release_log) {
    // A later result replaces an earlier one, leaving the outcome that decides each span's final
    // state.
    last_result[start] = ok;
    if (ok) succeeded += pages_at.at(start);
    if (!ok) ++failures;
  }
  REQUIRE_EQ(last_result.size(), 4u);
  // Four different spans need at least four calls, and of those calls 1 and 3 fail.
  EXPECT_GE(failures, 2);
  for (const auto& [start, ok] : last_result) {
    const size_t pages = pages_at.at(start);
    // Shifting by 13 divides the address by the 8 KiB page size, which gives the page number.
    Span* s = h.At(PageId(reinterpret_cast<uintptr_t>(start) >> 13));
    REQUIRE(s != nullptr);
    if (ok) {
      EXPECT_EQ(s->location(), Span::ON_RETURNED_FREELIST);
      EXPECT_EQ(MInCore::residence(start, pages * kPageSize), 0u);
    } else {
      EXPECT_EQ(s->location(), Span::ON_NORMAL_FREELIST);
      EXPECT_EQ(MInCore::residence(start, pages * kPageSize), pages * kPageSize);
    }
  }
  // Failing calls also go through SystemRelease, so its error count must rise by the same number.
  EXPECT_EQ(SystemReleaseErrors() - errors_before, failures);
  EXPECT_EQ(released, Length(succeeded));
  const SmallSpanStats small = h.small();
  size_t backed_pages = 0;
  // List i holds spans of i pages. All four spans are shorter than 128 pages, so the large list
  // can be left out.
  for (size_t i = 0; i < kMaxPages; ++i) backed_pages += i * small.normal_length[i];
  EXPECT_EQ(h.stats().free_bytes, backed_pages * kPageSize);
  // If the spans of 3 and 7 pages were released, for example, 24 - 10 = 14 backed pages remain.
  EXPECT_EQ(backed_pages, 3u + 5 + 7 + 9 - succeeded);
}

FRESH_PROCESS_TEST_CASE(PageHeapTestDeleteOfFreeSpanDies,
                        "Deleting a span that is not in use ends the process") {
  const testing::ChildResult r = testing::RunInChild([] {
    PrivatePageHeap h;
    Span* s = h.New(2);
    PageHeapLockHolder lock(&pageheap_lock);
    // The first delete is valid and puts the span on a free list; the second then meets a span
    // that is not in use.
    h.heap().Delete(s, 1);
    h.heap().Delete(s, 1);
  });
  EXPECT(r.Aborted());
  // Matching the text of the check tells this abort from one with another cause.
  EXPECT_NE(r.output.find("span->location() == Span::IN_USE"), std::string::npos);
}

// Checks the heap against the spans the test holds: byte counters, every free list, page-map
// entries of every span, and that no two free neighbours of one kind are left apart.
void CheckHeapAgainstModel(PrivatePageHeap& h, const std::map<uintptr_t, Span*>& live) {
  // Held to the end, so that the walk, the map lookups and the counters all describe one state.
  PageHeapLockHolder lock(&pageheap_lock);
  PageHeap& heap = h.heap();
  PageMap& map = h.map();
  uint64_t normal_bytes = 0;
  uint64_t returned_bytes = 0;
  bool lists_ok = true;
  heap.VisitFreeSpans([&](const Span* s, size_t list, bool released) {
    const size_t n = s->num_pages().raw_num();
    // A list number below kMaxPages is the exact span length; any other list holds spans of
    // kMaxPages pages or more.
    bool ok = (list < kMaxPages ? n == list : n >= kMaxPages) &&
              s->location() ==
                  (released ? Span::ON_RETURNED_FREELIST : Span::ON_NORMAL_FREELIST) &&
              map.GetDescriptor(s->first_page()) == s && map.GetDescriptor(LastPage(s)) == s &&
              live.count(s->first_page().index()) == 0;
    // A neighbour may be absent, in use or of the other free kind. The same location on both sides
    // means a merge was missed.
    const Span* before = map.GetDescriptor(s->first_page() - Length(1));
    const Span* after = map.GetDescriptor(s->first_page() + s->num_pages());
    ok = ok && (before == nullptr || before->location() != s->location());
    ok = ok && (after == nullptr || after->location() != s->location());
    lists_ok = lists_ok && ok;
    (released ? returned_bytes : normal_bytes) += s->bytes_in_span();
  });
  EXPECT(lists_ok);
  uint64_t live_bytes = 0;
  uintptr_t previous_end = 0;
  bool live_ok = true;
  for (const auto& [first, s] : live) {
    // The map iterates by first page, so comparing with the previous end finds overlaps: after 3
    // pages at page 10, the next span may start at 13 at the earliest.
    live_ok = live_ok && first >= previous_end && s->location() == Span::IN_USE &&
              map.GetDescriptor(s->first_page()) == s && map.GetDescriptor(LastPage(s)) == s;
    previous_end = first + s->num_pages().raw_num();
    live_bytes += s->bytes_in_span();
  }
  EXPECT(live_ok);
  const BackingStats st = heap.stats();
  EXPECT_EQ(st.free_bytes, normal_bytes);
  EXPECT_EQ(st.unmapped_bytes, returned_bytes);
  EXPECT_EQ(st.system_bytes, live_bytes + normal_bytes + returned_bytes);
}

FRESH_PROCESS_TEST_CASE(
    PageHeapTestRandomRunAgainstModel,
    "A random run of allocations, frees and releases keeps the heap consistent") {
  PrivatePageHeap h;
  // The fixed seed gives the same sequence on every run.
  std::mt19937 rng(20261215);
  std::map<uintptr_t, Span*> live;
  for (int step = 0; step < 600; ++step) {
    const int op = static_cast<int>(rng() % 10);
    ++page_heap_test_now;
    // Values 0 to 3 allocate, 4 allocates aligned, 5 to 8 free and 9 releases. An empty model
    // forces an allocation, which also keeps the modulo by live.size() below from dividing by
    // zero.
    if (op < 4 || live.empty()) {
      // One request in four is for 100 to 299 pages, on both sides of the 128-page limit; the
      // others are for 1 to 20.
      const size_t n = rng() % 4 == 0 ? 100 + rng() % 200 : 1 + rng() % 20;
      Span* s = h.New(n);
      REQUIRE_EQ(s->num_pages(), Length(n));
      live[s->first_page().index()] = s;
    } else if (op < 5) {
      const size_t align = size_t{1} << (rng() % 8);
      Span* s = h.NewAligned(1 + rng() % 10, align);
      REQUIRE_EQ(s->first_page().index() % align, 0u);
      live[s->first_page().index()] = s;
    } else if (op < 9) {
      auto it = live.begin();
      std::advance(it, rng() % live.size());
      h.Delete(it->second);
      // The wrapper does not know this model, so the entry must go too, or the next check would
      // find a freed span among the live ones.
      live.erase(it);
    } else {
      h.Release(1 + rng() % 50);
    }
    CheckHeapAgainstModel(h, live);
  }
}

}  // namespace

namespace {

// Tick rates differ between machines, so times are given in seconds and converted here; a fraction
// of a tick is cut off.
int64_t SecondsOnTestClock(int64_t base, double seconds) {
  return base + static_cast<int64_t>(seconds *
                                     pcmalloc::pcmalloc_internal::CycleClockTicksPerSecond());
}

FRESH_PROCESS_TEST_CASE(PageHeapReports,
                        "The page heap's reports on a known heap") {
  const int64_t t0 = 5000;
  // Set before the heap exists, so that memory from its first growth is dated t0.
  page_heap_test_now = t0;
  PrivatePageHeap h;
  // A fresh heap grows by 2 MiB: 3 pages, then 5, the rest free and never touched.
  Span* a = h.New(3);
  h.New(5);
  page_heap_test_now = SecondsOnTestClock(t0, 4);
  h.Delete(a);
  // The expected figures rest on this size: 2 MiB are 256 pages, and 256 - 3 - 5 leaves 248
  // unmapped.
  REQUIRE_EQ(h.stats().system_bytes, 2u << 20);
  // The 3 pages freed at 4 seconds are now 6 seconds old, the untouched rest 10.
  page_heap_test_now = SecondsOnTestClock(t0, 10);

  std::vector<char> buf(1 << 16);
  pcmalloc::pcmalloc_internal::Printer out(buf.data(), buf.size());
  h.heap().Print(&out);
  const std::string dashes = "------------------------------------------------\n";
  // Fills the five columns from 30s to 8+h. Ages of 6 and 10 seconds both belong in the 1s column
  // before them.
  const std::string zeros6 = "       0       0       0       0       0\n";
  // The 3 free pages are 24 KiB and print as 0.0 MiB; 248 pages are 1.94 MiB and print as 1.9, or
  // 2.0 with the 3 pages added. One allocation in ten seconds gives 0.1 allocs/s.
  EXPECT_EQ(std::string(buf.data()),
            dashes +
            "PageHeap: 1 sizes;    0.0 MiB free;    1.9 MiB unmapped\n" + dashes +
            "     3 pages *      1 spans ~    0.0 MiB;    0.0 MiB cum; unmapped:    0.0 MiB;    "
            "0.0 MiB cum\n"
            " >=128 large *      1 spans ~    1.9 MiB;    2.0 MiB cum; unmapped:    1.9 MiB;    "
            "1.9 MiB cum\n" +
            dashes +
            "PageHeap cache entry age (count of pages in spans of a given size that have been "
            "idle for up to the given period of time)\n" +
            dashes +
            "                                 mean     <1s      1s     30s      1m     30m      1h"
            "     8+h\n"
            "Live span       TOTAL PAGES:      6.0       0       3" + zeros6 +
            "Live span,          3 pages:      6.0       0       3" + zeros6 +
            "\n"
            "Unmapped span   TOTAL PAGES:     10.0       0     248" + zeros6 +
            "Unmapped span,  >=128 pages:     10.0       0     248" + zeros6 +
            "PageHeap: stats on allocation sizes\n"
            "PageHeap: 5 pages live small allocation\n"
            "PageHeap: 0 pages of slack on large allocations\n"
            "PageHeap: largest seen allocation 5 pages\n"
            "PageHeap: per-size information:\n"
            "PageHeap:                     3 page info:          1 /          1 a/f,        0 "
            "(   0.0 MiB) live,      0.1 allocs/s (   0.0 MiB/s)\n"
            "PageHeap:                     5 page info:          1 /          0 a/f,        1 "
            "(   0.0 MiB) live,      0.1 allocs/s (   0.0 MiB/s)\n");

  std::vector<char> pbtxt(1 << 16);
  pcmalloc::pcmalloc_internal::Printer pb_out(pbtxt.data(), pbtxt.size());
  {
    pcmalloc::pcmalloc_internal::PbtxtRegion region(&pb_out,
                                                    pcmalloc::pcmalloc_internal::kTopRegion);
    h.heap().PrintInPbtxt(&region);
  }
  // The length comes from the space left in the buffer. In bytes, 3 pages are 24576 and 248 pages
  // are 2031616; a span_size of -1 stands for the large spans.
  EXPECT_EQ(std::string(pbtxt.data(), pbtxt.size() - pb_out.SpaceRemaining()),
            " page_heap { span_size: 24576 present: 24576 released: 0 num_spans: 1"
            " avg_live_age_secs: 6 avg_released_age_secs: 0"
            " live_age_hist { bytes: 24576 min_age_secs: 1 max_age_secs: 30}}"
            " page_heap { span_size: -1 present: 0 released: 2031616 num_spans: 1"
            " avg_live_age_secs: 0 avg_released_age_secs: 10"
            " released_age_hist { bytes: 2031616 min_age_secs: 1 max_age_secs: 30}}"
            " min_large_span_size: 128");
}

}  // namespace
