/*
 * Tests the huge-page record lists in two ways: by what they return and by which memory they
 * write. The first case runs random operations on the lists and on a plain table of deques side by
 * side and compares the two in full after each step. The other two cases place the lists' heads in
 * fresh pages and count the resident ones, so a head written too early shows up as an extra page.
 */
#include "pcmalloc/hinted_tracker_lists.h"

#include <deque>
#include <new>
#include <random>
#include <vector>

#include "pcmalloc/huge_test_util.h"
#include "pcmalloc/internal/linked_list.h"
#include "testing/test.h"

namespace {

using pcmalloc::pcmalloc_internal::HintedTrackerLists;
using pcmalloc::pcmalloc_internal::HintedTrackerListsOver;
using pcmalloc::pcmalloc_internal::TList;
using pcmalloc::pcmalloc_internal::huge_testing::UntouchedPages;

// The links live in the record itself, so a record can sit in one list at a time; the id is what
// ties it to its entry in the model.
struct Record : TList<Record>::Elem {
  int id = 0;
};

// `model` holds each list as a deque of record ids, front first.
template <size_t N>
void RequireSameAsModel(const HintedTrackerLists<Record, N>& lists,
                       const std::vector<std::deque<int>>& model) {
  size_t total = 0;
  for (const std::deque<int>& l : model) total += l.size();
  REQUIRE_EQ(lists.size(), total);
  // Trying each start also covers starts that fall on empty lists, where Iter has to skip ahead to
  // the next non-empty one.
  for (size_t start = 0; start < N; ++start) {
    std::vector<int> seen;
    lists.Iter([&seen](Record* r) { seen.push_back(r->id); }, start);
    std::vector<int> expected;
    for (size_t i = start; i < N; ++i) {
      expected.insert(expected.end(), model[i].begin(), model[i].end());
    }
    REQUIRE(seen == expected);
    REQUIRE_EQ(lists.SizeOfLists(start, N), expected.size());
    // With the check above, this splits the table at `start`; the two parts must add up to the
    // total, and at start 0 the lower part is 0.
    REQUIRE_EQ(lists.SizeOfLists(0, start), total - expected.size());
  }
}

TEST_CASE("HintedTrackerLists files, unlinks and finds records like a table of lists") {
  constexpr size_t kLists = 64;
  constexpr int kRecords = 40;
  HintedTrackerLists<Record, kLists> lists;
  std::vector<std::deque<int>> model(kLists);
  // Sized once and never grown, since the lists hold pointers into it.
  std::vector<Record> records(kRecords);
  std::vector<int> list_of(kRecords, -1);  // the list a record is in, -1 when in none
  for (int i = 0; i < kRecords; ++i) records[i].id = i;
  std::mt19937 rng(29);
  for (int step = 0; step < 1500; ++step) {
    const int r = static_cast<int>(rng() % kRecords);
    const uint32_t op = rng() % 3;
    // Add does not notice a record that is already filed, so the test must pick only free ones
    // here, and only filed ones for Remove.
    if (op == 0 && list_of[r] < 0) {
      const size_t i = rng() % kLists;
      lists.Add(&records[r], i);
      model[i].push_front(r);
      list_of[r] = static_cast<int>(i);
    } else if (op == 1 && list_of[r] >= 0) {
      lists.Remove(&records[r], static_cast<size_t>(list_of[r]));
      std::deque<int>& l = model[static_cast<size_t>(list_of[r])];
      for (auto it = l.begin(); it != l.end(); ++it) {
        if (*it == r) {
          l.erase(it);
          break;
        }
      }
      list_of[r] = -1;
    } else if (op == 2) {
      const size_t start = rng() % kLists;
      Record* got = lists.GetLeast(start);
      // The model's answer to GetLeast: the first non-empty deque from `start` up, or kLists when
      // there is none.
      size_t at = start;
      while (at < kLists && model[at].empty()) ++at;
      if (at == kLists) {
        REQUIRE(got == nullptr);
      } else {
        REQUIRE(got != nullptr);
        // Records join at the front, so the one returned must be the latest filed of that list.
        REQUIRE_EQ(got->id, model[at].front());
        model[at].pop_front();
        list_of[got->id] = -1;
      }
    }
    RequireSameAsModel(lists, model);
  }
}

TEST_CASE("HintedTrackerLists leaves the pages of lists never used untouched") {
  // 256 lists' heads to a page: lists 7 and 15000 lie on two pages of 64.
  constexpr size_t kLists = 16384;
  using Lists = HintedTrackerLists<Record, kLists>;
  UntouchedPages pages(sizeof(Lists));
  REQUIRE(pages.get() != nullptr);
  Lists* lists = new (pages.get()) Lists();
  Record a, b;
  lists->Add(&a, 7);
  lists->Add(&b, 15000);
  // The search from 8 must pass over list 7, although it holds a record, and find the one in list
  // 15000.
  EXPECT(lists->GetLeast(8) == &b);
  EXPECT(lists->GetLeast(0) == &a);
  EXPECT(lists->GetLeast(0) == nullptr);
  EXPECT_EQ(lists->SizeOfLists(0, kLists), 0u);
  EXPECT_EQ(lists->size(), 0u);
  // The two heads' pages and the bitmap's and counter's.
  EXPECT_LE(pages.resident_pages(), 4u);
  // Shows that the bound above means something: the heads alone fill 64 pages, so writing them all
  // would exceed it by far.
  EXPECT_GT(pages.pages(), 64u);
}

TEST_CASE("Lists over heads kept elsewhere keep their bitmaps apart and write a head when used") {
  constexpr size_t kLists = 2048;  // heads of 8 pages
  using Over = HintedTrackerListsOver<Record, kLists>;
  // Three owners' lists side by side, their heads in fresh pages of their own.
  UntouchedPages heads(3 * sizeof(Over::Heads));
  REQUIRE(heads.get() != nullptr);
  Over::Heads* h = static_cast<Over::Heads*>(heads.get());
  Over lists[3] = {Over(&h[0]), Over(&h[1]), Over(&h[2])};
  // Building three owners' lists must not write a single head.
  EXPECT_EQ(heads.resident_pages(), 0u);
  struct Case {
    size_t owner;
    size_t index;
    size_t resident_after;  // head pages written so far
  };
  // Lists 0 and 255 share a page of heads; 256 and 2047 lie on pages of their own.
  const Case cases[] = {{0, 0, 1}, {0, 255, 1}, {1, 256, 2}, {2, 2047, 3}, {2, 2046, 3}};
  Record records[5];
  for (size_t i = 0; i < 5; ++i) {
    CAPTURE(i);
    const Case& c = cases[i];
    lists[c.owner].Add(&records[i], c.index);
    EXPECT_EQ(heads.resident_pages(), c.resident_after);
  }
  EXPECT_EQ(lists[0].size(), 2u);
  // Starting at 1 leaves records[0] in list 0 alone and reaches list 255.
  EXPECT(lists[0].GetLeast(1) == &records[1]);
  EXPECT(lists[1].GetLeast(0) == &records[2]);
  EXPECT(lists[2].GetLeast(0) == &records[4]);
  EXPECT(lists[2].GetLeast(2047) == &records[3]);
  EXPECT(lists[0].GetLeast(0) == &records[0]);
  for (const Over& l : lists) EXPECT_EQ(l.size(), 0u);
}

}  // namespace
