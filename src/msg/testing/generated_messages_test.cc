// msgc's generated classes of the test schema (package vgen) against their hand-written twins
// (vtest): the same bytes accepted and refused, and the same bytes written back.
#include <memory>
#include <string>

#include "core/strings/cord.h"
#include "msg/arena.h"
#include "msg/internal/tc_parser.h"
#include "msg/tablegen/parse_table_builder.h"
#include "msg/testing/random_messages.h"
#include "msg/testing/test_messages.h"
#include "testing/test.h"
#include "vgen/test_messages.msg.h"

namespace vgen {
namespace {

// Parses `bytes` through every entry point, on the heap and on an arena; each parse must agree
// with the first on success and on what it writes back (the partial parse may also accept what
// lacks required fields). Returns the first parse's result.
template <typename M>
bool ParseEveryWay(const std::string& bytes, std::string* written) {
  M whole;
  const bool ok = whole.ParseFromString(bytes);
  *written = ok ? whole.SerializeAsString() : "";
  if (ok) EXPECT_EQ(whole.ByteSizeLong(), written->size());
  msg::Arena arena;
  for (msg::Arena* a : {static_cast<msg::Arena*>(nullptr), &arena}) {
    for (int way = 0; way < vtest::kParseWays; ++way) {
      const std::string way_name = vtest::ParseWayName(way);
      CAPTURE(way_name);
      std::unique_ptr<M> owned;
      M* m = vtest::ParseWay<M>(bytes, a, way);
      if (a == nullptr) owned.reset(m);
      if (vtest::ParseWayChecksRequired(way) || ok) EXPECT_EQ(m != nullptr, ok);
      if (m == nullptr || !ok) continue;
      if (!vtest::ParseWayDecodesLazyAtOnce(way)) {
        EXPECT_EQ(m->SerializeAsString(), *written);
        continue;
      }
      // Lazy sub-messages decoded at once are written in their canonical form rather than as
      // the bytes that came in: that form must read back to itself.
      const std::string canonical = m->SerializeAsString();
      M again;
      REQUIRE(again.ParsePartialFromCord(core::Cord(canonical)));
      EXPECT_EQ(again.SerializeAsString(), canonical);
    }
  }
  return ok;
}

constexpr int kDeclaredOdds[] = {ODD_MINUS_1, ODD_1, ODD_3, ODD_5, ODD_7, ODD_127, ODD_129};

bool OnlyDeclaredOdds(const vtest::Kinds& k) {
  if (k.Has(15) && !Odd_IsValid(k.odd)) return false;
  for (const auto* field : {&k.odds, &k.packed_odds, &k.packed_odds2}) {
    for (int v : *field) {
      if (!Odd_IsValid(v)) return false;
    }
  }
  return true;
}

// Random messages of the twin type T, and (when `damage`) damaged encodings of them: the
// generated type G must accept exactly what the twin accepts and write back what it writes,
// when `comparable` says the twin's parse holds nothing the two keep apart differently.
template <typename G, typename T, typename Fill>
void ExpectAsTwin(Fill fill, bool damage = true,
                  bool (*comparable)(const T&) = [](const T&) { return true; }) {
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
      if (comparable(twin)) EXPECT_EQ(written, twin.SerializeAsString());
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
  SUBCASE("inlined, Cord and lazy fields, closed enums and groups") {
    // The twin accepts every odd number as an Odd; generated code knows the declared ones and
    // keeps the others as unknown fields, so the twin's messages hold declared ones only.
    ExpectAsTwin<Kinds, vtest::Kinds>(
        [](vtest::Random& r, vtest::Kinds* k) {
          vtest::FillKinds(r, k);
          auto declared = [](int v) { return kDeclaredOdds[static_cast<uint32_t>(v) % 7]; };
          k->odd = declared(k->odd);
          for (auto* field : {&k->odds, &k->packed_odds, &k->packed_odds2}) {
            for (int i = 0; i < field->size(); ++i) field->Set(i, declared(field->Get(i)));
          }
        },
        true, &OnlyDeclaredOdds);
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

TEST_CASE("Generated inlined strings on and off an arena, and lazy sub-messages") {
  const std::string long_text(100, 'l');
  for (const bool on_arena : {false, true}) {
    CAPTURE(on_arena);
    msg::Arena arena;
    Kinds* k = msg::Arena::Create<Kinds>(on_arena ? &arena : nullptr, on_arena ? &arena : nullptr);
    EXPECT_FALSE(k->has_bi());
    k->set_bi("short");
    k->set_si(long_text);  // past the inline storage: an arena buffer while donated
    k->set_si("s");
    k->mutable_ui()->append(long_text);  // takes a heap string of its own
    k->mutable_ui()->append("!");
    k->set_bi2(long_text);
    k->clear_bi2();
    EXPECT_EQ(k->bi(), "short");
    EXPECT_EQ(k->si(), "s");
    EXPECT_EQ(k->ui(), long_text + "!");
    EXPECT_FALSE(k->has_bi2());

    EXPECT_FALSE(k->has_lazy());
    EXPECT_EQ(&k->lazy(), &Scalars::default_instance());
    k->mutable_lazy()->set_i32(5);
    k->mutable_lazy2()->add_rep_str(long_text);

    const std::string bytes = k->SerializeAsString();
    vtest::Kinds twin;
    REQUIRE(twin.ParseFromString(bytes));
    EXPECT_EQ(twin.inlined(3), long_text + "!");
    REQUIRE(twin.lazy(14) != nullptr);
    EXPECT_EQ(twin.lazy(14)->i32, 5);
    EXPECT_EQ(twin.SerializeAsString(), bytes);

    // Parsed lazy fields stay bytes until read, and read the same.
    Kinds* parsed =
        msg::Arena::Create<Kinds>(on_arena ? &arena : nullptr, on_arena ? &arena : nullptr);
    REQUIRE(parsed->ParseFromString(bytes));
    EXPECT(parsed->has_lazy2());
    EXPECT_EQ(parsed->lazy2().rep_str(0), long_text);
    EXPECT_EQ(parsed->lazy().i32(), 5);
    Kinds copy(*parsed);
    EXPECT_EQ(copy.SerializeAsString(), bytes);
    parsed->clear_lazy();
    EXPECT_FALSE(parsed->has_lazy());
    EXPECT_EQ(parsed->lazy().i32(), 0);
    parsed->Clear();
    EXPECT_EQ(parsed->SerializeAsString(), "");
    EXPECT_EQ(parsed->si(), "");
    if (!on_arena) {
      delete k;
      delete parsed;
    }
  }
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
      {Kinds::Table(), Kinds::kTableBytes, &Kinds::default_instance()},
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
