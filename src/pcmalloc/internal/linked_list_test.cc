/*
 * Links five stack records at the ends and middle of a list, then unlinks them, comparing the
 * values read back with the expected order. Most states are walked forwards and backwards, because
 * each direction follows its own set of pointers.
 */
#include "pcmalloc/internal/linked_list.h"

#include <vector>

#include "testing/test.h"

namespace {

using pcmalloc::pcmalloc_internal::TList;

struct ListTestRecord : TList<ListTestRecord>::Elem {
  explicit ListTestRecord(int v) : value(v) {}
  int value;
};

std::vector<int> ListForward(const TList<ListTestRecord>& list) {
  std::vector<int> out;
  for (ListTestRecord* r = list.first(); r != nullptr; r = list.next(r)) out.push_back(r->value);
  return out;
}

std::vector<int> ListBackward(const TList<ListTestRecord>& list) {
  std::vector<int> out;
  for (ListTestRecord* r = list.last(); r != nullptr; r = list.prev(r)) out.push_back(r->value);
  return out;
}

TEST_CASE("TList links records in place in both directions") {
  TList<ListTestRecord> list;
  EXPECT(list.empty());
  EXPECT(list.first() == nullptr);
  EXPECT(list.last() == nullptr);
  // The list only points at these records, so each is unlinked before the test ends.
  ListTestRecord r1(1), r2(2), r3(3), r4(4), r5(5);
  list.append(&r3);
  list.prepend(&r1);
  list.InsertAfter(&r1, &r2);
  // Before the first record means after the list's own head: 1 2 3 becomes 5 1 2 3.
  list.InsertBefore(&r1, &r5);
  list.InsertAfter(&r3, &r4);
  EXPECT(ListForward(list) == (std::vector<int>{5, 1, 2, 3, 4}));
  EXPECT(ListBackward(list) == (std::vector<int>{4, 3, 2, 1, 5}));
  EXPECT_EQ(list.length(), 5u);

  // Takes out the first record, a middle one and the last.
  TList<ListTestRecord>::remove(&r5);
  TList<ListTestRecord>::remove(&r3);
  TList<ListTestRecord>::remove(&r4);
  EXPECT(ListForward(list) == (std::vector<int>{1, 2}));
  EXPECT(ListBackward(list) == (std::vector<int>{2, 1}));
  // A removed record can join again anywhere.
  list.InsertBefore(&r2, &r4);
  EXPECT(ListForward(list) == (std::vector<int>{1, 4, 2}));
  TList<ListTestRecord>::remove(&r1);
  TList<ListTestRecord>::remove(&r4);
  TList<ListTestRecord>::remove(&r2);
  EXPECT(list.empty());
  EXPECT_EQ(list.length(), 0u);
}

}  // namespace
