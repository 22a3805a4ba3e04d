// Random messages of every test-schema type round-trip through their tables; random bytes and
// mutated encodings give the same outcome through the fast tables, their MiniParse twins and the
// hand-coded parsers, through every parse entry point.
#include <memory>
#include <string>

#include "msg/arena.h"
#include "msg/testing/random_messages.h"
#include "msg/testing/test_messages.h"
#include "testing/test.h"

namespace vtest {
namespace {

template <typename M>
void ExpectRoundTrip(const M& m) {
  const std::string bytes = m.SerializeAsString();
  EXPECT_EQ(m.ByteSizeLong(), bytes.size());
  msg::Arena arena;
  for (msg::Arena* a : {static_cast<msg::Arena*>(nullptr), &arena}) {
    for (int way = 0; way < kParseWays; ++way) {
      CAPTURE(way);
      M* parsed = ParseWay<M>(bytes, a, way);
      REQUIRE(parsed != nullptr);
      EXPECT(Equals(*parsed, m));
      if (a == nullptr) delete parsed;
    }
  }
}

TEST_CASE("Random messages of every schema type round-trip, heap and arena, every way") {
  Random r(0xC0FFEE);
  const int n = Iterations(60);
  for (int i = 0; i < n; ++i) {
    CAPTURE(i);
    ExpectRoundTrip(*RandomScalars(r));
    Tree t;
    FillTree(r, &t, 0);
    ExpectRoundTrip(t);
    Person p;
    FillPerson(r, &p, 0);
    ExpectRoundTrip(p);
    Kinds k;
    FillKinds(r, &k);
    ExpectRoundTrip(k);
  }
}

// The three parsers of M agree on `bytes` through every entry point, heap and arena.
template <typename M>
void ExpectParsersAgree(const std::string& bytes, int* accepted) {
  msg::Arena arena;
  for (msg::Arena* a : {static_cast<msg::Arena*>(nullptr), &arena}) {
    for (int way = 0; way < kParseWays; ++way) {
      CAPTURE(way);
      M* fast = ParseWay<M>(bytes, a, way);
      M* twin;
      M* hand;
      {
        MiniParseOnly mini;
        twin = ParseWay<M>(bytes, a, way);
      }
      {
        HandCodedParsing by_hand;
        hand = ParseWay<M>(bytes, a, way);
      }
      EXPECT_EQ(fast != nullptr, twin != nullptr);
      EXPECT_EQ(fast != nullptr, hand != nullptr);
      if (fast != nullptr && twin != nullptr) EXPECT(Equals(*fast, *twin));
      if (fast != nullptr && hand != nullptr) EXPECT(Equals(*fast, *hand));
      if (fast != nullptr && way == 0 && a == nullptr) ++*accepted;
      if (a == nullptr) delete fast, delete twin, delete hand;
    }
  }
}

TEST_CASE("Mutated encodings: fast tables, MiniParse twins and hand-coded parsers agree") {
  Random r(0xF00D);
  const int n = Iterations(150);
  int accepted = 0;
  for (int i = 0; i < n; ++i) {
    CAPTURE(i);
    const std::string scalars = RandomScalars(r)->SerializeAsString();
    const std::string other = RandomScalars(r)->SerializeAsString();
    ExpectParsersAgree<Scalars>(Mutate(r, scalars, other), &accepted);
    Tree t;
    FillTree(r, &t, 0);
    const std::string tree = t.SerializeAsString();
    ExpectParsersAgree<Tree>(Mutate(r, tree, scalars), &accepted);
    Person p;
    FillPerson(r, &p, 0);
    ExpectParsersAgree<Person>(Mutate(r, p.SerializeAsString(), tree), &accepted);
  }
  // Mutations leave many inputs valid and make many invalid.
  EXPECT(accepted > n / 2);
  EXPECT(accepted < 3 * n);
}

}  // namespace
}  // namespace vtest
