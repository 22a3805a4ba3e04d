/*
 * Tests keys and value references of run-time type and the map built from them. Uses that end the
 * process run in child processes, whose output is searched for the expected text. The map test
 * keeps its values in vectors outside the maps, swaps a map of numbers with a map of strings under
 * three mixes of arena and heap, and then copies, erases, clears and refills. The last test hands
 * DeleteData heap storage of several types.
 */
#include "msg/map_key_value.h"

#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "msg/arena.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace msg {
namespace {

// Int32Key(-1) and UInt32Key(4294967295u) carry the same 32 bits under different types, which the
// tests use to show that the type counts.
MapKey Int32Key(int32_t v) {
  MapKey key;
  key.SetInt32Value(v);
  return key;
}
MapKey UInt32Key(uint32_t v) {
  MapKey key;
  key.SetUInt32Value(v);
  return key;
}
MapKey StringKey(const std::string& v) {
  MapKey key;
  key.SetStringValue(v);
  return key;
}

TEST_CASE("MapKey and MapValueRef: wrong uses end the process with their texts") {
  // These are static so that the lambdas below can use them without a capture.
  static double double_value = 2.5;
  static std::string string_value = "s";
  static int32_t int_value = 1;
  const struct {
    const char* name;
    std::function<void()> body;
    const char* message;
  } cases[] = {
      {"type of a default key", [] { (void)MapKey().type(); },
       "Wire-format map usage error:\nMapKey::type MapKey is not initialized. "
       "Call set methods to initialize MapKey."},
      {"getter of a default key", [] { (void)MapKey().GetStringValue(); },
       "MapKey::type MapKey is not initialized. Call set methods to initialize MapKey."},
      {"copy of a default key",
       [] {
         // The target already holds a value, so the failure can only come from the unset source.
         MapKey target;
         target.SetInt32Value(1);
         target.CopyFrom(MapKey());
       },
       "MapKey::type MapKey is not initialized."},
      {"hash of a default key", [] { (void)std::hash<MapKey>()(MapKey()); },
       "MapKey::type MapKey is not initialized."},
      {"string getter on an int64 key",
       [] {
         MapKey key;
         key.SetInt64Value(3);
         (void)key.GetStringValue();
       },
       "Wire-format map usage error:\nMapKey::GetStringValue type does not match\n"
       "  Expected : string\n  Actual   : int64"},
      {"GetFloatValue on a double",
       [] {
         MapValueRef ref;
         ref.SetType(FieldDescriptor::CPPTYPE_DOUBLE);
         ref.SetValue(&double_value);
         (void)ref.GetFloatValue();
       },
       "Wire-format map usage error:\nMapValueConstRef::GetFloatValue type does not match\n"
       "  Expected : float\n  Actual   : double"},
      {"SetInt32Value on a string",
       [] {
         MapValueRef ref;
         ref.SetType(FieldDescriptor::CPPTYPE_STRING);
         ref.SetValue(&string_value);
         ref.SetInt32Value(4);
       },
       "MapValueRef::SetInt32Value type does not match\n  Expected : int32\n  Actual   : string"},
      {"MutableMessageValue on an enum",
       [] {
         MapValueRef ref;
         ref.SetType(FieldDescriptor::CPPTYPE_ENUM);
         ref.SetValue(&int_value);
         (void)ref.MutableMessageValue();
       },
       "MapValueRef::MutableMessageValue type does not match\n  Expected : message\n"
       "  Actual   : enum"},
      {"value with data but no type",
       [] {
         // This case and the next each leave out one half of the reference, since a type and a
         // pointer are both needed.
         MapValueRef ref;
         ref.SetValue(&int_value);
         (void)ref.GetInt32Value();
       },
       "Wire-format map usage error:\nMapValueConstRef::type MapValueConstRef is not initialized."},
      {"value with a type but no data",
       [] {
         MapValueRef ref;
         ref.SetType(FieldDescriptor::CPPTYPE_INT32);
         (void)ref.type();
       },
       "MapValueConstRef::type MapValueConstRef is not initialized."},
      {"int32 against uint32 by ==", [] { (void)(Int32Key(-1) == UInt32Key(4294967295u)); },
       "Unsupported: type mismatch"},
      {"int32 against uint32 by <", [] { (void)(Int32Key(-1) < UInt32Key(4294967295u)); },
       "Unsupported: type mismatch"},
      {"double key",
       [] {
         // SetType accepts double, as it only changes the tag; it is the hash that rejects the
         // type.
         MapKey key;
         key.SetType(FieldDescriptor::CPPTYPE_DOUBLE);
         (void)std::hash<MapKey>()(key);
       },
       "Unsupported"},
  };
  for (const auto& c : cases) {
    const std::string name = c.name;
    CAPTURE(name);
    // Each body is expected to abort, so it needs a process of its own; run here, the first one
    // would end the whole test.
    const testing::ChildResult r = testing::RunInChild(c.body);
    EXPECT(r.Aborted());
    // The text is searched for anywhere in the output, so a case may give just part of the record.
    EXPECT_NE(r.output.find(c.message), std::string::npos);
  }
}

TEST_CASE("MapKey: hashes, order, copies and type changes") {
  const std::hash<MapKey> hash;
  EXPECT_NE(hash(Int32Key(-1)), hash(UInt32Key(4294967295u)));
  // The sign is extended to the width of size_t, which turns -1 into its largest value.
  EXPECT_EQ(hash(Int32Key(-1)), static_cast<size_t>(-1));
  EXPECT_EQ(hash(UInt32Key(4294967295u)), size_t{4294967295u});
  EXPECT_EQ(hash(StringKey("abc")), hash(StringKey("abc")));

  // As unsigned bytes these are 127 and 128; compared as signed char, the second would be -128 and
  // sort first.
  EXPECT(StringKey("\x7f") < StringKey("\x80"));
  EXPECT_FALSE(StringKey("\x80") < StringKey("\x7f"));
  EXPECT(StringKey("ab") < StringKey("abc"));
  EXPECT_FALSE(StringKey("abc") < StringKey("ab"));
  EXPECT(Int32Key(-1) < Int32Key(1));
  EXPECT(UInt32Key(1) < UInt32Key(4294967295u));
  MapKey big, small;
  // UINT64_MAX and int64 -1 have the same bits, yet the first sorts after 1 and the second before
  // it.
  big.SetUInt64Value(UINT64_MAX);
  small.SetUInt64Value(1);
  EXPECT(small < big);
  big.SetInt64Value(-1);
  small.SetInt64Value(1);
  EXPECT(big < small);
  // The explicit length 3 keeps the NUL and the b. A comparison that stopped at the NUL would take
  // this key for "a".
  EXPECT(StringKey(std::string("a\0b", 3)) == StringKey(std::string("a\0b", 3)));
  EXPECT_FALSE(StringKey(std::string("a\0b", 3)) == StringKey("a"));

  // A string of 100 characters does not fit the usual in-object buffer, so the copies and type
  // changes below deal with heap memory.
  MapKey key = StringKey(std::string(100, 'k'));
  MapKey copy(key);
  EXPECT_EQ(copy.GetStringValue(), std::string(100, 'k'));
  copy.CopyFrom(copy);
  EXPECT_EQ(copy.GetStringValue(), std::string(100, 'k'));
  key.SetInt64Value(7);  // frees the string
  EXPECT_EQ(key.GetInt64Value(), 7);
  // Coming back from int64 builds a new, empty string; the old characters ended with
  // SetInt64Value.
  key.SetType(FieldDescriptor::CPPTYPE_STRING);
  EXPECT_EQ(key.GetStringValue(), "");
  key.SetType(FieldDescriptor::CPPTYPE_STRING);
  key.SetStringValue("kept");
  // Setting the type the key already has returns early and keeps the value.
  key.SetType(FieldDescriptor::CPPTYPE_STRING);
  EXPECT_EQ(key.GetStringValue(), "kept");
  copy = Int32Key(-5);
  EXPECT_EQ(copy.GetInt32Value(), -5);
  EXPECT_EQ(copy.type(), FieldDescriptor::CPPTYPE_INT32);
}

TEST_CASE("Map<MapKey, MapValueRef>: entries, copies and swaps keep their value references") {
  // The maps will point at the elements, so both vectors get their full size here; growing them
  // later could move the elements.
  std::vector<int64_t> numbers(300);
  std::vector<std::string> strings(300);
  for (int i = 0; i < 300; ++i) {
    numbers[i] = i * 3;
    strings[i] = "v" + std::to_string(i);
  }
  auto fill_numbers = [&numbers](Map<MapKey, MapValueRef>* map) {
    for (int i = 0; i < 300; ++i) {
      MapKey key;
      // Keys run from -150 to 149, and key k refers to (k + 150) * 3; key 0, for example, refers
      // to numbers[150], which is 450.
      key.SetInt64Value(i - 150);
      MapValueRef& ref = (*map)[key];
      ref.SetType(FieldDescriptor::CPPTYPE_INT64);
      ref.SetValue(&numbers[i]);
    }
  };
  auto fill_strings = [&strings](Map<MapKey, MapValueRef>* map) {
    for (int i = 0; i < 300; ++i) {
      // The padding makes each key at least 25 characters long, so nodes hold strings that need
      // their destructor run.
      MapValueRef& ref = (*map)[StringKey("key " + std::to_string(i) + std::string(20, 'x'))];
      ref.SetType(FieldDescriptor::CPPTYPE_STRING);
      ref.SetValue(&strings[i]);
    }
  };
  auto expect_numbers = [&numbers](const Map<MapKey, MapValueRef>& map) {
    REQUIRE_EQ(map.size(), 300u);
    for (int i = 0; i < 300; ++i) {
      MapKey key;
      key.SetInt64Value(i - 150);
      const MapValueRef* ref = map.Find(key);
      REQUIRE(ref != nullptr);
      REQUIRE_EQ(ref->GetInt64Value(), numbers[i]);
    }
  };
  auto expect_strings = [&strings](const Map<MapKey, MapValueRef>& map) {
    REQUIRE_EQ(map.size(), 300u);
    for (int i = 0; i < 300; ++i) {
      const MapValueRef* ref = map.Find(StringKey("key " + std::to_string(i) + std::string(20, 'x')));
      REQUIRE(ref != nullptr);
      // Comparing addresses shows that the map still refers to the original string and not to an
      // equal copy.
      REQUIRE_EQ(&ref->GetStringValue(), &strings[i]);
    }
  };

  Arena arena1;
  Arena arena2;
  for (int mode = 0; mode < 3; ++mode) {
    CAPTURE(mode);
    // 0: two arenas; 1: arena and heap; 2: both on the heap.
    Map<MapKey, MapValueRef> a(mode == 2 ? nullptr : &arena1);
    Map<MapKey, MapValueRef> b(mode == 0 ? &arena2 : nullptr);
    fill_numbers(&a);
    fill_strings(&b);
    // Modes 0 and 1 copy the entries between the maps; mode 2 exchanges the table fields.
    a.swap(b);
    expect_strings(a);
    expect_numbers(b);
    // The entries have changed places, but each map keeps its own arena.
    EXPECT_EQ(a.arena(), mode == 2 ? nullptr : &arena1);

    Map<MapKey, MapValueRef> copy(a);
    expect_strings(copy);
    copy = b;
    expect_numbers(copy);
    Map<MapKey, MapValueRef>& same = copy;
    copy = same;  // self-assignment
    expect_numbers(copy);

    // Setting through a reference writes the referenced storage.
    MapKey key;
    key.SetInt64Value(0);
    // Key 0 refers to index 150. The old value is put back below because later checks expect 450
    // there.
    b.FindMutable(key)->SetInt64Value(-9);
    EXPECT_EQ(numbers[150], -9);
    numbers[150] = 450;

    // Even indices give the even keys from -150 to 148, and the second erase must find nothing.
    // The 150 odd keys remain for the walk below.
    for (int i = 0; i < 300; i += 2) {
      key.SetInt64Value(i - 150);
      EXPECT(b.erase(key));
      EXPECT_FALSE(b.erase(key));
    }
    EXPECT_EQ(b.size(), 150u);
    int visited = 0;
    b.ForEach([&visited](const MapKey& k, const MapValueRef& v) {
      ++visited;
      EXPECT_EQ(v.GetInt64Value(), (k.GetInt64Value() + 150) * 3);
      EXPECT_NE(k.GetInt64Value() % 2, 0);
    });
    EXPECT_EQ(visited, 150);
    b.clear();
    EXPECT(b.empty());
    EXPECT_EQ(b.Find(key), nullptr);
    // Refilling checks that a cleared table can still be used.
    fill_numbers(&b);
    expect_numbers(b);
  }
}

TEST_CASE("MapValueRef: DeleteData frees the storage of each type") {
  // The sanitizer build reports a leak or a mismatched delete here when a type is freed wrongly.
  const struct {
    FieldDescriptor::CppType type;
    std::function<void*()> make;
  } cases[] = {
      {FieldDescriptor::CPPTYPE_INT32, [] { return static_cast<void*>(new int32_t(1)); }},
      {FieldDescriptor::CPPTYPE_FLOAT, [] { return static_cast<void*>(new float(1)); }},
      {FieldDescriptor::CPPTYPE_DOUBLE, [] { return static_cast<void*>(new double(1)); }},
      {FieldDescriptor::CPPTYPE_UINT64, [] { return static_cast<void*>(new uint64_t(1)); }},
      {FieldDescriptor::CPPTYPE_BOOL, [] { return static_cast<void*>(new bool(true)); }},
      {FieldDescriptor::CPPTYPE_STRING,
       [] { return static_cast<void*>(new std::string(100, 's')); }},
  };
  for (const auto& c : cases) {
    MapValueRef ref;
    ref.SetType(c.type);
    // The reference does not own what make() returns, so the DeleteData call below has to free it.
    ref.SetValue(c.make());
    EXPECT_EQ(ref.type(), c.type);
    ref.DeleteData();
  }
  // The null pointer makes DeleteData return before it looks at the type.
  MapValueRef unset;
  unset.DeleteData();
}

}  // namespace
}  // namespace msg
