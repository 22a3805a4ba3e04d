/*
 * Checks string and enum access through msg::Reflection by writing a value through one interface,
 * reflection or the class's own accessors, and reading it back through the other. Small helpers
 * turn field names and extension numbers into descriptors, which the tests hand to the Reflection
 * object of rstrings::Strings. Two further helpers read message memory at schema offsets, to see
 * string storage state that the accessors hide. Within a test the steps build on each other, since
 * a later write often has to meet the storage or presence an earlier one left. Misuse that ends
 * the process runs in a child, and the parent judges it by the abort and the printed report.
 */
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/strings/cord.h"
#include "msg/arena.h"
#include "msg/descriptor.h"
#include "msg/internal/arena_string_ptr.h"
#include "msg/internal/string_piece_field.h"
#include "msg/reflection.h"
#include "msg/repeated_ptr_field.h"
#include "msg/testing/reflection_open.msg.h"
#include "msg/testing/reflection_strings.msg.h"
#include "net/msg/proto/descriptor.msg.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace {

using msg::FieldDescriptor;
using msg::Reflection;
using rstrings::Strings;

const Reflection& StringsReflection() { return *Strings::default_instance().GetReflection(); }

// The REQUIRE stops a test whose field name does not exist, so callers use the result without a
// null check.
const FieldDescriptor* StringsField(const char* name) {
  const FieldDescriptor* field =
      Strings::default_instance().GetDescriptor()->FindFieldByName(name);
  REQUIRE(field != nullptr);
  return field;
}

// Extensions are looked up by number through the reflection object, not by name in the message's
// descriptor. The tests use 100 for the singular string extension and 101 for the repeated one.
const FieldDescriptor* StringsExtension(int number) {
  const FieldDescriptor* field = StringsReflection().FindKnownExtensionByNumber(number);
  REQUIRE(field != nullptr);
  return field;
}

// The donation word of `m`'s inlined string fields.
uint32_t DonationWord(const Strings& m) {
  // The schema gives a byte offset from the start of the message, hence the cast to char pointer
  // before the addition. One 32-bit word is read, so a bit tested against the result must have an
  // index below 32.
  return *reinterpret_cast<const uint32_t*>(
      reinterpret_cast<const char*>(&m) +
      StringsReflection().schema().inlined_string_donated_offset);
}

// One singular string field: its class accessors, its default, and whether the reference
// getter must fill the caller's scratch (Cord and string-piece storage only).
struct StringCase {
  // The entries in SingularStringCases fill these members by position, so reordering them means
  // reordering every row there.
  const char* field;
  std::function<std::string(const Strings&)> get;
  std::function<void(Strings*, std::string_view)> set;
  // What the getters must return while the field is absent, both before the first write and after
  // ClearField.
  std::string declared_default;
  bool uses_scratch;
};

// Each accessor pair is wrapped to take and return plain string types, so that one loop can drive
// fields whose real types differ. A new row is put through the whole sequence of the test below
// without further code.
std::vector<StringCase> SingularStringCases() {
  return {
      {"s", [](const Strings& m) { return m.s(); },
       [](Strings* m, std::string_view v) { m->set_s(v); }, "dflt", false},
      {"b", [](const Strings& m) { return m.b(); },
       [](Strings* m, std::string_view v) { m->set_b(v); }, "", false},
      {"inl", [](const Strings& m) { return m.inl(); },
       [](Strings* m, std::string_view v) { m->set_inl(v); }, "", false},
      {"cord", [](const Strings& m) { return std::string(m.cord()); },
       [](Strings* m, std::string_view v) { m->set_cord(core::Cord(v)); }, "", true},
      {"piece", [](const Strings& m) { return std::string(m.piece()); },
       [](Strings* m, std::string_view v) { m->set_piece(v); }, "", true},
      {"sp_s", [](const Strings& m) { return m.sp_s(); },
       [](Strings* m, std::string_view v) { m->set_sp_s(v); }, "", false},
      {"sp_cord", [](const Strings& m) { return std::string(m.sp_cord()); },
       [](Strings* m, std::string_view v) { m->set_sp_cord(core::Cord(v)); }, "", true},
      {"sp_piece", [](const Strings& m) { return std::string(m.sp_piece()); },
       [](Strings* m, std::string_view v) { m->set_sp_piece(v); }, "", true},
      {"o_s", [](const Strings& m) { return m.o_s(); },
       [](Strings* m, std::string_view v) { m->set_o_s(v); }, "", false},
      {"o_cord", [](const Strings& m) { return std::string(m.o_cord()); },
       [](Strings* m, std::string_view v) { m->set_o_cord(core::Cord(v)); }, "", true},
      {"o_piece", [](const Strings& m) { return std::string(m.o_piece()); },
       [](Strings* m, std::string_view v) { m->set_o_piece(v); }, "", true},
  };
}

TEST_CASE("Reflection strings agree with the class's accessors for every storage kind") {
  const Reflection& r = StringsReflection();
  // Longer than any in-object string buffer, so that heap and arena storage are exercised.
  const std::string kLong = "a value long enough to need storage of its own: 0123456789";
  // Differs from the first value, so a second set that was silently ignored would show up as the
  // old text.
  const std::string kOther = "another value, set through a cord rather than a string ...";
  for (const bool on_arena : {false, true}) {
    for (const StringCase& c : SingularStringCases()) {
      CAPTURE(c.field);
      CAPTURE(on_arena);
      const FieldDescriptor* field = StringsField(c.field);
      msg::Arena arena;
      // With a null arena the message is on the heap and the loop body must delete it. Otherwise
      // it belongs to the arena declared just above, and a delete would free it twice.
      Strings* m = msg::Arena::Create<Strings>(on_arena ? &arena : nullptr,
                                               on_arena ? &arena : nullptr);
      // Another member of the oneof is set first, so that a oneof member is switched in.
      m->set_o_i32(3);

      std::string scratch;
      // For the o_ fields this also shows that presence follows the active member: the oneof is
      // occupied by o_i32, yet the string member counts as absent and reads as its default.
      EXPECT_FALSE(r.HasField(*m, field));
      EXPECT_EQ(r.GetString(*m, field), c.declared_default);
      EXPECT_EQ(std::string(r.GetCord(*m, field)), c.declared_default);

      r.SetString(m, field, kLong);
      EXPECT(r.HasField(*m, field));
      EXPECT_EQ(c.get(*m), kLong);
      EXPECT_EQ(r.GetString(*m, field), kLong);
      EXPECT_EQ(std::string(r.GetCord(*m, field)), kLong);
      // The returned reference is either the message's own string or the caller's scratch, and
      // comparing addresses tells which. The stored value is not empty, so a scratch that is still
      // empty proves it was left alone.
      const std::string& ref = r.GetStringReference(*m, field, &scratch);
      EXPECT_EQ(ref, kLong);
      EXPECT_EQ(&ref == &scratch, c.uses_scratch);
      EXPECT_EQ(scratch.empty(), !c.uses_scratch);

      r.SetString(m, field, core::Cord(kOther));
      EXPECT_EQ(c.get(*m), kOther);
      EXPECT_EQ(r.GetString(*m, field), kOther);

      // The opposite direction: a write by the class's setter has to be visible to reflection,
      // over a value that reflection itself stored.
      c.set(m, kLong + "!");
      EXPECT_EQ(r.GetString(*m, field), kLong + "!");

      // An empty value that was set must read as empty and not as the default. The field s shows
      // the difference: here it gives an empty string, but after the ClearField below it gives
      // "dflt" again.
      r.SetString(m, field, std::string());
      EXPECT_EQ(c.get(*m), "");
      EXPECT_EQ(r.GetString(*m, field), "");

      r.ClearField(m, field);
      EXPECT_FALSE(r.HasField(*m, field));
      EXPECT_EQ(r.GetString(*m, field), c.declared_default);
      if (!on_arena) delete m;
    }
  }
}

// The form the string of plain field `field` of `m` is in (see ArenaStringPtr).
msg::internal::ArenaStringPtr::Tag StringTag(const Strings& m, const FieldDescriptor* field) {
  // Reinterprets the bytes at the field's offset, so it is valid just for fields stored as an
  // ArenaStringPtr. The tests call it for s and b; passing a cord, string-piece or inlined field
  // would read unrelated bytes as a tag.
  return reinterpret_cast<const msg::internal::ArenaStringPtr*>(
             reinterpret_cast<const char*>(&m) + StringsReflection().schema().GetFieldOffset(field))
      ->tag();
}

TEST_CASE("Reflection SetString over a string the field holds: every form, presence after a clear") {
  using Tag = msg::internal::ArenaStringPtr::Tag;
  const Reflection& r = StringsReflection();
  const std::string kLong = "a value long enough to need storage of its own: 0123456789";
  for (const bool on_arena : {false, true}) {
    for (const std::string_view name : {"s", "b"}) {
      CAPTURE(name);
      CAPTURE(on_arena);
      // StringsField takes a C string and a string_view does not promise a terminator, so the name
      // is mapped back to a literal. Any name but "s" is treated as "b", here and in the accessors
      // below.
      const FieldDescriptor* field = StringsField(name == "s" ? "s" : "b");
      // Never written in this test, so it can reveal a set that marks the wrong field present.
      const FieldDescriptor* other = StringsField(name == "s" ? "b" : "s");
      const auto get = [&](const Strings& m) { return name == "s" ? m.s() : m.b(); };
      msg::Arena arena;
      Strings* m = msg::Arena::Create<Strings>(on_arena ? &arena : nullptr,
                                               on_arena ? &arena : nullptr);
      // The class's setter leaves a heap string, or on an arena the fixed form (characters
      // beside the object, never grown in place).
      name == "s" ? m->set_s("class") : m->set_b("class");
      // Pins the starting form. If the class's setter left another form, the loop below would no
      // longer test the change from a fixed string to a mutable one.
      REQUIRE(StringTag(*m, field) == (on_arena ? Tag::kFixed : Tag::kHeap));
      // Short, long, short: the string first has to grow and then take a smaller value without
      // leftover characters. On an arena the first set moves it from kFixed to kMutableArena,
      // where it stays; on the heap the tag is kHeap throughout.
      for (const std::string& value : {std::string("beta"), kLong, std::string("gamma")}) {
        r.SetString(m, field, value);
        EXPECT_EQ(get(*m), value);
        EXPECT_EQ(r.GetString(*m, field), value);
        EXPECT_EQ(StringTag(*m, field), on_arena ? Tag::kMutableArena : Tag::kHeap);
      }
      // The class's Clear keeps the string and drops presence: a set marks it present again.
      for (const std::string& value : {std::string("delta"), kLong, std::string()}) {
        m->Clear();
        EXPECT_FALSE(r.HasField(*m, field));
        REQUIRE(StringTag(*m, field) == (on_arena ? Tag::kMutableArena : Tag::kHeap));
        // The last value is empty, which is also what the string holds after Clear. Presence must
        // come from the call itself and not from a change in the characters.
        r.SetString(m, field, value);
        EXPECT(r.HasField(*m, field));
        EXPECT_EQ(get(*m), value);
      }
      EXPECT_FALSE(r.HasField(*m, other));
      if (!on_arena) delete m;
    }
  }
}

TEST_CASE("SetString after a field's first write: extensions and other types' fields still checked") {
  const Reflection& r = StringsReflection();
  const FieldDescriptor* b = StringsField("b");
  // The field of another type at b's index in its own type.
  const FieldDescriptor* foreign = rstrings::Leaf::default_instance().GetDescriptor()->field(
      b->index());
  // The foreign field is a string too, so a check of the value type would let it through. That
  // leaves the owning message type as the reason for the failure expected below.
  REQUIRE(foreign->cpp_type() == FieldDescriptor::CPPTYPE_STRING);
  // Two writes put b past its first write before another descriptor is passed to the same
  // Reflection object.
  const auto write_b_twice = [&](Strings* m) {
    r.SetString(m, b, std::string("first"));
    r.SetString(m, b, std::string("second"));
  };
  Strings m;
  write_b_twice(&m);
  EXPECT_EQ(m.b(), "second");
  // The extension must go to the extension set and leave b alone, which is why b is read again
  // afterwards.
  r.SetString(&m, StringsExtension(100), std::string("in the extension set"));
  EXPECT_EQ(r.GetString(m, StringsExtension(100)), "in the extension set");
  EXPECT_EQ(m.b(), "second");

  // The foreign write has to abort, so it happens in a child process with a message of its own,
  // and this process goes on to examine the output.
  const testing::ChildResult child = testing::RunInChild([&] {
    Strings held;
    write_b_twice(&held);
    r.SetString(&held, foreign, std::string("foreign"));
  });
  CAPTURE(child.output);
  EXPECT(child.Aborted());
  // The report must name both sides of the mismatch: the message type the reflection serves and
  // the full name of the field it was given, which belongs to Leaf.
  EXPECT(child.output.find("SetString\n  Message type: rstrings.Strings\n  Field       : "
                           "rstrings.Leaf.s\n  Problem     : Field does not match message type.") !=
         std::string::npos);
}

TEST_CASE("Reflection string split fields write the message's own part, never the default's") {
  const Reflection& r = StringsReflection();
  Strings m;
  r.SetString(&m, StringsField("sp_s"), std::string("split value"));
  r.SetString(&m, StringsField("sp_cord"), core::Cord("split cord"));
  EXPECT_EQ(m.sp_s(), "split value");
  EXPECT_EQ(std::string(m.sp_cord()), "split cord");
  // Reading the value back through m is not enough: had the write landed in storage shared with
  // the default instance, m could still read correctly. Checking the default instance rules that
  // out.
  EXPECT_EQ(Strings::default_instance().sp_s(), "");
  EXPECT(Strings::default_instance().sp_cord().empty());
}

TEST_CASE("Reflection Cord oneof member: a new cord when switched in, reused by a second set") {
  const Reflection& r = StringsReflection();
  const FieldDescriptor* o_cord = StringsField("o_cord");
  for (const bool on_arena : {false, true}) {
    CAPTURE(on_arena);
    msg::Arena arena;
    Strings* m = msg::Arena::Create<Strings>(on_arena ? &arena : nullptr,
                                             on_arena ? &arena : nullptr);
    // Gives the oneof an active member that owns heap memory, so the switch to o_cord has
    // something to release.
    m->set_o_s("a heap string the switch must free, longer than the inline buffer");
    r.SetString(m, o_cord, std::string("first"));
    EXPECT_EQ(m->kind_case(), 11u);
    // Keeps the address of the active cord, so the next set can be shown to assign to the same
    // object. The pointer must not be used once the oneof switches to another member.
    const core::Cord* cord = &m->o_cord();
    r.SetString(m, o_cord, core::Cord("second"));
    EXPECT_EQ(&m->o_cord(), cord);
    EXPECT_EQ(std::string(m->o_cord()), "second");
    // Switching away frees the cord on the heap (the sanitizer run sees a leak otherwise).
    r.SetString(m, StringsField("o_piece"), std::string("piece"));
    EXPECT_EQ(m->kind_case(), 12u);
    // Reading a member that is no longer active must give its default, not interpret the string
    // piece now stored in the oneof as a cord.
    EXPECT_EQ(r.GetString(*m, o_cord), "");
    if (!on_arena) delete m;
  }
}

TEST_CASE("Reflection SetString on an inlined field: a cord ends donation, a string keeps it") {
  const Reflection& r = StringsReflection();
  const FieldDescriptor* inl = StringsField("inl");
  // The schema maps the field's index to a bit position in the donation word. A table entry of 3,
  // for example, gives the mask 8.
  const uint32_t bit = 1u << r.schema().inlined_string_indices[inl->index()];
  msg::Arena arena;
  Strings* m = msg::Arena::Create<Strings>(&arena, &arena);
  // The rest of the test depends on starting out donated. The message is therefore made on an
  // arena, and the test stops here if the bit is clear.
  REQUIRE((DonationWord(*m) & bit) != 0);
  r.SetString(m, inl, std::string("a donated value that outgrows the inline buffer"));
  EXPECT((DonationWord(*m) & bit) != 0);
  EXPECT_EQ(m->inl(), "a donated value that outgrows the inline buffer");
  // The cord's text ends up in a heap buffer the message owns. A bit left set would still mark the
  // string as donated, and the message would not free that buffer.
  r.SetString(m, inl, core::Cord("a heap value moved in, which the message must now free"));
  EXPECT((DonationWord(*m) & bit) == 0);
  EXPECT_EQ(m->inl(), "a heap value moved in, which the message must now free");
  // No longer donated: a later string set assigns in place.
  r.SetString(m, inl, std::string("short"));
  EXPECT((DonationWord(*m) & bit) == 0);
  EXPECT_EQ(m->inl(), "short");
}

TEST_CASE("Reflection repeated strings: add, read and reuse for every ctype") {
  const Reflection& r = StringsReflection();
  // Has no setter, unlike StringCase, because the elements are added through reflection and the
  // class's accessors are used just to read them back.
  struct RepeatedCase {
    const char* field;
    std::function<std::string(const Strings&, int)> get;
    bool uses_scratch;
  };
  const RepeatedCase cases[] = {
      {"r_s", [](const Strings& m, int i) { return m.r_s(i); }, false},
      {"r_cord", [](const Strings& m, int i) { return std::string(m.r_cord(i)); }, true},
      {"r_piece", [](const Strings& m, int i) { return std::string(m.r_piece(i)); }, true},
  };
  for (const bool on_arena : {false, true}) {
    for (const RepeatedCase& c : cases) {
      CAPTURE(c.field);
      CAPTURE(on_arena);
      const FieldDescriptor* field = StringsField(c.field);
      msg::Arena arena;
      Strings* m = msg::Arena::Create<Strings>(on_arena ? &arena : nullptr,
                                               on_arena ? &arena : nullptr);
      // Adds one element from a string and one from a cord, so both entry points append to the
      // same field and the order of the indices can be checked.
      r.AddString(m, field, std::string("zero, a string long enough for the heap ......"));
      r.AddStringFromCord(m, field, core::Cord("one"));
      EXPECT_EQ(r.FieldSize(*m, field), 2);
      EXPECT_EQ(c.get(*m, 0), "zero, a string long enough for the heap ......");
      EXPECT_EQ(c.get(*m, 1), "one");
      EXPECT_EQ(r.GetRepeatedString(*m, field, 1), "one");
      EXPECT_EQ(std::string(r.GetRepeatedStringAsCord(*m, field, 0)),
                "zero, a string long enough for the heap ......");
      std::string scratch;
      const std::string& ref = r.GetRepeatedStringReference(*m, field, 1, &scratch);
      EXPECT_EQ(ref, "one");
      // The same rule as for singular fields: plain strings are returned by reference from the
      // message, while cords and string pieces are copied into the scratch.
      EXPECT_EQ(&ref == &scratch, c.uses_scratch);

      r.ClearField(m, field);
      EXPECT_EQ(r.FieldSize(*m, field), 0);
      // Adds after a clear, where an old element may be reused. The long text of the former
      // element 0 must not show through, and the size must count from zero again.
      r.AddStringFromCord(m, field, core::Cord("again"));
      EXPECT_EQ(r.FieldSize(*m, field), 1);
      EXPECT_EQ(c.get(*m, 0), "again");
      if (!on_arena) delete m;
    }
  }
}

TEST_CASE("Reflection string-piece elements: clearing frees their buffers, the next add reuses one") {
  const Reflection& r = StringsReflection();
  const FieldDescriptor* field = StringsField("r_piece");
  Strings m;
  // Looks past the accessors at the element objects themselves. The cast holds because r_piece
  // stores StringPieceField elements, and the C++ type and ctype passed along describe that same
  // storage. The reference is to the live field, so later sizes and elements show through it.
  const auto& pieces = *static_cast<const msg::RepeatedPtrField<msg::internal::StringPieceField>*>(
      r.GetRawRepeatedField(m, field, FieldDescriptor::CPPTYPE_STRING,
                            msg::FieldOptions_STRING_PIECE, nullptr));
  r.AddString(&m, field, std::string("element bytes"));
  // This pointer is read again after ClearField, which is valid because clearing a repeated
  // pointer field keeps its element objects for reuse.
  const msg::internal::StringPieceField* first = &pieces.Get(0);
  const size_t buffer = first->buffer_capacity();
  REQUIRE(buffer > 0);
  // Must be measured before the clear: the drop is then expected to equal the buffer's capacity
  // exactly, which shows that the buffer went and the element stayed.
  const size_t used = m.SpaceUsedLong();
  r.ClearField(&m, field);
  EXPECT_EQ(pieces.size(), 0);
  // The element stays allocated; its heap buffer is freed.
  EXPECT_EQ(first->buffer_capacity(), 0u);
  EXPECT_EQ(m.SpaceUsedLong(), used - buffer);
  r.AddStringFromCord(&m, field, core::Cord("reused"));
  // An equal address proves that the add took the cleared element instead of allocating a new one.
  EXPECT_EQ(&pieces.Get(0), first);
  EXPECT_EQ(std::string(m.r_piece(0)), "reused");
}

TEST_CASE("Reflection string extensions live in the extension set") {
  const Reflection& r = StringsReflection();
  const FieldDescriptor* ext_s = StringsExtension(100);
  const FieldDescriptor* ext_r_s = StringsExtension(101);
  Strings m;
  std::string scratch;
  EXPECT_EQ(r.GetString(m, ext_s), "");
  r.SetString(&m, ext_s, core::Cord("from a cord"));
  EXPECT(r.HasField(m, ext_s));
  EXPECT_EQ(m.GetExtension(rstrings::ext_s), "from a cord");
  // Equal addresses show that the string inside the extension set is handed out directly, without
  // a copy into the scratch.
  EXPECT_EQ(&r.GetStringReference(m, ext_s, &scratch), &m.GetExtension(rstrings::ext_s));
  r.AddString(&m, ext_r_s, std::string("x"));
  r.AddStringFromCord(&m, ext_r_s, core::Cord("y"));
  EXPECT_EQ(r.FieldSize(m, ext_r_s), 2);
  EXPECT_EQ(r.GetRepeatedString(m, ext_r_s, 1), "y");
}

// ---- Enums. ----

TEST_CASE("SetEnumValue on a closed enum sends undeclared numbers to the unknown fields") {
  const Reflection& r = StringsReflection();
  const FieldDescriptor* closed = StringsField("closed");
  struct EnumCase {
    int value;
    // Whether the field itself takes the number. If false, the number must appear as an unknown
    // field instead.
    bool stored;
    // The varint expected in the unknown field; not consulted for a value that is stored.
    uint64_t unknown;
  };
  // A negative enum number is sign-extended to 64 bits before it becomes a varint, so -1 is
  // expected as a word with all bits set.
  const EnumCase cases[] = {
      {1, true, 0},
      {5, false, 5},
      {-1, false, ~uint64_t{0}},
  };
  for (const EnumCase& c : cases) {
    CAPTURE(c.value);
    // Runs with the field absent and with it already set, because a diverted number must leave
    // both presence and the current value as they were.
    for (const bool was_set : {false, true}) {
      CAPTURE(was_set);
      Strings m;
      if (was_set) m.set_closed(rstrings::CLOSED_ZERO);
      r.SetEnumValue(&m, closed, c.value);
      if (c.stored) {
        EXPECT(m.has_closed());
        EXPECT_EQ(static_cast<int>(m.closed()), c.value);
        EXPECT_EQ(m.unknown_fields().field_count(), 0);
        continue;
      }
      EXPECT_EQ(m.has_closed(), was_set);
      // Zero in both runs, for different reasons: the default when the field is absent,
      // CLOSED_ZERO when it was set beforehand.
      EXPECT_EQ(static_cast<int>(m.closed()), 0);
      REQUIRE_EQ(m.unknown_fields().field_count(), 1);
      const msg::UnknownField& unknown = m.unknown_fields().field(0);
      EXPECT_EQ(unknown.number(), closed->number());
      EXPECT_EQ(unknown.type(), msg::UnknownField::kVarint);
      EXPECT_EQ(unknown.varint(), c.unknown);
      // The field's two-byte tag and the value's varint: ten bytes for a negative number.
      std::string wire;
      REQUIRE(m.unknown_fields().SerializeToString(&wire));
      // A varint carries seven bits per byte, so 64 significant bits need ten bytes. The value 5
      // gives 2 + 1 = 3 bytes and -1 gives 2 + 10 = 12.
      EXPECT_EQ(wire.size(), 2u + (c.value < 0 ? 10u : 1u));
    }
  }
}

TEST_CASE("AddEnumValue on a closed repeated enum diverts undeclared numbers too") {
  const Reflection& r = StringsReflection();
  const FieldDescriptor* r_closed = StringsField("r_closed");
  Strings m;
  // The declared number 1 becomes element 0. The undeclared 7 adds no element, not even a
  // placeholder, so the size stays 1.
  r.AddEnumValue(&m, r_closed, 1);
  r.AddEnumValue(&m, r_closed, 7);
  EXPECT_EQ(m.r_closed_size(), 1);
  EXPECT_EQ(r.GetRepeatedEnumValue(m, r_closed, 0), 1);
  EXPECT_EQ(r.GetRepeatedEnum(m, r_closed, 0)->name(), "CLOSED_ONE");
  REQUIRE_EQ(m.unknown_fields().field_count(), 1);
  EXPECT_EQ(m.unknown_fields().field(0).varint(), 7u);
}

TEST_CASE("Open enums store any number: proto3 files and cc_open_enum fields") {
  const Reflection& r = StringsReflection();
  Strings m;
  // The same number 5 that the closed field of this message diverts is stored here, so the choice
  // is made per field and not per message type.
  r.SetEnumValue(&m, StringsField("open"), 5);
  EXPECT_EQ(static_cast<int>(m.open()), 5);
  EXPECT_EQ(r.GetEnumValue(m, StringsField("open")), 5);
  EXPECT_EQ(m.unknown_fields().field_count(), 0);

  ropen::Opens o;
  // Opens is a different message type and needs its own Reflection object; the one for Strings
  // would reject its fields.
  const Reflection& ro = *o.GetReflection();
  const FieldDescriptor* open = o.GetDescriptor()->FindFieldByName("open");
  const FieldDescriptor* r_open = o.GetDescriptor()->FindFieldByName("r_open");
  ro.SetEnumValue(&o, open, 5);
  ro.AddEnumValue(&o, r_open, -3);
  EXPECT_EQ(static_cast<int>(o.open()), 5);
  EXPECT_EQ(ro.GetEnum(o, open)->number(), 5);
  EXPECT_EQ(ro.GetRepeatedEnumValue(o, r_open, 0), -3);
  EXPECT_EQ(o.unknown_fields().field_count(), 0);
}

TEST_CASE("SetEnum and AddEnum store a value of the field's enum type") {
  const Reflection& r = StringsReflection();
  const msg::EnumDescriptor* closed_type = rstrings::Closed_descriptor();
  Strings m;
  r.SetEnum(&m, StringsField("closed"), closed_type->FindValueByNumber(1));
  r.AddEnum(&m, StringsField("r_closed"), closed_type->FindValueByNumber(0));
  EXPECT_EQ(m.closed(), rstrings::CLOSED_ONE);
  // Compares descriptor pointers, so GetEnum must return the very object that the enum's
  // descriptor hands out, not an equal copy.
  EXPECT_EQ(r.GetEnum(m, StringsField("closed")), closed_type->FindValueByNumber(1));
  EXPECT_EQ(m.r_closed_size(), 1);
  EXPECT_EQ(r.GetEnumValue(Strings::default_instance(), StringsField("closed")), 0);
}

struct EnumMisuseCase {
  const char* name;
  std::function<void()> misuse;
  // Fragments that must all occur in the child's output. Some cases give the full report, others
  // just the method name and the problem line.
  std::vector<std::string> texts;
};

TEST_CASE("Enum reflection misuse ends the process with its report (children)") {
  // The common start of the reports. It ends right before the method name, so each case appends
  // its own.
  const std::string kHead =
      "Wire-format reflection usage error:\n  Method      : msg::Reflection::";
  const EnumMisuseCase cases[] = {
      {"AddEnumValue on an int32 field",
       [] {
         Strings m;
         // The call is AddEnumValue but the expected report names AddEnum. The line break after
         // the name in the expected text makes that an exact match.
         StringsReflection().AddEnumValue(&m, StringsField("r_i32"), 1);
       },
       {kHead + "AddEnum\n  Message type: rstrings.Strings\n  Field       : rstrings.Strings.r_i32\n"
                "  Problem     : Field is not the right type for this message:\n"
                "    Expected  : CPPTYPE_ENUM\n    Field type: CPPTYPE_INT32"}},
      {"a value of another enum",
       [] {
         Strings m;
         // The number 0 is declared in Closed as well, so the call can be refused just because the
         // value descriptor belongs to another enum.
         StringsReflection().SetEnum(&m, StringsField("closed"),
                                     rstrings::Other_descriptor()->FindValueByNumber(0));
       },
       {kHead + "SetEnum\n  Message type: rstrings.Strings\n  Field       : rstrings.Strings.closed\n"
                "  Problem     : Enum value did not match field type:\n"
                "    Expected  : rstrings.Closed\n    Actual    : rstrings.OTHER_ZERO"}},
      {"AddEnum with a value of another enum",
       [] {
         Strings m;
         StringsReflection().AddEnum(&m, StringsField("r_closed"),
                                     rstrings::Other_descriptor()->FindValueByNumber(0));
       },
       {"AddEnum", "Enum value did not match field type"}},
      {"SetEnum with a field of another message",
       [] {
         Strings m;
         const FieldDescriptor* foreign =
             ropen::Opens::default_instance().GetDescriptor()->FindFieldByName("open");
         // The value comes from the foreign field's own enum type, so value and field fit together
         // and the mismatch with the message type is what gets reported.
         StringsReflection().SetEnum(&m, foreign, foreign->enum_type()->FindValueByNumber(1));
       },
       {kHead + "SetEnum\n  Message type: rstrings.Strings\n  Field       : ropen.Opens.open\n"
                "  Problem     : Field does not match message type."}},
      {"AddEnum on a singular field",
       [] {
         Strings m;
         // The value has the right enum type, which leaves the singular field as the one mistake
         // in the call.
         StringsReflection().AddEnum(&m, StringsField("closed"),
                                     rstrings::Closed_descriptor()->FindValueByNumber(1));
       },
       {"AddEnum", "Field is singular; the method requires a repeated field."}},
      {"SetString on an enum field",
       [] {
         Strings m;
         StringsReflection().SetString(&m, StringsField("closed"), std::string("x"));
       },
       {"SetString", "Expected  : CPPTYPE_STRING\n    Field type: CPPTYPE_ENUM"}},
  };
  for (const EnumMisuseCase& c : cases) {
    const std::string name = c.name;
    CAPTURE(name);
    // Each misuse gets a child of its own, because the first abort would otherwise end the loop
    // before the remaining cases ran.
    const testing::ChildResult child = testing::RunInChild(c.misuse);
    CAPTURE(child.output);
    EXPECT(child.Aborted());
    for (const std::string& text : c.texts) EXPECT(child.output.find(text) != std::string::npos);
  }
}

}  // namespace
