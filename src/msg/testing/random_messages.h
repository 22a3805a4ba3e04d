// Random inputs for the message-core tests: random messages of every test-schema type, mutations
// of encodings, and parsing through each of the parse entry points. Seeded, so every run of a
// test sees the same inputs; VORNEL_FUZZ_ITERATIONS makes fuzz loops run longer.
//
// Test-only; one Random per thread.
#ifndef MSG_TESTING_RANDOM_MESSAGES_H_
#define MSG_TESTING_RANDOM_MESSAGES_H_

#include <cstdint>
#include <memory>
#include <random>
#include <string>

#include "msg/arena.h"
#include "msg/testing/test_messages.h"

namespace vtest {

class Random {
 public:
  explicit Random(uint64_t seed) : rng_(seed) {}
  uint64_t Next() { return rng_(); }
  uint64_t Pick(uint64_t n) { return rng_() % n; }
  bool Coin() { return Pick(2) == 0; }
  // A value with a random number of significant bits, so varints of every length appear.
  uint64_t Bits() { return rng_() >> Pick(64); }
  // Valid UTF-8 of one- to four-byte characters.
  std::string Text(size_t max_chars);
  std::string Bytes(size_t max);

 private:
  std::mt19937_64 rng_;
};

std::unique_ptr<Scalars> RandomScalars(Random& r);
void FillScalars(Random& r, Scalars* s);
void FillTree(Random& r, Tree* t, int depth);
void FillPerson(Random& r, Person* p, int depth);
void FillKinds(Random& r, Kinds* k);

// A bit flip, truncation, splice with `other`, edited length or varint byte, replaced byte, or
// random bytes instead.
std::string Mutate(Random& r, std::string s, const std::string& other);

// The fuzz loop count: VORNEL_FUZZ_ITERATIONS when set, else `fallback`.
int Iterations(int fallback);

// The parse entry points, by number.
inline constexpr int kParseWays = 4;
// 0 string, 1 aliased array, 2 three-piece Cord (partial: required fields not checked),
// 3 one-byte chunks.
const char* ParseWayName(int way);
inline bool ParseWayChecksRequired(int way) { return way != 2; }
// The aliased parse decodes lazy sub-messages at once.
inline bool ParseWayDecodesLazyAtOnce(int way) { return way == 1; }

// Parses `bytes` into `m` through entry point `way`; whether the parse succeeded.
bool ParseWayInto(msg::MessageLite* m, const std::string& bytes, int way);

// Parses `bytes` into a new M on `arena` (or the heap) through entry point `way`; the message,
// or null when the parse failed (a heap message is then deleted).
template <typename M>
M* ParseWay(const std::string& bytes, msg::Arena* arena, int way) {
  M* m = msg::Arena::Create<M>(arena, arena);
  if (ParseWayInto(m, bytes, way)) return m;
  if (arena == nullptr) delete m;
  return nullptr;
}

}  // namespace vtest

#endif  // MSG_TESTING_RANDOM_MESSAGES_H_
