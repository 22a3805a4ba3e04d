/*
 * Drives the sub-message, oneof, lazy, weak-field and raw-container calls of Reflection on
 * generated test messages and checks the results against the typed accessors. Descriptors are
 * looked up by name or extension number, then a value goes in through one interface and is read
 * back through the other. Many checks compare addresses, since whether an object is shared, kept
 * or copied is the point. Where a test runs both on the heap and on an arena, it deletes the heap
 * message itself and leaves the rest to the arena. Misuse that ends the process runs in a child
 * whose output is searched.
 */
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "msg/arena.h"
#include "msg/descriptor.h"
#include "msg/internal/lazy_field.h"
#include "msg/map_key_value.h"
#include "msg/reflection.h"
#include "msg/testing/reflection_open.msg.h"
#include "msg/testing/reflection_strings.msg.h"
#include "msg/testing/reflection_types.msg.h"
#include "msg/testing/reflection_weak_fixture.h"
#include "net/msg/proto/descriptor.msg.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace {

using msg::FieldDescriptor;
using msg::Reflection;
using rstrings::Strings;
using SubLeaf = rstrings::Leaf;

// Reflection belongs to the type, not to one message, so the object reached through the default
// instance serves each Strings made in these tests.
const Reflection& HolderReflection() { return *Strings::default_instance().GetReflection(); }

// A name that is not in the type stops the test here, before a null descriptor can reach the
// reflection calls.
const FieldDescriptor* HolderField(const char* name) {
  const FieldDescriptor* field =
      Strings::default_instance().GetDescriptor()->FindFieldByName(name);
  REQUIRE(field != nullptr);
  return field;
}

// Reached through one of its members, so the tests need not know the oneof's own name.
const msg::OneofDescriptor* KindOneof() { return HolderField("o_s")->containing_oneof(); }

// The arena is passed twice: first as the place to create the object, then as the constructor's
// argument. With null the object is on the heap and the test must delete it or hand it over.
Strings* NewHolder(msg::Arena* arena) { return msg::Arena::Create<Strings>(arena, arena); }
SubLeaf* NewLeaf(msg::Arena* arena, int32_t v) {
  SubLeaf* leaf = msg::Arena::Create<SubLeaf>(arena, arena);
  leaf->set_v(v);
  return leaf;
}

// Five singular fields go through the same steps: unset, created, written, read back, cleared.
// Their storage differs between plain, lazy and oneof, yet the caller must see the same behaviour
// from each.
TEST_CASE("GetMessage and MutableMessage: default instance until created, then the sub-message") {
  const Reflection& r = HolderReflection();
  const struct {
    // The typed accessors give a second way to the same field, so a reflection call that wrote to
    // the wrong place would not confirm itself.
    const char* field;
    std::function<const SubLeaf&(const Strings&)> get;
    std::function<bool(const Strings&)> has;
  } cases[] = {
      {"leaf", [](const Strings& m) -> const SubLeaf& { return m.leaf(); },
       [](const Strings& m) { return m.has_leaf(); }},
      {"lazy_leaf", [](const Strings& m) -> const SubLeaf& { return m.lazy_leaf(); },
       [](const Strings& m) { return m.has_lazy_leaf(); }},
      {"sp_leaf", [](const Strings& m) -> const SubLeaf& { return m.sp_leaf(); },
       [](const Strings& m) { return m.has_sp_leaf(); }},
      {"o_leaf", [](const Strings& m) -> const SubLeaf& { return m.o_leaf(); },
       [](const Strings& m) { return m.has_o_leaf(); }},
      {"o_lazy", [](const Strings& m) -> const SubLeaf& { return m.o_lazy(); },
       [](const Strings& m) { return m.has_o_lazy(); }},
  };
  // Two placements times five fields gives ten runs, each with a fresh message.
  for (const bool on_arena : {false, true}) {
    for (const auto& c : cases) {
      CAPTURE(c.field);
      CAPTURE(on_arena);
      const FieldDescriptor* field = HolderField(c.field);
      msg::Arena arena;
      Strings* m = NewHolder(on_arena ? &arena : nullptr);
      // A heap string in the oneof, which switching a member in must free.
      m->set_o_s("a string long enough to live outside the string object itself");
      // Also holds for o_leaf and o_lazy while o_s is set: the read must not take the string in
      // the shared storage for a message.
      EXPECT_EQ(&r.GetMessage(*m, field), &SubLeaf::default_instance());
      EXPECT_FALSE(r.HasField(*m, field));
      auto* sub = static_cast<SubLeaf*>(r.MutableMessage(m, field));
      // Stops the test before the write below, which would otherwise change the default instance
      // shared with the other tests.
      REQUIRE(sub != &SubLeaf::default_instance());
      // On the heap both sides are null; on the arena both are the same arena.
      EXPECT_EQ(sub->GetArena(), m->GetArena());
      sub->set_v(42);
      EXPECT(c.has(*m));
      EXPECT(r.HasField(*m, field));
      EXPECT_EQ(c.get(*m).v(), 42);
      // Neither a read nor a second mutable call may replace the object, so pointers that callers
      // hold stay valid. For the lazy fields this also shows that the message is not built again.
      EXPECT_EQ(&r.GetMessage(*m, field), sub);
      EXPECT_EQ(r.MutableMessage(m, field), sub);
      r.ClearField(m, field);
      EXPECT_FALSE(r.HasField(*m, field));
      if (!on_arena) delete m;
    }
  }
}

// Each row gives the place of the message, the place of the sub-message and whether the field must
// then hold that very object. Four fields times five rows gives twenty runs, covering the three
// branches of SetAllocatedMessage.
TEST_CASE("SetAllocatedMessage: owned as it is on the same arena, handed over from the heap, "
          "copied from another arena") {
  const Reflection& r = HolderReflection();
  enum Where { kHeap, kArenaA, kArenaB };
  const struct {
    Where parent;
    Where sub;
    bool same_object;
  } cases[] = {
      {kHeap, kHeap, true},     {kArenaA, kArenaA, true}, {kArenaA, kHeap, true},
      {kArenaA, kArenaB, false}, {kHeap, kArenaB, false},
  };
  for (const std::string name : {"leaf", "o_leaf", "lazy_leaf", "o_lazy"}) {
    for (const auto& c : cases) {
      CAPTURE(name);
      CAPTURE(c.parent);
      CAPTURE(c.sub);
      const FieldDescriptor* field = HolderField(name.c_str());
      msg::Arena a;
      msg::Arena b;
      // Maps a row's place to an arena, with null for the heap. Both arenas exist in each run, so
      // a sub-message from the other arena stays readable until the run ends.
      auto arena_of = [&](Where w) -> msg::Arena* {
        return w == kHeap ? nullptr : w == kArenaA ? &a : &b;
      };
      Strings* m = NewHolder(arena_of(c.parent));
      SubLeaf* sub = NewLeaf(arena_of(c.sub), 9);
      r.SetAllocatedMessage(m, sub, field);
      EXPECT(r.HasField(*m, field));
      const auto& held = static_cast<const SubLeaf&>(r.GetMessage(*m, field));
      EXPECT_EQ(held.v(), 9);
      // Compares the identity of the two objects with the row: true where the pointer was stored,
      // false where the content was copied from the other arena.
      EXPECT_EQ(&held == sub, c.same_object);
      // A copy is made on the message's arena; a heap sub-message handed over stays a heap
      // object, which the arena deletes.
      if (!c.same_object) EXPECT_EQ(held.GetArena(), m->GetArena());
      // The given message is still intact in each row: copying does not empty the source, and a
      // heap object given to an arena lives until that arena ends.
      EXPECT_EQ(sub->v(), 9);
      // A second set replaces the first; on the heap the first is freed (the sanitizer run
      // sees a leak or a double free otherwise).
      r.SetAllocatedMessage(m, NewLeaf(m->GetArena(), 10), field);
      EXPECT_EQ(static_cast<const SubLeaf&>(r.GetMessage(*m, field)).v(), 10);
      // In the rows with an arena message nothing is deleted by hand. The arenas go at the end of
      // the run and take the heap sub-message registered for cleanup with them.
      if (c.parent == kHeap) delete m;
    }
  }
}

// Null takes the first branch of SetAllocatedMessage, and the field kinds part ways after that:
// the plain field drops its bit and deletes the object, the oneof is cleared, and the lazy field
// passes null to its LazyField.
TEST_CASE("SetAllocatedMessage with null clears presence and frees a heap sub-message") {
  const Reflection& r = HolderReflection();
  for (const char* name : {"leaf", "o_leaf", "lazy_leaf"}) {
    CAPTURE(name);
    const FieldDescriptor* field = HolderField(name);
    Strings m;
    // The result is not needed; the call is there to create a heap sub-message that the null must
    // free.
    r.MutableMessage(&m, field);
    REQUIRE(r.HasField(m, field));
    r.SetAllocatedMessage(&m, nullptr, field);
    EXPECT_FALSE(r.HasField(m, field));
    EXPECT_EQ(&r.GetMessage(m, field), &SubLeaf::default_instance());
  }
}

// Passing a field its own sub-message must be harmless. For the plain field the presence bit is
// set again and the slot is left alone; for the oneof member the call returns before the oneof is
// cleared.
TEST_CASE("UnsafeArenaSetAllocatedMessage with the sub-message already held keeps it") {
  const Reflection& r = HolderReflection();
  for (const char* name : {"leaf", "o_leaf"}) {
    CAPTURE(name);
    const FieldDescriptor* field = HolderField(name);
    Strings m;
    auto* sub = static_cast<SubLeaf*>(r.MutableMessage(&m, field));
    sub->set_v(5);
    r.UnsafeArenaSetAllocatedMessage(&m, sub, field);
    EXPECT(r.HasField(m, field));
    EXPECT_EQ(&r.GetMessage(m, field), sub);
    // Reading the value back touches the object's memory, so a sub-message freed along the way
    // shows up in a sanitizer run even if its address is unchanged.
    EXPECT_EQ(sub->v(), 5);
  }
}

// One message is used for all the fields in turn, so each release must leave it in a state from
// which the next field can be created.
TEST_CASE("UnsafeArenaReleaseMessage takes the sub-message out; an unset oneof member gives null") {
  const Reflection& r = HolderReflection();
  Strings m;
  m.set_o_s("kept");
  // The oneof holds o_s at this point. Asking for o_leaf must give null and must not disturb the
  // string, which the next two checks confirm; 10 is the case while o_s is set.
  EXPECT_EQ(r.UnsafeArenaReleaseMessage(&m, HolderField("o_leaf")), nullptr);
  EXPECT_EQ(m.o_s(), "kept");
  EXPECT_EQ(m.kind_case(), 10u);
  // o_leaf and o_lazy share the oneof. Creating the first frees the string "kept", and releasing
  // it must leave the case at none before the second is created.
  for (const char* name : {"leaf", "o_leaf", "lazy_leaf", "o_lazy", "sp_leaf"}) {
    CAPTURE(name);
    const FieldDescriptor* field = HolderField(name);
    auto* sub = static_cast<SubLeaf*>(r.MutableMessage(&m, field));
    sub->set_v(11);
    SubLeaf* released = static_cast<SubLeaf*>(r.UnsafeArenaReleaseMessage(&m, field));
    REQUIRE(released != nullptr);
    EXPECT_EQ(released->v(), 11);
    EXPECT_FALSE(r.HasField(m, field));
    // The message is a heap object, so the test now owns what was released. If the field still
    // held it, this delete and the message's destructor would free it twice.
    delete released;
  }
  // An empty plain field releases nothing.
  EXPECT_EQ(r.UnsafeArenaReleaseMessage(&m, HolderField("leaf")), nullptr);
}

// Clearing a repeated field lowers its size but keeps the element objects. The test tells reuse
// from a new allocation by comparing addresses.
TEST_CASE("AddMessage reuses a cleared element before it makes a new one") {
  const Reflection& r = HolderReflection();
  const FieldDescriptor* field = HolderField("r_leaf");
  for (const bool on_arena : {false, true}) {
    CAPTURE(on_arena);
    msg::Arena arena;
    Strings* m = NewHolder(on_arena ? &arena : nullptr);
    // The field has no cleared element yet, so this add makes a new one from the default instance
    // of the element type, on the message's arena.
    auto* first = static_cast<SubLeaf*>(r.AddMessage(m, field));
    EXPECT_EQ(first->GetTypeName(), "rstrings.Leaf");
    EXPECT_EQ(first->GetArena(), m->GetArena());
    first->set_v(1);
    static_cast<SubLeaf*>(r.AddMessage(m, field))->set_v(2);
    EXPECT_EQ(m->r_leaf_size(), 2);
    EXPECT_EQ(static_cast<const SubLeaf&>(r.GetRepeatedMessage(*m, field, 1)).v(), 2);
    r.ClearField(m, field);
    EXPECT_EQ(r.FieldSize(*m, field), 0);
    // Two elements were cleared, and the one at index 0 comes back first. Its old value 1 must be
    // gone, which has_v shows below, and the size must count it again.
    msg::Message* again = r.AddMessage(m, field);
    EXPECT_EQ(again, first);
    EXPECT_FALSE(first->has_v());
    EXPECT_EQ(m->r_leaf_size(), 1);
    if (!on_arena) delete m;
  }
}

// AddMessage skips the usage checks for a field it has noted. This test makes sure that knowing
// one field does not let other fields through: neither an extension, nor a field of another type
// that has the same index.
TEST_CASE("AddMessage after a field's first add: extensions and other types' fields still checked") {
  const Reflection& r = HolderReflection();
  const FieldDescriptor* r_leaf = HolderField("r_leaf");
  const FieldDescriptor* ext_r_leaf = r.FindKnownExtensionByNumber(104);
  REQUIRE(ext_r_leaf != nullptr);
  // A field of another type at r_leaf's index in its own type.
  const msg::Descriptor* other = rtypes::Typed::default_instance().GetDescriptor();
  // Keeps the lookup by index below in range if the other type has fewer fields.
  REQUIRE(other->field_count() > r_leaf->index());
  const FieldDescriptor* foreign = other->field(r_leaf->index());
  // Adds, clears and adds again: the second add reuses the cleared element.
  const auto add_twice = [&](Strings* m) {
    // The first add finds nothing to reuse and ends in AddMessageSlow, which notes the field.
    // After the clear there is an element to reuse, so the second add can finish in AddMessage
    // itself.
    msg::Message* first = r.AddMessage(m, r_leaf);
    r.ClearField(m, r_leaf);
    EXPECT_EQ(r.AddMessage(m, r_leaf), first);
  };
  Strings m;
  add_twice(&m);
  // With r_leaf already noted, the extension must still go to the extension set. The size of
  // r_leaf, still 1 below, shows that nothing was added to the wrong container.
  static_cast<SubLeaf*>(r.AddMessage(&m, ext_r_leaf))->set_v(7);
  EXPECT_EQ(r.FieldSize(m, ext_r_leaf), 1);
  EXPECT_EQ(static_cast<const SubLeaf&>(r.GetRepeatedMessage(m, ext_r_leaf, 0)).v(), 7);
  EXPECT_EQ(m.r_leaf_size(), 1);

  // The child uses its own message and repeats the two adds first, so the wrong field arrives when
  // r_leaf is already known there.
  const testing::ChildResult child = testing::RunInChild([&] {
    Strings held;
    add_twice(&held);
    r.AddMessage(&held, foreign);
  });
  CAPTURE(child.output);
  EXPECT(child.Aborted());
  // The report must name the foreign field and the type it was used on. Ending the process for
  // some other reason would not satisfy the test.
  EXPECT(child.output.find("AddMessage\n  Message type: rstrings.Strings\n  Field       : " +
                           foreign->full_name() +
                           "\n  Problem     : Field does not match message type.") !=
         std::string::npos);
}

// 103 is a singular and 104 a repeated message extension of Strings. Values written through
// reflection are read back from the extension set, once with the typed accessor and otherwise with
// reflection.
TEST_CASE("Sub-message extensions through reflection") {
  const Reflection& r = HolderReflection();
  const FieldDescriptor* ext_leaf = r.FindKnownExtensionByNumber(103);
  const FieldDescriptor* ext_r_leaf = r.FindKnownExtensionByNumber(104);
  REQUIRE(ext_leaf != nullptr);
  REQUIRE(ext_r_leaf != nullptr);
  Strings m;
  static_cast<SubLeaf*>(r.MutableMessage(&m, ext_leaf))->set_v(3);
  EXPECT_EQ(m.GetExtension(rstrings::ext_leaf).v(), 3);
  EXPECT_EQ(static_cast<const SubLeaf&>(r.GetMessage(m, ext_leaf)).v(), 3);
  static_cast<SubLeaf*>(r.AddMessage(&m, ext_r_leaf))->set_v(4);
  EXPECT_EQ(static_cast<const SubLeaf&>(r.GetRepeatedMessage(m, ext_r_leaf, 0)).v(), 4);
  // The type does have an extension set, since 103 and 104 were found, so this null comes from the
  // pool: it knows no extension 150 for Strings.
  EXPECT_EQ(r.FindKnownExtensionByNumber(150), nullptr);
  EXPECT_EQ(rstrings::Closedless::default_instance().GetReflection()->FindKnownExtensionByNumber(
                100),
            nullptr);
}

// The first call either finds the pointer in the descriptor or asks the factory and stores it
// there; both must give the generated default instance. The order in which tests run therefore
// does not matter.
TEST_CASE("GetDefaultMessageInstance caches the prototype in the field descriptor") {
  const Reflection& r = HolderReflection();
  const FieldDescriptor* field = HolderField("r_leaf");
  const msg::Message* prototype = r.GetDefaultMessageInstance(field);
  EXPECT_EQ(prototype, &SubLeaf::default_instance());
  EXPECT_EQ(field->cached_default_message(), prototype);
  EXPECT_EQ(r.GetDefaultMessageInstance(field), prototype);
}

// Each query is tried on an empty oneof and then with each member set in turn. The field s is
// outside the oneof and is there to show that clearing leaves its neighbours alone.
TEST_CASE("Oneof queries and ClearOneof") {
  const Reflection& r = HolderReflection();
  const msg::OneofDescriptor* kind = KindOneof();
  REQUIRE(kind != nullptr);
  Strings m;
  EXPECT_FALSE(r.HasOneof(m, kind));
  EXPECT_EQ(r.GetOneofFieldDescriptor(m, kind), nullptr);
  // Case 0: nothing to clear, nothing changes.
  m.set_s("outside the oneof");
  r.ClearOneof(&m, kind);
  EXPECT_EQ(m.kind_case(), 0u);
  EXPECT_EQ(m.s(), "outside the oneof");
  // The members differ in storage: strings, an integer held in place, a message and a lazy
  // message. Clearing must free each in its own way, and a sanitizer run would show the wrong one.
  for (const char* name : {"o_s", "o_cord", "o_piece", "o_i32", "o_leaf", "o_lazy"}) {
    CAPTURE(name);
    const FieldDescriptor* field = HolderField(name);
    // Chooses the setter by value type, because a reflection setter of another type would be
    // reported as misuse. The integer member is what remains for the last branch.
    if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      r.MutableMessage(&m, field);
    } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
      r.SetString(&m, field, std::string("a member value long enough for the heap ......"));
    } else {
      r.SetInt32(&m, field, 8);
    }
    EXPECT(r.HasOneof(m, kind));
    // Compares descriptors by address: looking the case number up must lead to the same descriptor
    // object as looking the name up.
    EXPECT_EQ(r.GetOneofFieldDescriptor(m, kind), field);
    r.ClearOneof(&m, kind);
    EXPECT_FALSE(r.HasOneof(m, kind));
    EXPECT_FALSE(r.HasField(m, field));
  }
  EXPECT_EQ(m.s(), "outside the oneof");
}

// The type has both a synthetic oneof around maybe and a real one that p_i32 belongs to, so the
// test can show that the two do not affect each other.
TEST_CASE("A synthetic oneof answers for its one field; ClearOneof clears that field") {
  ropen::Opens m;
  const Reflection& r = *m.GetReflection();
  const FieldDescriptor* maybe = m.GetDescriptor()->FindFieldByName("maybe");
  REQUIRE(maybe != nullptr);
  // containing_oneof also returns synthetic oneofs. Code that wants only real ones, such as
  // MutableMessage, asks real_containing_oneof instead.
  const msg::OneofDescriptor* synthetic = maybe->containing_oneof();
  REQUIRE(synthetic != nullptr);
  REQUIRE(synthetic->is_synthetic());
  m.set_p_i32(4);
  EXPECT_FALSE(r.HasOneof(m, synthetic));
  EXPECT_EQ(r.GetOneofFieldDescriptor(m, synthetic), nullptr);
  // The value is empty on purpose: the field must count as set because it was assigned, not
  // because of what it holds.
  r.SetString(&m, maybe, std::string(""));
  EXPECT(m.has_maybe());
  EXPECT(r.HasOneof(m, synthetic));
  EXPECT_EQ(r.GetOneofFieldDescriptor(m, synthetic), maybe);
  // Presence of the empty value survives the wire.
  ropen::Opens parsed;
  REQUIRE(parsed.ParseFromString(m.SerializeAsString()));
  EXPECT(parsed.has_maybe());
  EXPECT_EQ(parsed.p_i32(), 4);
  r.ClearOneof(&m, synthetic);
  EXPECT_FALSE(m.has_maybe());
  EXPECT_FALSE(r.HasOneof(m, synthetic));
  // The real oneof beside it is untouched.
  EXPECT_EQ(m.pick_case(), 5u);
  EXPECT_EQ(m.p_i32(), 4);
}

// A Strings whose u_lazy (field 44, never verified while parsing) holds `bytes`, unparsed.
std::string LazyLeafWire(const std::string& bytes) {
  // Tag 44, length-delimited: (44 << 3) | 2 = 354, as a two-byte varint.
  return std::string("\xE2\x02") + static_cast<char>(bytes.size()) + bytes;
}

// Follows one LazyField through its states: unparsed, then parsed or failed, then cleared by
// release, then parsed again when a fresh message is created. The second round uses malformed
// bytes and must take the same path apart from the error state.
TEST_CASE("Lazy fields through reflection: parse on first read, once; errors keep the partial "
          "message") {
  const Reflection& r = HolderReflection();
  const FieldDescriptor* field = HolderField("u_lazy");
  using State = msg::internal::LazyField::State;
  // Field v = 5, then field s = 40 bytes: more than a cord holds inline.
  const std::string leaf = std::string("\x08\x05\x12\x28") + std::string(40, 'x');
  // Field v = 5, then a varint cut short.
  const std::string malformed = "\x08\x05\x10\x80";
  for (const bool well_formed : {true, false}) {
    CAPTURE(well_formed);
    Strings m;
    // The tag 354 is 2 * 128 + 98, hence the bytes E2 02. The length takes one byte, which is
    // enough below 128: the two payloads have 44 and 4 bytes. Parsing succeeds even for the
    // malformed payload, because this field is not verified at this stage.
    REQUIRE(m.ParseFromString(LazyLeafWire(well_formed ? leaf : malformed)));
    const msg::internal::LazyField* lazy = r.GetLazyField(m, field);
    // Fetching the LazyField must not parse it; otherwise the first read below would have nothing
    // left to show.
    REQUIRE(lazy->state() == msg::internal::LazyField::kUnparsed);
    const size_t held = lazy->SpaceUsedExcludingSelfLong();
    // The 44 bytes need storage outside the object and are counted. The 4 malformed bytes fit
    // inside it and count as 0.
    EXPECT_EQ(held, well_formed ? leaf.size() : 0u);

    const auto& first = static_cast<const SubLeaf&>(r.GetMessage(m, field));
    // The bytes 08 05 come before the damage in the malformed payload, so v is 5 in both rounds.
    // The byte 80 announces another byte that never comes, which gives the parse error.
    EXPECT_EQ(first.v(), 5);
    EXPECT_EQ(lazy->state(), well_formed ? State::kParsed : State::kParseError);
    EXPECT_EQ(&r.GetMessage(m, field), &first);
    // The bytes are kept after parsing, so the field now counts both them and the message made
    // from them.
    EXPECT_EQ(lazy->SpaceUsedExcludingSelfLong(), held + first.SpaceUsedLong());

    // The caller gets the very object that the reads returned, so the reference named first stays
    // usable until the delete below.
    msg::Message* released = r.UnsafeArenaReleaseMessage(&m, field);
    EXPECT_EQ(released, &first);
    EXPECT_EQ(lazy->state(), State::kCleared);
    EXPECT_EQ(&r.GetMessage(m, field), &SubLeaf::default_instance());
    // Released again: the cleared field holds nothing.
    EXPECT_EQ(r.UnsafeArenaReleaseMessage(&m, field), nullptr);
    delete released;
    // Creating after a release must start from an empty message. If the old bytes were still in
    // use, v would be set again.
    auto* fresh = static_cast<SubLeaf*>(r.MutableMessage(&m, field));
    EXPECT_FALSE(fresh->has_v());
    EXPECT_EQ(lazy->state(), State::kParsed);
  }
}

// The numbers of the fields ListFields finds present in `m`.
std::vector<int> WeakListedNumbers(const msg::Message& m) {
  std::vector<const FieldDescriptor*> fields;
  m.GetReflection()->ListFields(m, &fields);
  std::vector<int> numbers;
  for (const FieldDescriptor* f : fields) numbers.push_back(f->number());
  return numbers;
}

// Both weak fields hold a Base and live in the weak-field map, while the message also has ordinary
// fields. The steps check that map entries behave like fields, and that adding or removing one
// entry leaves the other in place.
TEST_CASE("Weak fields live in the weak-field map: get, create, set, release, list and clear") {
  using reflection_fixture::Weakling;
  const Reflection& r = *Weakling::default_instance().GetReflection();
  const msg::Descriptor* type = Weakling::default_instance().GetDescriptor();
  const FieldDescriptor* w2 = type->FindFieldByName("w2");
  const FieldDescriptor* w3 = type->FindFieldByName("w3");
  REQUIRE(w2 != nullptr);
  REQUIRE(w3 != nullptr);
  const msg::Message* prototype = &reflection_fixture::Base::default_instance();
  for (const bool on_arena : {false, true}) {
    CAPTURE(on_arena);
    msg::Arena arena;
    // Both arguments must name the same arena, or both be null, since one decides where the object
    // is created and the other what it is told about its arena.
    Weakling* m = msg::Arena::Create<Weakling>(on_arena ? &arena : nullptr,
                                               on_arena ? &arena : nullptr);
    EXPECT_FALSE(r.HasField(*m, w3));
    EXPECT_EQ(&r.GetMessage(*m, w3), prototype);
    // Null on an unset field changes nothing.
    r.SetAllocatedMessage(m, nullptr, w3);
    EXPECT_FALSE(r.HasField(*m, w3));

    auto* sub3 = static_cast<reflection_fixture::Base*>(r.MutableMessage(m, w3));
    EXPECT_EQ(sub3->GetArena(), m->GetArena());
    sub3->set_value(3);
    EXPECT(r.HasField(*m, w3));
    EXPECT_EQ(&r.GetMessage(*m, w3), sub3);
    EXPECT_EQ(r.MutableMessage(m, w3), sub3);
    // A second set replaces the first, which a heap message deletes.
    r.SetAllocatedMessage(m, static_cast<msg::Message*>(prototype->New(m->GetArena())), w2);
    // A second Base with its own value, so the check after the set can tell it from the one it
    // replaces. On the arena the replaced one stays until the arena ends.
    auto* sub2 = static_cast<reflection_fixture::Base*>(prototype->New(m->GetArena()));
    sub2->set_value(2);
    r.SetAllocatedMessage(m, sub2, w2);
    EXPECT_EQ(&r.GetMessage(*m, w2), sub2);
    r.SetInt32(m, type->FindFieldByName("late"), 4);
    r.SetInt32(m, type->FindFieldByName("v"), 1);
    // The listing must merge the ordinary fields with the map entries in order of number: 1 and 4
    // are the ordinary fields, 2 and 3 the weak ones. The weak fields were filled in the order 3,
    // 2.
    EXPECT_EQ(WeakListedNumbers(*m), (std::vector<int>{1, 2, 3, 4}));
    // Both sub-messages are of the same type with one value set, so the size of sub2 stands for
    // either. Each entry adds 24 bytes on top of its sub-message.
    EXPECT_EQ(m->SpaceUsedLong(),
              sizeof(Weakling) + 2 * (sub2->SpaceUsedLong() + 24));

    // Releasing takes the entry out of the map; the field's own slot is never touched.
    msg::Message* released = r.UnsafeArenaReleaseMessage(m, w3);
    EXPECT_EQ(released, sub3);
    EXPECT_FALSE(r.HasField(*m, w3));
    EXPECT_EQ(m->weak().Get(w3), nullptr);
    EXPECT_EQ(&r.GetMessage(*m, w2), sub2);
    // The entry is gone, so a second release finds nothing and gives null instead of the same
    // pointer again.
    EXPECT_EQ(r.UnsafeArenaReleaseMessage(m, w3), nullptr);
    // Only the released heap object belongs to the test; on the arena it is freed with the arena.
    if (!on_arena) delete released;

    r.ClearField(m, w2);
    EXPECT_FALSE(r.HasField(*m, w2));
    EXPECT_EQ(WeakListedNumbers(*m), (std::vector<int>{1, 4}));
    if (!on_arena) delete m;
  }
}

// The addresses are compared, so each call must return the message's own container and not a copy.
// The arguments after the field state what the caller expects it to hold: value type, string kind,
// where -1 asks for none, and message type.
TEST_CASE("GetRawRepeatedField and MutableRawRepeatedField give the field's container") {
  const Reflection& r = HolderReflection();
  Strings m;
  m.add_r_i32(1);
  EXPECT_EQ(r.GetRawRepeatedField(m, HolderField("r_i32"), FieldDescriptor::CPPTYPE_INT32, -1,
                                  nullptr),
            &m.r_i32());
  // Enum numbers are stored as int32: the writable form takes an int32 request.
  EXPECT_EQ(r.MutableRawRepeatedField(&m, HolderField("r_closed"), FieldDescriptor::CPPTYPE_INT32,
                                      -1, nullptr),
            m.mutable_r_closed());
  // Here the string kind is stated and agrees with the field. The misuse table below asks for
  // another kind on the same field.
  EXPECT_EQ(r.MutableRawRepeatedField(&m, HolderField("r_s"), FieldDescriptor::CPPTYPE_STRING,
                                      msg::FieldOptions_STRING, nullptr),
            m.mutable_r_s());
  EXPECT_EQ(r.GetRawRepeatedField(m, HolderField("r_leaf"), FieldDescriptor::CPPTYPE_MESSAGE, -1,
                                  SubLeaf::default_instance().GetDescriptor()),
            &m.r_leaf());
  // This call also accepts an int32 request for an enum field, as the writable form above does.
  EXPECT_EQ(r.RepeatedFieldData(&m, HolderField("r_closed"), FieldDescriptor::CPPTYPE_INT32,
                                nullptr),
            m.mutable_r_closed());
}

// One row of the misuse table. The misuse function runs in a child process, and each of the texts
// is searched for on its own, so their order in the output does not matter.
struct HolderMisuseCase {
  const char* name;
  std::function<void()> misuse;
  std::vector<std::string> texts;
};

TEST_CASE("Raw repeated, map and message misuse ends the process with its text (children)") {
  // The common start of the usage reports. Some methods appear in quotes in their report and
  // others do not, so the rows add the name exactly as it is printed.
  const std::string kHead =
      "Wire-format reflection usage error:\n  Method      : msg::Reflection::";
  const HolderMisuseCase cases[] = {
      {"GetRawRepeatedField int32 on an enum field",
       [] {
         // The reading form refuses int32 for an enum field, although the writable form takes it.
         // The two differ on this point, and callers that share code between them must allow for
         // it.
         Strings m;
         HolderReflection().GetRawRepeatedField(m, HolderField("r_closed"),
                                                 FieldDescriptor::CPPTYPE_INT32, -1, nullptr);
       },
       {kHead + "GetRawRepeatedField\n  Message type: rstrings.Strings\n"
                "  Field       : rstrings.Strings.r_closed\n"
                "  Problem     : Field is not the right type for this message:\n"
                "    Expected  : CPPTYPE_INT32\n    Field type: CPPTYPE_ENUM"}},
      {"MutableRawRepeatedField on a singular field",
       [] {
         Strings m;
         HolderReflection().MutableRawRepeatedField(&m, HolderField("plain_i32"),
                                                     FieldDescriptor::CPPTYPE_INT32, -1, nullptr);
       },
       {kHead + "\"MutableRawRepeatedField\"\n  Message type: rstrings.Strings\n"
                "  Field       : rstrings.Strings.plain_i32\n"
                "  Problem     : Field is singular; the method requires a repeated field."}},
      {"a string kind other than the field's",
       [] {
         // The field's own kind is 0 and the request is 1, which is where "(0 vs. 1)" in the
         // expected text comes from.
         Strings m;
         HolderReflection().MutableRawRepeatedField(&m, HolderField("r_s"),
                                                     FieldDescriptor::CPPTYPE_STRING,
                                                     msg::FieldOptions_CORD, nullptr);
       },
       {"Check failed: field->options().ctype() == ctype (0 vs. 1) subtype mismatch"}},
      {"a message type other than the field's",
       [] {
         Strings m;
         HolderReflection().MutableRawRepeatedField(
             &m, HolderField("r_leaf"), FieldDescriptor::CPPTYPE_MESSAGE, -1,
             Strings::default_instance().GetDescriptor());
       },
       {"Check failed: field->message_type() == desc (", "wrong submessage type"}},
      {"RepeatedFieldData with another value type",
       [] {
         // A double request matches neither the field's int32 type nor the one exception, int32
         // for an enum field, so both halves of the condition are false.
         Strings m;
         HolderReflection().RepeatedFieldData(&m, HolderField("r_i32"),
                                               FieldDescriptor::CPPTYPE_DOUBLE, nullptr);
       },
       {"Check failed: field->cpp_type() == cpp_type || (field->cpp_type() == "
        "FieldDescriptor::CPPTYPE_ENUM && cpp_type == FieldDescriptor::CPPTYPE_INT32) "
        "The type parameter T in RepeatedFieldRef<T> API doesn't match the actual field type "
        "(for enums T should be the generated enum type or int32_t)."}},
      {"RepeatedFieldData on a singular field",
       [] {
         Strings m;
         HolderReflection().RepeatedFieldData(&m, HolderField("plain_i32"),
                                               FieldDescriptor::CPPTYPE_INT32, nullptr);
       },
       {"Check failed: field->is_repeated()"}},
      {"LookupMapValue on a field that is not a map",
       [] {
         // The key is given a type and a value first, so the field is the only thing wrong with
         // this call.
         Strings m;
         msg::MapKey key;
         key.SetInt32Value(1);
         msg::MapValueConstRef value;
         HolderReflection().LookupMapValue(m, HolderField("r_leaf"), key, &value);
       },
       {kHead + "\"LookupMapValue\"\n  Message type: rstrings.Strings\n"
                "  Field       : rstrings.Strings.r_leaf\n"
                "  Problem     : Field is not a map field."}},
      {"MutableMapData on a field that is not a map",
       [] {
         // The report names GetMapData although MutableMapData was called, and the expected text
         // follows what is printed.
         Strings m;
         HolderReflection().MutableMapData(&m, HolderField("r_leaf"));
       },
       {kHead + "\"GetMapData\"\n  Message type: rstrings.Strings\n"
                "  Field       : rstrings.Strings.r_leaf\n"
                "  Problem     : Field is not a map field."}},
      {"GetMapData on a field that is not a map",
       [] {
         Strings m;
         HolderReflection().GetMapData(m, HolderField("leaf"));
       },
       {kHead + "\"GetMapData\"", "Field is not a map field."}},
      {"MutableMessageValue on an int32 value",
       [] {
         // The value is properly set up as an int32 that refers to local storage, so what fails is
         // the request for a message and not a missing type.
         int32_t storage = 4;
         msg::MapValueRef value;
         value.SetType(FieldDescriptor::CPPTYPE_INT32);
         value.SetValue(&storage);
         value.MutableMessageValue();
       },
       {"Wire-format map usage error:\nMapValueRef::MutableMessageValue type does not match\n"
        "  Expected : message\n  Actual   : int32"}},
      {"GetLazyField on a field that is not lazy",
       [] {
         Strings m;
         HolderReflection().GetLazyField(m, HolderField("leaf"));
       },
       {"Check failed: IsLazyField(field)"}},
      {"ReleaseMessage on a repeated field",
       [] {
         // The report names the method as ReleaseMessage, which is the text that
         // UnsafeArenaReleaseMessage passes to its check.
         Strings m;
         HolderReflection().UnsafeArenaReleaseMessage(&m, HolderField("r_leaf"));
       },
       {kHead + "ReleaseMessage\n", "Field is repeated; the method requires a singular field."}},
      {"UnsafeArenaSetAllocatedMessage on a string field",
       [] {
         // The sub-message is null, and the call must still fail: the field's type is checked
         // before null is treated as a request to clear.
         Strings m;
         HolderReflection().UnsafeArenaSetAllocatedMessage(&m, nullptr, HolderField("s"));
       },
       {kHead + "SetAllocatedMessage\n", "Expected  : CPPTYPE_MESSAGE"}},
  };
  // Each row gets a child of its own, because a misuse ends its process and the rows after it
  // would not run.
  for (const HolderMisuseCase& c : cases) {
    const std::string name = c.name;
    CAPTURE(name);
    const testing::ChildResult child = testing::RunInChild(c.misuse);
    CAPTURE(child.output);
    // The child must have ended by aborting. A misuse that merely prints its text and carries on
    // does not pass.
    EXPECT(child.Aborted());
    for (const std::string& text : c.texts) EXPECT(child.output.find(text) != std::string::npos);
  }
}

}  // namespace
