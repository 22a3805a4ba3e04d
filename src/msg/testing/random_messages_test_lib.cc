/*
 * Builds test messages from one stream of random draws, then alters and parses their encodings.
 * The Fill functions decide presence and value field by field and pass a depth down where messages
 * nest, which ends the recursion. Every draw advances the same generator, so adding, removing or
 * reordering one changes the inputs that follow it for a given seed. Mutate works on bytes that
 * are already encoded, and ParseWayInto hands bytes to a parser in one of four shapes, numbered as
 * in ParseWayName.
 */
#include "msg/testing/random_messages.h"

#include <cstdlib>

#include "core/strings/cord.h"
#include "msg/testing/chunked_input_stream.h"

namespace vtest {

std::string Random::Text(size_t max_chars) {
  // Whole characters of one to four bytes are joined, so the result stays valid UTF-8. The limit
  // counts characters, not bytes: Text(40) can give 160 bytes.
  static const char* const kChars[] = {"a", "z", "~", "\xC3\xA9", "\xE2\x82\xAC",
                                       "\xF0\x9F\x98\x80"};
  std::string s;
  const size_t n = Pick(max_chars + 1);
  for (size_t i = 0; i < n; ++i) s += kChars[Pick(std::size(kChars))];
  return s;
}

std::string Random::Bytes(size_t max) {
  std::string s(Pick(max + 1), '\0');
  for (char& c : s) c = static_cast<char>(rng_());
  return s;
}

void FillScalars(Random& r, Scalars* s) {
  // The comma operator puts the assignment and its Mark under the same coin, so neither happens
  // without the other.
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
  // Up to 100 rounds, so a packed run can outgrow a one-byte length prefix: 50 doubles take 400
  // bytes, and one byte can state at most 127.
  const uint64_t n = r.Pick(101);
  for (uint64_t i = 0; i < n; ++i) {
    if (r.Coin()) s->packed_i32.Add(static_cast<int>(r.Bits()));
    if (r.Coin()) s->packed_s64.Add(static_cast<long>(r.Bits()));
    if (r.Coin()) s->packed_f32.Add(static_cast<unsigned>(r.Next()));
    if (r.Coin()) s->packed_db.Add(static_cast<double>(r.Pick(1 << 20)) / 7);
    if (r.Coin()) s->packed_b.Add(r.Coin());
    if (r.Pick(4) == 0) s->rep_str.Add(r.Text(30));
  }
}

std::unique_ptr<Scalars> RandomScalars(Random& r) {
  auto s = std::make_unique<Scalars>();
  FillScalars(r, s.get());
  return s;
}

// The depth bounds the size: a child or a branch's tree costs 1, an entry of children costs 2,
// because that list can hold 100 trees. From depth 0, children sit at 2 and their children at 4,
// where only the value may be filled.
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

// Name and id are filled without a coin because the reference schema marks both as required. From
// depth 0 the buddy chain adds at most five persons.
void FillPerson(Random& r, Person* p, int depth) {
  p->set_name(r.Text(20));
  p->has_id = true, p->id = static_cast<int32_t>(r.Bits());
  if (depth < 5 && r.Coin()) FillPerson(r, p->mutable_buddy(), depth + 1);
}

namespace {

void FillLeaf(Random& r, Kinds::Leaf* leaf) {
  if (r.Coin()) leaf->set_x(static_cast<int32_t>(r.Bits()));
  if (r.Coin()) leaf->set_y(r.Text(10));
}

// A valid value of Level, or of Odd.
int32_t RandomLevel(Random& r) { return static_cast<int32_t>(r.Pick(4)) - 1; }
int32_t RandomOdd(Random& r) { return static_cast<int32_t>(r.Bits() | 1); }

}  // namespace

void FillKinds(Random& r, Kinds* k) {
  // Strings around the inline capacity (15) and the direct Cord limit (512) in either direction.
  auto length = [&r] {
    static const size_t kLengths[] = {0, 1, 15, 16, 22, 23, 40, 511, 512, 513, 700};
    return kLengths[r.Pick(std::size(kLengths))];
  };
  auto bytes = [&] {
    std::string s(length(), '\0');
    for (char& c : s) c = static_cast<char>(r.Next());
    return s;
  };
  auto text = [&] {
    std::string s;
    // Text(4) adds up to 16 bytes at a time, so the result has at least n bytes and can pass n by
    // as much as 15.
    const size_t n = length();
    while (s.size() < n) s += r.Text(4);
    return s;
  };
  if (r.Coin()) k->set_inlined(1, bytes());
  if (r.Coin()) k->set_inlined(2, text());
  if (r.Coin()) k->set_inlined(3, text());
  if (r.Coin()) k->set_inlined(16, bytes());
  if (r.Coin()) k->Mark(4), k->bc = bytes();
  if (r.Coin()) k->Mark(5), k->sc = text();
  if (r.Coin()) k->Mark(6), k->uc = text();
  if (r.Coin()) k->Mark(17), k->sc2 = text();
  if (r.Coin()) k->Mark(7), k->level = RandomLevel(r);
  if (r.Coin()) k->Mark(15), k->odd = RandomOdd(r);
  const uint64_t n = r.Pick(4) == 0 ? r.Pick(101) : r.Pick(4);
  for (uint64_t i = 0; i < n; ++i) {
    if (r.Coin()) k->levels.Add(RandomLevel(r));
    if (r.Coin()) k->packed_levels.Add(RandomLevel(r));
    if (r.Coin()) k->odds.Add(RandomOdd(r));
    if (r.Coin()) k->packed_odds.Add(RandomOdd(r));
    if (r.Coin()) k->levels2.Add(RandomLevel(r));
    if (r.Coin()) k->packed_odds2.Add(RandomOdd(r));
    if (r.Pick(4) == 0) FillLeaf(r, k->add_leaves(r.Coin() ? 13 : 21));
  }
  for (int number : {12, 20}) {
    if (r.Coin()) FillLeaf(r, k->mutable_leaf(number));
  }
  for (int number : {14, 22}) {
    if (r.Pick(3) == 0) FillScalars(r, k->mutable_lazy(number));
  }
}

std::string Mutate(Random& r, std::string s, const std::string& other) {
  // An empty string has no byte to pick, and Pick(0) would divide by zero.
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
      // A one-byte length 0x05 becomes 0x85 and takes the next byte as its continuation.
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

int Iterations(int fallback) {
  const char* env = std::getenv("VORNEL_FUZZ_ITERATIONS");
  // The variable wins whenever it is set; atoi reads its leading number and gives 0 for text
  // without one.
  return env != nullptr ? std::atoi(env) : fallback;
}

const char* ParseWayName(int way) {
  static const char* const kNames[] = {"string", "aliased array", "Cord", "1-byte chunks"};
  return kNames[way];
}

bool ParseWayInto(msg::MessageLite* m, const std::string& bytes, int way) {
  bool ok = false;
  switch (way) {
    case 0:
      ok = m->ParseFromString(bytes);
      break;
    case 1:
      // The message may go on referring to bytes after this parse, so the caller must keep them
      // alive and unchanged while it uses the message.
      ok = m->ParseFromArrayWithAliasing(bytes.data(), static_cast<int>(bytes.size()));
      break;
    case 2: {
      core::Cord cord;
      // The last piece takes the remainder: 10 bytes split into 3, 3 and 4, and inputs under 3
      // bytes leave the first two pieces empty.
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
  return ok;
}

}  // namespace vtest
