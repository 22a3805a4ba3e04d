/*
 * Samples core::Uniform over small ranges, where every value can be counted, and over the widest
 * ranges of two integer types, where only the bounds and signs are checked.
 */
#include "core/random/uniform.h"

#include <cstdint>
#include <limits>
#include <vector>

#include "testing/test.h"

namespace {

TEST_CASE("core::Uniform stays in its half-open range and reaches both ends") {
  const struct {
    int64_t low, high;
  } kCases[] = {{0, 1}, {0, 2}, {60, 120}, {-5, 5}, {-3, -1}};
  for (const auto& c : kCases) {
    CAPTURE(c.low);
    CAPTURE(c.high);
    std::vector<int> seen(static_cast<size_t>(c.high - c.low), 0);
    // The widest case has 60 values; 2000 draws miss a given one with probability (59/60)^2000,
    // about 3e-15.
    for (int i = 0; i < 2000; ++i) {
      const int64_t v = core::Uniform(c.low, c.high);
      REQUIRE_GE(v, c.low);
      REQUIRE_LT(v, c.high);
      ++seen[static_cast<size_t>(v - c.low)];
    }
    for (int count : seen) EXPECT_GT(count, 0);
  }
}

TEST_CASE("core::Uniform of an empty range is its low end; wide ranges work") {
  EXPECT_EQ(core::Uniform(7, 7), 7);
  EXPECT_EQ(core::Uniform(7, 3), 7);
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  // The width of this range, 2^32 - 1, does not fit in int32_t. 200 draws all of one sign would be
  // a chance of about 2^-199.
  bool negative = false, positive = false;
  for (int i = 0; i < 200; ++i) {
    const int32_t v = core::Uniform(kMin, kMax);
    EXPECT_LT(v, kMax);
    negative |= v < 0;
    positive |= v > 0;
  }
  EXPECT(negative);
  EXPECT(positive);
  EXPECT_LT(core::Uniform<uint64_t>(0, std::numeric_limits<uint64_t>::max()),
            std::numeric_limits<uint64_t>::max());
}

}  // namespace
