/*
 * Compares EpochDivider with the built-in division, over divisors that take its shift path (powers
 * of two) and its multiply path, and times on both sides of 2^63, where the multiply path gives
 * way to a division.
 */
#include "pcmalloc/internal/clock.h"

#include <cstdint>
#include <limits>
#include <random>

#include "testing/test.h"

namespace {

using pcmalloc::pcmalloc_internal::EpochDivider;

TEST_CASE("EpochDivider divides every time exactly") {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const uint64_t divisors[] = {1,
                               2,
                               3,
                               7,
                               128,  // 125 ms at 1024 ticks per second
                               1000,
                               1024,  // 1 s at 1024 ticks per second
                               1025,
                               312500000,
                               uint64_t{1} << 31,
                               (uint64_t{1} << 32) - 1,
                               (uint64_t{1} << 32) + 1,
                               uint64_t{1} << 62,
                               uint64_t{3} << 61,
                               uint64_t{1} << 63,
                               kMax - 1,
                               kMax};
  std::mt19937_64 rng(7);
  for (uint64_t d : divisors) {
    CAPTURE(d);
    const EpochDivider epoch(d);
    // The fixed times sit next to multiples of d, where a quotient off by one would show. For
    // large d, 2 * d wraps around, which does no harm: the wrapped value is just another time to
    // divide.
    std::vector<uint64_t> times = {0,     1,         d - 1,         d,
                                   d + 1, 2 * d - 1, 2 * d,         kMax / d * d - 1,
                                   kMax,  kMax - 1,  uint64_t{1} << 63, (uint64_t{1} << 63) - 1};
    for (int i = 0; i < 2000; ++i) {
      // The random shift spreads the times over all bit widths; unshifted values would nearly all
      // be huge.
      times.push_back(rng() >> (rng() % 64));
    }
    for (uint64_t t : times) {
      CAPTURE(t);
      REQUIRE_EQ(epoch(t), t / d);
    }
  }
}

}  // namespace
