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
bool ParseEveryWay(const std::string& bytes, std::string* written) {
  Scalars whole;
  const bool ok = whole.ParseFromString(bytes);
  *written = ok ? whole.SerializeAsString() : "";
  if (ok) EXPECT_EQ(whole.ByteSizeLong(), written->size());

  Scalars chunked;
  vtest::ChunkedInputStream input(bytes, {1});
  EXPECT_EQ(chunked.ParseFromZeroCopyStream(&input), ok);
  if (ok) EXPECT_EQ(chunked.SerializeAsString(), *written);

  msg::Arena arena;
  auto* on_arena = msg::Arena::Create<Scalars>(&arena, &arena);
  EXPECT_EQ(on_arena->ParseFromString(bytes), ok);
  if (ok) EXPECT_EQ(on_arena->SerializeAsString(), *written);
  return ok;
}

TEST_CASE("Generated classes parse and write what their twins do") {
  vtest::Random r(82);
  const int n = vtest::Iterations(300);
  std::string previous;
  int accepted = 0;
  for (int i = 0; i < n; ++i) {
    const std::string bytes = vtest::RandomScalars(r)->SerializeAsString();
    std::string written;
    REQUIRE(ParseEveryWay(bytes, &written));
    EXPECT_EQ(written, bytes);

    // Damaged input: accepted exactly when the twin accepts it, written back alike (unknown
    // fields included).
    const std::string damaged = vtest::Mutate(r, bytes, previous);
    vtest::Scalars twin;
    const bool twin_ok = twin.ParseFromString(damaged);
    EXPECT_EQ(ParseEveryWay(damaged, &written), twin_ok);
    if (twin_ok) {
      ++accepted;
      EXPECT_EQ(written, twin.SerializeAsString());
    }
    previous = bytes;
  }
  EXPECT(accepted > 0);
  EXPECT(accepted < n);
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
  const auto violations = msg::internal::CheckParseTable(
      Scalars::Table(), Scalars::kTableBytes, &msg::internal::TcParser::MiniParse);
  std::string all;
  for (const std::string& v : violations) all += v + "\n";
  EXPECT_EQ(all, "");
  EXPECT_EQ(Scalars::Table()->default_instance, &Scalars::default_instance());
}

}  // namespace
}  // namespace vgen
