// Generated classes with closed enums and required fields (testing/generated_classes.schema),
// and over the types of that file from another (testing/imported_types.schema).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/strings/cord.h"
#include "msg/arena.h"
#include "msg/internal/tc_parser.h"
#include "msg/compiler/testing/generated_classes.msg.h"
#include "msg/compiler/testing/implicit_presence.msg.h"
#include "msg/compiler/testing/imported_types.msg.h"
#include "msg/tablegen/parse_table_builder.h"
#include "testing/test.h"

namespace gentest {
namespace {

// Encodes the low seven bits first, with the high bit set on each byte that another follows; the
// cast to char drops the bits above the byte. 300 becomes AC 02. Zero skips the loop and still
// yields one byte, which a varint needs.
std::string Varint(uint64_t v) {
  std::string out;
  while (v >= 0x80) out += static_cast<char>(v | 0x80), v >>= 7;
  return out + static_cast<char>(v);
}
// The low three bits of a tag hold the wire type, 0 for a varint, so the shifted number is the tag
// itself. VarintField(4, 4) is 20 04. The value is written as given, so a zig-zag field must be
// passed its encoded form.
std::string VarintField(int number, uint64_t v) {
  return Varint(static_cast<uint64_t>(number) << 3) + Varint(v);
}
// Wire type 2: tag, payload size, payload. The payload may come from these same helpers, which is
// how the cases nest sub-messages, packed arrays and map entries. LengthDelimited(3,
// VarintField(1, 5)) is 1A 02 08 05.
std::string LengthDelimited(int number, const std::string& payload) {
  return Varint(static_cast<uint64_t>(number) << 3 | 2) + Varint(payload.size()) + payload;
}

// A parse from this file's static initialisation: the generated default instances it meets
// (here the prototype of a repeated sub-message) are built before any ordinary initialiser.
const int kIdParsedAtStartUp = [] {
  Needs n;
  // The outer message has no id of its own, so a parse that checks required fields would refuse
  // these bytes. The negative results tell a failed parse (-1) from a wrong number of items (-2),
  // and neither can be mistaken for the expected 5.
  if (!n.ParsePartialFromCord(core::Cord(LengthDelimited(3, VarintField(1, 5))))) return -1;
  return n.items_size() == 1 ? n.items(0).id() : -2;
}();

TEST_CASE("Default instances are built before the program's other static initialisers") {
  EXPECT_EQ(kIdParsedAtStartUp, 5);
}

TEST_CASE("A closed enum field defaults to its first value and keeps undeclared numbers apart") {
  Needs n;
  EXPECT_EQ(n.color(), RED);
  // Set to something other than the default first, so that the clear has a value to undo and RED
  // afterwards shows that the default has returned.
  n.set_color(BLUE);
  n.clear_color();
  EXPECT_FALSE(n.has_color());
  EXPECT_EQ(n.color(), RED);

  // Colors are checked by range, Sparse values by function; undeclared numbers become unknown
  // fields (a packed field's one by one) and are written back after the known fields.
  const struct {
    std::string input;
    int color;        // -1: absent
    // Number of elements accepted into the field; rejected numbers are counted in neither this nor
    // colors_size but show up in unknown.
    int sparse_size;
    int colors_size;
    std::string unknown;
  } cases[] = {
      {VarintField(4, 4), GREEN, 0, 0, ""},
      {VarintField(4, 6), -1, 0, 0, VarintField(4, 6)},
      {VarintField(4, 2), -1, 0, 0, VarintField(4, 2)},
      {LengthDelimited(5, Varint(1) + Varint(2) + Varint(1000)), -1, 2, 0, VarintField(5, 2)},
      {VarintField(6, 5) + VarintField(6, 9) + VarintField(6, 3), -1, 0, 2, VarintField(6, 9)},
  };
  // In the packed row 1, 2, 1000, the numbers 1 and 1000 are kept and 2 leaves the array, becoming
  // a field 5 of its own with a varint tag. In the last row 5 and 3 are kept around the rejected
  // 9, giving two colors.
  for (const auto& c : cases) {
    CAPTURE(c.input);
    Needs m;
    REQUIRE(m.ParsePartialFromCord(core::Cord(c.input)));
    EXPECT_EQ(m.has_color(), c.color >= 0);
    if (c.color >= 0) EXPECT_EQ(m.color(), c.color);
    EXPECT_EQ(m.sparse_size(), c.sparse_size);
    EXPECT_EQ(m.colors_size(), c.colors_size);
    EXPECT_EQ(m.unknown_fields(), c.unknown);
    // The size must count the unknown bytes as well as the known fields, or the rows with a
    // rejected number would come out short.
    EXPECT_EQ(m.ByteSizeLong(), m.SerializeAsString().size());
  }
  // Parses the packed row again to look at its elements. The row is picked by index, so a row
  // inserted ahead of it would change what is tested here.
  Needs m;
  REQUIRE(m.ParsePartialFromCord(core::Cord(cases[3].input)));
  EXPECT_EQ(m.sparse(0), SPARSE_A);
  EXPECT_EQ(m.sparse(1), SPARSE_C);
  // The array is written with a new length: 1 takes one byte and 1000 two, so the payload is three
  // bytes instead of the four that came in. The rejected 2 follows as a separate field.
  EXPECT_EQ(m.SerializeAsString(),
            LengthDelimited(5, Varint(1) + Varint(1000)) + VarintField(5, 2));
}

TEST_CASE("Required fields are checked through sub-messages") {
  Needs n;
  EXPECT_FALSE(n.IsInitialized());
  // Zero is enough: the check asks whether the field is present, not what it holds.
  n.set_id(0);
  EXPECT(n.IsInitialized());
  // Asking for the mutable sub-message makes it present even though nothing is set in it, so its
  // own missing id now counts against the outer message.
  n.mutable_inner();
  EXPECT_FALSE(n.IsInitialized());
  n.mutable_inner()->set_id(1);
  EXPECT(n.IsInitialized());
  // Adds two levels at once, an item and an item inside it, both without an id. Setting the outer
  // one's id is therefore not enough, and the check passes again after the inner one has its id
  // too.
  n.add_items()->add_items();
  EXPECT_FALSE(n.IsInitialized());
  n.mutable_items(0)->set_id(2);
  EXPECT_FALSE(n.IsInitialized());
  n.mutable_items(0)->mutable_items(0)->set_id(3);
  EXPECT(n.IsInitialized());

  const std::string bytes = n.SerializeAsString();
  Needs parsed;
  EXPECT(parsed.ParseFromString(bytes));
  EXPECT_EQ(parsed.items(0).items(0).id(), 3);
  // The inner message lacks its id.
  const std::string missing = VarintField(1, 7) + LengthDelimited(2, VarintField(4, 4));
  // The bytes are well formed; the parse reports failure because of the missing id alone. The
  // partial parse on the next line accepts the same bytes and keeps the inner color.
  EXPECT_FALSE(parsed.ParseFromString(missing));
  EXPECT(parsed.ParsePartialFromCord(core::Cord(missing)));
  EXPECT_EQ(parsed.inner().color(), GREEN);
}

TEST_CASE("Repeated sub-messages are held in a container of their own class") {
  for (const bool on_arena : {false, true}) {
    CAPTURE(on_arena);
    msg::Arena arena;
    msg::Arena* a = on_arena ? &arena : nullptr;
    // With a null arena the message is on the heap and the loop body must delete it at its end.
    // With an arena the message belongs to the arena and must not be deleted.
    auto* n = msg::Arena::Create<Needs>(a, a);
    msg::RepeatedPtrField<Needs>* items = n->mutable_items();
    // The read-only and the mutable accessor must give the same object, since the rest of the test
    // changes elements through one and reads them through the other.
    EXPECT_EQ(items, &n->items());
    // Added through the container or the class, each element is a Needs on the message's arena.
    for (int id = 0; id < 5; ++id) {
      // Even ids are added through the container and odd ones through the class, so both ways of
      // adding are mixed within one field.
      Needs* item = id % 2 == 0 ? items->Add() : n->add_items();
      EXPECT_EQ(item->GetArena(), a);
      item->set_id(id * 10);
    }
    EXPECT_EQ(n->items_size(), 5);
    EXPECT_EQ(items->size(), 5);
    (*items)[3].set_color(GREEN);
    items->Mutable(4)->mutable_inner()->set_id(7);
    EXPECT_EQ(&n->items(3), &items->Get(3));
    EXPECT_EQ(n->items(3).color(), GREEN);

    // Iterated in index order, read-only and writable, by the standard algorithms too.
    const msg::RepeatedPtrField<Needs>& view = n->items();
    std::vector<int> ids;
    for (const Needs& item : view) ids.push_back(item.id());
    EXPECT(ids == std::vector<int>({0, 10, 20, 30, 40}));
    // Writing through the iterator shifts the ids from 0, 10, 20, 30, 40 to 1, 11, 21, 31, 41, the
    // values the later checks expect.
    for (Needs& item : *items) item.set_id(item.id() + 1);
    EXPECT_EQ(view.end() - view.begin(), 5);
    // Item 3 alone was given GREEN; the others have no color set and read the default RED, so the
    // search must stop at index 3.
    const auto green = std::find_if(view.begin(), view.end(),
                                    [](const Needs& item) { return item.color() == GREEN; });
    EXPECT_EQ(green - view.cbegin(), 3);
    EXPECT_EQ(green->id(), 31);
    EXPECT_EQ(view.begin()[4].inner().id(), 7);
    // Steps back from the end and converts the writable iterator to a read-only one; the
    // comparison below then mixes the two sources of iterators.
    msg::RepeatedPtrField<Needs>::const_iterator last = --items->end();
    EXPECT(last > view.begin());
    EXPECT_EQ(last->id(), 41);

    // What was built is what is written, parsed back and merged.
    Needs parsed;
    // Partial, because the outer message never gets an id in this test.
    REQUIRE(parsed.ParsePartialFromCord(core::Cord(n->SerializeAsString())));
    EXPECT_EQ(parsed.items_size(), 5);
    EXPECT_EQ(parsed.items(3).color(), GREEN);
    EXPECT_EQ(parsed.items(4).inner().id(), 7);
    // Merging appends repeated elements instead of replacing them: 5 parsed plus 5 merged make 10,
    // and index 9 is the source's index 4, whose id is 41.
    parsed.MergeFrom(*n);
    EXPECT_EQ(parsed.items().size(), 10);
    EXPECT_EQ(parsed.items(9).id(), 41);

    // The untyped view is the same container; cleared elements are reused by Add.
    const msg::RepeatedPtrField<msg::MessageLite>& untyped = n->items();
    // Compares addresses, not contents: the element seen as a MessageLite must be the very object
    // the typed view returns.
    EXPECT_EQ(&untyped.Get(2), static_cast<const msg::MessageLite*>(&view.Get(2)));
    // The address is taken before the clear so that it can be compared with what Add returns
    // afterwards. The element held id 1, so has_id being false shows that a reused element comes
    // back emptied.
    Needs* first = items->Mutable(0);
    n->clear_items();
    // The view was bound before the clear and is still valid, because clearing empties the
    // container in place.
    EXPECT_EQ(view.begin(), view.end());
    Needs* again = items->Add();
    EXPECT_EQ(again, first);
    EXPECT_FALSE(again->has_id());
    if (!on_arena) delete n;
  }
}

TEST_CASE("Extensions declared in the file are registered before any parse") {
  const std::string needs = LengthDelimited(102, VarintField(1, 5));
  const struct {
    std::string input;
    bool known;  // parsed into the extension set rather than kept as unknown
    bool initialized;
  } cases[] = {
      {VarintField(100, 7), true, true},
      {LengthDelimited(101, Varint(3) + Varint(5)), true, true},
      {needs, true, true},
      {LengthDelimited(102, VarintField(4, 4)), true, false},  // Needs without its id
      {VarintField(150, 1), false, true},
  };
  for (const auto& c : cases) {
    CAPTURE(c.input);
    Holder h;
    // Field 1 goes ahead of each row so that an ordinary field and an extension are parsed
    // together. The parse is partial because one row has a Needs without its id, which
    // IsInitialized reports below.
    REQUIRE(h.ParsePartialFromCord(core::Cord(VarintField(1, 1) + c.input)));
    EXPECT_EQ(h.unknown_fields().empty(), c.known);
    EXPECT_EQ(h.IsInitialized(), c.initialized);
    // The output must match the input byte for byte whether the extension was understood or kept
    // as unknown, so a number nobody declared, such as 150, survives a round trip.
    EXPECT_EQ(h.SerializeAsString(), VarintField(1, 1) + c.input);
    Holder copy;
    copy.MergeFrom(h);
    EXPECT_EQ(copy.ByteSizeLong(), h.ByteSizeLong());
    EXPECT_EQ(copy.SerializeAsString(), h.SerializeAsString());
  }
  // A Color outside the enum stays unknown.
  Holder h;
  // The declared 3 stays in the packed extension; 9 leaves it and becomes an unknown field with
  // the varint tag of 101, as with ordinary packed enum fields.
  REQUIRE(h.ParseFromString(LengthDelimited(101, Varint(3) + Varint(9))));
  EXPECT_EQ(h.unknown_fields(), VarintField(101, 9));
}

// Tag with wire type 1 followed by the eight bytes of the double. They are copied in host order,
// which matches the little-endian wire format on a little-endian host.
std::string Fixed64Field(int number, double v) {
  std::string out = Varint(static_cast<uint64_t>(number) << 3 | 1);
  char bytes[8];
  std::memcpy(bytes, &v, 8);
  return out + std::string(bytes, 8);
}

TEST_CASE("A oneof holds its last member set, parsed or merged") {
  Choice c;
  // Case 0 means that no member is set; otherwise the case is the field number of the member.
  // Reading an unset member gives its default and does not select it.
  EXPECT_EQ(c.pick_case(), 0u);
  EXPECT_EQ(c.text(), "");
  EXPECT_EQ(c.color(), RED);
  c.set_text("words");
  // This field lies outside the oneof, so setting it must leave the case at text, number 3.
  c.set_before(1);
  EXPECT_EQ(c.pick_case(), 3u);
  // Selecting another member drops the text, which then reads as empty again.
  c.mutable_needs()->set_id(4);
  EXPECT_FALSE(c.has_text());
  EXPECT_EQ(c.text(), "");
  EXPECT(c.IsInitialized());
  c.mutable_needs()->mutable_inner();
  EXPECT_FALSE(c.IsInitialized());
  // The needs member, now lacking an id in its inner message, goes away with the switch. That is
  // why the message is initialized again and needs() reads id 0 instead of the 4 set above.
  c.set_real(2.5);
  EXPECT_EQ(c.needs().id(), 0);
  EXPECT(c.IsInitialized());

  // Parsing: the last member on the wire wins; each is written back alone.
  const struct {
    std::string input;
    uint32_t pick;
    std::string written;
  } cases[] = {
      {VarintField(2, 7) + LengthDelimited(3, "abc"), 3, LengthDelimited(3, "abc")},
      {LengthDelimited(3, "abc") + VarintField(2, 7), 2, VarintField(2, 7)},
      {LengthDelimited(4, VarintField(1, 9)) + VarintField(5, 4), 5, VarintField(5, 4)},
      {VarintField(5, 4) + LengthDelimited(4, VarintField(1, 9)), 4,
       LengthDelimited(4, VarintField(1, 9))},
      {LengthDelimited(3, "x") + Fixed64Field(6, -1.5), 6, Fixed64Field(6, -1.5)},
      {VarintField(5, 9), 0, VarintField(5, 9)},  // not a Color: unknown
  };
  for (const auto& c2 : cases) {
    CAPTURE(c2.input);
    for (const bool on_arena : {false, true}) {
      msg::Arena arena;
      Choice* m = msg::Arena::Create<Choice>(on_arena ? &arena : nullptr,
                                             on_arena ? &arena : nullptr);
      // Each input is placed between fields 1 and 7, which are outside the oneof, to show where
      // the chosen member lands in the written order and that its neighbours are not disturbed.
      REQUIRE(m->ParseFromString(VarintField(1, 1) + c2.input + VarintField(7, 2)));
      EXPECT_EQ(m->pick_case(), c2.pick);
      // In the row with an undeclared Color no member is chosen. Its bytes are unknown and so
      // follow the known fields, after field 7 instead of before it.
      const std::string expected = c2.pick == 0
          ? VarintField(1, 1) + VarintField(7, 2) + c2.written
          : VarintField(1, 1) + c2.written + VarintField(7, 2);
      EXPECT_EQ(m->SerializeAsString(), expected);
      Choice merged;
      // Starts from a member that the merge has to replace. When the source has no member set, the
      // merge must leave this one alone, hence the expected case 3 for pick 0.
      merged.set_text("replaced");
      merged.MergeFrom(*m);
      EXPECT_EQ(merged.pick_case(), c2.pick == 0 ? 3u : c2.pick);
      if (c2.pick != 0) EXPECT_EQ(merged.SerializeAsString(), expected);
      // Clearing removes the unknown bytes as well, so the output is empty even for the row with
      // the undeclared Color.
      m->Clear();
      EXPECT_EQ(m->pick_case(), 0u);
      EXPECT_EQ(m->SerializeAsString(), "");
      if (!on_arena) delete m;
    }
  }
}

TEST_CASE("Cord string fields, singular and repeated") {
  const std::string big(5000, 'b');
  const std::string bytes = LengthDelimited(1, big) + LengthDelimited(2, "x") +
                            LengthDelimited(2, "") + LengthDelimited(3, "p");
  Ropes r;
  REQUIRE(r.ParseFromString(bytes));
  EXPECT(r.has_one());
  EXPECT_EQ(std::string(r.one()), big);
  REQUIRE_EQ(r.many_size(), 2);
  EXPECT_EQ(std::string(r.many(0)), "x");
  EXPECT_EQ(r.ByteSizeLong(), bytes.size());
  EXPECT_EQ(r.SerializeAsString(), bytes);
  Ropes copy;
  // A singular value is replaced by the merge, while the repeated one is appended to an empty
  // list, so the result equals the source's bytes exactly.
  copy.set_one(core::Cord("old"));
  copy.MergeFrom(r);
  EXPECT_EQ(copy.SerializeAsString(), bytes);
  copy.clear_one();
  copy.Clear();
  EXPECT_EQ(copy.SerializeAsString(), "");
  EXPECT_FALSE(copy.has_one());
}

TEST_CASE("Classes use the messages and enums of an imported file in another package") {
  more::Uses u;
  // RED is the first value of this enum, so reading GREEN from an unset field shows a default that
  // belongs to the field and not to the enum.
  EXPECT_EQ(u.color(), GREEN);
  // Reading an unset sub-message returns the shared default instance, as the equal addresses show.
  EXPECT_EQ(&u.needs(), &Needs::default_instance());
  u.mutable_needs()->set_id(1);
  // Leaves two ids missing, the list element's and its inner message's; both are supplied below
  // before the check can pass.
  u.add_list()->mutable_inner();
  EXPECT_FALSE(u.IsInitialized());  // through the imported class's required fields
  u.mutable_list(0)->set_id(2);
  u.mutable_list(0)->mutable_inner()->set_id(3);
  u.mutable_choice()->set_text("lazy");
  EXPECT(u.IsInitialized());
  // Replaces the text with an empty Needs in the oneof, so a required field is now missing two
  // messages down.
  u.mutable_choice()->mutable_needs();
  EXPECT_FALSE(u.IsInitialized());  // a lazy field of the imported type, too
  u.mutable_choice()->mutable_needs()->set_id(4);
  u.set_color(BLUE);

  for (const bool on_arena : {false, true}) {
    CAPTURE(on_arena);
    msg::Arena arena;
    auto* parsed = msg::Arena::Create<more::Uses>(on_arena ? &arena : nullptr,
                                                  on_arena ? &arena : nullptr);
    // Parsing enters the imported class's table: its closed enum and its required field.
    const std::string bytes = u.SerializeAsString();
    // Field 1 is already in the bytes, and a second occurrence merges into the same sub-message.
    // Its color 9 is undeclared, so it lands in that sub-message's unknown fields and not in those
    // of the outer message.
    REQUIRE(parsed->ParseFromString(bytes + LengthDelimited(1, VarintField(4, 9))));
    EXPECT_EQ(parsed->list(0).inner().id(), 3);
    EXPECT_EQ(parsed->choice().needs().id(), 4);
    EXPECT_EQ(parsed->color(), BLUE);
    EXPECT_EQ(parsed->needs().unknown_fields(), VarintField(4, 9));
    // The extra field 2 is one more list element with an empty body, so it has no id and the full
    // parse must fail.
    EXPECT_FALSE(parsed->ParseFromString(bytes + LengthDelimited(2, "")));
    if (!on_arena) delete parsed;
  }
}

TEST_CASE("Declared string and bytes defaults until a value of the field's own") {
  const std::string name = "unnamed \"x\"";
  // Given with its length, since the first byte is a zero that would otherwise end the string.
  const std::string raw("\0\1\377", 3);
  for (const bool on_arena : {false, true}) {
    CAPTURE(on_arena);
    msg::Arena arena;
    auto* u = msg::Arena::Create<more::Uses>(on_arena ? &arena : nullptr,
                                             on_arena ? &arena : nullptr);
    EXPECT_EQ(u->name(), name);
    EXPECT_EQ(u->raw(), raw);
    EXPECT_FALSE(u->has_name());
    // The defaults are readable but not present, so nothing is written for them.
    EXPECT_EQ(u->SerializeAsString(), "");
    // The mutable string starts as a copy of the default, so appending gives the default followed
    // by the mark, and the whole value is then written as field 5.
    u->mutable_name()->append("!");
    EXPECT_EQ(u->name(), name + "!");
    EXPECT_EQ(more::Uses::default_instance().name(), name);  // the default is untouched
    u->set_raw("r");
    EXPECT_EQ(u->SerializeAsString(), LengthDelimited(5, name + "!") + LengthDelimited(6, "r"));
    u->clear_name();
    EXPECT_EQ(u->name(), name);
    EXPECT_FALSE(u->has_name());
    // Clearing goes back to the declared default, not to an empty string; plain, checked next,
    // declares none and reads empty.
    u->Clear();
    EXPECT_EQ(u->raw(), raw);
    EXPECT_EQ(u->plain(), "");
    // A parsed value replaces the default; an empty one is present and empty.
    REQUIRE(u->ParseFromString(LengthDelimited(5, "") + LengthDelimited(6, "b")));
    EXPECT(u->has_name());
    EXPECT_EQ(u->name(), "");
    EXPECT_EQ(u->raw(), "b");
    more::Uses copy;
    // The copy must carry over that name is present although empty; if it went by content, the
    // copy would read the declared default instead.
    copy.CopyFrom(*u);
    EXPECT_EQ(copy.name(), "");
    EXPECT_EQ(copy.SerializeAsString(), u->SerializeAsString());
    if (!on_arena) delete u;
  }
}

TEST_CASE("Extensions of an imported message declared in another file are registered") {
  more::Uses uses;
  // One field is set so that the extension's payload is not empty and the round trip has something
  // to lose.
  uses.set_plain("p");
  const struct {
    std::string input;
    bool known;
  } cases[] = {
      {LengthDelimited(110, uses.SerializeAsString()), true},
      {VarintField(111, BLUE), true},
      {VarintField(111, 9), false},  // not a Color
  };
  for (const auto& c : cases) {
    CAPTURE(c.input);
    Holder h;
    REQUIRE(h.ParseFromString(c.input));
    EXPECT_EQ(h.unknown_fields().empty(), c.known);
    EXPECT_EQ(h.SerializeAsString(), c.input);
  }
}

TEST_CASE("Typed extension accessors of every kind of value") {
  Holder h;
  // Nothing is set yet: each read below must return the extension's own declared default, or the
  // shared default instance for a message, without making it present.
  EXPECT_FALSE(h.HasExtension(count));
  EXPECT_EQ(h.GetExtension(count), 0);
  EXPECT_EQ(h.GetExtension(label), "none");
  EXPECT_EQ(h.GetExtension(ratio), -0.5);
  EXPECT_EQ(&h.GetExtension(needs), &Needs::default_instance());
  EXPECT_EQ(h.ExtensionSize(shades), 0);

  h.SetExtension(count, -3);
  h.AddExtension(shades, BLUE);
  h.AddExtension(shades, RED);
  h.MutableExtension(needs)->set_id(8);
  h.SetExtension(label, "tag");
  h.AddExtension(blobs, std::string("\0\1", 2));
  // Without a value, AddExtension returns the new element to be filled in place; the same form is
  // used for messages on the next line.
  h.AddExtension(blobs)->append("second");
  h.AddExtension(many_needs)->set_id(1);
  // This value does not fit in 32 bits, so a narrowing anywhere between the accessor and the wire
  // would show up in the comparison after the parse.
  h.SetExtension(Scope_scoped, int64_t{-1} << 40);
  EXPECT(h.HasExtension(count));
  EXPECT_EQ(h.GetExtension(count), -3);
  EXPECT_EQ(h.GetExtension(shades, 1), RED);
  EXPECT_EQ(h.GetExtension(needs).id(), 8);
  EXPECT_EQ(h.GetExtension(blobs, 0), std::string("\0\1", 2));
  EXPECT_EQ(h.GetExtension(many_needs, 0).id(), 1);
  h.MutableExtension(more::uses)->set_plain("from another file");
  h.SetExtension(more::tint, GREEN);

  // What the accessors stored is what parsing the written bytes finds.
  Holder parsed;
  REQUIRE(parsed.ParseFromString(h.SerializeAsString()));
  // An extension that was written but not recognised would end up here instead of in the typed
  // accessors.
  EXPECT(parsed.unknown_fields().empty());
  EXPECT_EQ(parsed.GetExtension(count), -3);
  REQUIRE_EQ(parsed.ExtensionSize(shades), 2);
  EXPECT_EQ(parsed.GetExtension(shades, 0), BLUE);
  EXPECT_EQ(parsed.GetExtension(label), "tag");
  EXPECT_EQ(parsed.GetExtension(blobs, 1), "second");
  EXPECT_EQ(parsed.GetExtension(Scope_scoped), int64_t{-1} << 40);
  EXPECT_EQ(parsed.GetExtension(more::uses).plain(), "from another file");
  EXPECT_EQ(parsed.GetExtension(more::tint), GREEN);
  EXPECT_EQ(parsed.SerializeAsString(), h.SerializeAsString());

  // Cleared extensions read like those never set: the label falls back to "none" and the repeated
  // one has size 0.
  parsed.ClearExtension(label);
  parsed.ClearExtension(shades);
  EXPECT_FALSE(parsed.HasExtension(label));
  EXPECT_EQ(parsed.GetExtension(label), "none");
  EXPECT_EQ(parsed.ExtensionSize(shades), 0);
}

TEST_CASE("String-piece fields own their copies unless the parse aliases its input") {
  const std::string long_value(3000, 'q');
  const std::string bytes = LengthDelimited(1, long_value) + LengthDelimited(2, std::string("\0z", 2));
  for (const bool on_arena : {false, true}) {
    CAPTURE(on_arena);
    msg::Arena arena;
    auto* p = msg::Arena::Create<Pieces>(on_arena ? &arena : nullptr, on_arena ? &arena : nullptr);
    {
      // Lives only in this block: it is overwritten after the parse and destroyed before the field
      // is read, so a field still pointing into it could not pass the checks below.
      std::string input = bytes;
      REQUIRE(p->ParseFromString(input));
      input.assign(input.size(), 'x');  // the field keeps its own bytes
    }
    EXPECT_EQ(p->piece(), long_value);
    EXPECT_EQ(p->raw_piece(), std::string_view("\0z", 2));
    EXPECT_EQ(p->SerializeAsString(), bytes);
    EXPECT_EQ(p->ByteSizeLong(), bytes.size());

    // An aliasing parse points into the caller's bytes.
    const std::string kept = LengthDelimited(1, "alias");
    Pieces aliased;
    REQUIRE(aliased.ParseFromArrayWithAliasing(kept.data(), static_cast<int>(kept.size())));
    EXPECT_EQ(aliased.piece(), "alias");
    // Compares addresses, because a field that had made its own copy would hold equal text too.
    const bool points_into_input = aliased.piece().data() >= kept.data() &&
                                   aliased.piece().data() < kept.data() + kept.size();
    EXPECT(points_into_input);

    Pieces merged;
    merged.set_piece("old");
    merged.MergeFrom(*p);
    EXPECT_EQ(merged.SerializeAsString(), bytes);
    // The new value lies inside the buffer being replaced, so the setter must not release or
    // overwrite the old bytes before it has taken what it needs from them.
    merged.set_piece(merged.piece().substr(1, 10));  // a view of its own buffer
    EXPECT_EQ(merged.piece(), long_value.substr(1, 10));
    merged.clear_piece();
    EXPECT_FALSE(merged.has_piece());

    // Repeated pieces: each element its own copy; cleared elements are reused.
    const std::string repeated = LengthDelimited(4, long_value) + LengthDelimited(4, "") +
                                 LengthDelimited(4, "b");
    // The parse starts by clearing, so the singular pieces from the first parse are gone and the
    // copy below holds field 4 alone.
    REQUIRE(p->ParseFromString(repeated));
    REQUIRE_EQ(p->pieces_size(), 3);
    EXPECT_EQ(p->pieces(0), long_value);
    EXPECT_EQ(p->pieces(2), "b");
    p->set_pieces(1, "middle");
    p->add_pieces("d");
    Pieces copy(*p);
    EXPECT_EQ(copy.SerializeAsString(), LengthDelimited(4, long_value) +
                                            LengthDelimited(4, "middle") +
                                            LengthDelimited(4, "b") + LengthDelimited(4, "d"));
    // Four elements shrink to one. The remaining element held 3000 bytes before, and must now show
    // just the new text.
    REQUIRE(p->ParseFromString(LengthDelimited(4, "again")));
    EXPECT_EQ(p->pieces_size(), 1);
    EXPECT_EQ(p->pieces(0), "again");
    EXPECT_EQ(merged.piece(), "");
    p->Clear();
    EXPECT_EQ(p->SerializeAsString(), "");
    if (!on_arena) delete p;
  }
}

// Like Fixed64Field, but for integer bits; it builds the fixed-width map keys. The same host byte
// order applies.
std::string Fixed64Bits(int number, uint64_t v) {
  std::string out = Varint(static_cast<uint64_t>(number) << 3 | 1);
  char bytes[8];
  std::memcpy(bytes, &v, 8);
  return out + std::string(bytes, 8);
}

TEST_CASE("Map fields: entries written one by one, parsed into the map, merged and cleared") {
  // One entry of each map, as it is written.
  const struct {
    int field;
    std::string entry;
  } single[] = {
      {1, VarintField(1, 1) + LengthDelimited(2, "one")},
      {2, LengthDelimited(1, "a") + VarintField(2, 9)},  // -5 zig-zagged
      {3, Fixed64Bits(1, 7) + VarintField(2, HUE_BLUE)},
      {4, VarintField(1, 1) + LengthDelimited(2, VarintField(1, 3))},
      {5, VarintField(1, 2) + Fixed64Field(2, 0.5)},
  };
  // Filled with the entries listed above, one per map. The count of -5 is stored on the wire as 9,
  // since zig-zag turns a negative n into -2n - 1.
  Maps m;
  (*m.mutable_names())[1] = "one";
  (*m.mutable_counts())["a"] = -5;
  (*m.mutable_colors())[7] = HUE_BLUE;
  (*m.mutable_needs())[true].set_id(3);
  (*m.mutable_reals())[2] = 0.5;
  for (const auto& s : single) {
    CAPTURE(s.field);
    Maps one;
    REQUIRE(one.ParseFromString(LengthDelimited(s.field, s.entry)));
    EXPECT_EQ(one.SerializeAsString(), LengthDelimited(s.field, s.entry));
  }
  for (const bool on_arena : {false, true}) {
    CAPTURE(on_arena);
    msg::Arena arena;
    auto* p = msg::Arena::Create<Maps>(on_arena ? &arena : nullptr, on_arena ? &arena : nullptr);
    // A later entry of the same key replaces the earlier one; an undeclared Color keeps its
    // whole entry as unknown.
    const std::string bad_color = LengthDelimited(3, Fixed64Bits(1, 8) + VarintField(2, 9));
    // Adds to the five good entries a second value for key 1, the entry with the undeclared color,
    // and an entry without a key. Names therefore ends with keys 1 and 0, two entries in total.
    REQUIRE(p->ParseFromString(m.SerializeAsString() +
                               LengthDelimited(1, VarintField(1, 1) + LengthDelimited(2, "uno")) +
                               bad_color + LengthDelimited(1, LengthDelimited(2, "zero"))));
    EXPECT_EQ(p->names_size(), 2);
    REQUIRE(p->names().Find(1) != nullptr);
    EXPECT_EQ(*p->names().Find(1), "uno");
    EXPECT_EQ(*p->names().Find(0), "zero");  // an entry without its key has key 0
    EXPECT_EQ(*p->counts().Find("a"), -5);
    EXPECT_EQ(*p->colors().Find(7), HUE_BLUE);
    // The entry's key 8 is valid by itself, yet it must not remain in the map without a value; the
    // entry goes whole to the unknown fields.
    EXPECT(p->colors().Find(8) == nullptr);
    EXPECT_EQ(p->unknown_fields(), bad_color);
    EXPECT_EQ(p->needs().Find(true)->id(), 3);
    EXPECT_EQ(*p->reals().Find(2), 0.5);
    EXPECT_EQ(p->ByteSizeLong(), p->SerializeAsString().size());

    // Values that are messages are checked for their required fields.
    (*p->mutable_needs())[false];
    // Indexing with a new key inserted an empty Needs, and that value lacks its id. The parse
    // below meets the same state coming from the wire.
    EXPECT_FALSE(p->IsInitialized());
    EXPECT_FALSE(p->ParseFromString(LengthDelimited(4, VarintField(1, 0) +
                                                      LengthDelimited(2, ""))));

    Maps merged;
    (*merged.mutable_names())[1] = "ein";
    (*merged.mutable_names())[5] = "fuenf";
    // Starts p afresh, removing "uno" and the value without an id, so the merge below has a plain
    // source.
    REQUIRE(p->ParseFromString(m.SerializeAsString()));
    // For a key in both maps the source wins, so key 1 turns from "ein" to "one"; key 5, absent
    // from the source, stays.
    merged.MergeFrom(*p);
    EXPECT_EQ(*merged.names().Find(1), "one");
    EXPECT_EQ(*merged.names().Find(5), "fuenf");
    Maps copy(merged);
    Maps reparsed;
    // Compared by looking up entries, not by bytes, because names now has two of them and the test
    // does not rely on the order in which they are written.
    REQUIRE(reparsed.ParseFromString(copy.SerializeAsString()));
    EXPECT_EQ(reparsed.names_size(), 2);
    EXPECT_EQ(reparsed.needs().Find(true)->id(), 3);
    // The result tells whether the key was there, so the second call for the same key returns
    // false.
    EXPECT(p->mutable_names()->erase(1));
    EXPECT_FALSE(p->mutable_names()->erase(1));
    p->Clear();
    EXPECT_EQ(p->counts_size(), 0);
    EXPECT_EQ(p->SerializeAsString(), "");
    if (!on_arena) delete p;
  }
}

TEST_CASE("Tables of maps, string pieces, imported types and extensions meet the table invariants") {
  const struct {
    const msg::internal::TcParseTableBase* table;
    size_t size;
  } tables[] = {
      {Needs::Table(), Needs::kTableBytes},   {Holder::Table(), Holder::kTableBytes},
      {Choice::Table(), Choice::kTableBytes}, {Ropes::Table(), Ropes::kTableBytes},
      {Pieces::Table(), Pieces::kTableBytes}, {Maps::Table(), Maps::kTableBytes},
      {Splits::Table(), Splits::kTableBytes}, {CordChoice::Table(), CordChoice::kTableBytes},
      {ColdKinds::Table(), ColdKinds::kTableBytes}, {OneofKinds::Table(), OneofKinds::kTableBytes},
      {implicit::Implicit::Table(), implicit::Implicit::kTableBytes},
      {more::Uses::Table(), more::Uses::kTableBytes},
  };
  for (const auto& t : tables) {
    std::string all;
    // The returned problems are joined into one string, so a failing table shows its full list at
    // once; a table that meets the invariants gives an empty string.
    for (const std::string& v :
         msg::internal::CheckParseTable(t.table, t.size, &msg::internal::TcParser::MiniParse)) {
      all += v + "\n";
    }
    EXPECT_EQ(all, "");
  }
}

TEST_CASE("Split fields read their defaults until written, parsed or set, heap and arena") {
  const Splits fresh;
  EXPECT_EQ(fresh.cold(), 0);
  EXPECT_EQ(fresh.tone(), RED);
  EXPECT_EQ(fresh.named(), "n");
  EXPECT_EQ(fresh.ratio(), 1.5);
  EXPECT_EQ(fresh.note(), "");

  const std::string long_note(200, 'n');
  // The fields are in ascending order with nothing repeated, so that the message can be compared
  // with these bytes after a round trip. The cold value needs more than 32 bits.
  const std::string bytes = VarintField(1, 1) + VarintField(2, 1ull << 40) +
                            LengthDelimited(3, long_note) + VarintField(4, GREEN) +
                            LengthDelimited(5, "named") + Fixed64Field(6, -2.0) +
                            VarintField(7, 3) + LengthDelimited(8, VarintField(1, 8));
  for (const bool on_arena : {false, true}) {
    CAPTURE(on_arena);
    msg::Arena arena;
    auto* p = msg::Arena::Create<Splits>(on_arena ? &arena : nullptr, on_arena ? &arena : nullptr);
    REQUIRE(p->ParseFromString(bytes));
    EXPECT_EQ(p->cold(), int64_t{1} << 40);
    EXPECT_EQ(p->note(), long_note);
    EXPECT_EQ(p->tone(), GREEN);
    EXPECT_EQ(p->named(), "named");
    EXPECT_EQ(p->ratio(), -2.0);
    EXPECT_EQ(p->far().id(), 8);
    EXPECT_EQ(p->SerializeAsString(), bytes);
    EXPECT_EQ(p->ByteSizeLong(), bytes.size());
    // An undeclared Color stays unknown, the split part untouched.
    auto* q = msg::Arena::Create<Splits>(on_arena ? &arena : nullptr, on_arena ? &arena : nullptr);
    REQUIRE(q->ParseFromString(VarintField(4, 9)));
    EXPECT_FALSE(q->has_tone());
    EXPECT_EQ(q->unknown_fields(), VarintField(4, 9));
    EXPECT_EQ(&q->far(), &Needs::default_instance());
    q->mutable_far()->mutable_inner();  // lacks its id
    EXPECT_FALSE(q->IsInitialized());
    // Removing the sub-message also removes its missing id from the check.
    q->clear_far();
    EXPECT(q->IsInitialized());

    q->set_note("set");  // the first write makes the part the message's own
    // Starts from the declared default "n". The default instance is read next, to show that the
    // write went to this message's own part and not to the shared one.
    q->mutable_named()->append("!");
    EXPECT_EQ(q->named(), "n!");
    EXPECT_EQ(Splits::default_instance().named(), "n");
    EXPECT_EQ(Splits::default_instance().note(), "");
    q->MergeFrom(*p);
    EXPECT_EQ(q->note(), long_note);
    Splits copy(*q);
    // The merged values replaced "set" and "n!". The color 9 that q met in its own parse is still
    // unknown there, and follows the known fields.
    EXPECT_EQ(copy.SerializeAsString(), bytes + VarintField(4, 9));
    q->clear_named();
    EXPECT_EQ(q->named(), "n");
    p->Clear();
    EXPECT_EQ(p->SerializeAsString(), "");
    EXPECT_EQ(p->ratio(), 1.5);
    EXPECT_EQ(p->note(), "");
    if (!on_arena) {
      delete p;
      delete q;
    }
  }
}

TEST_CASE("A Cord member of a oneof is made, replaced and freed with its case") {
  const std::string big(3000, 'r');
  const struct {
    std::string input;
    uint32_t pick;
    std::string lazy_body;  // of member 5: its pieces merged
  } cases[] = {
      {LengthDelimited(1, big), 1, ""},
      {LengthDelimited(1, big) + LengthDelimited(2, "t"), 2, ""},
      {VarintField(3, 4) + LengthDelimited(1, "x") + LengthDelimited(1, big), 1, ""},
      {LengthDelimited(1, "x") + VarintField(3, 4), 3, ""},
      {LengthDelimited(1, big) + LengthDelimited(5, VarintField(1, 6)), 5, VarintField(1, 6)},
      {LengthDelimited(5, VarintField(1, 6)) + LengthDelimited(5, VarintField(4, 5)), 5,
       VarintField(1, 6) + VarintField(4, 5)},
  };
  // The rows go through a rope replaced by another member, a rope replacing one, and a rope set
  // twice, where the last wins. Member 5 given twice is merged instead: id 6 from the first piece
  // and the color from the second.
  for (const auto& c : cases) {
    CAPTURE(c.input.size());
    for (const bool on_arena : {false, true}) {
      msg::Arena arena;
      auto* m = msg::Arena::Create<CordChoice>(on_arena ? &arena : nullptr,
                                               on_arena ? &arena : nullptr);
      REQUIRE(m->ParseFromString(c.input));
      EXPECT_EQ(m->pick_case(), c.pick);
      // The single field the message should write, whatever members came before it. For member 5
      // it is one field whose body is both pieces joined.
      const std::string last = c.pick == 1   ? LengthDelimited(1, std::string(m->rope()))
                               : c.pick == 2 ? LengthDelimited(2, "t")
                               : c.pick == 3 ? VarintField(3, 4)
                                             : LengthDelimited(5, c.lazy_body);
      if (c.pick == 5) {
        EXPECT_EQ(m->lazy_needs().id(), 6);
        EXPECT(m->IsInitialized());
      }
      EXPECT_EQ(m->SerializeAsString(), last);
      EXPECT_EQ(m->ByteSizeLong(), last.size());
      CordChoice copy(*m);
      EXPECT_EQ(copy.SerializeAsString(), last);
      m->set_rope(core::Cord("set"));
      EXPECT_EQ(std::string(m->rope()), "set");
      // Switching away from the rope drops its contents, so reading it gives an empty Cord again.
      m->set_num(1);
      EXPECT_EQ(std::string(m->rope()), "");
      m->mutable_lazy_needs()->mutable_inner();  // lacks its id
      EXPECT_FALSE(m->IsInitialized());
      // Reading and changing must reach the same object; a second copy behind one of the accessors
      // would give two addresses.
      EXPECT_EQ(&m->lazy_needs().inner(), &m->mutable_lazy_needs()->inner());
      m->mutable_rope()->Append("again");
      // A string member with a declared default reads it while unset and starts from it.
      EXPECT_EQ(m->word(), "w");
      // Replaces the rope made just above, so the output below holds the word alone.
      m->mutable_word()->append("x");
      EXPECT_EQ(m->word(), "wx");
      EXPECT_EQ(m->SerializeAsString(), LengthDelimited(4, "wx"));
      m->Clear();
      EXPECT_EQ(m->word(), "w");
      EXPECT_EQ(m->pick_case(), 0u);
      if (!on_arena) delete m;
    }
  }
}

// Whether field `number`'s entry in `table` carries the split bit.
bool EntryIsSplit(const msg::internal::TcParseTableBase* table, uint32_t number) {
  const auto* entry = msg::internal::TcParser::FindFieldEntry(table, number);
  // Stops here for a number without an entry, before the pointer is used.
  REQUIRE(entry != nullptr);
  return (entry->type_card & msg::internal::field_layout::kSplitMask) != 0;
}

TEST_CASE("Fields marked split that the split part cannot hold stay in the message") {
  // Only the Cord and the int64 are in the split part; the rest parse as ordinary fields.
  for (uint32_t number = 2; number <= 12; ++number) {
    CAPTURE(number);
    // Number 5 is the Cord and 11 the int64. The other numbers carry no split bit, so their values
    // are looked for in the message itself.
    EXPECT_EQ(EntryIsSplit(ColdKinds::Table(), number), number == 5 || number == 11);
  }
  const ColdKinds fresh;
  EXPECT_EQ(std::string(fresh.rope()), "");
  EXPECT_EQ(fresh.cold(), 0);

  const std::string big(600, 'b');
  // Ascending field order, and repeated fields in the form the message writes them: field 2 one by
  // one, field 7 packed. This lets the round trip be compared byte for byte.
  const std::string bytes =
      VarintField(1, 7) + VarintField(2, 1) + VarintField(2, 300) + LengthDelimited(3, "x") +
      LengthDelimited(3, "") + LengthDelimited(4, VarintField(1, 9) + LengthDelimited(2, "nine")) +
      LengthDelimited(5, big) + LengthDelimited(6, std::string(40, 'i')) +
      LengthDelimited(7, Varint(3) + Varint(5)) + LengthDelimited(8, VarintField(1, 8)) +
      LengthDelimited(9, "piece") + LengthDelimited(10, VarintField(1, 10)) +
      VarintField(11, 1ull << 50) + LengthDelimited(12, "r1") + LengthDelimited(12, big);
  for (const bool on_arena : {false, true}) {
    CAPTURE(on_arena);
    msg::Arena arena;
    msg::Arena* a = on_arena ? &arena : nullptr;
    auto* m = msg::Arena::Create<ColdKinds>(a, a);
    REQUIRE(m->ParseFromString(bytes));
    EXPECT_EQ(m->hot(), 7);
    REQUIRE_EQ(m->many_size(), 2);
    EXPECT_EQ(m->many(1), 300);
    REQUIRE_EQ(m->names_size(), 2);
    EXPECT_EQ(m->names(0), "x");
    REQUIRE(m->table().Find(9) != nullptr);
    EXPECT_EQ(*m->table().Find(9), "nine");
    EXPECT_EQ(std::string(m->rope()), big);
    EXPECT_EQ(m->inl(), std::string(40, 'i'));
    REQUIRE_EQ(m->packed_size(), 2);
    // The packed numbers are zig-zag encoded: 3 stands for -2 and 5 for -3.
    EXPECT_EQ(m->packed(0), -2);
    EXPECT_EQ(m->needs(0).id(), 8);
    EXPECT_EQ(m->piece(), "piece");
    EXPECT_EQ(m->lazy().id(), 10);
    EXPECT_EQ(m->cold(), int64_t{1} << 50);
    REQUIRE_EQ(m->ropes_size(), 2);
    EXPECT_EQ(std::string(m->ropes(1)), big);
    EXPECT_EQ(m->SerializeAsString(), bytes);
    EXPECT_EQ(m->ByteSizeLong(), bytes.size());

    ColdKinds copy(*m);
    EXPECT_EQ(copy.SerializeAsString(), bytes);
    // Written through its accessors, the split Cord leaves the default part empty.
    auto* n = msg::Arena::Create<ColdKinds>(a, a);
    n->mutable_rope()->Append("abc");
    EXPECT_EQ(std::string(ColdKinds::default_instance().rope()), "");
    n->set_cold(3);
    // Replaces the rope "abc" and the cold 3 written above and fills the empty repeated fields, so
    // n ends up with the same bytes as m.
    n->MergeFrom(*m);
    EXPECT_EQ(n->SerializeAsString(), bytes);
    n->clear_rope();
    EXPECT_FALSE(n->has_rope());
    EXPECT_EQ(std::string(n->rope()), "");
    m->Clear();
    EXPECT_EQ(m->SerializeAsString(), "");
    EXPECT_EQ(std::string(m->rope()), "");
    // Parses into the split part again after a clear, to show that the cleared part can be written
    // anew.
    REQUIRE(m->ParseFromString(LengthDelimited(5, "again")));
    EXPECT_EQ(std::string(m->rope()), "again");
    if (!on_arena) {
      delete m;
      delete n;
    }
  }
}

TEST_CASE("Inlined strings and string pieces as oneof members") {
  const std::string big(300, 'p');
  const struct {
    std::string input;
    uint32_t pick;
    std::string last;  // the member's field as written back
  } cases[] = {
      {LengthDelimited(2, big), 2, LengthDelimited(2, big)},
      {LengthDelimited(2, "a") + LengthDelimited(3, big), 3, LengthDelimited(3, big)},
      {LengthDelimited(3, big) + LengthDelimited(4, "t"), 4, LengthDelimited(4, "t")},
      {LengthDelimited(4, "t") + LengthDelimited(4, big), 4, LengthDelimited(4, big)},
      {LengthDelimited(3, "x") + VarintField(5, 2), 5, VarintField(5, 2)},
      {LengthDelimited(6, big) + LengthDelimited(3, "y"), 3, LengthDelimited(3, "y")},
      {LengthDelimited(3, "y") + LengthDelimited(2, big), 2, LengthDelimited(2, big)},
  };
  // Rows differ in which kind of string is replaced and by what, including a member set twice and
  // a switch to a plain number. Both the old and the new value are at times long and at times
  // short.
  for (const auto& c : cases) {
    CAPTURE(c.input.size());
    CAPTURE(c.pick);
    for (const bool on_arena : {false, true}) {
      msg::Arena arena;
      msg::Arena* a = on_arena ? &arena : nullptr;
      auto* m = msg::Arena::Create<OneofKinds>(a, a);
      // A field outside the oneof; it must come through each change of member below untouched.
      const std::string kept = LengthDelimited(7, "kept");
      REQUIRE(m->ParseFromString(c.input + kept));
      EXPECT_EQ(m->pick_case(), c.pick);
      EXPECT_EQ(m->kept(), "kept");
      EXPECT_EQ(m->SerializeAsString(), c.last + kept);
      EXPECT_EQ(m->ByteSizeLong(), c.last.size() + kept.size());
      OneofKinds copy(*m);
      EXPECT_EQ(copy.SerializeAsString(), c.last + kept);
      // Setting one kind of piece must leave the other reading empty, and the reverse below, so
      // neither can show bytes left by the other.
      m->set_piece("set");
      EXPECT_EQ(m->piece(), "set");
      EXPECT_EQ(m->text_piece(), "");
      m->set_text_piece(big);
      EXPECT_EQ(m->piece(), "");
      EXPECT_EQ(m->text_piece(), big);
      m->set_inl("in");
      EXPECT_EQ(m->SerializeAsString(), LengthDelimited(2, "in") + kept);
      // The copy still holds the member that was parsed; the merge has to switch it to the
      // source's member 2.
      copy.MergeFrom(*m);
      EXPECT_EQ(copy.SerializeAsString(), LengthDelimited(2, "in") + kept);
      m->Clear();
      EXPECT_EQ(m->pick_case(), 0u);
      EXPECT_EQ(m->SerializeAsString(), "");
      if (!on_arena) delete m;
    }
  }
}

TEST_CASE("Fields without has-bits are written when they hold something other than zero") {
  using implicit::Implicit;
  // The sign is the top bit of a double, which is in the last byte in little-endian order. This
  // value equals 0.0 in a comparison, yet it has to be written.
  const std::string minus_zero("\0\0\0\0\0\0\0\x80", 8);
  // Field 4 is left out because its value stays zero. Field 8 is zig-zag encoded, so 6 stands for
  // 3. In the packed field 11 the zero is an element and is written like the 7.
  const std::string bytes = VarintField(1, 5) + LengthDelimited(2, "n") +
                            Varint(3 << 3 | 1) + minus_zero + VarintField(5, 1) +
                            LengthDelimited(6, "rope") + LengthDelimited(7, "piece") +
                            VarintField(8, 6) + LengthDelimited(9, "cold") +
                            LengthDelimited(10, VarintField(1, 1)) +
                            LengthDelimited(11, Varint(0) + Varint(7)) +
                            LengthDelimited(12, "inl");
  for (const bool on_arena : {false, true}) {
    CAPTURE(on_arena);
    msg::Arena arena;
    msg::Arena* a = on_arena ? &arena : nullptr;
    auto* m = msg::Arena::Create<Implicit>(a, a);
    // Zeros and empty values set explicitly are not written.
    m->set_count(0);
    m->set_name("");
    m->set_ratio(0.0);
    m->set_small(0.0f);
    m->set_flag(false);
    m->set_cold(0);
    EXPECT_EQ(m->SerializeAsString(), "");
    EXPECT_EQ(m->ByteSizeLong(), 0u);
    m->mutable_sub();  // a sub-message has presence of its own
    EXPECT_EQ(m->SerializeAsString(), LengthDelimited(10, ""));
    m->clear_sub();

    // Zeros on the wire read as unset; what is not zero is written back.
    const std::string zeros = VarintField(1, 0) + LengthDelimited(2, "") + VarintField(8, 0) +
                              Varint(4 << 3 | 5) + std::string(4, '\0');
    REQUIRE(m->ParseFromString(zeros + bytes));
    EXPECT_EQ(m->count(), 5);
    EXPECT_EQ(m->name(), "n");
    // Tests the sign directly, since comparing with 0.0 would accept either zero.
    EXPECT(std::signbit(m->ratio()));
    EXPECT_EQ(m->small(), 0.0f);
    EXPECT(m->flag());
    EXPECT_EQ(std::string(m->rope()), "rope");
    EXPECT_EQ(m->piece(), "piece");
    EXPECT_EQ(m->cold(), 3);
    EXPECT_EQ(m->cold_text(), "cold");
    EXPECT_EQ(m->values_size(), 2);
    EXPECT_EQ(m->inl(), "inl");
    EXPECT_EQ(m->SerializeAsString(), bytes);
    EXPECT_EQ(m->ByteSizeLong(), bytes.size());

    // Merging takes only what is present; clearing makes every field absent again.
    auto* n = msg::Arena::Create<Implicit>(a, a);
    n->set_count(9);
    n->set_name("kept");
    Implicit zeros_only;
    zeros_only.set_small(0.0f);
    // The source has a field set to zero, which counts as absent, so count and name must keep what
    // n already holds.
    n->MergeFrom(zeros_only);
    EXPECT_EQ(n->count(), 9);
    EXPECT_EQ(n->name(), "kept");
    // Now the source's values are not zero and replace 9 and "kept"; the result equals the
    // source's bytes.
    n->MergeFrom(*m);
    EXPECT_EQ(n->SerializeAsString(), bytes);
    n->clear_count();
    n->clear_name();
    n->clear_cold_text();
    EXPECT_EQ(n->count(), 0);
    m->Clear();
    EXPECT_EQ(m->SerializeAsString(), "");
    if (!on_arena) {
      delete m;
      delete n;
    }
  }
}

}  // namespace
}  // namespace gentest
