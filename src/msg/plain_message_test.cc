/*
 * Exercises message classes built from the MSG_ macros, both against hand-written wire bytes and
 * against themselves. Leaf, Kinds and Implicits declare the field kinds, and Populated and
 * RandomKinds fill a Kinds with values. Data runs from the setters through SerializeAsString to
 * bytes, back through ParseFromString, and the result is compared with operator==. The merge tests
 * rest on one equivalence: parsing two encodings laid end to end gives the same message as
 * MergeFrom. The tests share no mutable state, so their order does not matter.
 */
#include "msg/plain_message.h"

#include <random>
#include <string>

#include "msg/any.h"
#include "testing/test.h"

namespace {

// BLUE is negative so that the round trips also carry an enum value below zero.
enum Color : int { RED = 0, GREEN = 1, BLUE = -2 };

class Leaf : public msg::plain::Message<Leaf> {
  MSG_PLAIN_MESSAGE(Leaf, "vtest.plain.Leaf");
  MSG_OPTIONAL(int32_t, value, 1, 0);
  MSG_REPEATED(std::string, names, 2);
};
MSG_PLAIN_DEFINE(Leaf);

// Every kind of field the macros offer.
class Kinds : public msg::plain::Message<Kinds> {
 public:
  // The hook named by both one-of fields below: it empties both cases, so that making one of them
  // present drops the other.
  void clear_choice() {
    clear_left();
    clear_right();
  }

  MSG_PLAIN_MESSAGE(Kinds, "vtest.plain.Kinds");
  MSG_OPTIONAL(int32_t, i32, 1, -1);
  MSG_OPTIONAL(uint64_t, u64, 2, 0);
  MSG_OPTIONAL(bool, flag, 3, true);
  MSG_OPTIONAL(Color, color, 4, GREEN);
  MSG_OPTIONAL_FIXED32(crc, 5);
  MSG_OPTIONAL_STRING(text, 6);
  MSG_OPTIONAL_MESSAGE(Leaf, leaf, 7);
  MSG_ONEOF_MESSAGE(Leaf, left, 8, clear_choice);
  MSG_ONEOF_MESSAGE(Leaf, right, 9, clear_choice);
  MSG_REPEATED(Leaf, leaves, 10);
  MSG_REPEATED(std::string, tags, 11);
  // Number 300 needs a two-byte tag: 300 << 3 is 2400, which as a varint is e0 12.
  MSG_OPTIONAL(int64_t, i64, 300, 0);
};
MSG_PLAIN_DEFINE(Kinds);

// Picks values that are easy to lose: a top bit, a false where the default is true, a negative
// enum, a NUL inside a string and an empty repeated entry. Of the one-of only right is set, which
// the round-trip test relies on.
Kinds Populated() {
  Kinds k;
  k.set_i32(-5);
  k.set_u64(uint64_t{1} << 63);
  k.set_flag(false);
  k.set_color(BLUE);
  k.set_crc(0xdeadbeef);
  k.set_text(std::string("a\0b", 3));
  k.mutable_leaf()->set_value(7);
  k.mutable_right()->add_names("r");
  k.add_leaves()->set_value(1);
  k.add_leaves()->add_names("x");
  k.add_tags("t1");
  k.add_tags("");
  k.set_i64(-1);
  return k;
}

// The expected strings that contain NUL bytes give their length explicitly, as a plain literal
// would end at the first one. Adjacent literals such as "\x01" "a" are split because a hex escape
// would otherwise swallow the letter as another digit.
TEST_CASE("Plain messages write the wire format field by field in number order") {
  struct Case {
    std::string what;
    Kinds message;
    std::string bytes;
  } cases[] = {
      {"empty", Kinds(), ""},
      {"negative int32 takes ten bytes",
       [] {
         Kinds k;
         // A negative int32 is sign-extended to 64 bits, so -1 becomes nine ff bytes and 01 after
         // the tag 08, eleven bytes in total.
         k.set_i32(-1);
         return k;
       }(),
       std::string("\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11)},
      {"a default value present is written",
       [] {
         Kinds k;
         // true is the declared default of flag, and RED is zero; both are written because
         // presence decides, not the value.
         k.set_flag(true);
         k.set_color(RED);
         return k;
       }(),
       std::string("\x18\x01\x20\x00", 4)},
      {"fixed32 little-endian, string, empty sub-message",
       [] {
         Kinds k;
         // Calling the mutable accessor is enough to make leaf present, hence 3a 00 with no
         // content. The setters run in the order 7, 6, 5 while the bytes come out as 5, 6, 7.
         k.mutable_leaf();
         k.set_text("hi");
         k.set_crc(0x01020304);
         return k;
       }(),
       std::string("\x2d\x04\x03\x02\x01\x32\x02hi\x3a\x00", 11)},
      {"repeated entries in order, a two-byte tag",
       [] {
         Kinds k;
         k.set_i64(3);
         k.add_tags("a");
         k.add_tags("b");
         k.add_leaves()->set_value(2);
         return k;
       }(),
       std::string("\x52\x02\x08\x02\x5a\x01" "a" "\x5a\x01" "b" "\xe0\x12\x03", 13)},
  };
  for (const Case& c : cases) {
    CAPTURE(c.what);
    EXPECT_EQ(c.message.SerializeAsString(), c.bytes);
    EXPECT_EQ(c.message.ByteSizeLong(), c.bytes.size());
    Kinds parsed;
    REQUIRE(parsed.ParseFromString(c.bytes));
    EXPECT(parsed == c.message);
  }
}

// Scalars without presence and packed runs.
class Implicits : public msg::plain::Message<Implicits> {
  MSG_PLAIN_MESSAGE(Implicits, "vtest.plain.Implicits");
  MSG_IMPLICIT(uint64_t, id, 1);
  MSG_IMPLICIT(bool, flag, 2);
  MSG_REPEATED_PACKED(int64_t, values, 3);
  MSG_REPEATED_PACKED(uint64_t, ids, 4);
  MSG_IMPLICIT_STRING(label, 5);
};
MSG_PLAIN_DEFINE(Implicits);

TEST_CASE("Implicit scalars and strings are written only when not zero or empty; packed runs parse in either form") {
  struct Case {
    std::string what;
    // Both elements are read without a size check, so each row must supply two.
    std::vector<uint64_t> id_flag;  // id, flag
    std::vector<int64_t> values;
    std::vector<uint64_t> ids;
    std::string bytes;
    std::string label = "";
  } cases[] = {
      {"zeros and empty runs write nothing", {0, 0}, {}, {}, ""},
      {"a non-empty string", {0, 0}, {}, {}, std::string("\x2a\x02" "a\0", 4), std::string("a\0", 2)},
      {"non-zero scalars", {300, 1}, {}, {}, std::string("\x08\xac\x02\x10\x01", 5)},
      {"a packed run with a negative value",
       {0, 0},
       {1, -1, 0},
       {},
       std::string("\x1a\x0c\x01\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01\x00", 14)},
      {"two runs", {0, 0}, {2}, {4096, 1}, std::string("\x1a\x01\x02\x22\x03\x80\x20\x01", 8)},
  };
  // In the rows, 300 is 2 * 128 + 44 and so encodes as ac 02. The run {1, -1, 0} takes 1 + 10 + 1
  // bytes, which gives its length byte 0c.
  for (const Case& c : cases) {
    CAPTURE(c.what);
    Implicits m;
    // The setters run for zeros too, which shows that setting a zero leaves no trace in the
    // output.
    m.set_id(c.id_flag[0]);
    m.set_flag(c.id_flag[1] != 0);
    for (int64_t v : c.values) m.add_values(v);
    for (uint64_t v : c.ids) m.add_ids(v);
    m.set_label(c.label);
    EXPECT_EQ(m.SerializeAsString(), c.bytes);
    EXPECT_EQ(m.ByteSizeLong(), c.bytes.size());
    Implicits parsed;
    REQUIRE(parsed.ParseFromString(c.bytes));
    EXPECT(parsed == m);
  }
  // Elements written one by one, and a packed run after them, append in order.
  Implicits parsed;
  // 18 is number 3 as a single varint, used for 5 and 7; 1a is number 3 length-delimited, here a
  // run of one byte holding 9.
  REQUIRE(parsed.ParseFromString(std::string("\x18\x05\x18\x07\x1a\x01\x09", 7)));
  EXPECT_EQ(parsed.values(), (std::vector<int64_t>{5, 7, 9}));
  EXPECT(parsed.unknown_fields().empty());
  // Merging: non-zero scalars replace, runs append.
  Implicits into;
  into.set_id(1);
  into.add_values(1);
  Implicits from;
  from.add_values(2);
  // from never had its id set, so its zero must not overwrite the 1.
  into.MergeFrom(from);
  EXPECT_EQ(into.id(), 1u);
  EXPECT_EQ(into.values(), (std::vector<int64_t>{1, 2}));
}

TEST_CASE("Plain messages round-trip every field kind and keep unknown fields") {
  const Kinds k = Populated();
  const std::string bytes = k.SerializeAsString();
  Kinds parsed;
  REQUIRE(parsed.ParseFromString(bytes));
  EXPECT(parsed == k);
  EXPECT_EQ(parsed.color(), BLUE);
  EXPECT_EQ(parsed.crc(), 0xdeadbeefu);
  EXPECT_EQ(parsed.text(), std::string("a\0b", 3));
  EXPECT(parsed.has_right());
  EXPECT_FALSE(parsed.has_left());

  // Unknown numbers, and a known number with another wire type, are kept as they came.
  const std::string unknown("\x60\x2a\x0d\x01\x02\x03\x04", 7);  // 12: varint 42; 1: fixed32
  Kinds with_unknown;
  REQUIRE(with_unknown.ParseFromString(bytes + unknown));
  // Unknown fields take part in equality, so the same known fields are not enough.
  EXPECT_FALSE(with_unknown == k);
  EXPECT_EQ(with_unknown.unknown_fields(), unknown);
  EXPECT_EQ(with_unknown.i32(), -5);  // the fixed32 under number 1 did not land in i32
  // The unknown bytes are written after the known fields; the strings match because they also
  // stood last in the input.
  EXPECT_EQ(with_unknown.SerializeAsString(), bytes + unknown);
  const Kinds copy = with_unknown;
  EXPECT(copy == with_unknown);
  // A move takes every field, sub-messages by their storage, and the unknown fields.
  Kinds source = with_unknown;
  // The address is taken before the move, to prove that the same Leaf object changes hands instead
  // of being copied.
  const Leaf* right = &source.right();
  const Kinds moved = std::move(source);
  EXPECT(moved == with_unknown);
  EXPECT_EQ(&moved.right(), right);
  Kinds assigned;
  assigned = Kinds(with_unknown);
  EXPECT(assigned == with_unknown);
  Kinds cleared = with_unknown;
  cleared.Clear();
  EXPECT(cleared == Kinds());
  EXPECT(cleared.unknown_fields().empty());
}

TEST_CASE("Parsing: singular fields keep the last value, one-of cases replace each other") {
  Kinds first;
  first.mutable_left()->set_value(1);
  first.set_i32(1);
  Kinds second;
  second.mutable_right()->set_value(2);
  second.set_i32(2);
  Kinds parsed;
  // i32 occurs twice and the later 2 wins; right arrives after left and so empties it.
  REQUIRE(parsed.ParseFromString(first.SerializeAsString() + second.SerializeAsString()));
  EXPECT_EQ(parsed.i32(), 2);
  EXPECT_FALSE(parsed.has_left());
  EXPECT_EQ(parsed.right().value(), 2);
  // Malformed input fails.
  const std::string bytes = Populated().SerializeAsString();
  // The last field is i64 = -1, so cutting one byte leaves a varint whose final byte still
  // announces another.
  EXPECT_FALSE(parsed.ParseFromString(bytes.substr(0, bytes.size() - 1)));
  // The length byte promises five bytes and two follow.
  EXPECT_FALSE(parsed.ParseFromString(std::string("\x32\x05" "ab", 4)));  // short string
}

// A message with a random subset of fields set to random values.
Kinds RandomKinds(std::mt19937_64& random) {
  auto coin = [&] { return random() % 2 == 0; };
  auto text = [&] { return std::string(random() % 4, static_cast<char>('a' + random() % 3)); };
  Kinds k;
  if (coin()) k.set_i32(static_cast<int32_t>(random()));
  if (coin()) k.set_u64(random());
  if (coin()) k.set_flag(coin());
  if (coin()) k.set_color(coin() ? BLUE : RED);
  if (coin()) k.set_crc(static_cast<uint32_t>(random()));
  if (coin()) k.set_text(text());
  if (coin()) k.mutable_leaf()->add_names(text());
  // When this line and the next both fire, right replaces left, so the one-of ends up as none,
  // left or right.
  if (coin()) k.mutable_left()->set_value(static_cast<int32_t>(random()));
  if (coin()) k.mutable_right()->add_names(text());
  for (int i = random() % 3; i > 0; --i) k.add_leaves()->set_value(i);
  for (int i = random() % 3; i > 0; --i) k.add_tags(text());
  if (coin()) k.set_i64(static_cast<int64_t>(random()));
  return k;
}

TEST_CASE("Random messages: parse(serialise(a)) is a, parse(serialise(a) + serialise(b)) merges") {
  // The fixed seed makes a failing round repeatable.
  std::mt19937_64 random(1215);
  for (int round = 0; round < 500; ++round) {
    const Kinds a = RandomKinds(random);
    const Kinds b = RandomKinds(random);
    Kinds parsed;
    REQUIRE(parsed.ParseFromString(a.SerializeAsString()));
    REQUIRE(parsed == a);
    Kinds merged = a;
    merged.MergeFrom(b);
    Kinds concatenated;
    REQUIRE(concatenated.ParseFromString(a.SerializeAsString() + b.SerializeAsString()));
    CAPTURE(round);
    REQUIRE(concatenated == merged);
  }
}

TEST_CASE("MergeFrom: scalars replace, sub-messages merge, repeated fields append") {
  Kinds into;
  into.set_i32(1);
  into.mutable_leaf()->set_value(5);
  into.mutable_leaf()->add_names("a");
  into.add_tags("t");
  into.mutable_left()->set_value(9);
  Kinds from;
  from.set_u64(4);
  from.mutable_leaf()->add_names("b");
  from.add_tags("u");
  // An empty right is enough to switch the one-of and drop the left that into holds.
  from.mutable_right();
  into.MergeFrom(from);
  EXPECT_EQ(into.i32(), 1);
  EXPECT_EQ(into.u64(), 4u);
  // The leaf in from has no value set, so the 5 survives while the names of both are joined.
  EXPECT_EQ(into.leaf().value(), 5);
  EXPECT_EQ(into.leaf().names(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(into.tags(), (std::vector<std::string>{"t", "u"}));
  EXPECT(into.has_right());
  EXPECT_FALSE(into.has_left());
}

TEST_CASE("Plain messages: defaults, presence, deep copies and the type name") {
  Kinds k;
  EXPECT_EQ(k.i32(), -1);
  EXPECT(k.flag());
  EXPECT_EQ(k.color(), GREEN);
  // Reading an unset sub-message must not create it, which the next check confirms.
  EXPECT_EQ(k.leaf().value(), 0);  // the empty instance
  EXPECT_FALSE(k.has_leaf());
  Kinds copy = Populated();
  copy.mutable_leaf()->set_value(8);
  EXPECT_EQ(Populated().leaf().value(), 7);
  copy.CopyFrom(Populated());
  EXPECT(copy == Populated());
  EXPECT_EQ(k.GetTypeName(), "vtest.plain.Kinds");
  // Without an arena the caller owns the new message and deletes it through the base class.
  msg::MessageLite* fresh = k.New(nullptr);
  EXPECT_EQ(fresh->GetTypeName(), "vtest.plain.Kinds");
  delete fresh;
  msg::Arena arena;
  EXPECT(k.New(&arena) != nullptr);  // destroyed with the arena
}

TEST_CASE("Any carries a message as its type URL and bytes") {
  Leaf leaf;
  leaf.add_names("n");
  msg::Any any;
  any.set_type_url("type.example/vtest.plain.Leaf");
  // The value holds 12 01 6e, three bytes. The type URL has 29 characters, hence the 1d in the
  // expected string.
  any.set_value(leaf.SerializeAsString());
  EXPECT_EQ(any.SerializeAsString(),
            std::string("\x0a\x1dtype.example/vtest.plain.Leaf\x12\x03\x12\x01n", 36));
  msg::Any parsed_any;
  REQUIRE(parsed_any.ParseFromString(any.SerializeAsString()));
  Leaf parsed_leaf;
  REQUIRE(parsed_leaf.ParseFromString(parsed_any.value()));
  EXPECT(parsed_leaf == leaf);
}

}  // namespace
