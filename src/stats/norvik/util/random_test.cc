#include "stats/norvik/util/random.h"

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

#include "testing/test.h"

namespace {

using stats_norvik::util::NonsecureFastOneIn;
using stats_norvik::util::NonsecureThreadLocalRandom;
using stats_norvik::util::XSRand;

// The published xoroshiro128** step with rotations 24, 37 and shift 16, written out on its own.
struct ReferenceXoroshiro {
  uint64_t s[2];

  static uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

  uint64_t Next() {
    const uint64_t s0 = s[0];
    uint64_t s1 = s[1];
    const uint64_t result = Rotl(s0 * 5, 7) * 9;
    s1 ^= s0;
    s[0] = Rotl(s0, 24) ^ s1 ^ (s1 << 16);
    s[1] = Rotl(s1, 37);
    return result;
  }
};

TEST_CASE("XSRand follows the reference generator from a given state") {
  struct Case {
    uint64_t s0, s1;
  } cases[] = {
      {1, 2}, {0x0123456789abcdefULL, 0xfedcba9876543210ULL}, {~0ULL, ~0ULL}, {1, 0}, {0, 1},
  };
  for (const Case& c : cases) {
    CAPTURE(c.s0);
    CAPTURE(c.s1);
    XSRand generator = XSRand::FromStateForTesting(c.s0, c.s1);
    ReferenceXoroshiro reference{{c.s0, c.s1}};
    for (int i = 0; i < 1000; ++i) {
      CAPTURE(i);
      EXPECT_EQ(generator.Next(), reference.Next());
    }
    EXPECT_EQ(generator.s0(), reference.s[0]);
    EXPECT_EQ(generator.s1(), reference.s[1]);
  }
  // The output is taken from s0 before the step: rotl(1 * 5, 7) * 9.
  XSRand first = XSRand::FromStateForTesting(1, 2);
  EXPECT_EQ(first.Next(), 5760u);
}

TEST_CASE("XSRand seeds from its own address, so two generators run apart") {
  std::vector<XSRand> generators(2);
  for (XSRand& generator : generators) {
    const uint64_t address = reinterpret_cast<uintptr_t>(&generator);
    ReferenceXoroshiro reference{{address | 1, 0}};
    reference.s[1] = reference.s[0] ^ address ^ 0xFFFFFFFFFFFFFFFEULL;
    for (int i = 0; i < 10; ++i) reference.Next();
    EXPECT_EQ(generator.s0(), reference.s[0]);
    EXPECT_EQ(generator.s1(), reference.s[1]);
  }
  int equal_outputs = 0;
  for (int i = 0; i < 100; ++i) equal_outputs += generators[0].Next() == generators[1].Next();
  EXPECT_EQ(equal_outputs, 0);
}

// Runs `body` on a fresh thread, whose countdowns are not yet set up.
template <typename Body>
void OnFreshThread(Body body) {
  std::thread thread(body);
  thread.join();
}

template <int N>
void CheckOneIn() {
  CAPTURE(N);
  constexpr int kDraws = 1000000;
  int trues = 0;
  int since_last = 0;
  int longest_gap = 0;
  for (int i = 0; i < kDraws; ++i) {
    ++since_last;
    if (NonsecureFastOneIn<N>::Get()) {
      ++trues;
      if (trues > 1) longest_gap = std::max(longest_gap, since_last);
      since_last = 0;
    }
  }
  const double expected = static_cast<double>(kDraws) / N;
  EXPECT_GT(trues, expected * 0.95);
  EXPECT_LT(trues, expected * 1.05);
  // A countdown is at most 2N - 2, so true answers are at most 2N - 1 calls apart.
  EXPECT_LE(longest_gap, 2 * N - 1);
  EXPECT_GT(longest_gap, N);
}

TEST_CASE("NonsecureFastOneIn answers true once in N calls, never more than 2N - 1 apart") {
  // Seeded threads make the counts the same on every run; the seeds are arbitrary.
  for (uint64_t seed : {1ULL, 0x9e3779b97f4a7c15ULL, 0xdeadbeefULL}) {
    CAPTURE(seed);
    OnFreshThread([seed] {
      NonsecureThreadLocalRandom::SeedForTesting(seed, seed * 3 + 7);
      CheckOneIn<128>();
      CheckOneIn<1024>();
    });
  }
}

TEST_CASE("NonsecureThreadLocalRandom keeps one generator per thread") {
  uint64_t on_main[3];
  NonsecureThreadLocalRandom::SeedForTesting(5, 6);
  on_main[0] = NonsecureThreadLocalRandom::GetUint64();
  OnFreshThread([] {
    // Draws here must not advance the main thread's generator.
    NonsecureThreadLocalRandom::SeedForTesting(5, 6);
    for (int i = 0; i < 10; ++i) NonsecureThreadLocalRandom::GetUint64();
  });
  on_main[1] = NonsecureThreadLocalRandom::GetUint64();
  on_main[2] = NonsecureThreadLocalRandom::GetUint64();
  ReferenceXoroshiro reference{{5, 6}};
  for (uint64_t value : on_main) EXPECT_EQ(value, reference.Next());
}

}  // namespace
