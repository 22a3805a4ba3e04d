// Random messages of every test-schema type round-trip through their tables; random bytes and
// mutated encodings give the same outcome through the fast tables, their MiniParse twins and the
// hand-coded parsers, through every parse entry point.
#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "core/strings/cord.h"
#include "msg/arena.h"
#include "msg/testing/chunked_input_stream.h"
#include "msg/testing/test_messages.h"
#include "testing/test.h"

namespace vtest {
namespace {

class Random {
 public:
  explicit Random(uint64_t seed) : rng_(seed) {}
  uint64_t Next() { return rng_(); }
  uint64_t Pick(uint64_t n) { return rng_() % n; }
  bool Coin() { return Pick(2) == 0; }
  // A value with a random number of significant bits, so varints of every length appear.
  uint64_t Bits() { return rng_() >> Pick(64); }

  // Valid UTF-8 of one- to four-byte characters.
  std::string Text(size_t max_chars) {
    static const char* const kChars[] = {"a", "z", "~", "\xC3\xA9", "\xE2\x82\xAC",
                                         "\xF0\x9F\x98\x80"};
    std::string s;
    const size_t n = Pick(max_chars + 1);
    for (size_t i = 0; i < n; ++i) s += kChars[Pick(std::size(kChars))];
    return s;
  }
  std::string Bytes(size_t max) {
    std::string s(Pick(max + 1), '\0');
    for (char& c : s) c = static_cast<char>(rng_());
    return s;
  }

 private:
  std::mt19937_64 rng_;
};

std::unique_ptr<Scalars> RandomScalars(Random& r) {
  auto s = std::make_unique<Scalars>();
  if (r.Coin()) s->i32 = static_cast<int32_t>(r.Bits()), s->Mark(1);
  if (r.Coin()) s->i64 = static_cast<int64_t>(r.Bits()), s->Mark(2);
  if (r.Coin()) s->u32 = static_cast<uint32_t>(r.Bits()), s->Mark(3);
  if (r.Coin()) s->u64 = r.Bits(), s->Mark(4);
  if (r.Coin()) s->s32 = static_cast<int32_t>(r.Bits()), s->Mark(5);
  if (r.Coin()) s->s64 = static_cast<int64_t>(r.Bits()), s->Mark(6);
  if (r.Coin()) s->f32 = static_cast<uint32_t>(r.Next()), s->Mark(7);
  if (r.Coin()) s->f64 = r.Next(), s->Mark(8);
  if (r.Coin()) s->sf32 = static_cast<int32_t>(r.Next()), s->Mark(9);
  if (r.Coin()) s->sf64 = static_cast<int64_t>(r.Next()), s->Mark(10);
  if (r.Coin()) s->fl = static_cast<float>(r.Pick(1000)) / 8, s->Mark(11);
  if (r.Coin()) s->db = static_cast<double>(r.Bits()) / 3, s->Mark(12);
  if (r.Coin()) s->b = r.Coin(), s->Mark(13);
  if (r.Coin()) s->set_str(r.Text(40));
  if (r.Coin()) s->set_byt(r.Bytes(40));
  const uint64_t n = r.Pick(101);
  for (uint64_t i = 0; i < n; ++i) {
    if (r.Coin()) s->packed_i32.Add(static_cast<int>(r.Bits()));
    if (r.Coin()) s->packed_s64.Add(static_cast<long>(r.Bits()));
    if (r.Coin()) s->packed_f32.Add(static_cast<unsigned>(r.Next()));
    if (r.Coin()) s->packed_db.Add(static_cast<double>(r.Pick(1 << 20)) / 7);
    if (r.Coin()) s->packed_b.Add(r.Coin());
    if (r.Pick(4) == 0) s->rep_str.Add(r.Text(30));
  }
  return s;
}

void FillTree(Random& r, Tree* t, int depth) {
  if (r.Coin()) t->has_value = true, t->value = static_cast<int32_t>(r.Bits());
  if (depth >= 4) return;
  if (r.Pick(3) == 0) FillTree(r, t->mutable_child(), depth + 1);
  const uint64_t kids = r.Pick(4) == 0 ? r.Pick(101) : r.Pick(3);
  for (uint64_t i = 0; i < kids; ++i) FillTree(r, t->add_children(), depth + 2);
  if (r.Pick(3) == 0) {
    Tree::Branch* b = t->mutable_branch();
    if (r.Coin()) b->has_leaf = true, b->leaf = static_cast<int32_t>(r.Bits());
    if (r.Coin()) FillTree(r, b->mutable_tree(), depth + 1);
  }
}

void FillPerson(Random& r, Person* p, int depth) {
  p->set_name(r.Text(20));
  p->has_id = true, p->id = static_cast<int32_t>(r.Bits());
  if (depth < 5 && r.Coin()) FillPerson(r, p->mutable_buddy(), depth + 1);
}

int Iterations(int fallback) {
  const char* env = std::getenv("VORNEL_FUZZ_ITERATIONS");
  return env != nullptr ? std::atoi(env) : fallback;
}

// Parses `bytes` into a new M through entry point `way` (0 string, 1 aliased array, 2 three-piece
// Cord, 3 one-byte chunks); the message, or null when the parse failed.
template <typename M>
M* ParseWay(const std::string& bytes, msg::Arena* arena, int way) {
  M* m = msg::Arena::Create<M>(arena, arena);
  bool ok = false;
  switch (way) {
    case 0:
      ok = m->ParseFromString(bytes);
      break;
    case 1:
      ok = m->ParseFromArrayWithAliasing(bytes.data(), static_cast<int>(bytes.size()));
      break;
    case 2: {
      core::Cord cord;
      const size_t third = bytes.size() / 3;
      cord.Append(bytes.substr(0, third));
      cord.Append(bytes.substr(third, third));
      cord.Append(bytes.substr(2 * third));
      ok = m->ParsePartialFromCord(cord);
      break;
    }
    default: {
      ChunkedInputStream input(bytes, {1});
      ok = m->ParseFromZeroCopyStream(&input);
    }
  }
  if (!ok) {
    if (arena == nullptr) delete m;
    return nullptr;
  }
  return m;
}

template <typename M>
void ExpectRoundTrip(const M& m) {
  const std::string bytes = m.SerializeAsString();
  EXPECT_EQ(m.ByteSizeLong(), bytes.size());
  msg::Arena arena;
  for (msg::Arena* a : {static_cast<msg::Arena*>(nullptr), &arena}) {
    for (int way = 0; way < 4; ++way) {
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
  }
}

std::string Mutate(Random& r, std::string s, const std::string& other) {
  if (s.empty()) return r.Bytes(30);
  switch (r.Pick(6)) {
    case 0:  // a bit flip
      s[r.Pick(s.size())] ^= static_cast<char>(1 << r.Pick(8));
      return s;
    case 1:  // a truncation
      s.resize(r.Pick(s.size()));
      return s;
    case 2:  // a splice with another encoding
      return s.substr(0, r.Pick(s.size() + 1)) + other.substr(r.Pick(other.size() + 1));
    case 3: {  // an edited length or varint byte: set or clear the continuation bit
      const size_t at = r.Pick(s.size());
      s[at] = static_cast<char>(s[at] ^ 0x80);
      return s;
    }
    case 4:  // a byte replaced
      s[r.Pick(s.size())] = static_cast<char>(r.Next());
      return s;
    default:
      return r.Bytes(60);
  }
}

// The three parsers of M agree on `bytes` through every entry point, heap and arena.
template <typename M>
void ExpectParsersAgree(const std::string& bytes, int* accepted) {
  msg::Arena arena;
  for (msg::Arena* a : {static_cast<msg::Arena*>(nullptr), &arena}) {
    for (int way = 0; way < 4; ++way) {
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
