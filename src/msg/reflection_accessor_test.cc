/*
 * Exercises the accessors that reflection returns for repeated fields, working on untyped
 * container pointers as a reflective caller would. Small helpers look up a field by name, fetch
 * its container and accessor, and turn string values into a plain vector, so that fields with
 * different storage can be compared. The tests cover swaps between string kinds, which results
 * land in the scratch string, the editing operations, swaps across arenas, and misuse that must
 * abort. Two of them run with a heap message and again with an arena message, because ownership
 * differs between the two.
 */
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "msg/arena.h"
#include "msg/descriptor.h"
#include "msg/internal/repeated_field_accessor.h"
#include "msg/reflection.h"
#include "msg/testing/reflection_strings.msg.h"
#include "msg/testing/reflection_types.msg.h"
#include "net/msg/proto/descriptor.msg.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace {

using msg::FieldDescriptor;
using msg::internal::RepeatedFieldAccessor;
using rstrings::Strings;

// Reflection belongs to the message type, so the one taken from the default instance serves the
// other Strings objects in these tests too.
const msg::Reflection& AccessorReflection() {
  return *Strings::default_instance().GetReflection();
}

const FieldDescriptor* AccessorField(const char* name) {
  const FieldDescriptor* field =
      Strings::default_instance().GetDescriptor()->FindFieldByName(name);
  REQUIRE(field != nullptr);
  return field;
}

// The field's container, for its accessor.
void* Container(Strings* m, const char* name) {
  const FieldDescriptor* field = AccessorField(name);
  return AccessorReflection().RepeatedFieldData(m, field, field->cpp_type(), nullptr);
}

// The values of a string field, read through its accessor.
std::vector<std::string> StringValues(Strings* m, const char* name) {
  const RepeatedFieldAccessor* accessor =
      AccessorReflection().RepeatedFieldAccessor(AccessorField(name));
  const void* data = Container(m, name);
  std::vector<std::string> values;
  // One scratch string serves the whole walk: cord and piece values overwrite it at each step, so
  // push_back has to copy the value before the iterator advances.
  std::string scratch;
  // The end is asked for again at each step; an empty field gives begin equal to end and so an
  // empty vector.
  for (void* it = accessor->BeginIterator(data); !accessor->EqualsIterator(
           data, it, accessor->EndIterator(data));
       it = accessor->AdvanceIterator(data, it)) {
    values.push_back(*static_cast<const std::string*>(
        accessor->GetIteratorValue(data, it, &scratch)));
  }
  return values;
}

void AddStrings(Strings* m, const char* name, const std::vector<std::string>& values) {
  const RepeatedFieldAccessor* accessor =
      AccessorReflection().RepeatedFieldAccessor(AccessorField(name));
  for (const std::string& value : values) accessor->Add(Container(m, name), &value);
}

TEST_CASE("String accessors of different kinds swap through values, either way round") {
  const std::vector<std::string> three = {"one", "two, long enough to leave the string object",
                                          "three"};
  const std::vector<std::string> single = {"only"};
  const struct {
    const char* many;
    const char* one;
  } pairs[] = {{"r_s", "r_cord"}, {"r_cord", "r_s"}, {"r_piece", "r_s"}, {"r_cord", "r_piece"}};
  for (const bool on_arena : {false, true}) {
    for (const auto& p : pairs) {
      CAPTURE(on_arena);
      CAPTURE(std::string(p.many));
      CAPTURE(std::string(p.one));
      msg::Arena arena;
      Strings* m = msg::Arena::Create<Strings>(on_arena ? &arena : nullptr,
                                               on_arena ? &arena : nullptr);
      AddStrings(m, p.many, three);
      AddStrings(m, p.one, single);
      const msg::Reflection& r = AccessorReflection();
      const RepeatedFieldAccessor* many = r.RepeatedFieldAccessor(AccessorField(p.many));
      const RepeatedFieldAccessor* one = r.RepeatedFieldAccessor(AccessorField(p.one));
      // With r_s and r_cord the accessors differ, so the swap goes through values: r_s drops from
      // three elements to "only", and r_cord grows from one element to the three, in order.
      many->Swap(Container(m, p.many), one, Container(m, p.one));
      EXPECT_EQ(StringValues(m, p.many), single);
      EXPECT_EQ(StringValues(m, p.one), three);
      // And back, started from the other side.
      one->Swap(Container(m, p.one), many, Container(m, p.many));
      EXPECT_EQ(StringValues(m, p.many), three);
      EXPECT_EQ(StringValues(m, p.one), single);
      // An arena message is freed with its arena, so only the heap one may be deleted.
      if (!on_arena) delete m;
    }
  }
}

TEST_CASE("Accessor Get: the element for strings and primitives, the scratch for cords and pieces") {
  const msg::Reflection& r = AccessorReflection();
  Strings m;
  m.add_r_s("s");
  m.add_r_cord(core::Cord("c"));
  m.add_r_piece("p");
  m.add_r_i32(7);
  const struct {
    const char* field;
    bool scratch;
  } cases[] = {{"r_s", false}, {"r_cord", true}, {"r_piece", true}, {"r_i32", false}};
  for (const auto& c : cases) {
    CAPTURE(std::string(c.field));
    const RepeatedFieldAccessor* accessor = r.RepeatedFieldAccessor(AccessorField(c.field));
    std::string scratch;
    const void* value = accessor->Get(Container(&m, c.field), 0, &scratch);
    // Compares addresses, not text: a result equal to &scratch was converted into the caller's
    // string, any other points at the stored element.
    EXPECT_EQ(value == &scratch, c.scratch);
    EXPECT_EQ(accessor->Size(Container(&m, c.field)), 1);
  }
  EXPECT_EQ(*static_cast<const int32_t*>(r.RepeatedFieldAccessor(AccessorField("r_i32"))->Get(
                Container(&m, "r_i32"), 0, nullptr)),
            7);
  // Enum numbers are stored as int32: one accessor for both.
  EXPECT_EQ(r.RepeatedFieldAccessor(AccessorField("r_closed")),
            r.RepeatedFieldAccessor(AccessorField("r_i32")));
}

TEST_CASE("Accessors write, remove and reorder elements") {
  const msg::Reflection& r = AccessorReflection();
  for (const bool on_arena : {false, true}) {
    CAPTURE(on_arena);
    msg::Arena arena;
    Strings* m = msg::Arena::Create<Strings>(on_arena ? &arena : nullptr,
                                             on_arena ? &arena : nullptr);
    for (const char* name : {"r_s", "r_cord", "r_piece"}) {
      CAPTURE(std::string(name));
      const RepeatedFieldAccessor* accessor = r.RepeatedFieldAccessor(AccessorField(name));
      void* data = Container(m, name);
      // The list is a temporary that is gone after this statement, so the reads below also depend
      // on Add having copied the values.
      AddStrings(m, name, {"a", "b", "c"});
      const std::string replaced = "B, long enough to need a buffer of its own ........";
      // From a, b, c this gives a, B, c; swapping 0 and 2 gives c, B, a; removing the last leaves
      // c, B.
      accessor->Set(data, 1, &replaced);
      accessor->SwapElements(data, 0, 2);
      accessor->RemoveLast(data);
      EXPECT_EQ(StringValues(m, name), (std::vector<std::string>{"c", replaced}));
      accessor->Clear(data);
      EXPECT(accessor->IsEmpty(data));
      // Adding after clearing, with cleared elements kept (the sanitizer run sees a leak or a
      // lost element otherwise).
      AddStrings(m, name, {"x"});
      EXPECT_EQ(StringValues(m, name), std::vector<std::string>{"x"});
    }
    const RepeatedFieldAccessor* leaves = r.RepeatedFieldAccessor(AccessorField("r_leaf"));
    void* data = Container(m, "r_leaf");
    rstrings::Leaf leaf;
    leaf.set_v(1);
    leaves->Add(data, &leaf);
    leaf.set_v(2);
    leaves->Add(data, &leaf);
    // Two leaves are added and cleared before the third, so a size of 1 and a value of 3 show that
    // neither earlier leaf came back.
    leaves->Clear(data);
    leaf.set_v(3);
    leaves->Add(data, &leaf);
    EXPECT_EQ(m->r_leaf_size(), 1);
    EXPECT_EQ(m->r_leaf(0).v(), 3);
    EXPECT_EQ(m->r_leaf(0).GetArena(), m->GetArena());
    if (!on_arena) delete m;
  }
}

TEST_CASE("Containers of different arenas swap by copying") {
  const msg::Reflection& r = AccessorReflection();
  msg::Arena arena;
  Strings heap;
  Strings* on_arena = msg::Arena::Create<Strings>(&arena, &arena);
  AddStrings(&heap, "r_s", {"heap"});
  AddStrings(on_arena, "r_s", {"arena", "two"});
  heap.add_r_leaf()->set_v(1);
  on_arena->add_r_leaf()->set_v(2);
  for (const char* name : {"r_s", "r_leaf"}) {
    const RepeatedFieldAccessor* accessor = r.RepeatedFieldAccessor(AccessorField(name));
    // The same accessor stands on both sides, so this reaches the container's own Swap, not the
    // route through values. Exchanging bare pointers would leave the heap message with elements
    // that die with the arena.
    accessor->Swap(Container(&heap, name), accessor, Container(on_arena, name));
  }
  EXPECT_EQ(StringValues(&heap, "r_s"), (std::vector<std::string>{"arena", "two"}));
  EXPECT_EQ(StringValues(on_arena, "r_s"), std::vector<std::string>{"heap"});
  EXPECT_EQ(heap.r_leaf(0).v(), 2);
  EXPECT_EQ(heap.r_leaf(0).GetArena(), nullptr);
  EXPECT_EQ(on_arena->r_leaf(0).v(), 1);
  EXPECT_EQ(on_arena->r_leaf(0).GetArena(), &arena);
}

TEST_CASE("Accessor misuse ends the process with its check (children)") {
  const struct {
    const char* name;
    std::function<void()> misuse;
    // Holds the source text of the CHECK condition, so renaming a variable in that condition means
    // changing the string here too.
    const char* text;
  } cases[] = {
      {"accessor of a singular field",
       [] { AccessorReflection().RepeatedFieldAccessor(AccessorField("plain_i32")); },
       "Check failed: field->is_repeated()"},
      {"swap through another primitive accessor",
       [] {
         // Both fields are repeated, so the mismatch of int32 and int64 accessors is what the
         // CHECK has to catch.
         rtypes::Typed m;
         const msg::Reflection& r = *m.GetReflection();
         const FieldDescriptor* r_i32 = m.GetDescriptor()->FindFieldByName("r_i32");
         const FieldDescriptor* r_i64 = m.GetDescriptor()->FindFieldByName("r_i64");
         r.RepeatedFieldAccessor(r_i32)->Swap(
             r.RepeatedFieldData(&m, r_i32, FieldDescriptor::CPPTYPE_INT32, nullptr),
             r.RepeatedFieldAccessor(r_i64),
             r.RepeatedFieldData(&m, r_i64, FieldDescriptor::CPPTYPE_INT64, nullptr));
       },
       "Check failed: this == other_mutator"},
  };
  for (const auto& c : cases) {
    CAPTURE(std::string(c.name));
    // A failed CHECK ends the process, so each misuse runs in a child and the test itself goes on.
    const testing::ChildResult child = testing::RunInChild(c.misuse);
    CAPTURE(child.output);
    EXPECT(child.Aborted());
    // The text is checked as well as the abort, so that a crash for another reason does not pass.
    EXPECT(child.output.find(c.text) != std::string::npos);
  }
}

}  // namespace
