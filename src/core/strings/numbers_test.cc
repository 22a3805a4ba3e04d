#include "core/strings/numbers.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "testing/test.h"

namespace core {
namespace {

using numbers_internal::FastIntToBuffer;
using numbers_internal::kFastToBufferSize;
using numbers_internal::SixDigitsToBuffer;

template <typename T>
std::string FastInt(T v) {
  char buf[kFastToBufferSize];
  std::memset(buf, 'x', sizeof(buf));
  char* end = FastIntToBuffer(v, buf);
  REQUIRE_EQ(*end, '\0');
  REQUIRE_EQ(static_cast<size_t>(end - buf), std::strlen(buf));
  return buf;
}

std::string SixDigits(double d) {
  char buf[kFastToBufferSize];
  size_t n = SixDigitsToBuffer(d, buf);
  REQUIRE_EQ(n, std::strlen(buf));
  return std::string(buf, n);
}

std::string Printf(const char* fmt, double d) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), fmt, d);
  return buf;
}

TEST_CASE("FastIntToBuffer writes plain decimal digits and returns the NUL") {
  EXPECT_EQ(FastInt(int64_t{INT64_MIN}), "-9223372036854775808");
  EXPECT_EQ(FastInt(int64_t{INT64_MAX}), "9223372036854775807");
  EXPECT_EQ(FastInt(uint64_t{UINT64_MAX}), "18446744073709551615");
  EXPECT_EQ(FastInt(int32_t{INT32_MIN}), "-2147483648");
  EXPECT_EQ(FastInt(uint32_t{UINT32_MAX}), "4294967295");
  EXPECT_EQ(FastInt(int32_t{0}), "0");
  EXPECT_EQ(FastInt(uint64_t{0}), "0");
  EXPECT_EQ(FastInt(uint64_t{4294967296}), "4294967296");
  EXPECT_EQ(FastInt(uint64_t{4294967296000000000}), "4294967296000000000");  // 10^9 * 2^32
  EXPECT_EQ(FastInt(uint64_t{4294967295999999999}), "4294967295999999999");
  EXPECT_EQ(FastInt(uint64_t{1000000000}), "1000000000");
  EXPECT_EQ(FastInt(int64_t{-1000000007}), "-1000000007");
  EXPECT_EQ(FastInt(static_cast<long long>(-42)), "-42");
  EXPECT_EQ(FastInt(static_cast<unsigned short>(65535)), "65535");

  // Every digit count of every width against the C library.
  std::mt19937_64 rng(1);
  for (int i = 0; i < 20000; ++i) {
    uint64_t u = rng() >> (rng() % 64);
    char want[32];
    std::snprintf(want, sizeof(want), "%" PRIu64, u);
    REQUIRE_EQ(FastInt(u), want);
    int64_t s = static_cast<int64_t>(u) * ((i & 1) ? -1 : 1);
    std::snprintf(want, sizeof(want), "%" PRId64, s);
    REQUIRE_EQ(FastInt(s), want);
    uint32_t u32 = static_cast<uint32_t>(u);
    std::snprintf(want, sizeof(want), "%" PRIu32, u32);
    REQUIRE_EQ(FastInt(u32), want);
    int32_t s32 = static_cast<int32_t>(s);
    std::snprintf(want, sizeof(want), "%" PRId32, s32);
    REQUIRE_EQ(FastInt(s32), want);
  }
}

TEST_CASE("SixDigitsToBuffer edge cases") {
  struct Case {
    double in;
    const char* want;
  };
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1e6, "1e+06"},
      {999999.4, "999999"},
      {999999.5, "1e+06"},
      {123456.7, "123457"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1e100, "1e+100"},
      {5e-324, "4.94066e-324"},
      {-std::numeric_limits<double>::quiet_NaN(), "nan"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {1.5, "1.5"},
      {3.0, "3"},
      {-12345.6, "-12345.6"},
      {0.001234, "0.001234"},
      {1.5e6, "1.5e+06"},
      {1.23456789e100, "1.23457e+100"},
      {1.7976931348623157e308, "1.79769e+308"},
      {2.5, "2.5"},
      {1234565.0, "1.23456e+06"},  // exact tie, rounds to even
      {1234575.0, "1.23458e+06"},  // exact tie, rounds to even
      {0.1234565, "0.123456"},      // the double lies just below the tie
  };
  for (const Case& c : cases) {
    CAPTURE(c.in);
    EXPECT_EQ(SixDigits(c.in), c.want);
  }
}

TEST_CASE("SixDigitsToBuffer agrees with printf %g on random doubles and exact ties") {
  std::mt19937_64 rng(2);
  auto check = [](double d) {
    std::string want = Printf("%g", d);
    if (SixDigits(d) != want) {
      CAPTURE(Printf("%.17g", d));
      REQUIRE_EQ(SixDigits(d), want);
    }
  };
  for (int i = 0; i < 200000; ++i) {
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof(d));
    if (std::isnan(d)) continue;
    check(d);
  }
  // Decimal ties: (k + 1/2) * 10^p for six-digit k, exact whenever the double holds it, and
  // their neighbours one ulp away on each side.
  for (int i = 0; i < 100000; ++i) {
    int64_t k = 100000 + static_cast<int64_t>(rng() % 900000);
    int p = static_cast<int>(rng() % 40) - 20;
    double tie = (static_cast<double>(k) + 0.5) * std::pow(10.0, p);
    check(tie);
    check(std::nextafter(tie, 0.0));
    check(std::nextafter(tie, 1e300));
  }
  // Exact ties: (q + 1/2) * 10^(e-5) = (2q+1) * 5^(e-5) * 2^(e-6), held exactly by a double
  // when the odd part fits in 53 bits (e <= 18) or, for e < 6, when 5^(5-e) divides 2q+1.
  int exact_ties = 0;
  for (int e = -3; e <= 18; ++e) {
    for (int i = 0; i < 2000; ++i) {
      uint64_t odd;
      if (e >= 6) {
        uint64_t q = 100000 + rng() % 900000;
        odd = 2 * q + 1;
        for (int j = 0; j < e - 5; ++j) odd *= 5;
      } else {
        uint64_t five = 1;
        for (int j = 0; j < 5 - e; ++j) five *= 5;
        uint64_t lo = 200001 / five + 1, hi = 1999999 / five;
        uint64_t m = lo + rng() % (hi - lo + 1);
        if (m % 2 == 0) continue;
        odd = m;  // (2q+1) / 5^(5-e)
      }
      double tie = std::ldexp(static_cast<double>(odd), e - 6);
      check(tie);
      check(-tie);
      ++exact_ties;
    }
  }
  EXPECT_GT(exact_ties, 20000);
}

}  // namespace
}  // namespace core
