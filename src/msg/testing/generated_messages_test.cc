// msgc's generated classes of the test schema (package vgen) against their hand-written twins
// (vtest): the same bytes accepted and refused, and the same bytes written back.
#include <memory>
#include <string>

#include "msg/arena.h"
#include "msg/internal/tc_parser.h"
#include "msg/tablegen/parse_table_builder.h"
#include "msg/testing/chunked_input_stream.h"
#include "msg/testing/random_messages.h"
#include "msg/testing/test_messages.h"
#include "testing/test.h"
#include "vgen/test_messages.msg.h"

namespace vgen {
namespace {

// Parses `bytes` whole, in one-byte chunks and on an arena; each parse must agree with the
// first on success and on what it writes back. Returns the first parse's result.
template <typename M>
bool ParseEveryWay(const std::string& bytes, std::string* written) {
  M whole;
  const bool ok = whole.ParseFromString(bytes);
  *written = ok ? whole.SerializeAsString() : "";
  if (ok) EXPECT_EQ(whole.ByteSizeLong(), written->size());

  M chunked;
  vtest::ChunkedInputStream input(bytes, {1});
  EXPECT_EQ(chunked.ParseFromZeroCopyStream(&input), ok);
  if (ok) EXPECT_EQ(chunked.SerializeAsString(), *written);

  msg::Arena arena;
  auto* on_arena = msg::Arena::Create<M>(&arena, &arena);
  EXPECT_EQ(on_arena->ParseFromString(bytes), ok);
  if (ok) EXPECT_EQ(on_arena->SerializeAsString(), *written);
  return ok;
}

// Random messages of the twin type T, and (when `damage`) damaged encodings of them: the
// generated type G must accept exactly what the twin accepts and write back what it writes.
template <typename G, typename T, typename Fill>
void ExpectAsTwin(Fill fill, bool damage = true) {
  vtest::Random r(82);
  const int n = vtest::Iterations(300);
  std::string previous;
  int accepted = 0;
  for (int i = 0; i < n; ++i) {
    T original;
    fill(r, &original);
    const std::string bytes = original.SerializeAsString();
    std::string written;
    REQUIRE(ParseEveryWay<G>(bytes, &written));
    EXPECT_EQ(written, bytes);
    if (!damage) continue;

    const std::string damaged = vtest::Mutate(r, bytes, previous);
    T twin;
    const bool twin_ok = twin.ParseFromString(damaged);
    EXPECT_EQ(ParseEveryWay<G>(damaged, &written), twin_ok);
    if (twin_ok) {
      ++accepted;
      EXPECT_EQ(written, twin.SerializeAsString());
    }
    previous = bytes;
  }
  if (!damage) return;
  EXPECT(accepted > 0);
  EXPECT(accepted < n);
}

TEST_CASE("Generated classes parse and write what their twins do") {
  SUBCASE("scalars and strings") {
    ExpectAsTwin<Scalars, vtest::Scalars>(
        [](vtest::Random& r, vtest::Scalars* s) { vtest::FillScalars(r, s); });
  }
  SUBCASE("sub-messages, repeated sub-messages and groups") {
    ExpectAsTwin<Tree, vtest::Tree>(
        [](vtest::Random& r, vtest::Tree* t) { vtest::FillTree(r, t, 0); });
  }
  SUBCASE("required fields and an extension range") {
    // The twin knows extensions that the generated class keeps as unknown fields, written at
    // the end; damaged input could order the two differently, so only whole messages are
    // compared.
    ExpectAsTwin<Person, vtest::Person>(
        [](vtest::Random& r, vtest::Person* p) { vtest::FillPerson(r, p, 0); }, false);
  }
  SUBCASE("a group's body as a message of its own") {
    ExpectAsTwin<Kinds_Leaf, vtest::Kinds::Leaf>([](vtest::Random& r, vtest::Kinds::Leaf* l) {
      if (r.Coin()) l->set_x(static_cast<int32_t>(r.Bits()));
      if (r.Coin()) l->set_y(r.Text(20));
    });
  }
}

TEST_CASE("Generated sub-message accessors, merging and clearing") {
  Tree a;
  EXPECT_FALSE(a.has_child());
  EXPECT_EQ(&a.child(), &Tree::default_instance());
  a.mutable_child()->set_value(1);
  a.add_children()->mutable_branch()->mutable_tree()->set_value(2);
  a.mutable_branch()->set_leaf(3);
  EXPECT(a.has_child());

  Tree b;
  b.mutable_child()->mutable_child()->set_value(4);
  b.add_children();
  b.MergeFrom(a);
  // Sub-messages merge field by field; repeated ones append.
  EXPECT_EQ(b.child().value(), 1);
  EXPECT_EQ(b.child().child().value(), 4);
  REQUIRE_EQ(b.children_size(), 2);
  EXPECT_EQ(b.children(1).branch().tree().value(), 2);
  EXPECT_EQ(b.branch().leaf(), 3);

  msg::Arena arena;
  auto* c = msg::Arena::Create<Tree>(&arena, &arena);
  c->CopyFrom(b);
  EXPECT_EQ(c->SerializeAsString(), b.SerializeAsString());
  vtest::Tree twin;
  REQUIRE(twin.ParseFromString(b.SerializeAsString()));
  EXPECT_EQ(twin.SerializeAsString(), b.SerializeAsString());

  b.Clear();
  EXPECT_FALSE(b.has_child());
  EXPECT_EQ(b.children_size(), 0);
  EXPECT_EQ(b.SerializeAsString(), "");
}

TEST_CASE("Generated accessors, merging, copying and clearing") {
  Scalars a;
  EXPECT_FALSE(a.has_i32());
  a.set_i32(-5);
  a.set_sf64(-7);
  a.set_str("text");
  a.add_packed_s64(-3);
  a.add_rep_str("x");
  EXPECT(a.has_i32());
  EXPECT(a.has_str());
  EXPECT_FALSE(a.has_byt());

  Scalars b;
  b.set_i32(9);
  b.set_b(false);
  b.mutable_byt()->append("raw");
  b.add_packed_s64(4);
  b.MergeFrom(a);
  // Singular fields are taken from the merged message when it has them; repeated ones append.
  EXPECT_EQ(b.i32(), -5);
  EXPECT(b.has_b());
  EXPECT_EQ(b.byt(), "raw");
  EXPECT_EQ(b.str(), "text");
  REQUIRE_EQ(b.packed_s64_size(), 2);
  EXPECT_EQ(b.packed_s64(0), 4);
  EXPECT_EQ(b.packed_s64(1), -3);

  Scalars c;
  c.set_u64(1);
  c.CopyFrom(a);
  EXPECT_FALSE(c.has_u64());
  EXPECT_EQ(c.SerializeAsString(), a.SerializeAsString());
  const Scalars d(c);
  EXPECT_EQ(d.SerializeAsString(), a.SerializeAsString());

  // A field set to its zero value is still present and written.
  c.clear_str();
  EXPECT_FALSE(c.has_str());
  c.set_i64(0);
  vtest::Scalars twin;
  REQUIRE(twin.ParseFromString(c.SerializeAsString()));
  EXPECT(twin.Has(2));
  EXPECT_FALSE(twin.Has(14));
  EXPECT_EQ(twin.i32, -5);
  EXPECT_EQ(twin.sf64, -7);

  c.Clear();
  EXPECT_FALSE(c.has_i32());
  EXPECT_EQ(c.rep_str_size(), 0);
  EXPECT_EQ(c.SerializeAsString(), "");
  EXPECT_EQ(Scalars::default_instance().SerializeAsString(), "");
  EXPECT_EQ(c.GetTypeName(), "vgen.Scalars");
}

TEST_CASE("Generated parse tables meet the table invariants") {
  const struct {
    const msg::internal::TcParseTableBase* table;
    size_t size;
    const msg::MessageLite* default_instance;
  } tables[] = {
      {Scalars::Table(), Scalars::kTableBytes, &Scalars::default_instance()},
      {Tree::Table(), Tree::kTableBytes, &Tree::default_instance()},
      {Tree_Branch::Table(), Tree_Branch::kTableBytes, &Tree_Branch::default_instance()},
      {Kinds_Leaf::Table(), Kinds_Leaf::kTableBytes, &Kinds_Leaf::default_instance()},
      {Person::Table(), Person::kTableBytes, &Person::default_instance()},
  };
  for (const auto& t : tables) {
    const auto violations =
        msg::internal::CheckParseTable(t.table, t.size, &msg::internal::TcParser::MiniParse);
    std::string all;
    for (const std::string& v : violations) all += v + "\n";
    EXPECT_EQ(all, "");
    EXPECT_EQ(t.table->default_instance, t.default_instance);
  }
}

}  // namespace
}  // namespace vgen
