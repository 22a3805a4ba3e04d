// Runs of repeated sub-messages parsed onto the heap: built in blocks their field owns, and the
// elements' lives when they are cleared, reused, displaced, swapped and destroyed (the sanitizer
// builds check every free). Runs parsed onto an arena: each element made on the arena, which
// destroys it (the sanitizer builds report an element whose destructor never runs as a leak of
// its cord), after a failed parse too, and reached through reflection.
#include <memory>
#include <string>
#include <vector>

#include "core/strings/cord.h"
#include "msg/arena.h"
#include "msg/internal/repeated_field_accessor.h"
#include "msg/internal/wire_test_util.h"
#include "msg/descriptor.h"
#include "msg/reflection.h"
#include "msg/testing/probe.msg.h"
#include "testing/test.h"
#include "vfull/test_messages.msg.h"
#include "vgen/test_messages.msg.h"

namespace msg {
namespace internal {
namespace {

using wire_testing::Varint;

std::string Value(int v) { return "\x08" + Varint(static_cast<uint64_t>(v)); }
// A child of `value`, with `grandchildren` children of its own.
std::string Child(int value, int grandchildren = 0) {
  std::string payload = Value(value);
  for (int i = 0; i < grandchildren; ++i) payload += "\x1A\x02" + Value(i);
  return "\x1A" + Varint(payload.size()) + payload;
}
// Runs of children with the given lengths, each run followed by the tree's own value twice
// (which ends the run; 22 bytes, so that no run reaches into the last 16 bytes of the input,
// which a flat parse reads from a copy, apart from the rest); children are numbered from
// `first` on.
std::string Runs(const std::vector<int>& runs, int grandchildren = 0, int first = 0) {
  std::string bytes;
  int next = first;
  for (int n : runs) {
    for (int i = 0; i < n; ++i) bytes += Child(next++, grandchildren);
    bytes += Value(-1) + Value(-1);
  }
  return bytes;
}

// Parses `bytes` into `t` without clearing it first.
bool Merge(MessageLite* t, const std::string& bytes) {
  return t->MergePartialFromCord(core::Cord(bytes));
}

// The children's values, in order.
template <typename T>
std::vector<int> Values(const T& t) {
  std::vector<int> v;
  for (int i = 0; i < t.children_size(); ++i) v.push_back(t.children(i).value());
  return v;
}
std::vector<int> Count(int from, int to) {
  std::vector<int> v;
  for (int i = from; i < to; ++i) v.push_back(i);
  return v;
}

// Whether children [from, to) lie one after another in memory, as slots of one block.
bool Contiguous(const vgen::Tree& t, int from, int to) {
  for (int i = from + 1; i < to; ++i) {
    if (reinterpret_cast<const char*>(&t.children(i)) !=
        reinterpret_cast<const char*>(&t.children(i - 1)) + sizeof(vgen::Tree)) {
      return false;
    }
  }
  return true;
}

TEST_CASE("Runs of heap sub-messages are built in blocks and parse as on an arena") {
  struct Case {
    std::vector<int> runs;
    int grandchildren;
    // Children [from, to) that must share a block.
    std::vector<std::pair<int, int>> blocks;
  };
  const Case cases[] = {
      {{1}, 0, {}},
      {{2}, 0, {{0, 2}}},
      {{5}, 3, {{0, 5}}},
      {{300}, 0, {{0, 256}, {256, 300}}},  // a run seen 256 elements at a time
      {{1, 3}, 1, {{1, 4}}},
      {{2, 2, 2, 2, 2, 2}, 2, {{0, 2}, {2, 4}, {4, 6}, {6, 8}}},  // past the last block
  };
  for (const Case& c : cases) {
    const std::string bytes = Runs(c.runs, c.grandchildren);
    CAPTURE(bytes.size());
    auto heap = std::make_unique<vgen::Tree>();
    REQUIRE(heap->ParseFromString(bytes));
    Arena arena;
    auto* on_arena = Arena::Create<vgen::Tree>(&arena, &arena);
    REQUIRE(on_arena->ParseFromString(bytes));
    EXPECT_EQ(heap->SerializeAsString(), on_arena->SerializeAsString());
    int total = 0;
    for (int n : c.runs) total += n;
    EXPECT_EQ(Values(*heap), Count(0, total));
    for (const auto& [from, to] : c.blocks) {
      CAPTURE(from);
      EXPECT(Contiguous(*heap, from, to));
    }
    for (int i = 0; i < heap->children_size(); ++i) {
      EXPECT_EQ(heap->children(i).children_size(), c.grandchildren);
    }
    // Merged again: the new elements come after the kept ones, in blocks of their own.
    REQUIRE(Merge(heap.get(), Runs(c.runs, c.grandchildren, total)));
    EXPECT_EQ(Values(*heap), Count(0, 2 * total));
    REQUIRE(Merge(on_arena, Runs(c.runs, c.grandchildren, total)));
    EXPECT_EQ(heap->SerializeAsString(), on_arena->SerializeAsString());
  }
}

TEST_CASE("Heap sub-messages in blocks outlive clearing, displacing and swapping") {
  SUBCASE("cleared and parsed again: the cleared elements are reused, then a new block") {
    vgen::Tree t;
    REQUIRE(t.ParseFromString(Runs({5}, 2)));
    const vgen::Tree* first = &t.children(0);
    REQUIRE(t.ParseFromString(Runs({3})));
    EXPECT_EQ(&t.children(0), first);
    EXPECT_EQ(Values(t), Count(0, 3));
    EXPECT_EQ(t.children(0).children_size(), 0);
    REQUIRE(t.ParseFromString(Runs({9}, 1)));
    EXPECT_EQ(Values(t), Count(0, 9));
    for (int i = 0; i < 9; ++i) EXPECT_EQ(t.children(i).children_size(), 1);
  }
  SUBCASE("an appended heap element never displaces a cleared one in a block") {
    // Three children fill the array that lies in their block; after clearing, an appended
    // element's slot holds a cleared block element.
    vgen::Tree t;
    REQUIRE(t.ParseFromString(Runs({3})));
    t.clear_children();
    auto* added = new vgen::Tree();
    added->set_value(70);
    t.mutable_children()->AddAllocated(added);
    EXPECT_EQ(Values(t), std::vector<int>{70});
    REQUIRE(Merge(&t, Runs({4})));
    EXPECT_EQ(Values(t), (std::vector<int>{70, 0, 1, 2, 3}));
    // RemoveLast keeps the element (in its block) for reuse; the next one placed comes first.
    t.mutable_children()->RemoveLast();
    t.mutable_children()->RemoveLast();
    auto* other = new vgen::Tree();
    other->set_value(71);
    t.mutable_children()->AddAllocated(other);
    EXPECT_EQ(Values(t), (std::vector<int>{70, 0, 1, 71}));
    t.mutable_children()->SwapElements(0, 2);
    REQUIRE(Merge(&t, Runs({2}, 0, 5)));
    EXPECT_EQ(Values(t), (std::vector<int>{1, 0, 70, 71, 5, 6}));
  }
  SUBCASE("swapped fields take their blocks with them; across arenas they are copied") {
    auto a = std::make_unique<vgen::Tree>();
    REQUIRE(a->ParseFromString(Runs({4}, 1)));
    auto b = std::make_unique<vgen::Tree>();
    b->add_children()->set_value(40);
    a->mutable_children()->Swap(b->mutable_children());
    a.reset();  // the block of b's elements stays with b
    EXPECT_EQ(Values(*b), Count(0, 4));
    EXPECT(Contiguous(*b, 0, 4));
    Arena arena;
    auto* on_arena = Arena::Create<vgen::Tree>(&arena, &arena);
    on_arena->add_children()->set_value(41);
    b->mutable_children()->Swap(on_arena->mutable_children());
    EXPECT_EQ(Values(*on_arena), Count(0, 4));
    EXPECT_EQ(Values(*b), std::vector<int>{41});
    b.reset();
    EXPECT_EQ(on_arena->children(3).children_size(), 1);
  }
  SUBCASE("a parse that fails inside a run leaves what it built to the destructor") {
    std::string bytes = Runs({3}, 1);
    bytes += "\x1A\x05" + Value(9) + "\x1A\x09";  // a child whose own child overruns it
    vgen::Tree t;
    EXPECT_FALSE(t.ParseFromString(bytes));
    EXPECT(t.children_size() >= 3);
  }
  SUBCASE("reflection swaps, removes and adds") {
    auto a = std::make_unique<vfull::Tree>();
    auto b = std::make_unique<vfull::Tree>();
    REQUIRE(a->ParseFromString(Runs({6}, 1)));
    REQUIRE(b->ParseFromString(Runs({2})));
    const Reflection* r = a->GetReflection();
    const FieldDescriptor* children = a->GetDescriptor()->FindFieldByName("children");
    REQUIRE(children != nullptr);
    r->Swap(a.get(), b.get());
    b.reset();
    EXPECT_EQ(Values(*a), Count(0, 2));
    r->RemoveLast(a.get(), children);
    r->AddMessage(a.get(), children)->ParseFromString(Value(80));
    // The accessor's Add appends a copy made by the field: after the cleared block element.
    const internal::RepeatedFieldAccessor* accessor = r->RepeatedFieldAccessor(children);
    void* data = r->RepeatedFieldData(a.get(), children, FieldDescriptor::CPPTYPE_MESSAGE,
                                      children->message_type());
    accessor->RemoveLast(data);
    vfull::Tree extra;
    extra.set_value(81);
    accessor->Add(data, &extra);
    accessor->SwapElements(data, 0, 1);
    EXPECT_EQ(Values(*a), (std::vector<int>{81, 0}));
  }
}

TEST_CASE("Runs of arena sub-messages are made on the arena, parse as on the heap, are reused") {
  const std::vector<int> cases[] = {{1}, {2}, {5}, {40, 3}, {300}, {2, 2, 2, 2, 2, 2}};
  for (const std::vector<int>& runs : cases) {
    const std::string bytes = Runs(runs, 2);
    CAPTURE(bytes.size());
    Arena arena;
    auto* t = Arena::Create<vgen::Tree>(&arena, &arena);
    REQUIRE(t->ParseFromString(bytes));
    vgen::Tree heap;
    REQUIRE(heap.ParseFromString(bytes));
    EXPECT_EQ(t->SerializeAsString(), heap.SerializeAsString());
    const int total = t->children_size();
    std::vector<const vgen::Tree*> made;
    for (int i = 0; i < total; ++i) {
      EXPECT_EQ(t->children(i).GetArena(), &arena);
      EXPECT_EQ(t->children(i).children_size(), 2);
      EXPECT_EQ(t->children(i).children(1).GetArena(), &arena);
      made.push_back(&t->children(i));
    }
    // Cleared and parsed again: the cleared children are reused, then new ones are made.
    REQUIRE(t->ParseFromString(Runs({total + 3}, 1)));
    EXPECT_EQ(Values(*t), Count(0, total + 3));
    for (int i = 0; i < total; ++i) EXPECT_EQ(&t->children(i), made[static_cast<size_t>(i)]);
    for (int i = 0; i < total + 3; ++i) {
      EXPECT_EQ(t->children(i).GetArena(), &arena);
      EXPECT_EQ(t->children(i).children_size(), 1);
    }
  }
}

// A vgen::Probe child (field 18, a two-byte tag) holding `value` and a cord (field 21) too long
// for the cord's inline form.
std::string ProbeChild(int value) {
  const std::string payload =
      Value(value) + "\xAA\x01\x28" + std::string(40, static_cast<char>('a' + value % 26));
  return "\x92\x01" + Varint(payload.size()) + payload;
}

TEST_CASE("Arena sub-messages of a run are destroyed with the arena, a failed run's too") {
  const struct {
    int children;
    bool fail;  // the last child's cord overruns it
  } cases[] = {{1, false}, {7, false}, {7, true}, {300, false}};
  for (const auto& c : cases) {
    CAPTURE(c.children);
    std::string bytes;
    for (int i = 0; i < c.children; ++i) bytes += ProbeChild(i);
    if (c.fail) bytes += "\x92\x01\x05" + Value(9) + "\xAA\x01\x09";
    bytes += Value(-1) + Value(-1);
    Arena arena;
    auto* p = Arena::Create<vgen::Probe>(&arena, &arena);
    EXPECT_EQ(p->ParseFromString(bytes), !c.fail);
    REQUIRE(p->children_size() >= c.children);
    for (int i = 0; i < c.children; ++i) {
      EXPECT_EQ(p->children(i).GetArena(), &arena);
      EXPECT_EQ(p->children(i).i32(), i);
      EXPECT_EQ(std::string(p->children(i).cord()),
                std::string(40, static_cast<char>('a' + i % 26)));
    }
  }
}

TEST_CASE("Arena sub-messages of a run through reflection: swap, remove, add, copy") {
  Arena arena;
  auto* a = Arena::Create<vfull::Tree>(&arena, &arena);
  auto* b = Arena::Create<vfull::Tree>(&arena, &arena);
  REQUIRE(a->ParseFromString(Runs({6}, 1)));
  REQUIRE(b->ParseFromString(Runs({2})));
  const Reflection* r = a->GetReflection();
  const FieldDescriptor* children = a->GetDescriptor()->FindFieldByName("children");
  REQUIRE(children != nullptr);
  r->Swap(a, b);  // one arena: the arrays change hands
  EXPECT_EQ(Values(*a), Count(0, 2));
  EXPECT_EQ(Values(*b), Count(0, 6));
  r->RemoveLast(b, children);
  r->RemoveLast(b, children);
  r->AddMessage(b, children)->ParseFromString(Value(80));
  EXPECT_EQ(Values(*b), (std::vector<int>{0, 1, 2, 3, 80}));
  const internal::RepeatedFieldAccessor* accessor = r->RepeatedFieldAccessor(children);
  void* data =
      r->RepeatedFieldData(b, children, FieldDescriptor::CPPTYPE_MESSAGE, children->message_type());
  vfull::Tree extra;
  extra.set_value(81);
  accessor->Add(data, &extra);
  accessor->SwapElements(data, 0, 5);
  EXPECT_EQ(Values(*b), (std::vector<int>{81, 1, 2, 3, 80, 0}));
  // Across arenas the children are copied.
  vfull::Tree heap;
  r->Swap(&heap, b);
  EXPECT_EQ(Values(heap), (std::vector<int>{81, 1, 2, 3, 80, 0}));
  EXPECT_EQ(heap.children(1).children_size(), 1);
  EXPECT(Values(*b).empty());
}

}  // namespace
}  // namespace internal
}  // namespace msg
