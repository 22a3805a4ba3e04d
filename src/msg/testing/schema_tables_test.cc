/*
 * Checks the parse tables of the test schema, first for their structural invariants and then by
 * what they parse. Fixed samples are built, serialised and parsed through the tables from flat,
 * Cord and chunked input, on the heap and on an arena. Each result is compared with a hand-coded
 * parse of the same bytes and must serialise back to them. HandCodedParsing switches the parser
 * for as long as it is in scope, so its lifetime decides which parser a test exercises. A last
 * test covers mismatched group ends in both parsers.
 */
#include <memory>
#include <string>
#include <vector>

#include "core/strings/cord.h"
#include "msg/arena.h"
#include "msg/internal/tc_parser.h"
#include "msg/testing/chunked_input_stream.h"
#include "msg/tablegen/parse_table_builder.h"
#include "msg/testing/test_messages.h"
#include "testing/test.h"

namespace vtest {
namespace {

using msg::internal::TcParser;

TEST_CASE("Every table of the test schema meets the table invariants") {
  for (const auto* table : {Scalars::Table(), Tree::Table(), Tree::Branch::Table(),
                            Person::Table(), Kinds::Table(), Kinds::Leaf::Table()}) {
    const std::vector<std::string> bad =
        msg::internal::CheckParseTable(table, 4096, &TcParser::MiniParse);
    // Prints every violation before the check fails, so one run shows them all.
    for (const std::string& b : bad) MESSAGE(b);
    EXPECT(bad.empty());
  }
}

// The seed sets both values and sizes: 0 gives an empty str and no repeated elements, while 7
// gives 49 characters and 21 elements per repeated field. It must be from 0 to 63, as it is also a
// shift count for u64.
std::unique_ptr<Scalars> SampleScalars(int seed) {
  auto s = std::make_unique<Scalars>();
  s->i32 = -seed, s->Mark(1);
  s->u64 = ~uint64_t{0} >> seed, s->Mark(4);
  s->s32 = -123 * seed, s->Mark(5);
  s->s64 = int64_t{-1} << (seed % 60), s->Mark(6);
  s->f64 = 0x0102030405060708ull, s->Mark(8);
  s->fl = 1.5f * seed, s->Mark(11);
  s->b = seed % 2 == 0, s->Mark(13);
  s->set_str(std::string(static_cast<size_t>(seed * 7), 's'));
  s->set_byt("\x00\xFF" + std::to_string(seed));
  for (int i = 0; i < seed * 3; ++i) {
    s->packed_i32.Add(i * -1000);
    s->packed_s64.Add(-int64_t{i} << 33);
    s->packed_f32.Add(static_cast<unsigned>(i));
    s->packed_db.Add(i / 3.0);
    s->packed_b.Add(i % 3 == 0);
    s->rep_str.Add(std::string(static_cast<size_t>(i), 'r'));
  }
  return s;
}

// Builds a chain that goes down through child on even steps and through branch and its tree on odd
// ones. Depth 40 thus ends 20 + 2 * 20 = 60 messages below the root. The last node reached stays
// empty, and depth 0 gives an empty tree.
std::unique_ptr<Tree> SampleTree(int depth) {
  auto t = std::make_unique<Tree>();
  Tree* node = t.get();
  for (int i = 0; i < depth; ++i) {
    node->has_value = true, node->value = i;
    node->add_children()->value = -i;
    node->add_children();
    Tree::Branch* b = node->mutable_branch();
    b->has_leaf = true, b->leaf = i * 11;
    node = i % 2 == 0 ? node->mutable_child() : b->mutable_tree();
  }
  return t;
}

std::unique_ptr<Person> SampleTablePerson() {
  auto p = std::make_unique<Person>();
  p->set_name("ada");
  p->has_id = true, p->id = 36;
  p->mutable_buddy()->set_name("bob");
  p->buddy->has_id = true, p->buddy->id = -5;
  return p;
}

// Parses `bytes` into a new M in every way and compares each with the hand-coded twin's
// flat parse: flat, as a three-piece Cord, from 1-byte chunks, on the heap and on an arena.
template <typename M>
void ExpectSameAsTwin(const std::string& bytes) {
  M twin;
  {
    // The scope ends before the loop, so the parses below use the tables.
    HandCodedParsing hand;
    REQUIRE(twin.ParseFromString(bytes));
  }
  msg::Arena arena;
  for (msg::Arena* a : {static_cast<msg::Arena*>(nullptr), &arena}) {
    for (int way = 0; way < 3; ++way) {
      CAPTURE(way);
      M* m = msg::Arena::Create<M>(a, a);
      bool ok = false;
      if (way == 0) {
        ok = m->ParseFromString(bytes);
      } else if (way == 1) {
        core::Cord cord;
        // The last piece takes the remainder: 10 bytes split into 3, 3 and 4. Inputs under 3 bytes
        // leave the first two pieces empty.
        const size_t third = bytes.size() / 3;
        cord.Append(bytes.substr(0, third));
        cord.Append(bytes.substr(third, third));
        cord.Append(bytes.substr(2 * third));
        ok = m->ParsePartialFromCord(cord);
      } else {
        ChunkedInputStream input(bytes, {1});
        ok = m->ParseFromZeroCopyStream(&input);
      }
      EXPECT(ok);
      EXPECT(Equals(*m, twin));
      // Holds only if the input is already in the serialiser's own field order, so callers pass
      // serialised samples, with unknown fields appended at the end.
      EXPECT_EQ(m->SerializeAsString(), bytes);
      // Messages on the arena belong to it and must not be deleted.
      if (a == nullptr) delete m;
    }
  }
}

TEST_CASE("The test schema round-trips through its tables as through its hand-coded twins") {
  for (int seed : {0, 1, 2, 7, 40}) {
    CAPTURE(seed);
    ExpectSameAsTwin<Scalars>(SampleScalars(seed)->SerializeAsString());
  }
  for (int depth : {0, 1, 5, 40}) {
    CAPTURE(depth);
    ExpectSameAsTwin<Tree>(SampleTree(depth)->SerializeAsString());
  }
  ExpectSameAsTwin<Person>(SampleTablePerson()->SerializeAsString());
  // Unknown fields are kept in place of the fields the schema lacks.
  ExpectSameAsTwin<Tree>(SampleTree(2)->SerializeAsString() + std::string("\xF8\x01\x07", 3));
}

TEST_CASE("A group must be closed by its own end-group tag") {
  // Branch (group 4) holding leaf 5, closed by the end tag of field 5 instead of 4.
  const std::string bytes = std::string("\x23\x28\x01\x2C", 4);
  for (bool hand : {false, true}) {
    // A null scope leaves the tables in use. The guard lasts for the whole iteration, so both
    // parses below use the same parser.
    std::unique_ptr<HandCodedParsing> scope(hand ? new HandCodedParsing : nullptr);
    Tree t;
    EXPECT_FALSE(t.ParseFromString(bytes));
    Tree good;
    // The same group with its proper end tag parses, which shows that the rejection above comes
    // from the end tag alone.
    EXPECT(good.ParseFromString(std::string("\x23\x28\x01\x24", 4)));
    REQUIRE(good.branch != nullptr);
    EXPECT_EQ(good.branch->leaf, 1);
  }
}

}  // namespace
}  // namespace vtest
