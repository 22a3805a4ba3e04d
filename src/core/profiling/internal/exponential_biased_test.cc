/*
 * Checks the stride sampler first by what GetStride returns, then through the Log2 and NextRandom
 * it is built on. The generators seed themselves from their address and a counter, so the
 * GetStride cases assert properties of the draws, while the other cases start from fixed values
 * and repeat exactly.
 */
#include "core/profiling/internal/exponential_biased.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>

#include "testing/test.h"

namespace core {
namespace profiling_internal {
namespace {

TEST_CASE("GetStride with mean 1 is always 1 and carries no bias") {
  ExponentialBiased eb;
  // The factor mean - 1 is 0, so each interval is just the carried bias, 0; it rounds to 0 and the
  // final + 1 gives 1.
  for (int i = 0; i < 1000; ++i) {
    REQUIRE_EQ(eb.GetStride(1), 1);
    REQUIRE_EQ(eb.bias(), 0.0);
  }
}

TEST_CASE("GetStride has the requested mean and is never below 1") {
  for (int64_t mean : {int64_t{2}, int64_t{10}, int64_t{1024}, int64_t{50000}}) {
    CAPTURE(mean);
    ExponentialBiased eb;
    constexpr int kDraws = 200000;
    double sum = 0;
    for (int i = 0; i < kDraws; ++i) {
      const int64_t stride = eb.GetStride(mean);
      if (stride < 1) REQUIRE_GE(stride, 1);
      sum += static_cast<double>(stride);
    }
    // The carried rounding keeps the long-run mean within a few percent.
    EXPECT_LT(std::fabs(sum / kDraws - static_cast<double>(mean)), 0.03 * static_cast<double>(mean));
  }
}

TEST_CASE("Log2 agrees with the C library's log2 from 1 to 2^26 and beyond") {
  // Every power of two and its neighbours, the range GetStride draws from, and large values.
  for (int e = 0; e <= 60; ++e) {
    const double p = std::ldexp(1.0, e);
    // 1.4142135623730951 has the largest mantissa that Log2 leaves whole; the factor after it lies
    // just above and is halved, with the exponent raised.
    for (double x : {p, std::nextafter(p, 0.0), std::nextafter(p, 2 * p), p * 1.4142135623730951,
                     p * 1.4142135623730954, p * 1.9999999}) {
      if (x < 1) continue;
      CAPTURE(x);
      EXPECT_LE(std::fabs(Log2(x) - std::log2(x)), 4e-15 * std::max(1.0, std::log2(x)));
    }
  }
  uint64_t r = 1;
  for (int i = 0; i < 100000; ++i) {
    r = ExponentialBiased::NextRandom(r);
    // The same top 26 of 48 bits that GetStride uses, giving 1 to 2^26.
    const double q = static_cast<double>(r >> 22) + 1.0;
    if (std::fabs(Log2(q) - std::log2(q)) > 4e-15 * std::max(1.0, std::log2(q))) {
      CAPTURE(q);
      REQUIRE_LE(std::fabs(Log2(q) - std::log2(q)), 4e-15 * std::max(1.0, std::log2(q)));
    }
  }
}

TEST_CASE("NextRandom is the 48-bit generator and 20 steps compose to one affine map") {
  uint64_t x = 12345;
  for (int i = 0; i < 20; ++i) x = ExponentialBiased::NextRandom(x);
  // The product may wrap at 2^64 without harm, since 2^48 divides 2^64.
  const uint64_t composed = (uint64_t{0xb05b0eb64551} * 12345 + 0x4c56a6636394) & ((uint64_t{1} << 48) - 1);
  EXPECT_EQ(x, composed);
  EXPECT_LT(ExponentialBiased::NextRandom(~uint64_t{0}), uint64_t{1} << 48);
}

}  // namespace
}  // namespace profiling_internal
}  // namespace core
