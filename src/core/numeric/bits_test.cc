#include "core/numeric/bits.h"

#include <cstdint>

#include "testing/test.h"

namespace {

TEST_CASE("Log2Ceiling64 at the edges") {
  struct {
    uint64_t n;
    int expected;
  } const cases[] = {
      {0, -1}, {1, 0}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {1023, 10}, {1024, 10}, {1025, 11},
      {uint64_t{1} << 63, 63}, {(uint64_t{1} << 63) + 1, 64}, {~uint64_t{0}, 64},
  };
  for (const auto& c : cases) {
    CAPTURE(c.n);
    EXPECT_EQ(Bits::Log2Ceiling64(c.n), c.expected);
  }
  static_assert(Bits::Log2Ceiling64(8) == 3);
}

TEST_CASE("Log2Ceiling64 is the smallest k with 2^k >= n") {
  // Around every power of two: the power itself, one below and one above.
  for (int k = 1; k < 64; ++k) {
    const uint64_t power = uint64_t{1} << k;
    for (const uint64_t n : {power - 1, power, power + 1}) {
      CAPTURE(n);
      const int got = Bits::Log2Ceiling64(n);
      REQUIRE_GE(got, 0);
      if (got < 64) EXPECT_GE(uint64_t{1} << got, n);      // 2^got covers n
      if (got > 0) EXPECT_LT(uint64_t{1} << (got - 1), n);  // 2^(got-1) does not
    }
  }
}

}  // namespace
