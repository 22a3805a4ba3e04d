/*
 * Exercises WeakFieldMap with real sub-messages from the reflection fixture. Put builds a
 * sub-message and hands it to the map, and HeldValue reads its number back, so the cases can
 * compare plain integers. The first case runs SwapField over a grid of arena placements and
 * present or absent entries; the second follows one heap map from empty through filling, replacing
 * and erasing to cleared.
 */
#include "msg/internal/weak_field_map.h"

#include <string>
#include <vector>

#include "msg/arena.h"
#include "msg/descriptor.h"
#include "msg/testing/reflection_weak_fixture.h"
#include "testing/test.h"

namespace {

using msg::internal::WeakFieldMap;
using reflection_fixture::Base;
using reflection_fixture::Weakling;

const msg::FieldDescriptor* WeakFieldNamed(const char* name) {
  const msg::FieldDescriptor* field =
      Weakling::default_instance().GetDescriptor()->FindFieldByName(name);
  REQUIRE(field != nullptr);
  return field;
}

// The value held for `field`, or -1 when the map holds nothing for it.
int HeldValue(const WeakFieldMap& map, const msg::FieldDescriptor* field) {
  const auto* held = static_cast<const Base*>(map.Get(field));
  return held == nullptr ? -1 : held->value();
}

// The sub-message is created on the map's own arena, or on the heap when there is none, because
// the map stores the pointer without copying.
void Put(WeakFieldMap* map, const msg::FieldDescriptor* field, int value) {
  auto* sub = static_cast<Base*>(Base::default_instance().New(map->arena()));
  sub->set_value(value);
  map->UnsafeArenaSetAllocated(sub, field);
}

TEST_CASE("WeakFieldMap::SwapField moves, exchanges or copies across arenas, without leaks") {
  const msg::FieldDescriptor* w2 = WeakFieldNamed("w2");
  const msg::FieldDescriptor* w3 = WeakFieldNamed("w3");
  enum Where { kHeap, kArenaA, kArenaB };
  // The first two placements share an owner and take the pointer path of SwapField; the other
  // three have different arenas and take the copying path.
  const struct {
    Where mine;
    Where theirs;
  } arenas[] = {{kHeap, kHeap}, {kArenaA, kArenaA}, {kArenaA, kHeap}, {kHeap, kArenaA},
                {kArenaA, kArenaB}};
  // -1 means that no entry is put. HeldValue reports absence the same way, so the expected results
  // after a swap are these two numbers exchanged.
  const struct {
    int mine;
    int theirs;
  } values[] = {{-1, -1}, {20, -1}, {-1, 30}, {20, 30}};
  for (const auto& a : arenas) {
    for (const auto& v : values) {
      CAPTURE(a.mine);
      CAPTURE(a.theirs);
      CAPTURE(v.mine);
      CAPTURE(v.theirs);
      // Declared before the maps so that the arenas outlive them.
      msg::Arena arena_a;
      msg::Arena arena_b;
      auto arena_of = [&](Where w) -> msg::Arena* {
        return w == kHeap ? nullptr : w == kArenaA ? &arena_a : &arena_b;
      };
      WeakFieldMap mine(arena_of(a.mine));
      WeakFieldMap theirs(arena_of(a.theirs));
      if (v.mine >= 0) Put(&mine, w2, v.mine);
      if (v.theirs >= 0) Put(&theirs, w2, v.theirs);
      // Another field that the swap leaves alone.
      Put(&mine, w3, 7);
      // Only addresses to compare later: a move from the heap to an arena deletes the original, so
      // these must not be dereferenced after the swap.
      const msg::Message* my_sub = mine.Get(w2);
      const msg::Message* their_sub = theirs.Get(w2);

      mine.SwapField(&theirs, w2);
      EXPECT_EQ(HeldValue(mine, w2), v.theirs);
      EXPECT_EQ(HeldValue(theirs, w2), v.mine);
      EXPECT_EQ(HeldValue(mine, w3), 7);
      EXPECT_EQ(HeldValue(theirs, w3), -1);
      // The value alone would look right even if a pointer had crossed to the wrong arena.
      if (mine.Get(w2) != nullptr) EXPECT_EQ(mine.Get(w2)->GetArena(), mine.arena());
      if (theirs.Get(w2) != nullptr) EXPECT_EQ(theirs.Get(w2)->GetArena(), theirs.arena());
      if (a.mine == a.theirs) {
        // The same arena: the objects themselves change sides.
        EXPECT_EQ(mine.Get(w2), their_sub);
        EXPECT_EQ(theirs.Get(w2), my_sub);
      }
    }
  }
}

TEST_CASE("WeakFieldMap lists present fields in number order and measures them") {
  const msg::FieldDescriptor* w2 = WeakFieldNamed("w2");
  const msg::FieldDescriptor* w3 = WeakFieldNamed("w3");
  const msg::Descriptor* type = Weakling::default_instance().GetDescriptor();
  WeakFieldMap map;
  std::vector<const msg::FieldDescriptor*> listed;
  map.AppendFieldsToList(type, &listed);
  EXPECT(listed.empty());
  EXPECT_EQ(map.SpaceUsedLong(), 0u);
  // w3 goes in first, so a listing in insertion order would fail the comparison below.
  Put(&map, w3, 3);
  Put(&map, w2, 2);
  map.AppendFieldsToList(type, &listed);
  EXPECT_EQ(listed, (std::vector<const msg::FieldDescriptor*>{w2, w3}));
  // 24 repeats kWeakEntryBytes, which is local to the .cc file; the two must change together.
  EXPECT_EQ(map.SpaceUsedLong(), 2 * (Base::default_instance().SpaceUsedLong() + 24));
  // A second set deletes the first on the heap; null erases; null again changes nothing.
  Put(&map, w2, 4);
  EXPECT_EQ(HeldValue(map, w2), 4);
  map.UnsafeArenaSetAllocated(nullptr, w2);
  map.UnsafeArenaSetAllocated(nullptr, w2);
  EXPECT_EQ(HeldValue(map, w2), -1);
  EXPECT_EQ(HeldValue(map, w3), 3);
  map.ClearAll();
  EXPECT_EQ(HeldValue(map, w3), -1);
}

}  // namespace
