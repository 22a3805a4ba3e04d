/*
 * Checks the extension set from two sides: by calling its typed accessors on a bare set, and by
 * parsing and serialising Person messages whose set is then inspected in place. The parsing side
 * works because a static initialiser registers the extensions of both message forms before the
 * cases run, and the lookup, duplicate and lazy cases rest on the same registrations. Cases
 * templated over the two forms reach the fields that differ through small static helpers. Lazy
 * records are built by hand around a test holder, and a closing random round trip compares sizes,
 * bytes, chunked parsing and merging.
 */
#include "msg/internal/extension_set.h"

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/strings/cord.h"
#include "msg/bridge/message_set.msg.h"
#include "msg/internal/varint_parse.h"
#include "msg/internal/wire_test_util.h"
#include "msg/testing/chunked_input_stream.h"
#include "msg/testing/test_messages.h"
#include "testing/child_process.h"
#include "testing/test.h"
#include "vgen/test_messages.msg.h"

namespace msg {
namespace internal {
namespace {

using WFL = WireFormatLite;

// The extendee (Person) and the sub-message type (Tree) of these tests, in two forms: the
// hand-written twins and the classes msgc generates from the same schema. Extensions are
// registered against both; the templated test cases run over both.
struct Twins {
  using Person = vtest::Person;
  using Tree = vtest::Tree;
  static void SetValue(Tree* t, int32_t v) { t->has_value = true, t->value = v; }
  static int32_t Value(const Tree& t) { return t.value; }
  static bool HasChild(const Tree& t) { return t.child != nullptr; }
  // The value of id does not matter to the tests; the field has to be present because Person
  // requires it. The generated form gets the same effect by storing 0.
  static void SetId(Person* p) { p->has_id = true; }
};
struct Generated {
  using Person = vgen::Person;
  using Tree = vgen::Tree;
  static void SetValue(Tree* t, int32_t v) { t->set_value(v); }
  static int32_t Value(const Tree& t) { return t.value(); }
  static bool HasChild(const Tree& t) { return t.has_child(); }
  static void SetId(Person* p) { p->set_id(0); }
};
#define BOTH_FORMS Twins, Generated

// A message's extension set, found where its parse table says it lies.
template <typename M>
ExtensionSet& Extensions(M& message) {
  // The offset counts bytes from the start of the message, hence the char pointer. M must be a
  // type that has an extension set, or the reference points at something else.
  const uint16_t offset = M::Table()->extension_offset;
  return *reinterpret_cast<ExtensionSet*>(reinterpret_cast<char*>(&message) + offset);
}

// Other code relies on the range 0 to 2: the wire cases send 5 and 7 as invalid values, and
// SetRandom stays within it by taking r % 3.
bool IsSmallEnum(int value) { return value >= 0 && value <= 2; }

// Extensions of Person, one per field type; numbers 100 + type (singular) and 140 + type
// (repeated, packed for the scalar types), 130 a repeated int32 registered unpacked.
constexpr int kSingular = 100;
// The enum type, 14, thus gives 114 and 154. The two ranges must stay clear of each other, of 130,
// and of 199, which the cases use as an unregistered number.
constexpr int kRepeated = 140;
constexpr int kUnpackedInt32 = 130;

bool IsMessageType(int type) { return type == WFL::TYPE_MESSAGE || type == WFL::TYPE_GROUP; }
// Decides what may be packed. Groups count here too, although they are framed by tags and not by a
// length.
bool IsLengthType(int type) {
  return type == WFL::TYPE_STRING || type == WFL::TYPE_BYTES || IsMessageType(type);
}

// Makes one prototype per form on first use and keeps it for the life of the process. As a
// function-local static it is ready for registrations that run during static initialisation, and
// its address stays fixed, so cases can compare pointers with it.
template <typename F>
const typename F::Tree& TreePrototype() {
  static const auto* const prototype = new typename F::Tree();
  return *prototype;
}

const char* VerifyNothing(const char* ptr, ParseContext*) { return ptr; }

// Registers each field type for one form, singular and repeated. It may run once per form, since
// registering a number twice for the same extendee is fatal.
template <typename F>
void RegisterPersonExtensions() {
  const MessageLite* person = &F::Person::default_instance();
  for (int type = 1; type <= WFL::MAX_FIELD_TYPE; ++type) {
    const auto t = static_cast<FieldType>(type);
    for (bool repeated : {false, true}) {
      const int number = (repeated ? kRepeated : kSingular) + type;
      // SetRandom applies the same rule, and the two must agree for the written bytes to match
      // after a round trip.
      const bool packed = repeated && !IsLengthType(type);
      if (IsMessageType(type)) {
        // The repeated form gets a verify function and the singular one null, which lets the
        // registry case tell the two lookups apart.
        ExtensionSet::RegisterMessageExtension(person, number, t, repeated, false,
                                               &TreePrototype<F>(),
                                               repeated ? VerifyNothing : nullptr);
      } else if (type == WFL::TYPE_ENUM) {
        ExtensionSet::RegisterEnumExtension(person, number, t, repeated, packed, IsSmallEnum);
      } else {
        ExtensionSet::RegisterExtension(person, number, t, repeated, packed);
      }
    }
  }
  ExtensionSet::RegisterExtension(person, kUnpackedInt32, WFL::TYPE_INT32, true, false);
}

// Runs during static initialisation, before the test runner starts a case. Finder lookups, parsing
// and the duplicate-registration case depend on it.
const bool registered = [] {
  RegisterPersonExtensions<Twins>();
  RegisterPersonExtensions<Generated>();
  return true;
}();

// Partial parse: Person's required fields are not the point here.
bool ParsePartial(MessageLite* message, const std::string& bytes) {
  return message->ParsePartialFromCord(core::Cord(bytes));
}

using wire_testing::Bytes;

// Lists records, not present extensions: ForEach also visits cleared ones, so the result can be
// longer than NumExtensions.
std::vector<int> Numbers(const ExtensionSet& set) {
  std::vector<int> numbers;
  set.ForEach([&](int number, const ExtensionSet::Extension&) { numbers.push_back(number); });
  return numbers;
}

TEST_CASE("flat storage stays sorted and grows 1, 4, 16, then switches to the map") {
  using Person = vtest::Person;
  const auto& TreePrototype = msg::internal::TreePrototype<Twins>;
  for (Arena* arena : {static_cast<Arena*>(nullptr), new Arena()}) {
    ExtensionSet set(arena);
    // The direct calls take the field type from the caller, so these numbers need no registration.
    // Adding 5 before 1 and 3 makes the set insert in front of and between records.
    set.SetInt32(5, WFL::TYPE_INT32, 50, nullptr);
    EXPECT_EQ(set.flat_capacity(), 1);
    set.SetInt32(1, WFL::TYPE_INT32, 10, nullptr);
    set.SetInt32(3, WFL::TYPE_INT32, 30, nullptr);
    EXPECT_EQ(Numbers(set), (std::vector<int>{1, 3, 5}));
    EXPECT_EQ(set.flat_capacity(), 4);
    // A fourth record fills the capacity of 4 exactly and must not grow it; the fifth takes the
    // next step, 16.
    set.SetInt32(4, WFL::TYPE_INT32, 40, nullptr);
    EXPECT_EQ(set.flat_capacity(), 4);
    set.SetInt32(2, WFL::TYPE_INT32, 20, nullptr);
    EXPECT_EQ(set.flat_capacity(), 16);
    for (int n = 1; n <= 5; ++n) EXPECT_EQ(set.GetInt32(n, -1), 10 * n);

    // Adds 251 records to the five already there: 256 fill the largest flat array exactly, so the
    // set is still flat.
    for (int n = 6; n <= 256; ++n) *set.AddString(n, WFL::TYPE_STRING, nullptr) = "s";
    EXPECT_FALSE(set.is_large());
    EXPECT_EQ(set.flat_capacity(), 256);
    // Record 257 no longer fits and moves the set to the map. The reads that follow check that an
    // int, a string and the new message can be found there.
    set.AddMessage(1000, WFL::TYPE_MESSAGE, TreePrototype(), nullptr);
    EXPECT(set.is_large());
    EXPECT_EQ(set.NumExtensions(), 257);
    EXPECT_EQ(set.GetInt32(3, -1), 30);
    EXPECT_EQ(set.GetRepeatedString(200, 0), "s");
    EXPECT_EQ(set.ExtensionSize(1000), 1);
    EXPECT_EQ(set.GetInt32(999, -1), -1);

    // Merging into and out of the map form, then destruction (leaks show under the sanitizer).
    ExtensionSet small(arena);
    // One number the target has and one it lacks: 3 must go from 30 to 33, and 2000 makes 258
    // records in all.
    small.SetInt32(3, WFL::TYPE_INT32, 33, nullptr);
    small.SetInt32(2000, WFL::TYPE_INT32, 7, nullptr);
    set.MergeFrom(&Person::default_instance(), small);
    EXPECT_EQ(set.GetInt32(3, -1), 33);
    EXPECT_EQ(set.GetInt32(2000, -1), 7);
    ExtensionSet copy(nullptr);
    copy.MergeFrom(&Person::default_instance(), set);
    EXPECT(copy.is_large());
    EXPECT_EQ(copy.NumExtensions(), 258);
    EXPECT_EQ(copy.GetRepeatedString(256, 0), "s");
    delete arena;
  }
}

DOCTEST_TEST_CASE_TEMPLATE("registry lookups", F, BOTH_FORMS) {
  using Person = typename F::Person;
  const auto& TreePrototype = msg::internal::TreePrototype<F>;
  ExtensionInfo info;
  GeneratedExtensionFinder finder(&Person::default_instance());
  REQUIRE(finder.Find(kRepeated + WFL::TYPE_ENUM, &info));
  EXPECT_EQ(info.type, WFL::TYPE_ENUM);
  EXPECT(info.is_repeated);
  EXPECT(info.is_packed);
  // 2 is the last valid value and 3 the first invalid one, which shows that the finder returned
  // the registered check with its argument.
  EXPECT(info.enum_validity_check.func(info.enum_validity_check.arg, 2));
  EXPECT_FALSE(info.enum_validity_check.func(info.enum_validity_check.arg, 3));
  EXPECT_FALSE(finder.Find(199, &info));
  // Registrations are keyed by extendee and number together, so 154 is known for Person and not
  // for Tree.
  GeneratedExtensionFinder other(&TreePrototype());
  EXPECT_FALSE(other.Find(kRepeated + WFL::TYPE_ENUM, &info));

  const MessageLite* person = &Person::default_instance();
  const bool found = FindExtensionLazyEagerVerifyFn(person, kRepeated + 11) == &VerifyNothing;
  EXPECT(found);
  const bool absent = FindExtensionLazyEagerVerifyFn(person, kSingular + 11) == nullptr;
  EXPECT(absent);
  EXPECT_EQ(ExtensionSet::GetPrototypeForLazyMessage(person, kSingular + WFL::TYPE_MESSAGE),
            &TreePrototype());
  // Groups are not length-delimited: no lazy prototype.
  EXPECT_EQ(ExtensionSet::GetPrototypeForLazyMessage(person, kSingular + WFL::TYPE_GROUP),
            nullptr);
}

TEST_CASE("a cleared singular record stays and is reused") {
  ExtensionSet set;
  set.SetInt64(7, WFL::TYPE_INT64, 70, nullptr);
  set.SetBool(8, WFL::TYPE_BOOL, true, nullptr);
  *set.MutableString(9, WFL::TYPE_STRING, nullptr) = "text";
  // Clearing marks the record and leaves it in place: NumExtensions drops to 1 while Numbers still
  // lists 7, 8 and 9. Reads must then return the caller's default and not the old value.
  set.ClearExtension(7);
  set.ClearExtension(9);
  EXPECT_FALSE(set.Has(7));
  EXPECT_FALSE(set.Has(9));
  EXPECT(set.Has(8));
  EXPECT_EQ(set.NumExtensions(), 1);
  EXPECT_EQ(set.GetInt64(7, -1), -1);
  EXPECT_EQ(set.GetString(9, "default"), "default");
  EXPECT_EQ(Numbers(set), (std::vector<int>{7, 8, 9}));
  set.SetInt64(7, WFL::TYPE_INT64, 71, nullptr);
  EXPECT_EQ(set.GetInt64(7, -1), 71);
  // Asking for the mutable string makes the record present again, and the old text must not show
  // through. With the Set call on 7 this brings the count back to 3 without a second record for
  // either number.
  EXPECT_EQ(set.MutableString(9, WFL::TYPE_STRING, nullptr)->size(), 0u);
  EXPECT_EQ(set.NumExtensions(), 3);
  EXPECT_EQ(Numbers(set).size(), 3u);
}

TEST_CASE("repeated values: add, read, remove the last, clear") {
  ExtensionSet set;
  set.AddUInt32(4, WFL::TYPE_UINT32, false, 1, nullptr);
  set.AddUInt32(4, WFL::TYPE_UINT32, false, 2, nullptr);
  *set.AddString(5, WFL::TYPE_STRING, nullptr) = "a";
  *set.AddString(5, WFL::TYPE_STRING, nullptr) = "b";
  EXPECT_EQ(set.ExtensionSize(4), 2);
  EXPECT_EQ(set.GetRepeatedUInt32(4, 1), 2u);
  set.RemoveLast(4);
  set.RemoveLast(5);
  EXPECT_EQ(set.ExtensionSize(4), 1);
  EXPECT_EQ(set.ExtensionSize(5), 1);
  // The removed string is kept cleared for reuse.
  EXPECT_EQ(*set.AddString(5, WFL::TYPE_STRING, nullptr), "");
  // After Clear, the emptied extensions and number 6, which was not added at all, answer alike
  // with size 0.
  set.Clear();
  EXPECT_EQ(set.ExtensionSize(4), 0);
  EXPECT_EQ(set.ExtensionSize(5), 0);
  EXPECT_EQ(set.ExtensionSize(6), 0);
}

DOCTEST_TEST_CASE_TEMPLATE("fatal paths end the process with their texts", F, BOTH_FORMS) {
  using Person = typename F::Person;
  struct Case {
    const char* what;
    std::function<void()> body;
    std::string text;
  };
  // Each body is expected to end its process. Number 105 is already taken by the static
  // registrations, while the wrong-type bodies use the free number 199, so that the type check
  // stops them and not the duplicate check.
  const std::vector<Case> cases = {
      {"duplicate registration",
       [] {
         ExtensionSet::RegisterExtension(&Person::default_instance(), kSingular + 5,
                                         WFL::TYPE_INT32, false, false);
       },
       "Multiple extension registrations for type \"" + Person::default_instance().GetTypeName() +
           "\", field number 105."},
      {"enum through the plain call",
       [] {
         ExtensionSet::RegisterExtension(&Person::default_instance(), 199, WFL::TYPE_ENUM, false,
                                         false);
       },
       "type != WireFormatLite::TYPE_ENUM"},
      {"message through the enum call",
       [] {
         ExtensionSet::RegisterEnumExtension(&Person::default_instance(), 199,
                                             WFL::TYPE_MESSAGE, false, false, IsSmallEnum);
       },
       "type == WireFormatLite::TYPE_ENUM"},
      {"int through the message call",
       [] {
         ExtensionSet::RegisterMessageExtension(&Person::default_instance(), 199,
                                                WFL::TYPE_INT32, false, false, nullptr);
       },
       "type == WireFormatLite::TYPE_MESSAGE || type == WireFormatLite::TYPE_GROUP"},
      {"element of an absent extension",
       [] {
         ExtensionSet set;
         set.GetRepeatedInt32(3, 0);
       },
       "Index out-of-bounds (field is empty)."},
      {"remove from an absent extension",
       [] {
         ExtensionSet set;
         set.RemoveLast(3);
       },
       "extension != nullptr"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.what);
    // A child process keeps the abort from taking the test run with it. Both the abort and the
    // text are checked, since a failure for another reason would satisfy the first alone.
    const auto result = testing::RunInChild(c.body);
    EXPECT(result.Aborted());
    EXPECT_NE(result.output.find(c.text), std::string::npos);
  }
}

// Records the minimum of every GrowCapacity call made through the merge (the set's capacity
// after the merge is the first capacity step that holds it).
TEST_CASE("merging sizes the target once for the union") {
  using Person = vtest::Person;
  ExtensionSet target;
  target.SetInt32(1, WFL::TYPE_INT32, 1, nullptr);
  target.SetInt32(2, WFL::TYPE_INT32, 2, nullptr);
  // The source shares 1 and 2 with the target and adds 3, so the union is 3 records once the
  // cleared 4 is left out.
  ExtensionSet source;
  source.SetInt32(1, WFL::TYPE_INT32, 10, nullptr);
  source.SetInt32(2, WFL::TYPE_INT32, 20, nullptr);
  source.SetInt32(3, WFL::TYPE_INT32, 30, nullptr);
  source.SetInt32(4, WFL::TYPE_INT32, 40, nullptr);
  source.ClearExtension(4);  // cleared records do not count
  REQUIRE_EQ(target.flat_capacity(), 4);
  target.MergeFrom(&Person::default_instance(), source);
  // A union of 3 fits the capacity of 4; asking for 5 (both sizes) would have grown it to 16.
  EXPECT_EQ(target.flat_capacity(), 4);
  // The cleared record 4 is not carried over, and values of the source win: extension 1 goes from
  // 1 to 10.
  EXPECT_EQ(Numbers(target), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(target.GetInt32(1, 0), 10);
  EXPECT_EQ(target.GetInt32(3, 0), 30);

  // The union beyond 4 is reached in one step: 16.
  ExtensionSet wide;
  // Five new numbers, 10 to 14, on top of the three present make a union of 8.
  for (int n = 10; n < 15; ++n) wide.SetInt32(n, WFL::TYPE_INT32, n, nullptr);
  target.MergeFrom(&Person::default_instance(), wide);
  EXPECT_EQ(target.flat_capacity(), 16);
  EXPECT_EQ(target.NumExtensions(), 8);
}

DOCTEST_TEST_CASE_TEMPLATE("messages: mutable, release on an arena, merge, IsInitialized", F,
                           BOTH_FORMS) {
  using Person = typename F::Person;
  using Tree = typename F::Tree;
  const auto& TreePrototype = msg::internal::TreePrototype<F>;
  Arena arena;
  ExtensionSet set(&arena);
  auto* tree = static_cast<Tree*>(
      set.MutableMessage(111, WFL::TYPE_MESSAGE, TreePrototype(), nullptr));
  F::SetValue(tree, 9);
  // The set lives on an arena but the caller owns what ReleaseMessage returns, so it gets a heap
  // copy: another pointer, no arena, the same value 9.
  MessageLite* released = set.ReleaseMessage(111, TreePrototype());
  REQUIRE(released != nullptr);
  EXPECT_EQ(released->GetArena(), nullptr);
  EXPECT_NE(released, static_cast<MessageLite*>(tree));
  EXPECT_EQ(F::Value(*static_cast<Tree*>(released)), 9);
  EXPECT_FALSE(set.Has(111));
  // Unlike clearing, releasing removes the record itself, so a second release finds nothing and
  // returns null.
  EXPECT_EQ(Numbers(set).size(), 0u);
  EXPECT_EQ(set.ReleaseMessage(111, TreePrototype()), nullptr);
  delete released;

  // A Person extension that lacks its required fields makes the set uninitialised.
  ExtensionSet people;
  static const Person person_prototype;
  // The added Person has neither name nor id, so the check fails until both are set.
  auto* p = static_cast<Person*>(
      people.AddMessage(150, WFL::TYPE_MESSAGE, person_prototype, nullptr));
  EXPECT_FALSE(people.IsInitialized(&Person::default_instance()));
  p->set_name("n");
  F::SetId(p);
  EXPECT(people.IsInitialized(&Person::default_instance()));
  // A second Person without its required fields makes the set uninitialised again. Clearing it has
  // to help although its record stays, so the check must skip cleared records.
  auto* q = static_cast<Person*>(
      people.MutableMessage(151, WFL::TYPE_MESSAGE, person_prototype, nullptr));
  EXPECT_FALSE(people.IsInitialized(&Person::default_instance()));
  people.ClearExtension(151);
  EXPECT(people.IsInitialized(&Person::default_instance()));
  (void)q;

  ExtensionSet merged;
  merged.MergeFrom(&Person::default_instance(), people);
  EXPECT_EQ(merged.ExtensionSize(150), 1);
  EXPECT_EQ(static_cast<const Person&>(merged.GetRepeatedMessage(150, 0)).name(), "n");
  EXPECT_FALSE(merged.Has(151));
}

// ----- wire -----

template <typename M>
std::string Serialize(const M& person) {
  // The partial form is used because many cases leave Person's required fields unset.
  std::string out;
  EXPECT(person.AppendPartialToString(&out));
  return out;
}

DOCTEST_TEST_CASE_TEMPLATE("wire edge cases", F, BOTH_FORMS) {
  using Person = typename F::Person;
  SUBCASE("a packed run of an unpacked repeated extension is read and written unpacked") {
    Person person;
    // Field 130, wire type 2, three varints 1, 150, 3.
    const std::string packed = Bytes({0x92, 0x08, 0x04, 0x01, 0x96, 0x01, 0x03});
    REQUIRE(ParsePartial(&person, packed));
    EXPECT_EQ(Extensions(person).ExtensionSize(kUnpackedInt32), 3);
    EXPECT_EQ(Extensions(person).GetRepeatedInt32(kUnpackedInt32, 1), 150);
    // Each element now has a tag of its own with wire type 0: 130 << 3 = 1040, written 0x90 0x08.
    // The registration decides the form, not the bytes that were read.
    EXPECT_EQ(Serialize(person),
              Bytes({0x90, 0x08, 0x01, 0x90, 0x08, 0x96, 0x01, 0x90, 0x08, 0x03}));
    EXPECT(person.unknown_fields().empty());
  }
  SUBCASE("an empty packed extension writes nothing") {
    Person person;
    // Creates the record without elements. An empty packed field has no tag and no length either,
    // so the size is 0 and nothing is written.
    Extensions(person).MutableRawRepeatedField(kRepeated + WFL::TYPE_INT32, WFL::TYPE_INT32, true,
                                              nullptr);
    EXPECT_EQ(Extensions(person).ByteSize(), 0u);
    EXPECT_EQ(Serialize(person), "");
  }
  SUBCASE("invalid enum values go to the unknown fields and come back out") {
    Person person;
    const int number = kSingular + WFL::TYPE_ENUM;  // 114: tag 0x90 0x07
    REQUIRE(ParsePartial(&person, Bytes({0x90, 0x07, 0x07})));
    // 7 lies outside 0 to 2, so no record is made, and tag and value are kept in their input form.
    EXPECT_FALSE(Extensions(person).Has(number));
    EXPECT_EQ(person.unknown_fields(), Bytes({0x90, 0x07, 0x07}));
    EXPECT_EQ(Serialize(person), Bytes({0x90, 0x07, 0x07}));
    // A packed run mixing valid and invalid values.
    Person packed;
    const int rnumber = kRepeated + WFL::TYPE_ENUM;  // 154: tag (154 << 3 | 2) = 0xD2 0x09
    REQUIRE(ParsePartial(&packed, Bytes({0xD2, 0x09, 0x03, 0x01, 0x05, 0x02})));
    EXPECT_EQ(Extensions(packed).ExtensionSize(rnumber), 2);
    EXPECT_EQ(Extensions(packed).GetRepeatedEnum(rnumber, 1), 2);
    // The 5 was taken out of the packed run, so it is kept as a single varint with wire type 0:
    // 154 << 3 = 1232, written 0xD0 0x09.
    EXPECT_EQ(packed.unknown_fields(), Bytes({0xD0, 0x09, 0x05}));
  }
  SUBCASE("a bytes extension is recorded as a string and written back identically") {
    Person person;
    const int number = kSingular + WFL::TYPE_BYTES;  // 112: tag 0x82 0x07
    // The payload holds a zero byte and 0xFF, so storing it as a string must neither stop at the
    // zero nor demand valid text.
    const std::string wire = Bytes({0x82, 0x07, 0x03, 0x00, 0xFF, 0x41});
    REQUIRE(ParsePartial(&person, wire));
    EXPECT_EQ(Extensions(person).ExtensionType(number), WFL::TYPE_STRING);
    EXPECT_EQ(Serialize(person), wire);
  }
  SUBCASE("unregistered numbers in the range stay unknown") {
    Person person;
    REQUIRE(ParsePartial(&person, Bytes({0xB8, 0x0C, 0x05})));  // 199
    EXPECT_EQ(Extensions(person).NumExtensions(), 0);
    EXPECT_EQ(person.unknown_fields(), Bytes({0xB8, 0x0C, 0x05}));
  }
  SUBCASE("malformed input fails") {
    Person person;
    // A truncated varint, a length beyond the data, a group closed by another number.
    EXPECT_FALSE(ParsePartial(&person, Bytes({0xA8, 0x06, 0xFF})));
    EXPECT_FALSE(ParsePartial(&person, Bytes({0x82, 0x07, 0x09, 0x41})));
    // 0xD3 0x06 opens group 106 and 0xDC 0x06 closes group 107, so the end tag does not match.
    EXPECT_FALSE(ParsePartial(&person, Bytes({0xD3, 0x06, 0x08, 0x01, 0xDC, 0x06})));
  }
}

DOCTEST_TEST_CASE_TEMPLATE("MessageSet items and the bridge counts", F, BOTH_FORMS) {
  using Tree = typename F::Tree;
  bridge::MessageSet set;
  EXPECT(set.Empty());
  static const Tree prototype;
  auto* tree = static_cast<Tree*>(set.extensions().MutableMessage(
      300, WFL::TYPE_MESSAGE, prototype, nullptr));
  F::SetValue(tree, 1);
  std::string out;
  REQUIRE(set.AppendPartialToString(&out));
  // A group of field 1 frames the item: 0x10 carries the type id, 300 as 0xAC 0x02, and 0x1A the
  // two payload bytes that set value to 1, before 0x0C ends the group.
  EXPECT_EQ(out, Bytes({0x0B, 0x10, 0xAC, 0x02, 0x1A, 0x02, 0x08, 0x01, 0x0C}));
  EXPECT_EQ(set.ByteSizeLong(), out.size());
  EXPECT_FALSE(set.Empty());

  // Unknown fields 5, 5 and 7 and one extension.
  set.mutable_unknown_fields()->append(Bytes({0x28, 0x01, 0x2D, 1, 2, 3, 4, 0x3A, 0x01, 0x00}));
  // Distinct numbers are counted: the two fields numbered 5 count once, 7 once and extension 300
  // once, which makes 3.
  EXPECT_EQ(set.NumMessages(), 3);
  set.extensions().ClearExtension(300);
  EXPECT_EQ(set.NumMessages(), 2);
  out.clear();
  REQUIRE(set.AppendPartialToString(&out));
  EXPECT_EQ(out, Bytes({0x28, 0x01, 0x2D, 1, 2, 3, 4, 0x3A, 0x01, 0x00}));
}

// A lazy holder for the tests: it keeps the message parsed at once and counts what it is asked.
class TestLazy final : public ExtensionSet::LazyMessageExtension {
 public:
  // The arena decides ownership: with one, the held message belongs to it; without one, the holder
  // deletes the message.
  explicit TestLazy(Arena* arena) : arena_(arena) {}
  ~TestLazy() override {
    if (arena_ == nullptr) delete message_;
  }

  // The arena is passed twice, once as the place to create the holder and once for the holder to
  // remember.
  LazyMessageExtension* New(Arena* arena) const override {
    return Arena::Create<TestLazy>(arena, arena);
  }
  // Falls back to the prototype while nothing is held, so a read creates no message.
  const MessageLite& GetMessage(const MessageLite& prototype, Arena*) const override {
    return message_ != nullptr ? *message_ : prototype;
  }
  // The arena passed in must be the one the holder was made with, or the destructor would decide
  // wrongly whether to delete the message.
  MessageLite* MutableMessage(const MessageLite& prototype, Arena* arena) override {
    if (message_ == nullptr) message_ = prototype.New(arena);
    return message_;
  }
  void SetAllocatedMessage(MessageLite* message, Arena*) override { Replace(message); }
  void UnsafeArenaSetAllocatedMessage(MessageLite* message, Arena*) override { Replace(message); }
  // Takes the message out of the holder first. On the heap it is handed over as it is; on an arena
  // the caller gets a heap copy it can delete, and the original is left to the arena.
  MessageLite* ReleaseMessage(const MessageLite& prototype, Arena* arena) override {
    MessageLite* message = UnsafeArenaReleaseMessage(prototype, arena);
    if (arena == nullptr) return message;
    MessageLite* copy = message->New(nullptr);
    copy->CheckTypeAndMergeFrom(*message);
    return copy;
  }
  // Creates a message when none is held, so the caller gets an empty message and not null.
  // Resetting the pointer keeps the destructor from deleting what the caller now has.
  MessageLite* UnsafeArenaReleaseMessage(const MessageLite& prototype, Arena* arena) override {
    MessageLite* message = MutableMessage(prototype, arena);
    message_ = nullptr;
    return message;
  }
  // Answers with what the case has put in initialized and notes the prototype, so that a case can
  // steer the result and check what the holder was given.
  bool IsInitialized(const MessageLite* prototype, Arena*) const override {
    last_prototype = prototype;
    return initialized;
  }
  bool IsEagerSerializeSafe(const MessageLite*, Arena*) const override { return true; }
  int ByteSize() const override { return static_cast<int>(ByteSizeLong()); }
  size_t ByteSizeLong() const override {
    return message_ != nullptr ? message_->ByteSizeLong() : 0;
  }
  size_t SpaceUsedLong() const override { return sizeof(*this); }
  // The other holder must be a TestLazy too, as the cast is unchecked. If it holds no message,
  // this one's message is left alone; otherwise that message also serves as the prototype for
  // creating this one.
  void MergeFrom(const MessageLite* prototype, const LazyMessageExtension& other,
                 Arena* arena) override {
    last_prototype = prototype;
    const auto& from = static_cast<const TestLazy&>(other);
    if (from.message_ != nullptr) {
      MutableMessage(*from.message_, arena)->CheckTypeAndMergeFrom(*from.message_);
    }
  }
  void MergeFromMessage(const MessageLite& message, Arena* arena) override {
    MutableMessage(message, arena)->CheckTypeAndMergeFrom(message);
  }
  void Clear() override {
    if (message_ != nullptr) message_->Clear();
  }
  const char* _InternalParse(const MessageLite& prototype, Arena* arena, int, const char* ptr,
                             ParseContext* ctx) override {
    return ctx->ParseMessage(MutableMessage(prototype, arena), ptr);
  }
  // The length written is the cached size, so ByteSizeLong has to run on the held message before
  // this call.
  uint8_t* WriteMessageToArray(const MessageLite* prototype, int number, uint8_t* target,
                               io::EpsCopyOutputStream* stream) const override {
    last_prototype = prototype;
    const MessageLite& message = message_ != nullptr ? *message_ : *prototype;
    return WFL::InternalWriteMessage(number, message, message.GetCachedSize(), target, stream);
  }

  bool initialized = true;
  mutable const MessageLite* last_prototype = nullptr;

 private:
  // The old message is deleted on the heap alone; on an arena it stays until the arena goes.
  void Replace(MessageLite* message) {
    if (arena_ == nullptr) delete message_;
    message_ = message;
  }

  Arena* arena_;
  MessageLite* message_ = nullptr;
};

// Makes extension `number` of `set` a lazy record holding a Tree with `value`.
template <typename F>
TestLazy* MakeLazy(ExtensionSet* set, int number, int32_t value) {
  auto [ext, created] = set->Insert(number);
  REQUIRE(created);
  ext->type = WFL::TYPE_MESSAGE;
  // The flag tells the set to read the pointer as a holder and not as a message, so it must be set
  // together with lazymessage_value.
  ext->is_lazy = 1;
  // Holder, message and set share one arena, or none, so that ownership agrees among the three.
  auto* lazy = Arena::Create<TestLazy>(set->GetArena(), set->GetArena());
  ext->lazymessage_value = lazy;
  using Tree = typename F::Tree;
  F::SetValue(static_cast<Tree*>(lazy->MutableMessage(TreePrototype<F>(), set->GetArena())),
              value);
  return lazy;
}

template <typename F>
const typename F::Tree& TreeOf(const ExtensionSet& set, int number) {
  return static_cast<const typename F::Tree&>(set.GetMessage(number, TreePrototype<F>()));
}

DOCTEST_TEST_CASE_TEMPLATE("lazy message records go through their holder", F, BOTH_FORMS) {
  using Person = typename F::Person;
  using Tree = typename F::Tree;
  const auto& TreePrototype = msg::internal::TreePrototype<F>;
  const int number = kSingular + WFL::TYPE_MESSAGE;  // 111, tag 0xFA 0x06
  Person person;
  TestLazy* lazy = MakeLazy<F>(&Extensions(person), number, 4);
  EXPECT(Extensions(person).HasLazy(number));
  EXPECT_EQ(F::Value(TreeOf<F>(Extensions(person), number)), 4);

  // Sizes and bytes come from the holder, which gets the registered prototype.
  EXPECT_EQ(Serialize(person), Bytes({0xFA, 0x06, 0x02, 0x08, 0x04}));
  // The record was made without naming a prototype to the set, which finds it from Person and 111.
  // That is why a registered number is used here.
  EXPECT_EQ(lazy->last_prototype, &TreePrototype());

  // IsInitialized asks the holder.
  lazy->initialized = false;
  EXPECT_FALSE(Extensions(person).IsInitialized(&Person::default_instance()));
  lazy->initialized = true;
  EXPECT(Extensions(person).IsInitialized(&Person::default_instance()));

  // Merging a lazy record into a new one makes a lazy copy through the holder's New.
  Person copy;
  copy.CheckTypeAndMergeFrom(person);
  EXPECT(Extensions(copy).HasLazy(number));
  EXPECT_EQ(F::Value(TreeOf<F>(Extensions(copy), number)), 4);
  // Lazy into lazy, lazy into plain, plain into lazy.
  copy.CheckTypeAndMergeFrom(person);
  Person plain;
  // The plain record starts with a child and no value, so a child together with value 4 after the
  // merge shows that the lazy content was merged in and did not replace the message.
  static_cast<Tree*>(Extensions(plain).MutableMessage(number, WFL::TYPE_MESSAGE, TreePrototype(),
                                                     nullptr))
      ->mutable_child();
  plain.CheckTypeAndMergeFrom(person);
  // The target keeps its own kind: plain stays plain here, and lazy stays lazy below.
  EXPECT_FALSE(Extensions(plain).HasLazy(number));
  EXPECT_EQ(F::Value(TreeOf<F>(Extensions(plain), number)), 4);
  EXPECT(F::HasChild(TreeOf<F>(Extensions(plain), number)));
  copy.CheckTypeAndMergeFrom(plain);
  EXPECT(Extensions(copy).HasLazy(number));
  EXPECT(F::HasChild(TreeOf<F>(Extensions(copy), number)));

  // MutableMessage reaches the held message; clearing clears it and keeps the record.
  F::SetValue(static_cast<Tree*>(Extensions(person).MutableMessage(number, WFL::TYPE_MESSAGE,
                                                                   TreePrototype(), nullptr)),
              6);
  EXPECT_EQ(F::Value(TreeOf<F>(Extensions(person), number)), 6);
  Extensions(person).ClearExtension(number);
  EXPECT_FALSE(Extensions(person).Has(number));
  EXPECT_EQ(F::Value(TreeOf<F>(Extensions(person), number)), 0);

  // Releasing takes the message out of the holder and frees the holder.
  MessageLite* released = Extensions(copy).ReleaseMessage(number, TreePrototype());
  REQUIRE(released != nullptr);
  EXPECT_EQ(F::Value(*static_cast<Tree*>(released)), 4);
  EXPECT_EQ(Extensions(copy).NumExtensions(), 0);
  delete released;
}

DOCTEST_TEST_CASE_TEMPLATE("lazy records on an arena", F, BOTH_FORMS) {
  using Person = typename F::Person;
  Arena arena;
  Person person(&arena);
  MakeLazy<F>(&Extensions(person), kSingular + WFL::TYPE_MESSAGE, 8);
  Person copy(&arena);
  copy.CheckTypeAndMergeFrom(person);
  EXPECT_EQ(F::Value(TreeOf<F>(Extensions(copy), kSingular + WFL::TYPE_MESSAGE)), 8);
  // The holder lives on the arena, so its copying path is taken: the result is on the heap and the
  // test deletes it.
  MessageLite* released =
      Extensions(copy).ReleaseMessage(kSingular + WFL::TYPE_MESSAGE, TreePrototype<F>());
  REQUIRE(released != nullptr);
  EXPECT_EQ(released->GetArena(), nullptr);
  delete released;
}

// Sets a random value of extension `number` of field type `type`.
template <typename F>
void SetRandom(ExtensionSet* set, int number, int type, bool repeated, std::mt19937_64& rng) {
  const auto t = static_cast<FieldType>(type);
  // Shifting by 0 to 63 bits spreads the magnitudes, so short varints turn up as well as long
  // ones; unshifted, nearly all 64-bit values would be long.
  const uint64_t r = rng() >> (rng() % 64);
  const bool packed = repeated && !IsLengthType(type);
  switch (type) {
    case WFL::TYPE_DOUBLE:
      repeated ? set->AddDouble(number, t, packed, double(r) / 7, nullptr)
               : set->SetDouble(number, t, double(r) / 7, nullptr);
      break;
    case WFL::TYPE_FLOAT:
      repeated ? set->AddFloat(number, t, packed, float(r) / 3, nullptr)
               : set->SetFloat(number, t, float(r) / 3, nullptr);
      break;
    case WFL::TYPE_INT64:
    case WFL::TYPE_SFIXED64:
    case WFL::TYPE_SINT64:
      // A random sign covers negative numbers, which the field types encode differently: -1 takes
      // one byte as sint64 and ten as int64.
      repeated ? set->AddInt64(number, t, packed, int64_t(r) * (rng() % 2 ? 1 : -1), nullptr)
               : set->SetInt64(number, t, int64_t(r) * (rng() % 2 ? 1 : -1), nullptr);
      break;
    case WFL::TYPE_UINT64:
    case WFL::TYPE_FIXED64:
      repeated ? set->AddUInt64(number, t, packed, r, nullptr)
               : set->SetUInt64(number, t, r, nullptr);
      break;
    case WFL::TYPE_INT32:
    case WFL::TYPE_SFIXED32:
    case WFL::TYPE_SINT32:
      repeated ? set->AddInt32(number, t, packed, int32_t(r) * (rng() % 2 ? 1 : -1), nullptr)
               : set->SetInt32(number, t, int32_t(r) * (rng() % 2 ? 1 : -1), nullptr);
      break;
    case WFL::TYPE_UINT32:
    case WFL::TYPE_FIXED32:
      repeated ? set->AddUInt32(number, t, packed, uint32_t(r), nullptr)
               : set->SetUInt32(number, t, uint32_t(r), nullptr);
      break;
    case WFL::TYPE_BOOL:
      repeated ? set->AddBool(number, t, packed, r % 2, nullptr)
               : set->SetBool(number, t, r % 2, nullptr);
      break;
    case WFL::TYPE_ENUM:
      // Stays within 0 to 2; another value would move to the unknown fields on parsing and break
      // the comparison.
      repeated ? set->AddEnum(number, t, packed, int(r % 3), nullptr)
               : set->SetEnum(number, t, int(r % 3), nullptr);
      break;
    case WFL::TYPE_STRING:
    case WFL::TYPE_BYTES: {
      // Parsed strings and bytes both come back as strings.
      std::string value(rng() % 200, 'a');
      // Arbitrary bytes, zero and non-ASCII ones included. The length of 0 to 199 covers the empty
      // string and also lengths from 128 up, whose prefix takes two bytes.
      for (char& c : value) c = static_cast<char>(rng());
      *(repeated ? set->AddString(number, WFL::TYPE_STRING, nullptr)
                 : set->MutableString(number, WFL::TYPE_STRING, nullptr)) = value;
      break;
    }
    // Reached for messages and groups; both hold the same Tree, and t alone decides how it is
    // framed.
    default: {
      using Tree = typename F::Tree;
      const Tree& prototype = TreePrototype<F>();
      auto* tree = static_cast<Tree*>(repeated ? set->AddMessage(number, t, prototype, nullptr)
                                               : set->MutableMessage(number, t, prototype,
                                                                     nullptr));
      F::SetValue(tree, static_cast<int32_t>(r));
      // About half of the trees get a child, so nested messages are sized and written too.
      if (rng() % 2) F::SetValue(tree->mutable_child(), 5);
    }
  }
}

DOCTEST_TEST_CASE_TEMPLATE(
    "random extension sets: ByteSize matches the bytes, parsing gives them back", F, BOTH_FORMS) {
  using Person = typename F::Person;
  // The fixed seed gives the same sets on each run, so a failing round can be found again by its
  // number.
  std::mt19937_64 rng(4343);
  for (int round = 0; round < 300; ++round) {
    Arena arena;
    Person person(round % 2 ? &arena : nullptr);
    for (int type = 1; type <= WFL::MAX_FIELD_TYPE; ++type) {
      if (rng() % 3 == 0) SetRandom<F>(&Extensions(person), kSingular + type, type, false, rng);
      const int count = static_cast<int>(rng() % 4);
      for (int i = 0; i < count; ++i) {
        SetRandom<F>(&Extensions(person), kRepeated + type, type, true, rng);
      }
    }
    // A cleared record must add nothing to the size or the bytes. Often there is no record 105 to
    // clear, which ClearExtension has to accept.
    if (rng() % 4 == 0) Extensions(person).ClearExtension(kSingular + WFL::TYPE_INT32);
    const size_t size = person.ByteSizeLong();
    const std::string bytes = Serialize(person);
    CAPTURE(round);
    REQUIRE_EQ(bytes.size(), size);
    // Holds because no field of Person outside the set has a value yet, so it has to come before
    // set_name below.
    EXPECT_EQ(Extensions(person).ByteSize(), size);

    Person parsed;
    REQUIRE(ParsePartial(&parsed, bytes));
    // An empty unknown store shows that the values were all taken by their registered extensions.
    EXPECT(parsed.unknown_fields().empty());
    EXPECT_EQ(Extensions(parsed).NumExtensions(), Extensions(person).NumExtensions());
    EXPECT_EQ(Serialize(parsed), bytes);

    // The same from chunks of 1 to 7 bytes, so that values and tags cross chunk seams (the
    // stream parse checks the required fields, so they are set first).
    person.set_name("p");
    F::SetId(&person);
    const std::string complete = Serialize(person);
    Person chunked;
    // The first size follows the round: round 0 gives 1, round 6 gives 7, and round 7 gives 1
    // again.
    vtest::ChunkedInputStream stream(complete, {1 + round % 7, 3, 0});
    REQUIRE(chunked.ParseFromZeroCopyStream(&stream));
    EXPECT_EQ(Serialize(chunked), complete);

    // Merging gives the same set again.
    Person merged;
    // In odd rounds the source is on an arena and the target on the heap, so the merge has to copy
    // strings and messages.
    merged.CheckTypeAndMergeFrom(person);
    EXPECT_EQ(Serialize(merged), complete);
  }
}

}  // namespace
}  // namespace internal
}  // namespace msg
