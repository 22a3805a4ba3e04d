/*
 * Exercises HugeAddressMap through its public calls: joining, node reuse, averaged free times,
 * lookup, reports and the abort on overlap. Maps run on a fake clock and a metadata source that
 * counts its calls, so expected times and node counts are exact. Runs are read back by the
 * in-order walk, while Check() covers the tree's inner rules, which the walk can't show. The
 * random test applies the same changes to a std::map and compares both.
 */
#include "pcmalloc/huge_address_map.h"

#include <stdlib.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "pcmalloc/huge_test_util.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace {

using pcmalloc::pcmalloc_internal::HugeAddressMap;
using pcmalloc::pcmalloc_internal::HugeLength;
using pcmalloc::pcmalloc_internal::HugePage;
using pcmalloc::pcmalloc_internal::HugeRange;
using pcmalloc::pcmalloc_internal::NHugePages;
using pcmalloc::pcmalloc_internal::PbtxtRegion;
using pcmalloc::pcmalloc_internal::Printer;
using pcmalloc::pcmalloc_internal::huge_testing::FakeClockScope;
using pcmalloc::pcmalloc_internal::huge_testing::HeapMetadataAllocator;
using pcmalloc::pcmalloc_internal::huge_testing::kFakeClock;

// The second argument is a length and not an end: (5, 5) is the run [5, 10).
HugeRange AddressMapRange(uintptr_t first, uintptr_t len) {
  return HugeRange(HugePage(first), NHugePages(len));
}

// The map's runs in address order, as (first, length) pairs.
std::vector<std::pair<uintptr_t, uintptr_t>> AddressMapRuns(const HugeAddressMap& map) {
  std::vector<std::pair<uintptr_t, uintptr_t>> runs;
  for (const HugeAddressMap::Node* n = map.first(); n != nullptr; n = n->next()) {
    runs.emplace_back(n->range().start().index(), n->range().len().raw_num());
  }
  return runs;
}

std::string AddressMapText(const HugeAddressMap& map) {
  char buf[512];
  Printer out(buf, sizeof(buf));
  map.Print(&out);
  return buf;
}

TEST_CASE("HugeAddressMap merges a run that touches both neighbours into one node") {
  FakeClockScope clock;
  HeapMetadataAllocator meta;
  HugeAddressMap map(meta, kFakeClock);
  map.Insert(AddressMapRange(5, 5));
  map.Insert(AddressMapRange(12, 8));
  REQUIRE_EQ(map.nranges(), 2u);

  // [10, 12) fills the gap between [5, 10) and [12, 20), giving 5 + 2 + 8 = 15 huge pages from 5.
  map.Insert(AddressMapRange(10, 2));
  map.Check();
  EXPECT_EQ(map.nranges(), 1u);
  EXPECT(AddressMapRuns(map) == (std::vector<std::pair<uintptr_t, uintptr_t>>{{5, 15}}));
  EXPECT_EQ(map.total_mapped(), NHugePages(15));
  EXPECT_EQ(map.root()->longest(), NHugePages(15));
  // The node of [12, 20) went to the free list: one used of two made.
  EXPECT_EQ(AddressMapText(map),
            "HugeAddressMap: treap 1 / 2 nodes used / created\n"
            "HugeAddressMap: 15 contiguous hugepages available\n");
  // A new run takes the recycled node instead of a new one.
  map.Insert(AddressMapRange(30, 1));
  // Still the two calls from the first two insertions: the joining one asked for no memory, and
  // [30, 31) reuses the freed node.
  EXPECT_EQ(meta.calls(), 2u);
  EXPECT_EQ(AddressMapText(map),
            "HugeAddressMap: treap 2 / 2 nodes used / created\n"
            "HugeAddressMap: 15 contiguous hugepages available\n");
}

TEST_CASE("HugeAddressMap ends the process on an overlapping insertion") {
  struct Case {
    uintptr_t first, len;
  };
  // The map holds [10, 20) and [30, 40).
  const Case cases[] = {
      {10, 10},  // the same run
      {15, 2},   // inside one
      {5, 6},    // starts before one and ends inside it
      {18, 5},   // starts inside one and ends after it
      {25, 20},  // covers one whole
  };
  for (const Case& c : cases) {
    CAPTURE(c.first);
    CAPTURE(c.len);
    // The overlap ends the process, so each case builds its map and fails in a child of its own.
    const testing::ChildResult r = testing::RunInChild([&] {
      FakeClockScope clock;
      HeapMetadataAllocator meta;
      HugeAddressMap map(meta, kFakeClock);
      map.Insert(AddressMapRange(10, 10));
      map.Insert(AddressMapRange(30, 10));
      map.Insert(AddressMapRange(c.first, c.len));
    });
    EXPECT(r.Aborted());
    EXPECT_NE(r.output.find("->range_.intersects(r)"), std::string::npos);
  }
}

TEST_CASE("HugeAddressMap weighs the free times of joined runs by their lengths") {
  struct Case {
    const char* what;
    std::vector<std::pair<HugeRange, int64_t>> inserts;  // run, time of insertion
    int64_t when;
  };
  // Averages are in whole ticks: (1 x 100 + 3 x 200) / 4 = 175 and (2 x 300 + 2 x 100) / 4 = 200.
  // In the third case both divisions drop a fraction, and the already truncated 266 feeds the
  // second one, 898 / 4.
  const Case cases[] = {
      {"after a run", {{AddressMapRange(0, 1), 100}, {AddressMapRange(1, 3), 200}}, 175},
      {"before a run", {{AddressMapRange(2, 2), 300}, {AddressMapRange(0, 2), 100}}, 200},
      // (1 x 200 + 2 x 300) / 3 = 266, then (1 x 100 + 3 x 266) / 4 = 224.
      {"between two runs",
       {{AddressMapRange(0, 1), 100}, {AddressMapRange(2, 2), 300}, {AddressMapRange(1, 1), 200}},
       224},
  };
  for (const Case& c : cases) {
    CAPTURE(c.what);
    FakeClockScope clock;
    HeapMetadataAllocator meta;
    HugeAddressMap map(meta, kFakeClock);
    for (const auto& [r, t] : c.inserts) {
      // Insert stamps a new run with the clock's current time, so the time must be set first; the
      // second case steps back from 300 to 100.
      pcmalloc::pcmalloc_internal::huge_testing::fake_now = t;
      map.Insert(r);
    }
    map.Check();
    REQUIRE_EQ(map.nranges(), 1u);
    EXPECT_EQ(map.first()->when(), c.when);
  }
}

TEST_CASE("HugeAddressMap finds the predecessor of a huge page") {
  FakeClockScope clock;
  HeapMetadataAllocator meta;
  HugeAddressMap map(meta, kFakeClock);
  EXPECT(map.Predecessor(HugePage(7)) == nullptr);
  for (uintptr_t first : {10, 20, 30, 40, 50}) map.Insert(AddressMapRange(first, 5));
  struct Case {
    uintptr_t page;
    int64_t start;  // -1: none
  };
  // 14 is the last page of [10, 15); 15 and 19 lie in the gap after it and still find it, while 9
  // has nothing below.
  const Case cases[] = {{9, -1}, {10, 10}, {14, 10}, {15, 10}, {19, 10},
                        {22, 20}, {44, 40}, {55, 50}, {1000, 50}};
  for (const Case& c : cases) {
    CAPTURE(c.page);
    const HugeAddressMap::Node* n = map.Predecessor(HugePage(c.page));
    if (c.start < 0) {
      EXPECT(n == nullptr);
    } else {
      REQUIRE(n != nullptr);
      EXPECT_EQ(n->range().start().index(), static_cast<uintptr_t>(c.start));
    }
  }
}

TEST_CASE("HugeAddressMap agrees with a model through random inserts and removals") {
  FakeClockScope clock;
  HeapMetadataAllocator meta;
  HugeAddressMap map(meta, kFakeClock);
  std::map<uintptr_t, uintptr_t> model;  // first -> end, touching runs joined
  std::mt19937 rng(42);
  constexpr uintptr_t kSpace = 4096;

  // True if [first, end) shares a page with a modelled run. Only two runs can matter: the lowest
  // one starting above first, and the one before it, which may start exactly at first. Both
  // comparisons are strict, so touching isn't overlap: with [10, 15) stored, [15, 18) passes and
  // [8, 11) doesn't.
  auto overlaps = [&](uintptr_t first, uintptr_t end) {
    auto it = model.upper_bound(first);
    if (it != model.end() && it->first < end) return true;
    if (it != model.begin() && std::prev(it)->second > first) return true;
    return false;
  };
  // Needs a range that overlaps nothing. The upper neighbour is absorbed first, so that the lower
  // one can then be stretched to the final end: with [5, 10) and [12, 20) stored, [10, 12) drops
  // the entry at 12 and sets the one at 5 to end at 20.
  auto model_insert = [&](uintptr_t first, uintptr_t end) {
    auto it = model.upper_bound(first);
    if (it != model.end() && it->first == end) {
      end = it->second;
      // erase returns the following entry, so std::prev(it) is still the lower neighbour.
      it = model.erase(it);
    }
    if (it != model.begin() && std::prev(it)->second == first) {
      std::prev(it)->second = end;
    } else {
      model[first] = end;
    }
  };

  for (int step = 1; step <= 100000; ++step) {
    const int op = static_cast<int>(rng() % 3);
    const uintptr_t page = rng() % kSpace;
    if (op == 0) {
      const uintptr_t len = 1 + rng() % 8;
      if (page + len <= kSpace && !overlaps(page, page + len)) {
        map.Insert(AddressMapRange(page, len));
        model_insert(page, page + len);
      }
    } else if (op == 1) {
      // Remove the run at or before the page, and give back all of it but a prefix, the way
      // an allocation carves a run.
      HugeAddressMap::Node* n = map.Predecessor(HugePage(page));
      auto it = model.upper_bound(page);
      if (it == model.begin()) {
        REQUIRE(n == nullptr);
        continue;
      }
      --it;
      REQUIRE(n != nullptr);
      REQUIRE_EQ(n->range().start().index(), it->first);
      REQUIRE_EQ(n->range().end().index(), it->second);
      // Copied before Remove, which recycles the node; the insertion below may reuse it.
      const HugeRange r = n->range();
      map.Remove(n);
      model.erase(it);
      // Between 1 and the whole length: a run [20, 26) with 2 taken gives back [22, 26), and with
      // 6 taken nothing.
      const uintptr_t taken = 1 + rng() % r.len().raw_num();
      if (taken < r.len().raw_num()) {
        map.Insert(HugeRange(r.start() + NHugePages(taken), r.len() - NHugePages(taken)));
        model_insert(r.start().index() + taken, r.end().index());
      }
    } else {
      // Lookups: the predecessor and the longest run.
      const HugeAddressMap::Node* n = map.Predecessor(HugePage(page));
      auto it = model.upper_bound(page);
      if (it == model.begin()) {
        REQUIRE(n == nullptr);
      } else {
        REQUIRE(n != nullptr);
        REQUIRE_EQ(n->range().start().index(), std::prev(it)->first);
      }
    }
    if (step % 1000 == 0) {
      CAPTURE(step);
      map.Check();
      std::vector<std::pair<uintptr_t, uintptr_t>> expected;
      uintptr_t longest = 0;
      uintptr_t total = 0;
      for (const auto& [first, end] : model) {
        expected.emplace_back(first, end - first);
        longest = std::max(longest, end - first);
        total += end - first;
      }
      REQUIRE(AddressMapRuns(map) == expected);
      REQUIRE_EQ(map.nranges(), model.size());
      REQUIRE_EQ(map.total_mapped(), NHugePages(total));
      REQUIRE_EQ(map.root() == nullptr ? uintptr_t{0} : map.root()->longest().raw_num(), longest);
    }
  }
}

TEST_CASE("HugeAddressMap reports its nodes and longest run") {
  FakeClockScope clock;
  HeapMetadataAllocator meta;
  HugeAddressMap map(meta, kFakeClock);
  EXPECT_EQ(AddressMapText(map),
            "HugeAddressMap: treap 0 / 0 nodes used / created\n"
            "HugeAddressMap: 0 contiguous hugepages available\n");
  map.Insert(AddressMapRange(0, 3));
  map.Insert(AddressMapRange(10, 7));
  // Takes out [0, 3): its node counts as created but no longer used, and the longest run left is
  // 7.
  map.Remove(map.first());
  char buf[512];
  Printer out(buf, sizeof(buf));
  {
    PbtxtRegion region(&out, pcmalloc::pcmalloc_internal::kTopRegion);
    map.PrintInPbtxt(&region);
  }
  // The string is cut by the space used instead of at a NUL. 7 huge pages of 2 MiB are 14680064
  // bytes.
  EXPECT_EQ(std::string(buf, sizeof(buf) - out.SpaceRemaining()),
            " num_huge_address_map_treap_nodes_used: 1"
            " num_huge_address_map_treap_nodes_created: 2 contiguous_free_bytes: 14680064");
}

}  // namespace
