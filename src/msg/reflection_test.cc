/*
 * Checks reflection against the typed accessors of the same messages: a value written one way must
 * be read back the other way, with matching presence and defaults. Small lookup helpers fetch
 * field descriptors and the list of present field numbers, and tables of lambdas run one sequence
 * of checks over many field types. Further cases cover oneofs, extensions, split storage, listing
 * order and memory accounting. Misuse is run in child processes, because a usage report ends the
 * process that makes it.
 */
#include "msg/reflection.h"

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "msg/descriptor.h"
#include "msg/internal/extension_set.h"
#include "msg/testing/reflection_bare.msg.h"
#include "msg/testing/reflection_fixture.h"
#include "msg/testing/reflection_types.msg.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace {

namespace rf = reflection_fixture;
using msg::FieldDescriptor;
using msg::Reflection;
using rtypes::Typed;

const msg::Descriptor* TypedType() { return Typed::default_instance().GetDescriptor(); }
const Reflection* TypedReflection() { return Typed::default_instance().GetReflection(); }

// A misspelled or removed field stops the test here instead of passing a null descriptor on to
// reflection.
const FieldDescriptor* TypedField(const char* name) {
  const FieldDescriptor* field = TypedType()->FindFieldByName(name);
  REQUIRE(field != nullptr);
  return field;
}

// Extensions are not found among the type's own fields, so the lookup goes to the generated pool
// by extended type and number.
const FieldDescriptor* TypedExtension(int number) {
  const FieldDescriptor* field =
      msg::DescriptorPool::generated_pool()->FindExtensionByNumber(TypedType(), number);
  REQUIRE(field != nullptr);
  return field;
}

// The numbers of the fields ListFields finds present in `m`.
std::vector<int> ListedNumbers(const msg::Message& m) {
  std::vector<const FieldDescriptor*> fields;
  // The order of ListFields is kept, so a comparison with an expected vector checks the order as
  // well as the set.
  m.GetReflection()->ListFields(m, &fields);
  std::vector<int> numbers;
  for (const FieldDescriptor* f : fields) {
    REQUIRE(f != nullptr);
    numbers.push_back(f->number());
  }
  return numbers;
}

// The address of the split part that `m` reads its split fields from.
const void* SplitPart(const Typed& m) {
  // The message holds one pointer to its split part at this offset. Equal addresses for two
  // messages mean that they share the part.
  return *reinterpret_cast<const void* const*>(reinterpret_cast<const char*>(&m) +
                                                TypedReflection()->schema().split_offset);
}

// One singular field with a has-bit: a value written through reflection is seen by the class's
// accessors and the other way round, and ClearField gives back the declared default.
struct SingularCase {
  // Looked up by name when the case runs, and captured so that a failure tells which field it was.
  const char* field;
  std::function<void(const Reflection&, Typed*, const FieldDescriptor*)> reflect_set;
  // True only if the has-accessor reports the field and its value is the one written.
  std::function<bool(const Typed&)> accessor_holds;
  std::function<void(Typed*)> accessor_set;
  std::function<bool(const Reflection&, const Typed&, const FieldDescriptor*)> reflect_holds;
  // Compares with the default declared for the field, which need not be zero: i32 has 7.
  std::function<bool(const Reflection&, const Typed&, const FieldDescriptor*)> reflect_default;
};

// The name is used both as text for the lookup and as part of has_, set_ and the getter, while
// Family selects the Set and Get methods. The value is expanded in several places, so it must have
// no side effects, and a comma outside parentheses in an argument would split it in two.
#define RF_SINGULAR_CASE(name, Family, value, declared_default)                             \
  SingularCase {                                                                            \
#name,                                                                                    \
        [](const Reflection& r, Typed* m, const FieldDescriptor* f) {                     \
          r.Set##Family(m, f, value);                                                         \
        },                                                                                    \
        [](const Typed& m) { return m.has_##name() && m.name() == (value); },             \
        [](Typed* m) { m->set_##name(value); },                                           \
        [](const Reflection& r, const Typed& m, const FieldDescriptor* f) {               \
          return r.Get##Family(m, f) == (value);                                              \
        },                                                                                    \
        [](const Reflection& r, const Typed& m, const FieldDescriptor* f) {               \
          return r.Get##Family(m, f) == (declared_default);                                   \
        }, \
  }

TEST_CASE("Reflection scalars: get, set, has and clear agree with the class's accessors") {
  // The values sit at the edges of their types where that can show a mistake: negative numbers,
  // the smallest int64, all bits set, and only the top bit set. None equals its declared default,
  // so a setter that did nothing would be noticed.
  const std::vector<SingularCase> cases = {
      RF_SINGULAR_CASE(i32, Int32, int32_t{-5}, int32_t{7}),
      RF_SINGULAR_CASE(s32, Int32, int32_t{-2000000000}, int32_t{0}),
      RF_SINGULAR_CASE(sf32, Int32, int32_t{-1}, int32_t{0}),
      RF_SINGULAR_CASE(late, Int32, int32_t{16}, int32_t{0}),
      RF_SINGULAR_CASE(high, Int32, int32_t{200}, int32_t{0}),
      RF_SINGULAR_CASE(i64, Int64, int64_t{-(int64_t{1} << 40)}, int64_t{0}),
      RF_SINGULAR_CASE(s64, Int64, std::numeric_limits<int64_t>::min(), int64_t{0}),
      RF_SINGULAR_CASE(sf64, Int64, int64_t{3}, int64_t{0}),
      RF_SINGULAR_CASE(u32, UInt32, uint32_t{0xFFFFFFFF}, uint32_t{0}),
      RF_SINGULAR_CASE(f32, UInt32, uint32_t{0x80000000}, uint32_t{0}),
      RF_SINGULAR_CASE(u64, UInt64, ~uint64_t{0}, uint64_t{0}),
      RF_SINGULAR_CASE(f64, UInt64, uint64_t{1} << 63, uint64_t{0}),
      RF_SINGULAR_CASE(fl, Float, -1.5f, 0.0f),
      RF_SINGULAR_CASE(db, Double, 2.25, 0.0),
      RF_SINGULAR_CASE(b, Bool, true, false),
  };
  const Reflection& r = *TypedReflection();
  for (const SingularCase& c : cases) {
    CAPTURE(c.field);
    const FieldDescriptor* field = TypedField(c.field);
    // A fresh message for each direction, so a value left by the first half cannot satisfy the
    // second.
    Typed through_reflection;
    EXPECT_FALSE(r.HasField(through_reflection, field));
    // An absent field must still read as its declared default, before anything has been written.
    EXPECT(c.reflect_default(r, through_reflection, field));
    c.reflect_set(r, &through_reflection, field);
    EXPECT(c.accessor_holds(through_reflection));
    EXPECT(r.HasField(through_reflection, field));
    // Exactly the field's own has-bit is set.
    EXPECT_EQ(ListedNumbers(through_reflection), std::vector<int>{field->number()});

    Typed through_accessor;
    c.accessor_set(&through_accessor);
    EXPECT(c.reflect_holds(r, through_accessor, field));
    EXPECT(r.HasField(through_accessor, field));
    r.ClearField(&through_accessor, field);
    EXPECT_FALSE(r.HasField(through_accessor, field));
    // The list must be empty too, which shows that clearing left no other field marked present.
    EXPECT(ListedNumbers(through_accessor).empty());
    EXPECT(c.reflect_default(r, through_accessor, field));
  }
}

// These fields have no has-bit, so presence is worked out from the value. A test with != would
// call -0.0 absent because it compares equal to +0.0, hence the cases that differ in the sign bit
// alone.
TEST_CASE("Reflection presence without a has-bit: -0.0 and NaN present, +0.0 absent") {
  const Reflection& r = *rtypes::Bare::default_instance().GetReflection();
  const msg::Descriptor* type = rtypes::Bare::default_instance().GetDescriptor();
  const FieldDescriptor* bare_db = type->FindFieldByName("bare_db");
  const FieldDescriptor* bare_fl = type->FindFieldByName("bare_fl");
  REQUIRE(bare_db != nullptr);
  REQUIRE(bare_fl != nullptr);
  struct PresenceCase {
    double value;
    float float_value;
    bool present;
  };
  // 1e-40f is below the smallest normal float and still not zero, so it must count as present.
  const PresenceCase cases[] = {
      {0.0, 0.0f, false},
      {-0.0, -0.0f, true},
      {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<float>::quiet_NaN(), true},
      {1e-300, 1e-40f, true}};
  for (const PresenceCase& c : cases) {
    CAPTURE(c.value);
    rtypes::Bare m;
    r.SetDouble(&m, bare_db, c.value);
    r.SetFloat(&m, bare_fl, c.float_value);
    EXPECT_EQ(r.HasField(m, bare_db), c.present);
    EXPECT_EQ(r.HasField(m, bare_fl), c.present);
    // Comparing with == could not tell -0.0 from +0.0 and would fail for NaN, so the sign bit is
    // compared instead.
    EXPECT_EQ(std::signbit(m.bare_db()), std::signbit(c.value));
    EXPECT_EQ(std::signbit(m.bare_fl()), std::signbit(c.float_value));
    // The double and the float are either both listed or both left out.
    EXPECT_EQ(ListedNumbers(m).size(), c.present ? 2u : 0u);
    r.ClearField(&m, bare_db);
    EXPECT_FALSE(r.HasField(m, bare_db));
    // Clearing must store +0.0. For the -0.0 case a value that kept its sign would still count as
    // present.
    EXPECT_FALSE(std::signbit(m.bare_db()));
  }
}

TEST_CASE("Reflection presence without a has-bit: integers and bools present when not zero") {
  const rtypes::Bare& def = rtypes::Bare::default_instance();
  const Reflection& r = *def.GetReflection();
  const FieldDescriptor* i32 = def.GetDescriptor()->FindFieldByName("bare_i32");
  const FieldDescriptor* u64 = def.GetDescriptor()->FindFieldByName("bare_u64");
  const FieldDescriptor* b = def.GetDescriptor()->FindFieldByName("bare_b");
  rtypes::Bare m;
  // Storing zero explicitly leaves no trace: without a has-bit it looks the same as a field that
  // was not set.
  r.SetInt32(&m, i32, 0);
  r.SetUInt64(&m, u64, 0);
  r.SetBool(&m, b, false);
  EXPECT(ListedNumbers(m).empty());
  r.SetInt32(&m, i32, -1);
  // The low 32 bits of this value are zero, so a presence test that narrowed it to 32 bits would
  // miss it.
  m.set_bare_u64(uint64_t{1} << 63);
  r.SetBool(&m, b, true);
  EXPECT_EQ(m.bare_i32(), -1);
  EXPECT_EQ(r.GetUInt64(m, u64), uint64_t{1} << 63);
  EXPECT(m.bare_b());
  EXPECT_EQ(ListedNumbers(m), (std::vector<int>{3, 4, 5}));
  // Removes number 4 from the list and leaves its neighbours 3 and 5, so the clear touched just
  // one field.
  r.ClearField(&m, u64);
  EXPECT_EQ(m.bare_u64(), 0u);
  EXPECT_EQ(ListedNumbers(m), (std::vector<int>{3, 5}));
}

TEST_CASE("Reflection oneof members: declared default when unset, one member at a time") {
  const Reflection& r = *TypedReflection();
  const FieldDescriptor* o_i32 = TypedField("o_i32");
  const FieldDescriptor* o_db = TypedField("o_db");
  Typed m;
  // With the oneof unset the getter returns the declared default, 7, and not what the slot
  // contains.
  EXPECT_EQ(r.GetInt32(m, o_i32), 7);
  m.set_o_db(-1.0);  // the shared slot now holds a double's bytes
  // The getter has to look at the case word first. Reading the slot directly would return four
  // bytes of the double.
  EXPECT_EQ(r.GetInt32(m, o_i32), 7);
  EXPECT_EQ(r.GetDouble(m, o_db), -1.0);
  EXPECT(r.HasField(m, o_db));
  EXPECT_FALSE(r.HasField(m, o_i32));

  // Setting a member replaces the one that was active: the case word becomes 20, and o_db reads as
  // its default from then on.
  r.SetInt32(&m, o_i32, 42);
  EXPECT_EQ(m.choice_case(), 20u);
  EXPECT_EQ(m.o_i32(), 42);
  EXPECT_EQ(r.GetDouble(m, o_db), 0.0);
  EXPECT_EQ(ListedNumbers(m), std::vector<int>{20});
  // The other oneof (lower numbers, declared later) has a case word of its own.
  r.SetUInt64(&m, TypedField("o_u64"), 9);
  EXPECT_EQ(m.other_case(), 17u);
  EXPECT_EQ(m.o_u64(), 9u);
  EXPECT_EQ(m.choice_case(), 20u);
  // o_b belongs to the same oneof as o_u64, so it displaces the 9. The i32 in the other oneof
  // keeps its 42.
  m.set_o_b(true);
  EXPECT(r.GetBool(m, TypedField("o_b")));
  EXPECT_EQ(r.GetUInt64(m, TypedField("o_u64")), 0u);
  EXPECT_EQ(r.GetInt32(m, o_i32), 42);
  m.clear_other();
  // Clearing the member that is not set changes nothing; clearing the set one empties the oneof.
  r.ClearField(&m, o_db);
  EXPECT_EQ(m.choice_case(), 20u);
  r.ClearField(&m, o_i32);
  EXPECT_EQ(m.choice_case(), 0u);
  EXPECT_EQ(r.GetInt32(m, o_i32), 7);
}

// Fills, reads, shortens and clears one repeated field after another in the same message. Since
// each case ends with its field empty, the message must be empty again at the end.
TEST_CASE("Reflection repeated scalars: add, get, size, remove and clear agree with the class") {
  const Reflection& r = *TypedReflection();
  Typed m;
  struct RepeatedCase {
    const char* field;
    std::function<void(Typed*, const FieldDescriptor*, int)> add;            // adds element i
    std::function<bool(const Typed&, const FieldDescriptor*, int)> matches;  // element i
    std::function<int(const Typed&)> accessor_size;
  };
  // The lambdas hold r by reference, so the table may not outlive this test's scope. Elements are
  // computed from their index, which lets matches check a position without a stored copy. The
  // float values are multiples of 0.5 or 0.25 and therefore exact, so == is enough.
  const RepeatedCase cases[] = {
      {"r_i32", [&](Typed* t, const FieldDescriptor* f, int i) { r.AddInt32(t, f, -i); },
       [&](const Typed& t, const FieldDescriptor* f, int i) {
         return r.GetRepeatedInt32(t, f, i) == -i && t.r_i32().Get(i) == -i;
       },
       [](const Typed& t) { return t.r_i32().size(); }},
      {"r_i64",
       [&](Typed* t, const FieldDescriptor* f, int i) { r.AddInt64(t, f, int64_t{i} << 40); },
       [&](const Typed& t, const FieldDescriptor* f, int i) {
         return r.GetRepeatedInt64(t, f, i) == int64_t{i} << 40 && t.r_i64().Get(i) == int64_t{i}
                                                                                           << 40;
       },
       [](const Typed& t) { return t.r_i64().size(); }},
      {"r_u32",
       [&](Typed* t, const FieldDescriptor* f, int i) { r.AddUInt32(t, f, 0xFFFFFFF0u + i); },
       [&](const Typed& t, const FieldDescriptor* f, int i) {
         // The unsigned sum wraps on purpose: element 15 is 0xFFFFFFFF and element 16 is 0. Both
         // sides of the comparison wrap alike.
         return r.GetRepeatedUInt32(t, f, i) == 0xFFFFFFF0u + i &&
                t.r_u32().Get(i) == 0xFFFFFFF0u + i;
       },
       [](const Typed& t) { return t.r_u32().size(); }},
      {"r_u64",
       [&](Typed* t, const FieldDescriptor* f, int i) { r.AddUInt64(t, f, ~uint64_t(i)); },
       [&](const Typed& t, const FieldDescriptor* f, int i) {
         return r.GetRepeatedUInt64(t, f, i) == ~uint64_t(i) && t.r_u64().Get(i) == ~uint64_t(i);
       },
       [](const Typed& t) { return t.r_u64().size(); }},
      {"r_fl", [&](Typed* t, const FieldDescriptor* f, int i) { r.AddFloat(t, f, i + 0.5f); },
       [&](const Typed& t, const FieldDescriptor* f, int i) {
         return r.GetRepeatedFloat(t, f, i) == i + 0.5f && t.r_fl().Get(i) == i + 0.5f;
       },
       [](const Typed& t) { return t.r_fl().size(); }},
      {"r_db", [&](Typed* t, const FieldDescriptor* f, int i) { r.AddDouble(t, f, -i * 0.25); },
       [&](const Typed& t, const FieldDescriptor* f, int i) {
         return r.GetRepeatedDouble(t, f, i) == -i * 0.25 && t.r_db().Get(i) == -i * 0.25;
       },
       [](const Typed& t) { return t.r_db().size(); }},
      {"r_b", [&](Typed* t, const FieldDescriptor* f, int i) { r.AddBool(t, f, i % 2 == 1); },
       [&](const Typed& t, const FieldDescriptor* f, int i) {
         return r.GetRepeatedBool(t, f, i) == (i % 2 == 1) && t.r_b().Get(i) == (i % 2 == 1);
       },
       [](const Typed& t) { return t.r_b().size(); }},
      {"r_s32", [](Typed* t, const FieldDescriptor*, int i) { t->add_r_s32(i - 20); },
       [&](const Typed& t, const FieldDescriptor* f, int i) {
         // The elements of this field were added through the class, so here reflection is tested
         // as a reader of the accessor's data. The values run from -20 to 16 and cross zero.
         return r.GetRepeatedInt32(t, f, i) == i - 20 && t.r_s32(i) == i - 20;
       },
       [](const Typed& t) { return t.r_s32_size(); }},
  };
  constexpr int kElements = 37;  // past several growths of the array
  for (const RepeatedCase& c : cases) {
    CAPTURE(c.field);
    const FieldDescriptor* field = TypedField(c.field);
    for (int i = 0; i < kElements; ++i) c.add(&m, field, i);
    EXPECT_EQ(r.FieldSize(m, field), kElements);
    EXPECT_EQ(c.accessor_size(m), kElements);
    for (int i = 0; i < kElements; ++i) EXPECT(c.matches(m, field, i));
    // Takes away the element at index 36. The one at index 35, kElements - 2, must then be last
    // and unchanged.
    r.RemoveLast(&m, field);
    EXPECT_EQ(r.FieldSize(m, field), kElements - 1);
    EXPECT(c.matches(m, field, kElements - 2));
    r.ClearField(&m, field);
    EXPECT_EQ(r.FieldSize(m, field), 0);
    EXPECT_EQ(c.accessor_size(m), 0);
  }
  // A field number still listed here would mean that one of the clears did not empty its field.
  EXPECT(ListedNumbers(m).empty());
}

// Reflection and the typed extension interface must work on the same record, so values are written
// through one and read through the other, in both directions.
TEST_CASE("Reflection extensions: scalars and repeated values live in the extension set") {
  const Reflection& r = *TypedReflection();
  const FieldDescriptor* ext_i32 = TypedExtension(100);
  const FieldDescriptor* ext_r64 = TypedExtension(101);
  const FieldDescriptor* ext_db = TypedExtension(150);
  Typed m;
  EXPECT_FALSE(r.HasField(m, ext_i32));
  // Reading an absent extension gives the default.
  EXPECT_EQ(r.GetInt32(m, ext_i32), 0);
  r.SetInt32(&m, ext_i32, -9);
  EXPECT(m.HasExtension(rtypes::ext_i32));
  EXPECT_EQ(m.GetExtension(rtypes::ext_i32), -9);
  EXPECT_EQ(r.GetInt32(m, ext_i32), -9);
  m.SetExtension(rtypes::ext_i32, 12);
  EXPECT_EQ(r.GetInt32(m, ext_i32), 12);
  // An extension has presence of its own, so even a zero with its sign bit set counts as present
  // once stored.
  r.SetDouble(&m, ext_db, -0.0);
  EXPECT(r.HasField(m, ext_db));
  r.AddInt64(&m, ext_r64, 5);
  r.AddInt64(&m, ext_r64, -6);
  EXPECT_EQ(r.FieldSize(m, ext_r64), 2);
  EXPECT_EQ(r.GetRepeatedInt64(m, ext_r64, 1), -6);
  // Created by AddInt64, the record is packed as the field's options declare.
  EXPECT(r.GetExtensionSet(m).FindOrNull(101)->is_packed);
  EXPECT_EQ(m.GetExtension(rtypes::ext_r64, 0), 5);
  // Gives access to the whole container, which must be the one that AddInt64 filled.
  EXPECT_EQ(r.GetRepeatedFieldInternal<int64_t>(m, ext_r64).size(), 2);
  r.RemoveLast(&m, ext_r64);
  EXPECT_EQ(r.FieldSize(m, ext_r64), 1);
  r.ClearField(&m, ext_i32);
  EXPECT_FALSE(r.HasField(m, ext_i32));
  // After the clear the getter falls back to the default and does not return the old 12.
  EXPECT_EQ(r.GetInt32(m, ext_i32), 0);
}

TEST_CASE("Reflection split fields: reads share the default's part, the first write copies it") {
  const Reflection& r = *TypedReflection();
  const FieldDescriptor* sp_i64 = TypedField("sp_i64");
  const FieldDescriptor* sp_fl = TypedField("sp_fl");
  const Typed& def = Typed::default_instance();
  Typed m;
  // A new message points at the default instance's part, so split fields cost it nothing until one
  // is written.
  EXPECT_EQ(SplitPart(m), SplitPart(def));
  EXPECT_EQ(r.GetInt64(m, sp_i64), 5);
  EXPECT_FALSE(r.HasField(m, sp_i64));
  EXPECT_EQ(r.GetFloat(m, sp_fl), 0.0f);
  // The getters above must not have caused a copy.
  EXPECT_EQ(SplitPart(m), SplitPart(def));

  r.SetInt64(&m, sp_i64, 77);
  EXPECT_NE(SplitPart(m), SplitPart(def));
  EXPECT_EQ(m.sp_i64(), 77);
  EXPECT(m.has_sp_i64());
  // The write went to the message's own copy. Had it gone to the shared part, the default instance
  // would now show 77, and so would other messages that share it.
  EXPECT_EQ(def.sp_i64(), 5);
  const void* own = SplitPart(m);
  r.SetFloat(&m, sp_fl, 1.5f);
  EXPECT_EQ(SplitPart(m), own);  // the part is copied once
  EXPECT_EQ(m.sp_fl(), 1.5f);
  // The cleared field returns to its declared default, 5, and loses its has-bit.
  r.ClearField(&m, sp_i64);
  EXPECT_EQ(m.sp_i64(), 5);
  EXPECT_FALSE(m.has_sp_i64());

  Typed other;
  other.set_sp_fl(-2.0f);  // the accessor's copy, read through reflection
  EXPECT_NE(SplitPart(other), SplitPart(def));
  EXPECT_EQ(r.GetFloat(other, sp_fl), -2.0f);
  // A copy of the part starts from the default's values, so a split field that was not written
  // still reads 5.
  EXPECT_EQ(r.GetInt64(other, sp_i64), 5);
  EXPECT_EQ(def.sp_fl(), 0.0f);
  EXPECT_EQ(def.sp_i64(), 5);
}

TEST_CASE("ListFields: ascending numbers with extensions between regular fields") {
  const Reflection& r = *TypedReflection();
  EXPECT(ListedNumbers(Typed::default_instance()).empty());
  Typed m;
  EXPECT(ListedNumbers(m).empty());
  // The fields are set out of order on purpose, so the sorted result cannot come from the order of
  // the calls.
  m.set_high(1);
  r.SetDouble(&m, TypedExtension(150), 1.0);
  r.SetInt32(&m, TypedExtension(100), 1);
  m.set_late(1);  // declared after number 41
  m.set_i32(1);
  m.set_o_db(1);
  // A oneof member counts as present by its case word, so 17 is listed although its value is 0.
  m.set_o_u64(0);
  m.mutable_r_i32()->Add(1);
  r.SetInt64(&m, TypedField("sp_i64"), 1);
  // Asking for the mutable submessage is enough to make that field present; nothing is set inside
  // it.
  m.mutable_bare();
  EXPECT_EQ(ListedNumbers(m), (std::vector<int>{1, 14, 16, 17, 21, 30, 40, 100, 150, 200}));
  // Empty repeated and cleared extensions are not listed.
  m.mutable_r_i32()->Clear();
  // Together with the emptied r_i32 this removes the numbers 30 and 150 from the expected list and
  // leaves the rest in order.
  r.ClearField(&m, TypedExtension(150));
  EXPECT_EQ(ListedNumbers(m), (std::vector<int>{1, 14, 16, 17, 21, 40, 100, 200}));
}

TEST_CASE("ListFields skips an extension that neither its record nor the pool describes") {
  Typed m;
  // Number 120 lies in the extension range, but no extension of that number exists.
  msg::internal::ExtensionSet* extensions = TypedReflection()->MutableExtensionSet(&m);
  // The null descriptor means the record cannot describe itself, which leaves the pool as the one
  // other source, and the pool does not know 120.
  extensions->SetInt32(120, FieldDescriptor::TYPE_INT32, 5, nullptr);
  // This record has no descriptor either, but the pool knows number 100, so it is listed. The pair
  // shows that a missing descriptor alone is no reason to skip.
  extensions->SetInt32(100, FieldDescriptor::TYPE_INT32, 5, nullptr);
  m.set_i32(1);
  EXPECT_EQ(ListedNumbers(m), (std::vector<int>{1, 100}));
}

TEST_CASE("SpaceUsedLong: the object, repeated arrays, extensions and unknown fields") {
  const Reflection& r = *TypedReflection();
  Typed m;
  // A fresh message owns nothing outside itself, so the sum starts at the size of the object.
  EXPECT_EQ(m.SpaceUsedLong(), sizeof(Typed));
  m.mutable_r_i64()->Add(1);
  m.mutable_r_b()->Add(true);
  // The count goes by capacity and not by the single element stored: 8 bytes for each int64 slot
  // and 1 for each bool slot, with 8 more bytes per array.
  const size_t arrays = static_cast<size_t>(m.r_i64().Capacity()) * 8 + 8 +
                        static_cast<size_t>(m.r_b().Capacity()) + 8;
  EXPECT_EQ(m.SpaceUsedLong(), sizeof(Typed) + arrays);
  r.SetInt32(&m, TypedExtension(100), 1);
  // The extension set is charged for its allocated records, used or not, so the expected value is
  // taken from its capacity after the insertion.
  const size_t records =
      r.GetExtensionSet(m).flat_capacity() * sizeof(msg::internal::ExtensionSet::KeyValue);
  EXPECT_EQ(m.SpaceUsedLong(), sizeof(Typed) + arrays + records);
  r.MutableUnknownFields(&m)->AddVarint(9, 1);
  EXPECT_EQ(m.SpaceUsedLong(),
            sizeof(Typed) + arrays + records +
                static_cast<size_t>(m.unknown_fields().SpaceUsedExcludingSelfLong()));
  EXPECT_EQ(r.GetUnknownFields(m).field_count(), 1);
  // Compares addresses: a message without unknown fields returns the shared empty set instead of
  // creating one for a read.
  EXPECT_EQ(&r.GetUnknownFields(Typed::default_instance()),
            &msg::UnknownFieldSet::default_instance());
}

// Misuse ends a forked child with the usage report.
struct MisuseCase {
  const char* name;
  // Runs in the child, so whatever it builds or destroys does not reach the parent's state.
  std::function<void()> misuse;
  // Each text must occur somewhere in the child's output. Their order is not checked.
  std::vector<std::string> texts;
};

TEST_CASE("Reflection usage reports end the process (children)") {
  const std::string kHead =
      "Wire-format reflection usage error:\n  Method      : msg::Reflection::";
  const MisuseCase cases[] = {
      {"field of another type",
       [] {
         // Field x belongs to B while the message is an A. The report must name both types, which
         // shows that the field's owner is compared with the message.
         rf::A a;
         const msg::Descriptor* b = rf::B::default_instance().GetDescriptor();
         a.GetReflection()->ClearField(&a, b->FindFieldByName("x"));
       },
       {kHead + "ClearField\n  Message type: pkg.A\n  Field       : pkg.A.B.x\n"
                "  Problem     : Field does not match message type."}},
      {"wrong value type",
       [] {
         // The field is an int32 and the getter is for int64. Reflection refuses and does not
         // widen the value.
         Typed m;
         TypedReflection()->GetInt64(m, TypedField("i32"));
       },
       {kHead + "GetInt64\n  Message type: rtypes.Typed\n  Field       : rtypes.Typed.i32\n"
                "  Problem     : Field is not the right type for this message:\n"
                "    Expected  : CPPTYPE_INT64\n    Field type: CPPTYPE_INT32"}},
      {"singular method on a repeated field",
       [] {
         Typed m;
         TypedReflection()->SetInt32(&m, TypedField("r_i32"), 1);
       },
       {kHead + "SetInt32\n  Message type: rtypes.Typed\n  Field       : rtypes.Typed.r_i32\n"
                "  Problem     : Field is repeated; the method requires a singular field."}},
      {"repeated method on a singular field",
       [] {
         Typed m;
         TypedReflection()->AddDouble(&m, TypedField("db"), 1);
       },
       {kHead + "AddDouble\n  Message type: rtypes.Typed\n  Field       : rtypes.Typed.db\n"
                "  Problem     : Field is singular; the method requires a repeated field."}},
      {"type checked before label",
       [] {
         // This call is wrong in two ways: the field belongs to another type, and it is repeated
         // while SetFloat wants a singular one. The expected text fixes which of the two is
         // reported.
         rf::A a;
         a.GetReflection()->SetFloat(&a, TypedField("r_fl"), 1);
       },
       {"Method      : msg::Reflection::SetFloat\n  Message type: pkg.A",
        "Field does not match message type."}},
      {"RemoveLast on an empty field",
       [] {
         Typed m;
         TypedReflection()->RemoveLast(&m, TypedField("r_u64"));
       },
       {kHead + "RemoveLast\n  Message type: rtypes.Typed\n  Field       : rtypes.Typed.r_u64\n"
                "  Problem     : Field is empty; there is no element to remove."}},
      {"index outside the field",
       [] {
         Typed m;
         // With one element, index 1 is the first one past the end, so an off-by-one in the bounds
         // check would show here.
         m.mutable_r_i32()->Add(1);
         TypedReflection()->GetRepeatedInt32(m, TypedField("r_i32"), 1);
       },
       {kHead +
            "GetRepeatedInt32\n  Message type: rtypes.Typed\n  Field       : rtypes.Typed.r_i32\n"
                "  Problem     : Index is outside the repeated field."}},
      {"negative index",
       [] {
         Typed m;
         m.mutable_r_db()->Add(1);
         // The field is not empty, so it is the sign of the index that has to be caught.
         TypedReflection()->GetRepeatedDouble(m, TypedField("r_db"), -1);
       },
       {"GetRepeatedDouble", "Index is outside the repeated field."}},
  };
  for (const MisuseCase& c : cases) {
    // The case is named before the child starts, so a failure can be traced to its row in the
    // table.
    const std::string name = c.name;
    CAPTURE(name);
    // A usage report aborts, which would end the whole test run if the call were made directly.
    const testing::ChildResult child = testing::RunInChild(c.misuse);
    CAPTURE(child.output);
    // Checked apart from the texts: printing the report and carrying on would not be enough.
    EXPECT(child.Aborted());
    for (const std::string& text : c.texts) EXPECT(child.output.find(text) != std::string::npos);
  }
}

}  // namespace
