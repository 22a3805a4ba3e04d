/*
 * Checks the growth rule, element moves and arena block reuse of RepeatedField, and the reuse of
 * cleared strings in RepeatedPtrField. The growth cases share a helper that adds counting values,
 * notes each new capacity and reads the values back. Arena cases expect exact capacities, because
 * an arena array keeps the computed capacity; the heap growth case checks lower bounds, since
 * allocation slack becomes capacity there. Cases that depend on the owner run one body in a loop
 * over heap and arena fields.
 */
#include "msg/repeated_field.h"

#include <cstdint>
#include <string>
#include <vector>

#include "core/strings/cord.h"
#include "msg/arena.h"
#include "msg/repeated_ptr_field.h"
#include "testing/test.h"

namespace msg {
namespace {

// The capacities a field passes through while `count` elements are added one by one.
template <typename T>
std::vector<int> CapacitiesWhileAdding(RepeatedField<T>& field, int count) {
  std::vector<int> capacities;
  for (int i = 0; i < count; ++i) {
    field.Add(static_cast<T>(i));
    if (capacities.empty() || capacities.back() != field.Capacity()) {
      capacities.push_back(field.Capacity());
    }
  }
  // Read back after the last growth, so a value lost in one of the moves between arrays shows up
  // here.
  for (int i = 0; i < count; ++i) REQUIRE(field.Get(i) == static_cast<T>(i));
  return capacities;
}

TEST_CASE("RepeatedField on an arena grows header and elements to double the bytes") {
  Arena arena;
  RepeatedField<int32_t> ints(&arena);
  // The header takes the room of two int32 elements, so capacities run 2, 2 * 2 + 2 = 6, 14, 30,
  // which is 16, 32, 64 and 128 bytes.
  EXPECT_EQ(CapacitiesWhileAdding(ints, 30), (std::vector<int>{2, 6, 14, 30}));
  RepeatedField<bool> bools(&arena);
  EXPECT_EQ(CapacitiesWhileAdding(bools, 56), (std::vector<int>{8, 24, 56}));
  RepeatedField<int64_t> longs(&arena);
  EXPECT_EQ(CapacitiesWhileAdding(longs, 15), (std::vector<int>{1, 3, 7, 15}));
  RepeatedField<double> doubles(&arena);
  EXPECT_EQ(CapacitiesWhileAdding(doubles, 7), (std::vector<int>{1, 3, 7}));
  EXPECT_EQ(ints.GetArena(), &arena);
}

TEST_CASE("RepeatedField on the heap keeps every element and never shrinks below the rule") {
  RepeatedField<uint32_t> field;
  const std::vector<int> capacities = CapacitiesWhileAdding(field, 1000);
  EXPECT_GE(capacities.front(), 2);
  for (size_t i = 1; i < capacities.size(); ++i) {
    EXPECT_GE(capacities[i], 2 * capacities[i - 1] + 2);
  }
  // The copy is a heap field that grows once, straight to at least 1000 elements.
  RepeatedField<uint32_t> copy(field);
  EXPECT_EQ(copy.size(), 1000);
  for (int i = 0; i < 1000; ++i) REQUIRE(copy.Get(i) == static_cast<uint32_t>(i));
}

TEST_CASE("RepeatedField Reserve grows once and never below the capacity") {
  Arena arena;
  RepeatedField<int32_t> field(&arena);
  // Capacity 0 is not below 0, so nothing is allocated.
  field.Reserve(0);
  EXPECT_EQ(field.Capacity(), 0);
  // max(2 * 0 + 2, 5) = 5. The 28 bytes are rounded up to 32, but on an arena the padding does not
  // raise the capacity.
  field.Reserve(5);
  EXPECT_EQ(field.Capacity(), 5);
  field.Reserve(3);
  EXPECT_EQ(field.Capacity(), 5);
  field.Reserve(6);
  EXPECT_EQ(field.Capacity(), 12);  // 2 * 5 + 2
}

TEST_CASE("RepeatedField outgrown arena arrays are reused by the next array of their class") {
  Arena arena;
  arena.RecycleArrayBlock(arena.AllocateForArray(512), 512);  // the free-list heads
  RepeatedField<int64_t> field(&arena);
  for (int i = 0; i < 7; ++i) field.Add(i);  // 8 + 7 * 8 = 64 bytes
  const int64_t* array = field.begin();
  field.Add(7);  // moves to 8 + 15 * 8 = 128 bytes; the 64-byte array goes back
  RepeatedField<int32_t> other(&arena);
  other.Reserve(14);  // 8 + 14 * 4 = 64 bytes
  EXPECT_EQ(static_cast<const void*>(other.begin()), static_cast<const void*>(array));
  // The old array now belongs to the other field, so these reads prove that the elements were
  // copied out of it.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(field.Get(i), i);
}

TEST_CASE("RepeatedField Swap across arenas keeps each array on its own arena") {
  Arena arena_a;
  Arena arena_b;
  const struct {
    const char* name;
    Arena* first;
    Arena* second;
  } cases[] = {{"two arenas", &arena_a, &arena_b},
               {"arena and heap", &arena_a, nullptr},
               {"heap and heap", nullptr, nullptr},
               {"same arena", &arena_b, &arena_b}};
  for (const auto& c : cases) {
    CAPTURE(c.name);
    RepeatedField<int32_t> a(c.first);
    RepeatedField<int32_t> b(c.second);
    for (int i = 0; i < 5; ++i) a.Add(i);
    for (int i = 0; i < 40; ++i) b.Add(100 + i);
    // With different arenas the elements are copied through a temporary on the second field's
    // arena; with equal ones, two nulls included, just the sizes and pointers change places.
    a.Swap(&b);
    EXPECT_EQ(a.GetArena(), c.first);
    EXPECT_EQ(b.GetArena(), c.second);
    REQUIRE(a.size() == 40);
    REQUIRE(b.size() == 5);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(a.Get(i), 100 + i);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(b.Get(i), i);
    a.Swap(&a);
    EXPECT_EQ(a.size(), 40);
  }
}

TEST_CASE("RepeatedField of Cords destroys its Cords, on the heap and on an arena") {
  const std::string big(4000, 'c');
  for (bool on_arena : {false, true}) {
    CAPTURE(on_arena);
    // Declared before the field so that it outlives it: the field's destructor reads the header,
    // which lies in arena memory.
    Arena arena;
    RepeatedField<core::Cord> cords(on_arena ? &arena : nullptr);
    for (int i = 0; i < 9; ++i) cords.Add(core::Cord(big + std::to_string(i)));
    for (int i = 0; i < 9; ++i) EXPECT_EQ(std::string(cords.Get(i)), big + std::to_string(i));
    // 16 bytes for each Cord object plus its text, which is the 4000 characters and one digit.
    EXPECT_EQ(cords.SpaceUsedExcludingSelfLong(), 9 * 16 + 9 * (big.size() + 1));
    cords.SwapElements(0, 8);
    cords.SwapElements(3, 3);
    EXPECT_EQ(std::string(cords.Get(0)), big + "8");
    cords.RemoveLast();
    EXPECT_EQ(cords.size(), 8);
    const int capacity = cords.Capacity();
    cords.Clear();
    EXPECT_EQ(cords.size(), 0);
    EXPECT_EQ(cords.Capacity(), capacity);
    // Constructs a new Cord in a slot whose old one Clear destroyed, leaving one live element for
    // the destructor.
    cords.Add(core::Cord(big));
  }
}

TEST_CASE("RepeatedPtrField<std::string> reuses cleared strings in order") {
  Arena arena;
  for (Arena* a : {static_cast<Arena*>(nullptr), &arena}) {
    CAPTURE(a != nullptr);
    RepeatedPtrField<std::string> field(a);
    std::vector<std::string*> first;
    for (int i = 0; i < 5; ++i) {
      std::string* s = field.Add();
      s->assign(40, static_cast<char>('a' + i));
      // The pointers stay valid while the field grows, because growth moves the pointer array and
      // not the strings.
      first.push_back(s);
    }
    if (a != nullptr) EXPECT_EQ(field.Capacity(), 7);  // 1, 3, 7
    field.Clear();
    EXPECT_EQ(field.size(), 0);
    for (int i = 0; i < 5; ++i) {
      std::string* s = field.Add();
      EXPECT_EQ(s, first[i]);
      EXPECT(s->empty());
    }
    // All five kept strings are in use again, so this sixth Add has to create one.
    std::string* fresh = field.Add();
    for (std::string* s : first) EXPECT_NE(fresh, s);
    field.Add(std::string(100, 'z'));
    EXPECT_EQ(field.Get(6), std::string(100, 'z'));
    EXPECT_EQ(field.size(), 7);
  }
}

}  // namespace
}  // namespace msg
