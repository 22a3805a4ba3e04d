/*
 * Checks that the two views of a map field, a keyed map and a list of entry messages, agree
 * whichever was changed last. A write to one view marks the other stale and the next read of the
 * stale one rebuilds it, so the order of reads and writes inside a case decides what it tests. The
 * cases reach the field directly over an entry prototype, through generated accessors and
 * reflection, by iterator and callback walks, by parsing, and through the repeated-field accessor.
 * The final case runs misuses in a child process and looks for their reports in its output.
 */
#include "msg/map_field.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/strings/cord.h"
#include "msg/arena.h"
#include "msg/descriptor.h"
#include "msg/internal/repeated_field_accessor.h"
#include "msg/map_key_value.h"
#include "msg/reflection.h"
#include "msg/testing/reflection_maps.msg.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace {

using msg::FieldDescriptor;
using msg::MapKey;
using msg::MapValueConstRef;
using msg::MapValueRef;
using msg::Message;
using msg::Reflection;
using msg::internal::DynamicMapField;
using msg::internal::MapFieldBase;
using rmaps::Maps;

const FieldDescriptor* MapsField(const char* name) {
  const FieldDescriptor* field = Maps::default_instance().GetDescriptor()->FindFieldByName(name);
  // A misspelled field name stops the test here, so callers can use the descriptor without a null
  // check.
  REQUIRE(field != nullptr);
  return field;
}

const Reflection& MapsReflection() { return *Maps::default_instance().GetReflection(); }

MapKey Int32Key(int32_t v) {
  MapKey key;
  key.SetInt32Value(v);
  return key;
}

// The entry messages a map field has allocated, cleared ones included.
int AllocatedEntries(const MapFieldBase& field) {
  int n = 0;
  // GetRepeatedField first brings a stale list up to date, so counting can itself move the field
  // to kClean.
  field.GetRepeatedField().ForEachAllocated([&n](void*) { ++n; });
  return n;
}

const Message& EntryAt(const MapFieldBase& field, int i) {
  // The reference points into the field's own list rather than at a copy, which lets a caller
  // alter an entry in place; `i` must be below the list's size.
  return static_cast<const Message&>(field.GetRepeatedField().Get(i));
}

// A dynamic map field over the generated entry type of Maps.names (int32 to string).
struct NamesField {
  explicit NamesField(msg::Arena* arena = nullptr)
      : field(&rmaps::Maps_NamesEntry::default_instance(), arena) {}

  void Put(int32_t k, const std::string& v) {
    MapValueRef ref;
    // The reference is bound to the existing value or to a newly inserted one, so putting a key
    // twice overwrites its value.
    field.InsertOrLookupMapValue(Int32Key(k), &ref);
    ref.SetStringValue(v);
  }
  // The value of `k`, or "<absent>".
  std::string Get(int32_t k) const {
    MapValueConstRef ref;
    // A lookup reads the map view, and if the entries are newer the map is rebuilt from them
    // first. Get can therefore change the field's state although it is const.
    if (!field.LookupMapValue(Int32Key(k), &ref)) return "<absent>";
    return ref.GetStringValue();
  }
  // Where the value of `k` is stored.
  const std::string* Storage(int32_t k) const {
    MapValueConstRef ref;
    // The key has to be present, since a failed lookup gives no value whose address could be
    // taken.
    REQUIRE(field.LookupMapValue(Int32Key(k), &ref));
    return &ref.GetStringValue();
  }
  static int32_t KeyOf(const Message& entry) {
    // Going through reflection and the entry's own descriptor lets this read any entry message
    // with an int32 key, without a cast to the generated type.
    return entry.GetReflection()->GetInt32(entry, entry.GetDescriptor()->map_key());
  }
  static std::string ValueOf(const Message& entry) {
    return entry.GetReflection()->GetString(entry, entry.GetDescriptor()->map_value());
  }
  // The entries as key -> value, in order; repeated keys all listed.
  std::vector<std::pair<int32_t, std::string>> Entries() const {
    std::vector<std::pair<int32_t, std::string>> out;
    // Reading the list rebuilds it when the map is newer, so the result reflects the latest change
    // to either view.
    const auto& entries = field.GetRepeatedField();
    for (int i = 0; i < entries.size(); ++i) {
      const auto& e = static_cast<const Message&>(entries.Get(i));
      out.emplace_back(KeyOf(e), ValueOf(e));
    }
    return out;
  }

  DynamicMapField field;
};

TEST_CASE("Dynamic map field: which view is valid after each event") {
  for (msg::Arena* arena : {static_cast<msg::Arena*>(nullptr), new msg::Arena()}) {
    CAPTURE(arena != nullptr);
    {
      // The field lives in an inner block so that it is destroyed before the arena it was given is
      // deleted.
      NamesField f(arena);
      // Untouched: valid as a map only, and nothing allocated for the repeated view.
      EXPECT(f.field.IsMapValid());
      EXPECT(!f.field.IsRepeatedFieldValid());
      EXPECT(f.field.SpaceUsedExcludingSelfLong() == 0);

      // Clear on a field without payload makes one and leaves the repeated view invalid.
      f.field.Clear();
      EXPECT(f.field.state() == MapFieldBase::kMapDirty);
      EXPECT(!f.field.IsRepeatedFieldValid());
      EXPECT(f.field.SpaceUsedExcludingSelfLong() > 0);

      f.Put(1, "one");
      f.Put(2, "two");
      EXPECT(f.field.state() == MapFieldBase::kMapDirty);
      // The entries rebuilt from the map: one per key.
      std::map<int32_t, std::string> seen;
      // emplace reports false for a key it already holds, so a list with a repeated key fails here
      // instead of being folded silently into the map.
      for (const auto& [k, v] : f.Entries()) EXPECT(seen.emplace(k, v).second);
      EXPECT(seen == std::map<int32_t, std::string>{{1, "one"}, {2, "two"}});
      EXPECT(f.field.state() == MapFieldBase::kClean);

      // A second read does not rebuild: an entry changed behind the field's back stays changed.
      auto& first = const_cast<Message&>(EntryAt(f.field, 0));
      first.GetReflection()->SetString(&first, first.GetDescriptor()->map_value(), "marked");
      EXPECT(NamesField::ValueOf(EntryAt(f.field, 0)) == "marked");
      EXPECT(AllocatedEntries(f.field) == 2);

      // An absent key deleted leaves both views valid.
      EXPECT(!f.field.DeleteMapValue(Int32Key(9)));
      EXPECT(f.field.state() == MapFieldBase::kClean);

      // An edit through the mutable entries is what the map answers afterwards.
      auto* entries = f.field.MutableRepeatedField();
      // The state changes as soon as the mutable list is handed out, before any entry is edited,
      // because the field cannot see what the caller does through the pointer.
      EXPECT(f.field.state() == MapFieldBase::kRepeatedDirty);
      EXPECT(!f.field.IsMapValid());
      auto* e = static_cast<Message*>(entries->Mutable(1));
      // The order of rebuilt entries is not assumed: the key of entry 1 is read from it, and the
      // lookup below uses whichever key that was.
      const int32_t edited_key = NamesField::KeyOf(*e);
      e->GetReflection()->SetString(e, e->GetDescriptor()->map_value(), "edited");
      EXPECT(f.Get(edited_key) == "edited");
      EXPECT(f.field.state() == MapFieldBase::kClean);

      // Two entries with one key: the later one's value stays.
      entries = f.field.MutableRepeatedField();
      auto* later = static_cast<Message*>(
          entries->Add(rmaps::Maps_NamesEntry::default_instance()));
      later->GetReflection()->SetInt32(later, later->GetDescriptor()->map_key(), 1);
      later->GetReflection()->SetString(later, later->GetDescriptor()->map_value(), "later");
      // The list holds three entries, two of them with key 1, while size() counts the keys of the
      // rebuilt map, which are 1 and 2.
      EXPECT(f.field.size() == 2);
      EXPECT(f.Get(1) == "later");

      // A successful delete makes the map the newer view again.
      EXPECT(f.field.DeleteMapValue(Int32Key(1)));
      // The entry list still has key 1 at this point, so it must count as stale; the read below
      // rebuilds it with key 2 alone.
      EXPECT(f.field.state() == MapFieldBase::kMapDirty);
      EXPECT(f.Entries().size() == 1);
      EXPECT(f.Get(1) == "<absent>");

      f.field.Clear();
      EXPECT(f.field.size() == 0);
      EXPECT(f.Entries().empty());
    }
    // In the first pass the pointer is null and delete does nothing.
    delete arena;
  }
}

TEST_CASE("Dynamic map field: merging, swapping and message values") {
  NamesField a, b;
  a.Put(1, "a1");
  a.Put(2, "a2");
  b.Put(2, "b2");
  b.Put(3, "b3");
  // Key 2 is in both fields and the source wins: a becomes 1 to "a1", 2 to "b2" and 3 to "b3",
  // while b keeps its two entries.
  a.field.MergeFrom(b.field);
  EXPECT(a.field.size() == 3);
  EXPECT(a.Get(2) == "b2");
  EXPECT(a.Get(3) == "b3");
  EXPECT(b.field.size() == 2);

  // b's entries are newer than its map when the swap happens; each keeps its view's state.
  (void)b.field.GetRepeatedField();
  // The read above made the list current with two entries, and removing one leaves the map stale.
  // Whether key 2 or key 3 goes depends on the entry order, so the check after the swap looks at
  // the size alone.
  b.field.MutableRepeatedField()->RemoveLast();
  a.field.Swap(&b.field);
  EXPECT(a.field.size() == 1);
  EXPECT(b.field.size() == 3);
  EXPECT(b.Get(1) == "a1");

  // Across arenas: contents move, each field stays on its own arena, and the values move into
  // storage of the field that receives them (the heap field never owns arena storage).
  msg::Arena arena;
  NamesField c(&arena);
  c.Put(7, "c7");
  // Both addresses are taken before the swap and later only compared, never read through, because
  // the strings they pointed to may be gone by then.
  const std::string* arena_storage = c.Storage(7);
  const std::string* heap_storage = b.Storage(3);
  c.field.Swap(&b.field);
  EXPECT(b.Storage(7) != arena_storage);
  EXPECT(c.Storage(3) != heap_storage);
  EXPECT(c.field.size() == 3);
  EXPECT(c.Get(3) == "b3");
  EXPECT(b.field.size() == 1);
  EXPECT(b.Get(7) == "c7");
  // Swapping exchanges contents but not owners: each field reports the same arena as before.
  EXPECT(c.field.arena() == &arena);
  EXPECT(b.field.arena() == nullptr);

  // Message values: allocated from the entry's value prototype, copied into rebuilt entries.
  DynamicMapField bares(&rmaps::Maps_BaresEntry::default_instance());
  MapKey key;
  key.SetUInt64Value(5);
  MapValueRef ref;
  // The result tells an insertion from a lookup: true for the new key 5 here, false when the same
  // key is asked for again below.
  EXPECT(bares.InsertOrLookupMapValue(key, &ref));
  // The cast relies on the prototype given above, whose value type is rtypes::Bare; the reference
  // itself knows the value as a plain Message.
  auto* bare = static_cast<rtypes::Bare*>(ref.MutableMessageValue());
  bare->set_bare_i32(42);
  EXPECT(!bares.InsertOrLookupMapValue(key, &ref));
  // Nothing has read the list yet, so this call builds the one entry from the map, with the nested
  // message included.
  const auto& entry = static_cast<const rmaps::Maps_BaresEntry&>(bares.GetRepeatedField().Get(0));
  EXPECT(entry.key() == 5u);
  EXPECT(entry.value().bare_i32() == 42);
  EXPECT(bares.SpaceUsedExcludingSelfLong() > 0);
}

TEST_CASE("Generated map fields: accessors keep both views in step") {
  for (msg::Arena* arena : {static_cast<msg::Arena*>(nullptr), new msg::Arena()}) {
    CAPTURE(arena != nullptr);
    // With a null arena the message is on the heap and is deleted at the end of the pass;
    // otherwise its memory goes with the arena.
    Maps* m = msg::Arena::Create<Maps>(arena, arena);
    const Reflection& r = MapsReflection();
    const FieldDescriptor* names = MapsField("names");
    (*m->mutable_names())[1] = "one";
    (*m->mutable_names())[2] = "two";
    EXPECT(r.FieldSize(*m, names) == 2);

    // The repeated view, rebuilt from the map.
    std::map<int32_t, std::string> seen;
    for (int i = 0; i < r.FieldSize(*m, names); ++i) {
      const auto& e =
          static_cast<const rmaps::Maps_NamesEntry&>(r.GetRepeatedMessage(*m, names, i));
      seen[e.key()] = e.value();
    }
    EXPECT(seen == std::map<int32_t, std::string>{{1, "one"}, {2, "two"}});

    // An entry added through reflection reaches the generated map, its size and its bytes.
    auto* added = static_cast<rmaps::Maps_NamesEntry*>(r.AddMessage(m, names));
    // Both setters have to run before the next read of the map. That read rebuilds the map from
    // the entries as they stand, and a later write through this pointer would not mark the map
    // stale again.
    added->set_key(3);
    added->set_value("three");
    EXPECT(r.FieldSize(*m, names) == 3);
    EXPECT(m->names_size() == 3);
    EXPECT(*m->names().Find(3) == "three");
    Maps parsed;
    // The round trip shows that serializing takes the added entry into account too, not just the
    // accessors.
    REQUIRE(parsed.ParseFromString(m->SerializeAsString()));
    EXPECT(parsed.names().size() == 3);
    EXPECT(*parsed.names().Find(3) == "three");

    // A change to the generated map reaches the repeated view.
    m->mutable_names()->erase(1);
    // Keys 2 and 3 remain. The size alone could hide a wrong removal, so the loop also checks that
    // no entry has key 1.
    EXPECT(r.FieldSize(*m, names) == 2);
    for (int i = 0; i < r.FieldSize(*m, names); ++i) {
      EXPECT(static_cast<const rmaps::Maps_NamesEntry&>(r.GetRepeatedMessage(*m, names, i)).key() !=
             1);
    }

    // Lookups of each value kind.
    (*m->mutable_counts())["c"] = -5;
    (*m->mutable_shades())[-3] = rmaps::SHADE_LIGHT;
    (*m->mutable_bares())[8].set_bare_u64(80);
    MapValueConstRef value;
    MapKey key;
    key.SetStringValue("c");
    // The key's type must equal the key type of the field, so `key` is given a new value through
    // the matching setter before it is used on another map.
    REQUIRE(r.LookupMapValue(*m, MapsField("counts"), key, &value));
    EXPECT(value.GetInt64Value() == -5);
    key.SetInt32Value(-3);
    REQUIRE(r.LookupMapValue(*m, MapsField("shades"), key, &value));
    EXPECT(value.GetEnumValue() == rmaps::SHADE_LIGHT);
    key.SetInt32Value(4);
    EXPECT(!r.LookupMapValue(*m, MapsField("shades"), key, &value));
    key.SetUInt64Value(8);
    REQUIRE(r.LookupMapValue(*m, MapsField("bares"), key, &value));
    EXPECT(static_cast<const rtypes::Bare&>(value.GetMessageValue()).bare_u64() == 80u);

    // A value changed through the map field's reference is in the generated map.
    MapValueRef mutable_value;
    key.SetStringValue("d");
    // The key "d" is new, so the call returns true. The value is set after the insertion, through
    // a reference into the map's own storage, and needs no further call to take effect.
    EXPECT(r.MutableMapData(m, MapsField("counts"))->InsertOrLookupMapValue(key, &mutable_value));
    mutable_value.SetInt64Value(11);
    EXPECT(*m->counts().Find("d") == 11);

    // Clearing through reflection empties both views.
    r.ClearField(m, names);
    EXPECT(m->names_size() == 0);
    EXPECT(r.FieldSize(*m, names) == 0);
    EXPECT(r.SpaceUsedLong(*m) > sizeof(Maps));
    // Just the heap message needs its own delete; one made on the arena must not be deleted
    // separately.
    if (arena == nullptr) delete m;
    delete arena;
  }
}

TEST_CASE("Generated map fields: merging and swapping through the map field") {
  const FieldDescriptor* bares = MapsField("bares");
  msg::Arena arena;
  // `a` is on the heap in both passes, so the first swap is between two heap messages and the
  // second between the heap and an arena.
  for (msg::Arena* other_arena : {static_cast<msg::Arena*>(nullptr), &arena}) {
    CAPTURE(other_arena != nullptr);
    Maps a;
    (*a.mutable_bares())[1].set_bare_i32(10);
    (*a.mutable_bares())[2].set_bare_i32(20);
    Maps* b = msg::Arena::Create<Maps>(other_arena, other_arena);
    (*b->mutable_bares())[3].set_bare_i32(30);
    // b's entries are the newer view when the swap happens.
    auto* entry = static_cast<rmaps::Maps_BaresEntry*>(MapsReflection().AddMessage(b, bares));
    entry->set_key(4);
    entry->mutable_value()->set_bare_i32(40);
    // Swap works on the two map fields alone, so the messages around them, and the arenas they
    // belong to, stay as they are.
    MapFieldBase* a_field = MapsReflection().MutableMapData(&a, bares);
    MapFieldBase* b_field = MapsReflection().MutableMapData(b, bares);
    a_field->Swap(b_field);
    EXPECT(a.bares_size() == 2);
    EXPECT(a.bares().Find(4)->bare_i32() == 40);
    EXPECT(a.bares().Find(3)->bare_i32() == 30);
    EXPECT(b->bares_size() == 2);
    EXPECT(b->bares().Find(2)->bare_i32() == 20);
    EXPECT(a_field->arena() == nullptr);
    EXPECT(b_field->arena() == other_arena);

    // A copy merges the map; the source keeps its entries.
    Maps copy(a);
    EXPECT(copy.bares_size() == 2);
    EXPECT(copy.bares().Find(4)->bare_i32() == 40);
    // Erasing from the copy and then finding both entries still in `a` shows that the two messages
    // share no map.
    copy.mutable_bares()->erase(4);
    EXPECT(a.bares_size() == 2);
    if (other_arena == nullptr) delete b;
  }
}

TEST_CASE("Map iteration visits every entry once and ends at MapEnd") {
  const Reflection& r = MapsReflection();
  // Size 0 covers a walk that must end at once; 100 gives a map of many entries.
  for (int n : {0, 1, 7, 100}) {
    CAPTURE(n);
    Maps m;
    for (int i = 0; i < n; ++i) (*m.mutable_names())[i * 3 - 50] = std::to_string(i);
    // A multiset keeps repeated keys, so its size counts visits, while the set built from it at
    // the end counts distinct keys. Both must equal n.
    std::multiset<int32_t> keys;
    const msg::MapIterator end = r.MapEnd(&m, MapsField("names"));
    for (msg::MapIterator it = r.MapBegin(&m, MapsField("names")); it != end; ++it) {
      keys.insert(it.GetKey().GetInt32Value());
      // Undoes the key formula: i = 2 gives key 2 * 3 - 50 = -44, and (-44 + 50) / 3 is 2 again,
      // so the value must be "2".
      EXPECT(it.GetValueRef().GetStringValue() ==
             std::to_string((it.GetKey().GetInt32Value() + 50) / 3));
      // Bounds the loop, so an iterator that never reached the end would stop the test rather than
      // hang it.
      REQUIRE(keys.size() <= static_cast<size_t>(n));
    }
    EXPECT(keys.size() == static_cast<size_t>(n));
    EXPECT(std::set<int32_t>(keys.begin(), keys.end()).size() == static_cast<size_t>(n));
  }

  // String keys start empty; a copied iterator walks on independently; a value written through
  // the iterator is in the map.
  Maps m;
  (*m.mutable_counts())["x"] = 1;
  (*m.mutable_counts())["y"] = 2;
  msg::MapIterator it = r.MapBegin(&m, MapsField("counts"));
  msg::MapIterator copy = it;
  EXPECT(copy == it);
  // The map has two entries: one step takes `copy` to the second while `it` stays on the first,
  // and the next step below takes it to the end.
  ++copy;
  EXPECT(copy != it);
  EXPECT(copy.GetKey().GetStringValue() != it.GetKey().GetStringValue());
  it.MutableValueRef()->SetInt64Value(40);
  // The value is looked up by the iterator's own key, since whether "x" or "y" comes first is not
  // fixed.
  EXPECT(*m.counts().Find(it.GetKey().GetStringValue()) == 40);
  ++copy;
  EXPECT(copy == r.MapEnd(&m, MapsField("counts")));

  // Dynamic map fields walk the same way.
  Maps empty;
  // With no entries the begin position already equals the end, so a loop guarded by != never
  // enters its body.
  EXPECT(r.MapBegin(&empty, MapsField("bares")) == r.MapEnd(&empty, MapsField("bares")));
}

// A key as text by the key field's type; `Key` is a MapKey or a MapKeyView.
template <typename Key>
std::string KeyText(FieldDescriptor::CppType type, const Key& key) {
  // The getter has to match the type held in the key, so the caller passes the field's key type.
  // The prefix keeps equal numbers of different types apart: int32 1 becomes "i32 1" and uint64 1
  // becomes "u64 1".
  switch (type) {
    case FieldDescriptor::CPPTYPE_INT32:
      return "i32 " + std::to_string(key.GetInt32Value());
    case FieldDescriptor::CPPTYPE_INT64:
      return "i64 " + std::to_string(key.GetInt64Value());
    case FieldDescriptor::CPPTYPE_UINT32:
      return "u32 " + std::to_string(key.GetUInt32Value());
    case FieldDescriptor::CPPTYPE_UINT64:
      return "u64 " + std::to_string(key.GetUInt64Value());
    case FieldDescriptor::CPPTYPE_BOOL:
      return key.GetBoolValue() ? "true" : "false";
    // Key types not listed above are read as strings, and a key holding something else would fail
    // in the getter.
    default:
      return "string " + key.GetStringValue();
  }
}

// A value as text with, for strings and messages, where it is stored.
std::string ValueText(const MapValueConstRef& value) {
  switch (value.type()) {
    case FieldDescriptor::CPPTYPE_INT64:
      return std::to_string(value.GetInt64Value());
    case FieldDescriptor::CPPTYPE_ENUM:
      return std::to_string(value.GetEnumValue());
    case FieldDescriptor::CPPTYPE_FLOAT:
      return std::to_string(value.GetFloatValue());
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return std::to_string(value.GetDoubleValue());
    case FieldDescriptor::CPPTYPE_STRING:
      // With the address in the text, two equal texts mean the same stored string, not merely two
      // strings with equal contents.
      return value.GetStringValue() + " at " +
             std::to_string(reinterpret_cast<uintptr_t>(&value.GetStringValue()));
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return "message at " + std::to_string(reinterpret_cast<uintptr_t>(&value.GetMessageValue()));
    default:
      FAIL_TEST("a value type the maps here do not have");
      return "";
  }
}

// Every entry of `field` as "key = value", by the walk that copies no key.
std::vector<std::string> VisitedEntries(const MapFieldBase& field, FieldDescriptor::CppType key_type) {
  std::vector<std::string> out;
  field.ForEachMapEntry([&](const msg::internal::MapKeyView& key, const MapValueConstRef& value) {
    // The text is built inside the callback, so nothing keeps hold of the key view once the call
    // returns.
    out.push_back(KeyText(key_type, key) + " = " + ValueText(value));
  });
  return out;
}

TEST_CASE("The walk without key copies visits what the iterator visits, in its order") {
  const Reflection& r = MapsReflection();
  Maps m;
  for (int i = 0; i < 40; ++i) (*m.mutable_names())[i * 7 - 100] = "n" + std::to_string(i);
  // The keys cover an empty string, a short one, a long one and a byte outside ASCII. Each value
  // is minus the key's length, so "a" is stored with -1.
  for (const char* k : {"", "a", "a key too long to sit in place", "\xFF"}) {
    (*m.mutable_counts())[k] = -static_cast<int64_t>(std::string(k).size());
  }
  // Integer keys are taken from the ends of their ranges: 0, 2^63 and 2^64 - 1 here, and the
  // lowest int32 and highest uint32 below.
  for (uint64_t k : {uint64_t{0}, uint64_t{1} << 63, ~uint64_t{0}}) {
    (*m.mutable_bares())[k].set_bare_u64(k);
  }
  (*m.mutable_flags())[false] = -0.5;
  (*m.mutable_flags())[true] = 2.5;
  (*m.mutable_shades())[-2147483647 - 1] = rmaps::SHADE_DARK;
  (*m.mutable_shades())[-1] = rmaps::SHADE_LIGHT;
  (*m.mutable_reals())[4294967295u] = 1.5f;
  (*m.mutable_reals())[0] = -1.5f;
  for (const char* name : {"names", "counts", "bares", "flags", "shades", "reals"}) {
    CAPTURE(name);
    const FieldDescriptor* field = MapsField(name);
    // Taken from the key field of the entry type, so the same loop body serves maps with different
    // key types.
    const FieldDescriptor::CppType key_type = field->message_type()->map_key()->cpp_type();
    std::vector<std::string> iterated;
    const msg::MapIterator end = r.MapEnd(&m, field);
    for (msg::MapIterator it = r.MapBegin(&m, field); it != end; ++it) {
      iterated.push_back(KeyText(key_type, it.GetKey()) + " = " + ValueText(it.GetValueRef()));
    }
    // Without this, two walks that both visited nothing would compare equal and pass.
    EXPECT(!iterated.empty());
    // Comparing vectors checks the order as well as the contents, and the addresses in the text
    // show that both walks refer to the same stored values.
    EXPECT(VisitedEntries(*r.GetMapData(m, field), key_type) == iterated);
  }

  // Entries added through the repeated view are in the map that the walk reads.
  auto* added = static_cast<rmaps::Maps_CountsEntry*>(r.AddMessage(&m, MapsField("counts")));
  added->set_key("added");
  added->set_value(9);
  const MapFieldBase& counts = *r.GetMapData(m, MapsField("counts"));
  // GetMapData has not refreshed the map, so it is the walk below that must do so before it visits
  // anything.
  REQUIRE(!counts.IsMapValid());
  const std::vector<std::string> visited =
      VisitedEntries(counts, FieldDescriptor::CPPTYPE_STRING);
  // Four keys were put in at the start and "added" makes five. An int64 value is printed without
  // an address, which lets the next check spell out the whole text.
  EXPECT(visited.size() == 5);
  EXPECT(std::count(visited.begin(), visited.end(), "string added = 9") == 1);
}

TEST_CASE("Dynamic map field: the walk without key copies reads the current map") {
  DynamicMapField counts(&rmaps::Maps_CountsEntry::default_instance());
  std::set<std::string> expected;
  for (const char* k : {"x", "", "a key too long to sit in place"}) {
    MapKey key;
    key.SetStringValue(k);
    MapValueRef value;
    REQUIRE(counts.InsertOrLookupMapValue(key, &value));
    // The value is the key's length minus one, giving 0 for "x" and -1 for the empty key, so that
    // each key has a value of its own.
    value.SetInt64Value(static_cast<int64_t>(std::string(k).size()) - 1);
    expected.insert(KeyText(FieldDescriptor::CPPTYPE_STRING, key) + " = " + ValueText(value));
  }
  std::vector<std::string> visited = VisitedEntries(counts, FieldDescriptor::CPPTYPE_STRING);
  // The visiting order is not known here, so the entries are compared as sets; the size check
  // after it catches an entry visited twice.
  EXPECT(std::set<std::string>(visited.begin(), visited.end()) == expected);
  EXPECT(visited.size() == expected.size());

  // With the entries newer, the walk sees the map rebuilt from them.
  NamesField names;
  names.Put(1, "a");
  names.Put(2, "b");
  (void)names.field.GetRepeatedField();
  names.field.MutableRepeatedField()->RemoveLast();
  REQUIRE(!names.field.IsMapValid());
  visited = VisitedEntries(names.field, FieldDescriptor::CPPTYPE_INT32);
  REQUIRE(visited.size() == 1);
  // Which of the two entries survived depends on the list's order, so the expected key and value
  // are read from the list.
  const std::pair<int32_t, std::string> kept = names.Entries().front();
  // rfind with position 0 matches at the start only, which makes this a prefix test. The address
  // that follows " at " cannot be predicted and is left out.
  EXPECT(visited.front().rfind("i32 " + std::to_string(kept.first) + " = " + kept.second + " at ",
                              0) == 0);
}

TEST_CASE("Maps of classes with descriptors parse in place, after entries added by reflection") {
  const Reflection& r = MapsReflection();
  Maps source;
  for (int i = 0; i < 20; ++i) {
    (*source.mutable_names())[i] = "n" + std::to_string(i);
    (*source.mutable_bares())[static_cast<uint64_t>(i)].set_bare_i32(i);
  }
  (*source.mutable_shades())[-1] = rmaps::SHADE_DARK;
  (*source.mutable_flags())[true] = 2.5;
  (*source.mutable_reals())[9] = 0.5f;
  source.set_tail(3);
  const std::string bytes = source.SerializeAsString();

  for (msg::Arena* arena : {static_cast<msg::Arena*>(nullptr), new msg::Arena()}) {
    CAPTURE(arena != nullptr);
    Maps* m = msg::Arena::Create<Maps>(arena, arena);
    // Entries newer than the map when the parse starts: the parse keeps them.
    auto* early = static_cast<rmaps::Maps_NamesEntry*>(r.AddMessage(m, MapsField("names")));
    // Key 100 lies outside the parsed keys 0 to 19, so no parsed entry can replace it and the
    // total must be 20 + 1 = 21.
    early->set_key(100);
    early->set_value("early");
    REQUIRE(m->MergePartialFromCord(core::Cord(bytes)));
    // In the map, not among the unknown fields a fallback would leave them in.
    EXPECT(m->unknown_fields().empty());
    EXPECT(m->names_size() == 21);
    EXPECT(*m->names().Find(100) == "early");
    EXPECT(*m->names().Find(7) == "n7");
    EXPECT(m->bares().Find(19)->bare_i32() == 19);
    EXPECT(*m->shades().Find(-1) == rmaps::SHADE_DARK);
    EXPECT(*m->flags().Find(true) == 2.5);
    EXPECT(*m->reals().Find(9) == 0.5f);
    EXPECT(m->tail() == 3);
    // The repeated view follows the parsed map.
    EXPECT(r.FieldSize(*m, MapsField("names")) == 21);
    // Parsing the same bytes again meets keys that are already present, which replaces their
    // values and leaves 21 entries.
    REQUIRE(m->MergePartialFromCord(core::Cord(bytes)));
    EXPECT(r.FieldSize(*m, MapsField("names")) == 21);
    // The message also holds the early entry, which the source bytes do not have, so its own bytes
    // must be longer.
    EXPECT(m->SerializeAsString().size() > bytes.size());
    if (arena == nullptr) delete m;
    delete arena;
  }
}

TEST_CASE("The map accessor works on the entries and rebuilds them from a changed map") {
  const Reflection& r = MapsReflection();
  const FieldDescriptor* names = MapsField("names");
  const msg::internal::RepeatedFieldAccessor* accessor = r.RepeatedFieldAccessor(names);
  // Map fields share one accessor whatever their entry type, while a plain repeated message field
  // has another.
  EXPECT(accessor == r.RepeatedFieldAccessor(MapsField("bares")));
  EXPECT(accessor != r.RepeatedFieldAccessor(MapsField("children")));
  Maps m;
  void* data = r.RepeatedFieldData(&m, names, FieldDescriptor::CPPTYPE_MESSAGE, nullptr);
  // For a map field the untyped data pointer is the map field itself, which is why the accessor
  // can rebuild a stale list from it.
  EXPECT(data == r.MutableMapData(&m, names));
  (*m.mutable_names())[5] = "five";
  EXPECT(accessor->Size(data) == 1);
  (*m.mutable_names())[6] = "six";
  // The previous Size call had made both views current, so the write to the map before this line
  // must mark the list stale again for the answer to be 2.
  EXPECT(accessor->Size(data) == 2);

  rmaps::Maps_NamesEntry entry;
  entry.set_key(8);
  entry.set_value("eight");
  accessor->Add(data, &entry);
  // Adding through the accessor changes the entry list, so this read has to take the new entry
  // over into the map.
  EXPECT(m.names_size() == 3);
  EXPECT(*m.names().Find(8) == "eight");
  for (int i = 0; i < accessor->Size(data); ++i) {
    const auto* e = static_cast<const rmaps::Maps_NamesEntry*>(accessor->Get(data, i, nullptr));
    // Looking up by the entry's key makes the check independent of the order of the list.
    EXPECT(e->value() == *m.names().Find(e->key()));
  }
  accessor->RemoveLast(data);
  EXPECT(m.names_size() == 2);

  Maps other;
  (*other.mutable_names())[1] = "other";
  // The accessor of the other side is passed along and must be this same one, because the two data
  // pointers are untyped. One entry comes over to `m` and its two go to `other`.
  accessor->Swap(data, accessor, r.MutableMapData(&other, names));
  EXPECT(m.names_size() == 1);
  EXPECT(*m.names().Find(1) == "other");
  EXPECT(other.names_size() == 2);
  accessor->Clear(data);
  EXPECT(m.names_size() == 0);
}

TEST_CASE("Map reflection misuse ends the process with its report") {
  const struct {
    const char* name;
    // A plain function pointer, so a misuse can capture nothing and has to create its own
    // messages.
    void (*misuse)();
    const char* text;
  } cases[] = {
      {"MapBegin on a repeated message field",
       [] { MapsReflection().MapBegin(new Maps, MapsField("children")); },
       "\"MapBegin\"\n  Message type: rmaps.Maps\n  Field       : rmaps.Maps.children\n"
       "  Problem     : Field is not a map field."},
      {"MapEnd on a scalar field",
       [] { MapsReflection().MapEnd(new Maps, MapsField("tail")); },
       "\"MapEnd\"\n  Message type: rmaps.Maps\n  Field       : rmaps.Maps.tail\n"
       "  Problem     : Field is not a map field."},
      {"swapping a map accessor with another kind",
       [] {
         Maps m;
         const Reflection& r = MapsReflection();
         r.RepeatedFieldAccessor(MapsField("names"))
             ->Swap(r.MutableMapData(&m, MapsField("names")),
                    r.RepeatedFieldAccessor(MapsField("children")),
                    r.MutableRawRepeatedField(&m, MapsField("children"),
                                              FieldDescriptor::CPPTYPE_MESSAGE, -1, nullptr));
       },
       "Check failed: this == other_mutator"},
      {"a key of the wrong type",
       [] {
         Maps m;
         MapValueConstRef value;
         MapKey key;
         // The text "1" is not converted to the number: the map has int32 keys, and the type
         // mismatch is reported even though the map is empty.
         key.SetStringValue("1");
         MapsReflection().LookupMapValue(m, MapsField("names"), key, &value);
       },
       "MapKey::GetInt32Value type does not match\n  Expected : int32\n  Actual   : string"},
  };
  for (const auto& c : cases) {
    CAPTURE(c.name);
    // The misuse runs in a child process, so its abort ends the child and the loop can go on to
    // the next case.
    const testing::ChildResult child = testing::RunInChild(c.misuse);
    CAPTURE(child.output);
    EXPECT(child.Aborted());
    // The report is searched for as a substring, which allows the child to print other text around
    // it.
    EXPECT(child.output.find(c.text) != std::string::npos);
  }
}

}  // namespace
