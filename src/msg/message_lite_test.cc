/*
 * Checks the entry points of MessageLite from outside, with the Scalars, Tree and Person test
 * messages. The sample builders supply messages and raw bytes; ChunkedInputStream then cuts the
 * same bytes into chosen chunk sizes, so that fields fall across chunk ends, and results are
 * compared with a flat parse or the source message. Hand-written bytes cover bad endings, nesting
 * depth, unknown fields and where a coded stream is left standing. Cases that log run in a child
 * process, whose output is searched for the exact record. Filler and DiscardingOutputStream test
 * the 2 GB bound without holding such an encoding in memory.
 */
#include "msg/message_lite.h"

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/strings/cord.h"
#include "msg/internal/varint_parse.h"
#include "msg/io/coded_input_stream.h"
#include "msg/testing/chunked_input_stream.h"
#include "msg/testing/test_messages.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace vtest {
namespace {

using msg::internal::AppendVarint;

// ---------------------------------------------------------------------------------------------
// Sample messages

std::unique_ptr<Scalars> FullScalars(int seed) {
  // `seed` varies some values and two string lengths, so the fields after str fall at other
  // offsets against the chunk ends.
  auto owned = std::make_unique<Scalars>();
  Scalars& m = *owned;
  m.i32 = -7 - seed, m.Mark(1);  // negative: ten bytes on the wire
  m.i64 = int64_t{-1} << 40, m.Mark(2);
  m.u32 = 0xFFFFFFFFu - seed, m.Mark(3);
  m.u64 = ~uint64_t{0} - seed, m.Mark(4);
  m.s32 = -123456, m.Mark(5);
  m.s64 = int64_t{1} << 62, m.Mark(6);
  m.f32 = 0xA1B2C3D4, m.Mark(7);
  m.f64 = 0x0102030405060708, m.Mark(8);
  m.sf32 = -5, m.Mark(9);
  m.sf64 = -6, m.Mark(10);
  m.fl = 1.5f, m.Mark(11);
  m.db = -2.25, m.Mark(12);
  m.b = true, m.Mark(13);
  // Seeds 0, 1 and 2 give 15, 16 and 17 characters, on both sides of the 15 that fit inline.
  m.set_str(std::string(15 + seed % 3, 's'));
  // At 600 bytes or more, this field alone takes the encoding past the 512-byte bound for flat
  // Cord parses.
  m.set_byt(std::string(600 + seed, '\xfe'));
  for (int i = 0; i < 50; ++i) {
    // Runs from -20000 to 29000 with 0 at i = 20, which mixes ten-byte negative varints with short
    // ones in one packed run.
    m.packed_i32.Add(i * 1000 - 20000);
    m.packed_s64.Add(int64_t{i} * -99999);
    m.packed_f32.Add(0x01010101u * static_cast<unsigned>(i));
    m.packed_db.Add(i / 3.0);
    m.packed_b.Add(i % 3 == 0);
  }
  // The lengths include empty, the inline bound 15 and 16, and 300, whose length prefix takes two
  // bytes.
  for (int len : {0, 1, 15, 16, 17, 40, 300}) m.rep_str.Add(std::string(len, 'a' + len % 26));
  return owned;
}

std::unique_ptr<Tree> SampleTree() {
  auto owned = std::make_unique<Tree>();
  Tree& t = *owned;
  t.has_value = true, t.value = 1;
  Tree* c = t.mutable_child();
  c->has_value = true, c->value = -2;
  for (int i = 0; i < 5; ++i) {
    Tree* k = t.add_children();
    k->has_value = true, k->value = i * 300;
    // Children 0, 2 and 4 get a child holding an empty child, so the encoding contains
    // sub-messages of length 0.
    if (i % 2 == 0) k->add_children()->mutable_child();
  }
  Tree::Branch* branch = t.mutable_branch();
  branch->has_leaf = true, branch->leaf = 77;
  branch->mutable_tree()->mutable_branch()->has_leaf = true;
  return owned;
}

std::unique_ptr<Person> SamplePerson() {
  auto owned = std::make_unique<Person>();
  Person& p = *owned;
  p.set_name("Ada");
  // Person requires name and id, in the buddy as well; the required-field test below removes id
  // here and name from the buddy.
  p.has_id = true, p.id = 36;
  p.mutable_buddy()->set_name(std::string(40, 'b'));
  p.buddy->has_id = true, p.buddy->id = 1;
  return owned;
}

// Unknown fields of every wire type: a varint, a fixed64, a length-delimited run, a fixed32 and
// a group with a nested group.
std::string UnknownTail() {
  std::string s;
  msg::internal::WriteVarint(99, 300, &s);
  // Tag 785, wire type 1 for field 98, is itself a two-byte varint; exactly eight payload bytes
  // must follow.
  AppendVarint((98 << 3) | 1, &s);
  s.append("12345678");
  msg::internal::WriteLengthDelimited(97, std::string(70, 'u'), &s);
  AppendVarint((96 << 3) | 5, &s);
  s.append("abcd");
  // Groups close in reverse order of opening: 51 is opened inside 50 and its end tag comes first.
  // Swapping the two end tags would make the parse fail.
  AppendVarint((50 << 3) | 3, &s);
  msg::internal::WriteVarint(1, 5, &s);
  AppendVarint((51 << 3) | 3, &s);
  AppendVarint((2 << 3) | 5, &s);
  s.append("wxyz");
  AppendVarint((51 << 3) | 4, &s);
  AppendVarint((50 << 3) | 4, &s);
  return s;
}

// Parses `bytes` as a fresh T in every supported way and checks each against the flat parse.
template <typename T>
void CheckEveryInputParsesAlike(const std::string& bytes) {
  T flat;
  REQUIRE(flat.ParseFromString(bytes));
  // Only sizes are compared here: dropping a field, known or unknown, would make the re-encoding
  // shorter.
  EXPECT_EQ(flat.SerializeAsString().size(), bytes.size());

  std::vector<std::vector<int>> scripts = {{1}};
  // Chunk sizes 2 to 33 reach past twice the 16-byte slop, each followed by an empty chunk, which
  // must not be taken for the end of the input.
  for (int n = 2; n <= 33; ++n) scripts.push_back({n, 0});
  scripts.push_back({0, 0, 7, 100, 0, 3});
  for (const auto& script : scripts) {
    CAPTURE(script[0]);
    ChunkedInputStream input(bytes, script);
    T m;
    EXPECT(m.ParseFromZeroCopyStream(&input));
    EXPECT(Equals(m, flat));
  }

  // A Cord of several pieces goes through the Cord stream.
  core::Cord cord;
  for (size_t at = 0; at < bytes.size(); at += 200) {
    cord.Append(core::Cord(std::string_view(bytes).substr(at, 200)));
  }
  std::string_view piece;
  // Encodings over 512 bytes must really be in pieces here. A short one, such as SamplePerson's,
  // is a single piece under 200 bytes and takes the flat path instead.
  if (bytes.size() > 512) EXPECT_FALSE(cord.TryFlat(&piece));
  T from_cord;
  EXPECT(from_cord.ParsePartialFromCord(cord));
  EXPECT(Equals(from_cord, flat));

  // Coded streams over chunks.
  for (int n : {1, 5, 17, 64}) {
    ChunkedInputStream input(bytes, {n});
    msg::io::CodedInputStream coded(&input);
    T m;
    EXPECT(m.ParseFromCodedStream(&coded));
    EXPECT(Equals(m, flat));
  }

  // On an arena.
  msg::Arena arena;
  T* on_arena = msg::Arena::Create<T>(&arena, &arena);
  EXPECT(on_arena->ParseFromString(bytes));
  EXPECT(Equals(*on_arena, flat));
}

TEST_CASE("Every test message parses alike from flat bytes, chunked streams, Cords and arenas") {
  for (int seed = 0; seed < 3; ++seed) {
    CheckEveryInputParsesAlike<Scalars>(FullScalars(seed)->SerializeAsString() + UnknownTail());
  }
  CheckEveryInputParsesAlike<Tree>(SampleTree()->SerializeAsString() + UnknownTail());
  CheckEveryInputParsesAlike<Person>(SamplePerson()->SerializeAsString());
}

TEST_CASE("Serialising a parsed message reproduces the original encoding") {
  const auto original = FullScalars(1);
  const std::string bytes = original->SerializeAsString();
  Scalars parsed;
  REQUIRE(parsed.ParseFromString(bytes));
  EXPECT(Equals(parsed, *original));
  EXPECT_EQ(parsed.SerializeAsString(), bytes);
  // The Cord and stream forms write the same bytes.
  EXPECT_EQ(std::string(parsed.SerializePartialAsCord()), bytes);
  std::string appended = "prefix";
  EXPECT(parsed.AppendToString(&appended));
  EXPECT_EQ(appended, "prefix" + bytes);
}

// ---------------------------------------------------------------------------------------------
// Depth

// A Tree chain `levels` deep below the top-level message: sub-messages only, or alternating
// groups and sub-messages.
std::unique_ptr<Tree> Chain(int levels, bool with_groups) {
  auto top = std::make_unique<Tree>();
  Tree* t = top.get();
  int used = 0;
  while (used < levels) {
    // A branch and its tree use two levels, so this needs two to spare. For 101 levels, 50 pairs
    // make 100 and the leaf-only branch below supplies the last one; 100 levels need no leaf.
    if (with_groups && used + 1 < levels) {
      t = t->mutable_branch()->mutable_tree();
      used += 2;
    } else if (with_groups) {
      t->mutable_branch()->has_leaf = true;
      used += 1;
    } else {
      t = t->mutable_child();
      used += 1;
    }
  }
  t->has_value = true;
  return top;
}

// Unknown groups nested `levels` deep inside a Tree.
std::string NestedUnknownGroups(int levels) {
  std::string s;
  // All start tags (483) come first and then as many end tags (484), so the depth equals `levels`.
  for (int i = 0; i < levels; ++i) AppendVarint((60 << 3) | 3, &s);
  for (int i = 0; i < levels; ++i) AppendVarint((60 << 3) | 4, &s);
  return s;
}

TEST_CASE("Sub-messages and groups nested 100 deep parse; 101 fail") {
  for (bool with_groups : {false, true}) {
    for (int levels : {100, 101}) {
      CAPTURE(with_groups);
      CAPTURE(levels);
      const std::string bytes = Chain(levels, with_groups)->SerializeAsString();
      Tree flat;
      // One expectation covers both outcomes: true is wanted for 100, the default recursion limit,
      // and false for 101.
      EXPECT_EQ(flat.ParseFromString(bytes), levels <= 100);
      ChunkedInputStream input(bytes, {3, 0});
      Tree streamed;
      EXPECT_EQ(streamed.ParseFromZeroCopyStream(&input), levels <= 100);
    }
  }
  for (int levels : {100, 101}) {
    Tree t;
    // Groups kept as unknown fields count against the same limit as known ones.
    EXPECT_EQ(t.ParseFromString(NestedUnknownGroups(levels)), levels <= 100);
  }
}

// ---------------------------------------------------------------------------------------------
// How a parse must end

TEST_CASE("Parse entry points: empty input, zero tags, bad ends and negative sizes") {
  Scalars m;
  EXPECT(m.ParseFromString(""));
  EXPECT(Equals(m, Scalars()));
  ChunkedInputStream empty("", {1});
  EXPECT(m.ParseFromZeroCopyStream(&empty));

  // The bytes are 08 05 00 10 06. The zero tag at offset 2 stops the parse with two bytes left,
  // which a flat or whole-stream parse must refuse.
  std::string with_zero;
  msg::internal::WriteVarint(1, 5, &with_zero);
  with_zero.push_back('\0');
  msg::internal::WriteVarint(2, 6, &with_zero);
  // Each entry must fail on its own. In the length case, tag 0x72 is field 14, length-delimited,
  // which declares 5 bytes where only 2 follow.
  const struct {
    const char* name;
    std::string bytes;
  } bad[] = {
      {"zero tag before the end", with_zero},
      {"field number 0", std::string("\x02\x00", 2)},
      {"wire type 6", std::string("\x0e\x00", 2)},
      {"wire type 7", std::string("\x0f\x00", 2)},
      {"end-group tag at the top", std::string("\x0c", 1)},
      {"truncated varint", std::string("\x08\x80", 2)},
      {"length past the end", std::string("\x72\x05" "ab", 4)},
      {"eleven-byte varint", std::string("\x08") + std::string(10, '\x80') + '\x01'},
  };
  for (const auto& c : bad) {
    CAPTURE(c.name);
    Scalars flat;
    EXPECT_FALSE(flat.ParseFromString(c.bytes));
    for (int n : {1, 2, 40}) {
      ChunkedInputStream input(c.bytes, {n});
      Scalars streamed;
      EXPECT_FALSE(streamed.ParseFromZeroCopyStream(&input));
    }
  }
  const char bytes[] = {0x08, 0x01};
  EXPECT_FALSE(m.ParseFromArray(bytes, -1));
  EXPECT(m.ParseFromArray(bytes, 2));
  EXPECT_EQ(m.i32, 1);
}

TEST_CASE("ParseFromIstream needs the end of the stream") {
  const std::string bytes = SamplePerson()->SerializeAsString();
  std::istringstream good(bytes);
  Person p;
  EXPECT(p.ParseFromIstream(&good));
  EXPECT(Equals(p, *SamplePerson()));
  std::istringstream bad(bytes.substr(0, bytes.size() - 1));
  EXPECT_FALSE(p.ParseFromIstream(&bad));
}

TEST_CASE("Cords of up to 512 bytes in one piece parse flat; longer ones and pieces stream") {
  // Sizes on both sides of the 512-byte bound. The result must be the same on either path; the
  // test does not observe which one ran.
  for (size_t size : {511u, 512u, 513u, 2000u}) {
    CAPTURE(size);
    Scalars m;
    m.set_byt(std::string(size - 3, 'q'));  // tag and a two-byte length
    const std::string bytes = m.SerializeAsString();
    REQUIRE(bytes.size() == size);
    const core::Cord cord(bytes);
    Scalars parsed;
    EXPECT(parsed.ParsePartialFromCord(cord));
    EXPECT(Equals(parsed, m));
    EXPECT(parsed.MergePartialFromCord(cord));  // a merge of bytes fields replaces them
    EXPECT(Equals(parsed, m));
  }
}

// ---------------------------------------------------------------------------------------------
// Coded streams

TEST_CASE("A coded-stream parse stops at a zero tag in the slop without taking another chunk") {
  // Fields up to offset 30, the zero tag at 30, in the last 16 bytes of a 40-byte first chunk.
  std::string bytes;
  // Tag, length and 26 characters make 28 bytes, and the varint field adds 2, which puts the zero
  // tag at offset 30.
  msg::internal::WriteLengthDelimited(14, std::string(26, 'z'), &bytes);
  msg::internal::WriteVarint(1, 3, &bytes);
  REQUIRE(bytes.size() == 30);
  bytes.push_back('\0');
  // These bytes fill the stream to 80, so a second 40-byte chunk is there to be taken if the parse
  // reads ahead.
  bytes.append(49, '\x01');
  ChunkedInputStream input(bytes, {40});
  msg::io::CodedInputStream coded(&input);
  Scalars m;
  EXPECT(m.MergePartialFromCodedStream(&coded));
  EXPECT_EQ(m.str(), std::string(26, 'z'));
  EXPECT_EQ(m.i32, 3);
  EXPECT_EQ(input.next_calls(), 1);
  EXPECT(coded.LastTagWas(0));
  // The zero tag itself is consumed, hence 31, and the next read gives the 0x01 after it.
  EXPECT_EQ(coded.CurrentPosition(), 31);
  uint32_t next;
  EXPECT(coded.ReadVarint32(&next));
  EXPECT_EQ(next, 1);
}

TEST_CASE("A coded-stream parse that stops at an end-group tag leaves it as the last tag") {
  std::string bytes;
  // The bytes are 08 09 24 38 01: value 9, the end-group tag 36, then field 7.
  msg::internal::WriteVarint(1, 9, &bytes);
  AppendVarint((4 << 3) | 4, &bytes);  // ends group field 4
  msg::internal::WriteVarint(7, 1, &bytes);
  for (int n : {1, 3, 100}) {
    CAPTURE(n);
    ChunkedInputStream input(bytes, {n});
    msg::io::CodedInputStream coded(&input);
    Tree t;
    EXPECT(t.MergePartialFromCodedStream(&coded));
    EXPECT_EQ(t.value, 9);
    EXPECT(coded.LastTagWas((4 << 3) | 4));
    // Two bytes of field and one of tag. With 100-byte chunks the parser had the rest at hand and
    // must give it back.
    EXPECT_EQ(coded.CurrentPosition(), 3);
    EXPECT_EQ(coded.ReadTag(), uint32_t{7 << 3});
  }
  // A whole message read to the end of the stream is a legitimate end.
  const std::string whole = bytes.substr(0, 2);
  ChunkedInputStream input(whole, {1});
  msg::io::CodedInputStream coded(&input);
  Tree t;
  EXPECT(t.ParseFromCodedStream(&coded));
  EXPECT(coded.ConsumedEntireMessage());
}

TEST_CASE("A coded-stream parse respects the coded stream's limit and recursion budget") {
  const std::string bytes = SamplePerson()->SerializeAsString() + "trailing";
  msg::io::CodedInputStream coded(reinterpret_cast<const uint8_t*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
  // Leaves the 8 bytes of "trailing" outside the limit, so the parse sees the limit as its end.
  const auto limit = coded.PushLimit(static_cast<int>(bytes.size()) - 8);
  Person p;
  EXPECT(p.ParseFromCodedStream(&coded));
  EXPECT(Equals(p, *SamplePerson()));
  EXPECT(coded.ConsumedEntireMessage());
  coded.PopLimit(limit);
  std::string rest;
  EXPECT(coded.ReadString(&rest, 8));
  EXPECT_EQ(rest, "trailing");

  const std::string deep = Chain(10, false)->SerializeAsString();
  msg::io::CodedInputStream shallow(reinterpret_cast<const uint8_t*>(deep.data()),
                                    static_cast<int>(deep.size()));
  // Ten nested sub-messages against a budget of 9: the coded stream's own setting applies, not the
  // default of 100.
  shallow.SetRecursionLimit(9);
  Tree t;
  EXPECT_FALSE(t.ParseFromCodedStream(&shallow));
}

TEST_CASE("ZeroCopyCodedInputStream lends the coded stream's buffers and moves its position") {
  std::string bytes;
  for (int i = 0; i < 2000; ++i) bytes.push_back(static_cast<char>('a' + i % 26));
  ChunkedInputStream chunks(bytes, {700});
  msg::io::CodedInputStream coded(&chunks);
  // Positions from here: Next takes 0 to 700, BackUp returns to 600, Skip moves to 650, ReadCord
  // to 1250, and the last Next covers the 250 bytes up to 1500.
  const auto limit = coded.PushLimit(1500);
  msg::ZeroCopyCodedInputStream wrapper(&coded);
  const void* data;
  int size;
  REQUIRE(wrapper.Next(&data, &size));
  EXPECT_EQ(size, 700);
  EXPECT_EQ(std::string(static_cast<const char*>(data), 3), "abc");
  wrapper.BackUp(100);
  EXPECT_EQ(coded.CurrentPosition(), 600);
  EXPECT_FALSE(wrapper.Skip(-1));
  EXPECT(wrapper.Skip(50));
  core::Cord cord("x");
  EXPECT(wrapper.ReadCord(&cord, 600));  // appended to what the Cord held
  EXPECT_EQ(std::string(cord), "x" + bytes.substr(650, 600));
  EXPECT_EQ(wrapper.ByteCount(), 0);
  REQUIRE(wrapper.Next(&data, &size));
  EXPECT_EQ(size, 250);  // up to the coded stream's limit
  EXPECT_FALSE(wrapper.Next(&data, &size));
  coded.PopLimit(limit);
}

// ---------------------------------------------------------------------------------------------
// Required fields

TEST_CASE("A missing required field fails the full parses with one ERROR record") {
  const auto incomplete = SamplePerson();
  // Leaves two gaps at different depths, so the record must list both `id` and the nested path
  // `buddy.name`.
  incomplete->has_id = false;
  incomplete->buddy->has_name = false;
  std::string bytes;
  EXPECT(incomplete->SerializeToString(&bytes));  // serialisation never checks
  std::string appended;
  EXPECT(incomplete->AppendToString(&appended));
  EXPECT_EQ(appended, bytes);

  // A child process lets the log output be captured and searched. Its exit status names the step
  // that went wrong, and 0 means both parses failed as they should.
  const testing::ChildResult r = testing::RunInChild([&] {
    Person p;
    if (p.ParseFromString(bytes)) _exit(10);
    ChunkedInputStream input(bytes, {2});
    if (p.ParseFromZeroCopyStream(&input)) _exit(11);
  });
  EXPECT(r.exited);
  EXPECT_EQ(r.exit_status, 0);
  const std::string record =
      "message_lite.cc:147] Can't parse message of type \"vtest.Person\" because it is missing "
      "required fields: id, buddy.name\n";
  const size_t first = r.output.find(record);
  EXPECT_NE(first, std::string::npos);
  // Searching again from just after the first match finds the second parse's record.
  EXPECT_NE(r.output.find(record, first + 1), std::string::npos);

  const testing::ChildResult quiet = testing::RunInChild([&] {
    Person p;
    msg::io::CodedInputStream coded(reinterpret_cast<const uint8_t*>(bytes.data()),
                                    static_cast<int>(bytes.size()));
    if (!p.MergePartialFromCodedStream(&coded)) _exit(10);
    if (!p.ParsePartialFromCord(core::Cord(bytes))) _exit(11);
    if (!p.MergePartialFromCord(core::Cord(bytes))) _exit(12);
    // Shows that the fields really are still missing, so the silence comes from the partial parses
    // and not from a complete message.
    if (p.IsInitialized()) _exit(13);
  });
  EXPECT(quiet.exited);
  EXPECT_EQ(quiet.exit_status, 0);
  EXPECT_EQ(quiet.output.find("Can't parse"), std::string::npos);

  Person complete;
  EXPECT(complete.ParseFromString(SamplePerson()->SerializeAsString()));
}

// ---------------------------------------------------------------------------------------------
// Strings

TEST_CASE("Strings parsed on an arena: short ones inline, longer ones one fixed allocation") {
  // Up to 15 characters stay inline. Longer ones get length plus terminator rounded up to a
  // multiple of 8, less the terminator: 16 gives 24 - 1 = 23, 40 gives 48 - 1 = 47, 700 gives 704
  // - 1 = 703.
  const struct {
    size_t length;
    size_t capacity;
  } cases[] = {{0, 15},  {1, 15},  {7, 15},  {8, 15},  {9, 15},   {14, 15},
               {15, 15}, {16, 23}, {23, 23}, {40, 47}, {700, 703}};
  for (const auto& c : cases) {
    for (bool followed : {false, true}) {
      // Distinct characters, and a field after the string or none: a short string is copied
      // together with the bytes after it, which must not show in its value.
      CAPTURE(c.length);
      CAPTURE(followed);
      Scalars source;
      std::string value(c.length, ' ');
      for (size_t i = 0; i < c.length; ++i) value[i] = static_cast<char>('a' + i % 26);
      source.set_str(value);
      if (followed) source.set_byt("after the string");
      const std::string bytes = source.SerializeAsString();
      for (int n : {0, 1, 7}) {
        msg::Arena arena;
        auto* m = msg::Arena::Create<Scalars>(&arena, &arena);
        if (n == 0) {
          REQUIRE(m->ParseFromString(bytes));
        } else {
          ChunkedInputStream input(bytes, {n});
          REQUIRE(m->ParseFromZeroCopyStream(&input));
        }
        EXPECT_EQ(m->str(), source.str());
        // The letters contain no zero byte, so strlen equals the length only if the terminator
        // sits exactly there.
        EXPECT_EQ(std::strlen(m->str().c_str()), c.length);
        EXPECT_EQ(m->byt(), source.byt());
        EXPECT_EQ(m->str_field().tag(), msg::internal::ArenaStringPtr::Tag::kFixed);
        EXPECT_EQ(m->str().capacity(), c.capacity);
      }
    }
  }
}

TEST_CASE("A string read that fails leaves only the bytes actually read") {
  std::string bytes;
  AppendVarint((14 << 3) | 2, &bytes);
  AppendVarint(100, &bytes);
  std::string payload;
  for (int i = 0; i < 40; ++i) payload.push_back(static_cast<char>('A' + i % 26));
  bytes += payload;
  for (int n : {0, 1, 5, 30}) {
    CAPTURE(n);
    msg::Arena arena;
    Scalars heap;
    Scalars* on_arena = msg::Arena::Create<Scalars>(&arena, &arena);
    for (Scalars* m : {&heap, on_arena}) {
      if (n == 0) {
        EXPECT_FALSE(m->ParseFromString(bytes));
        EXPECT_EQ(m->str(), payload);
      } else {
        ChunkedInputStream input(bytes, {n});
        EXPECT_FALSE(m->ParseFromZeroCopyStream(&input));
        // Through chunks any leading part of the payload is accepted, even an empty one, but no
        // byte that was not in the input.
        EXPECT_EQ(payload.compare(0, m->str().size(), m->str()), 0);
      }
    }
  }
}

TEST_CASE("Reading a string into a fixed arena string of enough capacity reuses it") {
  msg::Arena arena;
  auto* m = msg::Arena::Create<Scalars>(&arena, &arena);
  Scalars first;
  // 40 characters give a capacity of 47, so the 30 that follow fit without a new buffer.
  first.set_str(std::string(40, 'a'));
  Scalars second;
  second.set_str(std::string(30, 'b'));
  REQUIRE(m->ParseFromString(first.SerializeAsString()));
  const char* data = m->str().data();
  // A merge keeps the field's string and overwrites it in place.
  REQUIRE(m->MergePartialFromCord(core::Cord(second.SerializeAsString())));
  EXPECT_EQ(m->str(), std::string(30, 'b'));
  EXPECT_EQ(m->str().data(), data);
}

// ---------------------------------------------------------------------------------------------
// Unknown fields

TEST_CASE("Unknown fields of every wire type are kept byte for byte, groups whole") {
  const std::string tail = UnknownTail();
  for (int n : {0, 1, 3, 16}) {
    Tree t;
    if (n == 0) {
      REQUIRE(t.ParseFromString(tail));
    } else {
      ChunkedInputStream input(tail, {n, 0});
      REQUIRE(t.ParseFromZeroCopyStream(&input));
    }
    // These test messages hold unknown fields as raw bytes, so the comparison covers order and the
    // original tags too.
    EXPECT_EQ(t.unknown_fields(), tail);
  }
  // A group closed by another field's end-group tag fails.
  std::string crossed;
  AppendVarint((50 << 3) | 3, &crossed);
  AppendVarint((51 << 3) | 4, &crossed);
  Tree t;
  EXPECT_FALSE(t.ParseFromString(crossed));
}

// ---------------------------------------------------------------------------------------------
// Serialisation limits

// A message of a chosen encoded size whose bytes are zeros.
class Filler final : public TestMessage {
 public:
  // Only sizing and writing matter here. New gives null and parsing fails, so a Filler cannot
  // serve as a prototype or parse target.
  explicit Filler(size_t size) : size_(size) {}
  std::string GetTypeName() const override { return "vtest.Filler"; }
  msg::MessageLite* New(msg::Arena*) const override { return nullptr; }
  void Clear() override {}
  bool IsInitialized() const override { return true; }
  void CheckTypeAndMergeFrom(const msg::MessageLite&) override {}
  size_t ByteSizeLong() const override { return size_; }
  const char* _InternalParse(const char*, msg::internal::ParseContext*) override {
    return nullptr;
  }
  uint8_t* _InternalSerialize(uint8_t* ptr, msg::io::EpsCopyOutputStream* stream) const override {
    // One shared block of 1 MiB is written again and again, so the size claimed costs no matching
    // memory.
    static const std::string zeros(1 << 20, '\0');
    for (size_t left = size_; left > 0;) {
      const size_t n = std::min(left, zeros.size());
      ptr = stream->WriteRaw(zeros.data(), static_cast<int>(n), ptr);
      left -= n;
    }
    return ptr;
  }

 private:
  size_t size_;
};

// Counts and drops everything written.
class DiscardingOutputStream final : public msg::io::ZeroCopyOutputStream {
 public:
  // Lends the same buffer each time and counts all of it; BackUp takes off the unused end, so the
  // count is exact once the writer has trimmed.
  bool Next(void** data, int* size) override {
    *data = buffer_.data();
    *size = static_cast<int>(buffer_.size());
    count_ += *size;
    return true;
  }
  void BackUp(int count) override { count_ -= count; }
  int64_t ByteCount() const override { return count_; }

 private:
  std::vector<char> buffer_ = std::vector<char>(1 << 20);
  int64_t count_ = 0;
};

TEST_CASE("Encodings of 2 GB are refused with their ERROR records; 2 GB - 1 is written") {
  const testing::ChildResult r = testing::RunInChild([] {
    const Filler huge(size_t{2147483648});
    DiscardingOutputStream out;
    if (huge.SerializeToZeroCopyStream(&out) || out.ByteCount() != 0) _exit(10);
    // The existing text shows that the refusal comes before the output is changed.
    std::string s = "kept";
    if (huge.AppendToString(&s) || s != "kept") _exit(11);
    if (!huge.SerializeAsString().empty()) _exit(12);
    core::Cord cord("kept");
    if (huge.AppendPartialToCord(&cord) || std::string(cord) != "kept") _exit(13);
  });
  EXPECT(r.exited);
  EXPECT_EQ(r.exit_status, 0);
  // The 573 record comes from the shared AppendPartialToString, so AppendToString and
  // SerializeAsString both write it; one match is enough here.
  for (const char* record :
       {"message_lite.cc:525] vtest.Filler exceeded maximum message size of 2GB: 2147483648\n",
        "message_lite.cc:573] vtest.Filler exceeded maximum message size of 2GB: 2147483648\n",
        "message_lite.cc:643] Exceeded maximum message size of 2GB.\n"}) {
    EXPECT_NE(r.output.find(record), std::string::npos);
  }

  // One byte less than the bound is the largest accepted size and also the largest 32-bit int.
  const Filler largest(size_t{2147483647});
  DiscardingOutputStream out;
  EXPECT(largest.SerializeToZeroCopyStream(&out));
  EXPECT_EQ(out.ByteCount(), 2147483647);
}

TEST_CASE("Serialising into a Cord: straight into its buffer, or through a stream") {
  // Sizes from a few bytes to 100000 vary how the encoding compares with the Cord's append buffer;
  // the resulting bytes must not depend on it.
  for (size_t size : {5u, 15u, 16u, 4000u, 100000u}) {
    CAPTURE(size);
    Scalars m;
    m.set_byt(std::string(size, 'c'));
    const std::string bytes = m.SerializeAsString();
    core::Cord empty_cord;
    EXPECT(m.AppendPartialToCord(&empty_cord));
    EXPECT_EQ(std::string(empty_cord), bytes);
    // With contents already there, both ways must keep the 100 leading bytes: the append buffer
    // may come from the Cord's tail, and the stream path moves the Cord out and back.
    core::Cord cord(std::string(100, 'p'));
    EXPECT(m.AppendPartialToCord(&cord));
    EXPECT_EQ(std::string(cord), std::string(100, 'p') + bytes);
  }
}

}  // namespace
}  // namespace vtest
