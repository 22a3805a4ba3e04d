#include "pcmalloc/huge_allocator.h"

#include <stdlib.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "pcmalloc/huge_test_util.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace {

using pcmalloc::pcmalloc_internal::HugeAllocator;
using pcmalloc::pcmalloc_internal::HugeLength;
using pcmalloc::pcmalloc_internal::HugePage;
using pcmalloc::pcmalloc_internal::HugeRange;
using pcmalloc::pcmalloc_internal::kHugePageSize;
using pcmalloc::pcmalloc_internal::LargeSpanStats;
using pcmalloc::pcmalloc_internal::Length;
using pcmalloc::pcmalloc_internal::NHugePages;
using pcmalloc::pcmalloc_internal::PageAgeHistograms;
using pcmalloc::pcmalloc_internal::PbtxtRegion;
using pcmalloc::pcmalloc_internal::Printer;
using pcmalloc::pcmalloc_internal::SmallSpanStats;
using pcmalloc::pcmalloc_internal::huge_testing::FakeClockScope;
using pcmalloc::pcmalloc_internal::huge_testing::FakeVirtualAllocator;
using pcmalloc::pcmalloc_internal::huge_testing::HeapMetadataAllocator;
using pcmalloc::pcmalloc_internal::huge_testing::kFakeClock;

// An allocator over fake address space, with a first range of `span` huge pages handed out so
// that the test can give back pieces of it.
struct HugeAllocatorFixture {
  explicit HugeAllocatorFixture(uintptr_t span = 0) {
    if (span > 0) {
      whole = alloc.Get(NHugePages(span));
      REQUIRE(whole.valid());
      draws_made = 1;  // the node that held the new space
    }
  }
  HugeRange Piece(uintptr_t offset, uintptr_t len) const {
    return HugeRange(whole.start() + NHugePages(offset), NHugePages(len));
  }
  // Gives back the pieces so that each gets a higher treap priority than the ones after it.
  // Priorities are the map's rand_r draws from seed 0, one per new node, in insertion order.
  void ReleaseInPriorityOrder(const std::vector<HugeRange>& by_priority) {
    unsigned int state = 0;
    for (int i = 0; i < draws_made; ++i) (void)rand_r(&state);
    std::vector<int> draws;
    for (size_t i = 0; i < by_priority.size(); ++i) draws.push_back(rand_r(&state));
    std::vector<size_t> order(draws.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return draws[a] > draws[b]; });
    // The i-th insertion gets draw i; the piece ranked k must get the k-th largest draw.
    std::vector<HugeRange> inserts(by_priority.size());
    for (size_t k = 0; k < order.size(); ++k) inserts[order[k]] = by_priority[k];
    for (const HugeRange& r : inserts) alloc.Release(r);
  }
  std::string Text() const {
    char buf[1024];
    Printer out(buf, sizeof(buf));
    alloc.Print(&out);
    return buf;
  }

  FakeClockScope clock;
  HeapMetadataAllocator meta;
  FakeVirtualAllocator virt;
  HugeAllocator alloc{virt, meta, kFakeClock};
  HugeRange whole;
  int draws_made = 0;
};

LargeSpanStats HugeAllocatorLarge(const HugeAllocator& a) {
  LargeSpanStats large;
  a.AddSpanStats(nullptr, &large, nullptr);
  return large;
}

TEST_CASE("HugeAllocator takes the near-best fit along one path of the tree") {
  SUBCASE("a root of 10 with a child of 3") {
    HugeAllocatorFixture f(100);
    f.ReleaseInPriorityOrder({f.Piece(20, 10), f.Piece(0, 3)});
    f.alloc.CheckFreelist();
    REQUIRE_EQ(f.alloc.used(), NHugePages(87));
    // The tree: root [20, 30), its left child [0, 3).
    const HugeRange got = f.alloc.Get(NHugePages(2));
    EXPECT(got == f.Piece(0, 2));
    f.alloc.CheckFreelist();
    const LargeSpanStats large = HugeAllocatorLarge(f.alloc);
    EXPECT_EQ(large.spans, 2u);
    EXPECT_EQ(large.returned_pages, NHugePages(11).in_pages());
    // What is left of the 3-page run is its last huge page.
    EXPECT(f.alloc.Get(NHugePages(1)) == f.Piece(2, 1));
  }
  SUBCASE("the shorter child's side, never reaching the 2-page run") {
    HugeAllocatorFixture f(100);
    // root 10 at [40, 50); left 20 at [10, 30) with its left child 2 at [0, 2); right 5 at
    // [60, 65).
    f.ReleaseInPriorityOrder({f.Piece(40, 10), f.Piece(10, 20), f.Piece(60, 5), f.Piece(0, 2)});
    f.alloc.CheckFreelist();
    const HugeRange got = f.alloc.Get(NHugePages(2));
    EXPECT(got == f.Piece(60, 2));
    f.alloc.CheckFreelist();
    // The 2-page run is still free: it is the only fit for a second request of 2 from below.
    EXPECT(f.alloc.Get(NHugePages(3)) == f.Piece(62, 3));
    EXPECT(f.alloc.Get(NHugePages(2)) == f.Piece(0, 2));
  }
}

TEST_CASE("HugeAllocator grows through the virtual allocator") {
  SUBCASE("a first request obtains exactly what it asks") {
    HugeAllocatorFixture f;
    const HugePage start = f.virt.next();
    const HugeRange got = f.alloc.Get(NHugePages(5));
    EXPECT(got == HugeRange(start, NHugePages(5)));
    EXPECT_EQ(f.virt.last_bytes, 5 * kHugePageSize);
    EXPECT_EQ(f.virt.last_alignment, kHugePageSize);
    EXPECT_EQ(f.alloc.system(), NHugePages(5));
    EXPECT_EQ(f.alloc.used(), NHugePages(5));
    f.alloc.CheckFreelist();
  }
  SUBCASE("new space that touches a free run merges with it first") {
    HugeAllocatorFixture f(3);
    f.alloc.Release(f.Piece(1, 2));
    const HugeRange got = f.alloc.Get(NHugePages(5));
    // [1, 3) and the new [3, 8) make [1, 8); the allocation starts at its lowest address.
    EXPECT(got == f.Piece(1, 5));
    EXPECT_EQ(f.alloc.system(), NHugePages(8));
    f.alloc.CheckFreelist();
    EXPECT(f.alloc.Get(NHugePages(2)) == f.Piece(6, 2));
    EXPECT_EQ(f.virt.calls, 2);
  }
  SUBCASE("new space that does not touch stays apart") {
    HugeAllocatorFixture f(3);
    f.alloc.Release(f.Piece(1, 2));
    f.virt.gap = NHugePages(1);
    const HugeRange got = f.alloc.Get(NHugePages(5));
    EXPECT(got == f.Piece(4, 5));
    const LargeSpanStats large = HugeAllocatorLarge(f.alloc);
    EXPECT_EQ(large.spans, 1u);
    EXPECT_EQ(large.returned_pages, NHugePages(2).in_pages());
  }
  SUBCASE("more than asked stays free") {
    HugeAllocatorFixture f;
    f.virt.extra = NHugePages(3);
    const HugePage start = f.virt.next();
    EXPECT(f.alloc.Get(NHugePages(2)) == HugeRange(start, NHugePages(2)));
    EXPECT_EQ(f.alloc.system(), NHugePages(5));
    EXPECT(f.alloc.Get(NHugePages(3)) == HugeRange(start + NHugePages(2), NHugePages(3)));
    EXPECT_EQ(f.virt.calls, 1);
    f.alloc.CheckFreelist();
  }
  SUBCASE("a refusal gives an empty range") {
    HugeAllocatorFixture f;
    f.virt.fail = true;
    EXPECT_FALSE(f.alloc.Get(NHugePages(4)).valid());
    EXPECT_EQ(f.alloc.system(), NHugePages(0));
    EXPECT_EQ(f.alloc.used(), NHugePages(0));
    f.alloc.CheckFreelist();
  }
  SUBCASE("a request whose bytes do not fit 64 bits is refused without asking") {
    HugeAllocatorFixture f;
    EXPECT_FALSE(f.alloc.Get(NHugePages(uintptr_t{1} << 43)).valid());
    EXPECT_EQ(f.virt.calls, 0);
  }
}

TEST_CASE("HugeAllocator hands a released range out again") {
  HugeAllocatorFixture f(10);
  const HugeRange r = f.Piece(4, 3);
  f.alloc.Release(r);
  EXPECT_EQ(f.alloc.used(), NHugePages(7));
  EXPECT(f.alloc.Get(NHugePages(3)) == r);
  EXPECT_EQ(f.alloc.used(), NHugePages(10));
  EXPECT_EQ(f.virt.calls, 1);
  f.alloc.CheckFreelist();
}

TEST_CASE("HugeAllocator ends the process on a request for no huge pages") {
  const testing::ChildResult r = testing::RunInChild([] {
    HugeAllocatorFixture f;
    (void)f.alloc.Get(NHugePages(0));
  });
  EXPECT(r.Aborted());
  EXPECT_NE(r.output.find("n > NHugePages(0)"), std::string::npos);
}

TEST_CASE("HugeAllocator reports its free space as returned spans and in its reports") {
  HugeAllocatorFixture f;
  f.virt.extra = NHugePages(6);
  const HugeRange got = f.alloc.Get(NHugePages(4));
  REQUIRE(got.valid());
  EXPECT_EQ(f.Text(),
            "HugeAllocator: contiguous, unbacked hugepage(s)\n"
            "HugeAddressMap: treap 1 / 1 nodes used / created\n"
            "HugeAddressMap: 6 contiguous hugepages available\n"
            "HugeAllocator: 10 requested - 4 in use = 6 hugepages free\n");

  char buf[1024];
  Printer out(buf, sizeof(buf));
  {
    PbtxtRegion region(&out, pcmalloc::pcmalloc_internal::kTopRegion);
    f.alloc.PrintInPbtxt(&region);
  }
  EXPECT_EQ(std::string(buf, sizeof(buf) - out.SpaceRemaining()),
            " num_huge_address_map_treap_nodes_used: 1"
            " num_huge_address_map_treap_nodes_created: 1 contiguous_free_bytes: 12582912"
            " num_total_requested_huge_pages: 10 num_in_use_huge_pages: 4");

  // Give back one huge page at a later time: two runs, both returned and aged. The histograms
  // measure ages at the cycle clock's real rate.
  pcmalloc::pcmalloc_internal::huge_testing::fake_freq =
      pcmalloc::pcmalloc_internal::CycleClockTicksPerSecond();
  f.clock.Advance(40);
  f.alloc.Release(HugeRange(got.start(), NHugePages(1)));
  SmallSpanStats small;
  LargeSpanStats large;
  PageAgeHistograms ages(pcmalloc::pcmalloc_internal::huge_testing::fake_now);
  f.alloc.AddSpanStats(&small, &large, &ages);
  EXPECT_EQ(large.spans, 2u);
  EXPECT_EQ(large.returned_pages, Length(7 * 256));
  EXPECT_EQ(large.normal_pages, Length(0));
  EXPECT_EQ(std::accumulate(std::begin(small.returned_length), std::end(small.returned_length),
                            int64_t{0}),
            0);
  const auto* returned = ages.returned()->GetLargeHistogram();
  EXPECT_EQ(returned->total(), Length(7 * 256));
  // 256 pages freed just now, 1536 freed 40 s ago.
  EXPECT_EQ(returned->pages_in_bucket(0), 256u);
  EXPECT_EQ(returned->pages_in_bucket(2), 1536u);
  EXPECT_EQ(ages.live()->GetTotalHistogram()->total(), Length(0));
}

}  // namespace
