/*
 * Checks the number formatters and parsers in two ways: tables of fixed inputs with the exact text
 * or value they must give, and large random runs judged by the C library or by reading the text
 * back. Small helpers wrap each formatter, supply its buffer and check its return value, so the
 * test cases compare plain strings. The random generators have fixed seeds, so a failing run
 * repeats with the same inputs. Parser tests load the output variable with a telltale value first,
 * since what a failed parse stores, or leaves alone, is part of the contract.
 */
#include "core/strings/numbers.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "testing/child_process.h"
#include "testing/test.h"

namespace core {
namespace {

using numbers_internal::FastIntToBuffer;
using numbers_internal::kFastToBufferSize;
using numbers_internal::RoundTripFloatToBuffer;
using numbers_internal::SixDigitsToBuffer;

// T selects the overload under test, so callers spell out the type, as in int64_t{...}. The
// returned pointer must land on the first NUL in the buffer, which ties the reported end to the
// text's real length.
template <typename T>
std::string FastInt(T v) {
  char buf[kFastToBufferSize];
  // With every byte preset to 'x', the NUL found at `end` must have been written by the formatter
  // and cannot be a leftover zero on the stack.
  std::memset(buf, 'x', sizeof(buf));
  char* end = FastIntToBuffer(v, buf);
  REQUIRE_EQ(*end, '\0');
  REQUIRE_EQ(static_cast<size_t>(end - buf), std::strlen(buf));
  return buf;
}

// The string is built from the returned count, after checking that the count matches the position
// of the NUL.
std::string SixDigits(double d) {
  char buf[kFastToBufferSize];
  size_t n = SixDigitsToBuffer(d, buf);
  REQUIRE_EQ(n, std::strlen(buf));
  return std::string(buf, n);
}

// The reference text from the C library. A float argument widens to double without loss, so "%.9g"
// also identifies a float exactly.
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
  // 2^32 is the first value that no longer fits in 32 bits. The next two lines sit on either side
  // of 10^9 * 2^32, where the part above the low nine digits goes from 4294967295 to 4294967296
  // and outgrows 32 bits too.
  EXPECT_EQ(FastInt(uint64_t{4294967296}), "4294967296");
  EXPECT_EQ(FastInt(uint64_t{4294967296000000000}), "4294967296000000000");  // 10^9 * 2^32
  EXPECT_EQ(FastInt(uint64_t{4294967295999999999}), "4294967295999999999");
  EXPECT_EQ(FastInt(uint64_t{1000000000}), "1000000000");
  EXPECT_EQ(FastInt(int64_t{-1000000007}), "-1000000007");
  EXPECT_EQ(FastInt(static_cast<long long>(-42)), "-42");
  // An unsigned short matches the header's template exactly, which then forwards it to the
  // uint32_t overload.
  EXPECT_EQ(FastInt(static_cast<unsigned short>(65535)), "65535");

  // Every digit count of every width against the C library.
  std::mt19937_64 rng(1);
  for (int i = 0; i < 20000; ++i) {
    // Plain 64-bit random values nearly all have 19 or 20 digits. Shifting right by 0 to 63 bits
    // spreads them over every length down to a single digit.
    uint64_t u = rng() >> (rng() % 64);
    char want[32];
    std::snprintf(want, sizeof(want), "%" PRIu64, u);
    REQUIRE_EQ(FastInt(u), want);
    int64_t s = static_cast<int64_t>(u) * ((i & 1) ? -1 : 1);
    std::snprintf(want, sizeof(want), "%" PRId64, s);
    REQUIRE_EQ(FastInt(s), want);
    // Narrowing keeps the low 32 bits, so one draw feeds all four overloads.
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
  // Fixed notation holds for decimal exponents -4 to 5, so 0.0001 stays fixed and 0.00001 becomes
  // 1e-05. The exponent is taken after rounding: 999999.5 is a tie between 999999 and 1000000, the
  // even one wins, and the extra digit turns it into 1e+06. A NaN prints without its sign, while
  // zero keeps it.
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
  // The failure branch captures 17 significant digits, enough to identify the failing double
  // exactly.
  auto check = [](double d) {
    std::string want = Printf("%g", d);
    if (SixDigits(d) != want) {
      CAPTURE(Printf("%.17g", d));
      REQUIRE_EQ(SixDigits(d), want);
    }
  };
  for (int i = 0; i < 200000; ++i) {
    // Random bit patterns, unlike random values, reach every exponent, subnormals and infinities
    // included.
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof(d));
    // C libraries may print a sign on a NaN, whereas the formatter writes "nan" for both signs, so
    // the texts need not agree.
    if (std::isnan(d)) continue;
    check(d);
  }
  // Decimal ties: (k + 1/2) * 10^p for six-digit k, exact whenever the double holds it, and
  // their neighbours one ulp away on each side.
  for (int i = 0; i < 100000; ++i) {
    int64_t k = 100000 + static_cast<int64_t>(rng() % 900000);
    int p = static_cast<int>(rng() % 40) - 20;
    // Powers of ten with negative p are not exact in binary, so this product is often only close
    // to the tie. The exact ties are built separately below.
    double tie = (static_cast<double>(k) + 0.5) * std::pow(10.0, p);
    check(tie);
    check(std::nextafter(tie, 0.0));
    check(std::nextafter(tie, 1e300));
  }
  // Exact ties: (q + 1/2) * 10^(e-5) = (2q+1) * 5^(e-5) * 2^(e-6), held exactly by a double
  // when the odd part fits in 53 bits (e <= 18) or, for e < 6, when 5^(5-e) divides 2q+1.
  int exact_ties = 0;
  // Here e is the decimal exponent of the result. At e = 18 the odd part stays below 2000000 *
  // 5^13, about 2.4e15, which is under 2^53; one more factor of 5 could exceed it.
  for (int e = -3; e <= 18; ++e) {
    for (int i = 0; i < 2000; ++i) {
      uint64_t odd;
      if (e >= 6) {
        uint64_t q = 100000 + rng() % 900000;
        odd = 2 * q + 1;
        // For e = 6 and q = 123456, odd is 246913 * 5 = 1234565 and the scale is 2^0, giving
        // 1234565.0, halfway between 1.23456e+06 and 1.23457e+06.
        for (int j = 0; j < e - 5; ++j) odd *= 5;
      } else {
        uint64_t five = 1;
        for (int j = 0; j < 5 - e; ++j) five *= 5;
        // These bounds keep m * five, which stands for 2q+1, between 200001 and 1999999, so q has
        // six digits. For e = -3, five is 390625 and m runs from 1 to 5; m = 1 gives 2^-9 =
        // 0.001953125, halfway between 0.00195312 and 0.00195313.
        uint64_t lo = 200001 / five + 1, hi = 1999999 / five;
        uint64_t m = lo + rng() % (hi - lo + 1);
        // 2q+1 is odd, so an even m matches no q. Skipped draws are not counted as ties.
        if (m % 2 == 0) continue;
        odd = m;  // (2q+1) / 5^(5-e)
      }
      // The odd part fits in 53 bits and ldexp only changes the exponent, so no step rounds and
      // the tie stays exact.
      double tie = std::ldexp(static_cast<double>(odd), e - 6);
      check(tie);
      check(-tie);
      ++exact_ties;
    }
  }
  // Guards against the loop silently checking too little. The exponents from 6 to 18 alone
  // contribute 13 * 2000 = 26000 ties.
  EXPECT_GT(exact_ties, 20000);
}


std::string RoundTrip(float f) {
  char buf[kFastToBufferSize];
  std::memset(buf, 'x', sizeof(buf));
  REQUIRE_EQ(RoundTripFloatToBuffer(f, buf), buf);
  // The header promises at most 21 bytes, which leaves 20 characters besides the NUL.
  REQUIRE_LE(std::strlen(buf), 20u);
  return buf;
}

TEST_CASE("RoundTripFloatToBuffer edge cases") {
  struct Case {
    float in;
    const char* want;
  };
  // The text is the shortest that identifies the float, not its exact value: 0x1p-149f is about
  // 1.4e-45, yet "1e-45" already reads back to it. 16777216 stays in fixed notation with all eight
  // digits, while 1e8 takes an exponent.
  const Case cases[] = {
      {0.1f, "0.1"},
      {1.0f, "1"},
      {1e8f, "1e+08"},
      {0x1p-149f, "1e-45"},
      {-0.0f, "-0"},
      {0.0f, "0"},
      {std::numeric_limits<float>::quiet_NaN(), "nan"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
      {1.5e8f, "1.5e+08"},
      {-2.5f, "-2.5"},
      {1e-4f, "0.0001"},
      {0.001234f, "0.001234"},
      {16777216.0f, "16777216"},
      {3.4028234663852886e38f, "3.4028235e+38"},
      {1.17549435e-38f, "1.1754944e-38"},
      {123.456f, "123.456"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.in);
    EXPECT_EQ(RoundTrip(c.in), c.want);
  }
}

TEST_CASE("RoundTripFloatToBuffer text reads back as the same float") {
  std::mt19937_64 rng(3);
  for (int i = 0; i < 300000; ++i) {
    uint32_t bits = static_cast<uint32_t>(rng());
    float f;
    std::memcpy(&f, &bits, sizeof(f));
    // The text "nan" carries neither sign nor payload, so a NaN's bits could not survive the trip.
    if (std::isnan(f)) continue;
    std::string text = RoundTrip(f);
    float back = std::strtof(text.c_str(), nullptr);
    // Comparing bits catches a lost sign on zero, which == would accept because -0.0f equals 0.0f.
    if (std::memcmp(&back, &f, sizeof(f)) != 0) {
      CAPTURE(text);
      CAPTURE(Printf("%.9g", f));
      REQUIRE(false);
    }
  }
}

TEST_CASE("safe_strto*_base parse strictly and store what the rules say") {
  using numbers_internal::safe_strto32_base;
  struct Case {
    const char* in;
    int base;
    bool ok;
    int32_t value;
  };
  // Base 0 reads "08" as octal, so parsing stops at the 8 with 0 stored, and "0x" fails because no
  // digit follows the prefix. Text that stops at a bad character keeps its sign, as in -12 for
  // "-12a", and overflow stores the limit on the side of the sign. The negative side reaches one
  // further: -2147483648 parses, 2147483648 does not.
  const Case cases[] = {
      {" 42 ", 10, true, 42},
      {"0x1A", 0, true, 26},
      {"0X1a", 16, true, 26},
      {"1a", 16, true, 26},
      {"0x", 0, false, 0},
      {"0x", 16, false, 0},
      {"012", 0, true, 10},
      {"0", 0, true, 0},
      {"-0", 0, true, 0},
      {"2147483647", 10, true, 2147483647},
      {"2147483648", 10, false, 2147483647},
      {"-2147483648", 10, true, INT32_MIN},
      {"-2147483649", 10, false, INT32_MIN},
      {"99999999999999", 10, false, 2147483647},
      {"12a", 10, false, 12},
      {"-12a", 10, false, -12},
      {"12", 37, false, 0},
      {"12", 1, false, 0},
      {"+", 10, false, 0},
      {"-", 10, false, 0},
      {"", 10, false, 0},
      {" \t\n\v\f\r", 10, false, 0},
      {"\t+7\n", 10, true, 7},
      {"1 2", 10, false, 1},
      {"+-1", 10, false, 0},
      {"zz", 36, true, 35 * 36 + 35},
      {"101", 2, true, 5},
      {"08", 0, false, 0},
      {"-7fffffff", 16, true, -2147483647},
      {"-0x80000000", 16, true, INT32_MIN},
      {"80000000", 16, false, 2147483647},
  };
  for (const Case& c : cases) {
    CAPTURE(std::string(c.in));
    CAPTURE(c.base);
    // No row expects 12345, so a parser that returned without storing anything would show up.
    int32_t value = 12345;
    EXPECT_EQ(safe_strto32_base(c.in, &value, c.base), c.ok);
    EXPECT_EQ(value, c.value);
  }
  // A default-constructed view counts as bad syntax, just like "", and 0 replaces the 5.
  int32_t value = 5;
  EXPECT_FALSE(safe_strto32_base(string_view(), &value, 10));
  EXPECT_EQ(value, 0);
}

TEST_CASE("safe_strto*_base: every width stops exactly at its limits") {
  using namespace numbers_internal;
  uint32_t u32 = 1;
  EXPECT(safe_strtou32_base("4294967295", &u32, 10));
  EXPECT_EQ(u32, UINT32_MAX);
  EXPECT_FALSE(safe_strtou32_base("4294967296", &u32, 10));
  EXPECT_EQ(u32, UINT32_MAX);
  // The unsigned forms reject the minus sign itself, even where the value would be zero.
  EXPECT_FALSE(safe_strtou32_base("-0", &u32, 10));
  EXPECT_EQ(u32, 0u);
  EXPECT_FALSE(safe_strtou32_base("-1", &u32, 10));
  EXPECT_EQ(u32, 0u);

  uint64_t u64 = 1;
  EXPECT(safe_strtou64_base("18446744073709551615", &u64, 10));
  EXPECT_EQ(u64, UINT64_MAX);
  EXPECT(safe_strtou64_base("0xffffffffffffffff", &u64, 0));
  EXPECT_EQ(u64, UINT64_MAX);
  EXPECT_FALSE(safe_strtou64_base("18446744073709551616", &u64, 10));
  EXPECT_EQ(u64, UINT64_MAX);

  int64_t s64 = 1;
  EXPECT(safe_strto64_base("-9223372036854775808", &s64, 10));
  EXPECT_EQ(s64, INT64_MIN);
  EXPECT_FALSE(safe_strto64_base("-9223372036854775809", &s64, 10));
  EXPECT_EQ(s64, INT64_MIN);
  // A leading 0 with base 0 selects octal, and 21 sevens of three bits each make 63 one bits,
  // which is INT64_MAX.
  EXPECT(safe_strto64_base("0777777777777777777777", &s64, 0));
  EXPECT_EQ(s64, INT64_MAX);
  EXPECT_FALSE(safe_strto64_base("9223372036854775808", &s64, 10));
  EXPECT_EQ(s64, INT64_MAX);

  int128 s128 = 1;
  // The shift is done on the unsigned type, so a zero enters at the top and leaves 2^127 - 1,
  // which fits int128.
  const int128 max128 = static_cast<int128>(~uint128{0} >> 1);
  EXPECT(safe_strto128_base("170141183460469231731687303715884105727", &s128, 10));
  EXPECT(s128 == max128);
  EXPECT_FALSE(safe_strto128_base("170141183460469231731687303715884105728", &s128, 10));
  EXPECT(s128 == max128);
  EXPECT(safe_strto128_base("-170141183460469231731687303715884105728", &s128, 10));
  // The minimum is reached in two steps because +2^127 has no int128 representation to negate.
  EXPECT(s128 == -max128 - 1);
  EXPECT(safe_strto128_base("-ff", &s128, 16));
  EXPECT(s128 == -255);

  // Random values of every width read back through every base.
  std::mt19937_64 rng(4);
  for (int i = 0; i < 20000; ++i) {
    uint64_t u = rng() >> (rng() % 64);
    char text[80];
    std::snprintf(text, sizeof(text), "%" PRIu64, u);
    REQUIRE(safe_strtou64_base(text, &u64, 10));
    REQUIRE_EQ(u64, u);
    std::snprintf(text, sizeof(text), "0x%" PRIx64, u);
    REQUIRE(safe_strtou64_base(text, &u64, 0));
    REQUIRE_EQ(u64, u);
    // Halving u keeps it within INT64_MAX, so both the parse and the negation below stay in range.
    // The 0 after the sign must make base 0 choose octal.
    std::snprintf(text, sizeof(text), "-0%" PRIo64, u >> 1);
    REQUIRE(safe_strto64_base(text, &s64, 0));
    REQUIRE_EQ(s64, -static_cast<int64_t>(u >> 1));
  }
}

TEST_CASE("SimpleAtod parses whole strings and saturates to infinity") {
  struct Case {
    const char* in;
    bool ok;
    double want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Out-of-range magnitudes count as success and keep their sign, even when they shrink to zero.
  // Leftover characters, a second sign or an exponent without digits fail and must replace the
  // preset 99.0 with 0.0.
  const Case cases[] = {
      {"+-1", false, 0.0},
      {" 1e400 ", true, inf},
      {"-1e400", true, -inf},
      {"1e-400", true, 0.0},
      {"-1e-400", true, -0.0},
      {"0x1p3", true, 8.0},
      {"1.5x", false, 0.0},
      {"+1.5", true, 1.5},
      {"++1", false, 0.0},
      {"\t-2.5e-3\n", true, -2.5e-3},
      {"inf", true, inf},
      {"-Infinity", true, -inf},
      {"", false, 0.0},
      {"   ", false, 0.0},
      {"1 2", false, 0.0},
      {"0x", false, 0.0},  // only the "0" is a number
      {"1e", false, 0.0},
  };
  for (const Case& c : cases) {
    CAPTURE(std::string(c.in));
    double out = 99.0;
    EXPECT_EQ(SimpleAtod(c.in, &out), c.ok);
    // -0.0 == 0.0 is true, so only the bit patterns show whether "-1e-400" kept its sign.
    uint64_t got_bits, want_bits;
    std::memcpy(&got_bits, &out, 8);
    std::memcpy(&want_bits, &c.want, 8);
    EXPECT_EQ(got_bits, want_bits);
  }
  double out = 0;
  // NaN has many bit patterns and is unequal to itself, so it is tested with isnan and not in the
  // table.
  EXPECT(SimpleAtod("nan", &out));
  EXPECT(std::isnan(out));
}

TEST_CASE("SimpleAtob accepts the boolean words only") {
  struct Case {
    const char* in;
    bool want;
  };
  const Case accepted[] = {
      {"YES", true}, {"true", true},   {"T", true}, {"y", true},  {"1", true},
      {"False", false}, {"f", false}, {"NO", false}, {"n", false}, {"0", false},
  };
  for (const Case& c : accepted) {
    CAPTURE(std::string(c.in));
    // Starting from the opposite value proves that a successful parse really writes the result.
    bool out = !c.want;
    EXPECT(SimpleAtob(c.in, &out));
    EXPECT_EQ(out, c.want);
  }
  // A failure leaves the output as it was, whichever value that is.
  for (const char* in : {" true", "2", "", "tru", "yess", "no ", "+1", "0x1"}) {
    // With one preset only, a parser that stored that same value on failure would go unnoticed.
    for (bool preset : {false, true}) {
      CAPTURE(std::string(in));
      CAPTURE(preset);
      bool out = preset;
      EXPECT_FALSE(SimpleAtob(in, &out));
      EXPECT_EQ(out, preset);
    }
  }
}

TEST_CASE("SimpleAtob with a null out pointer is fatal (child process)") {
  // The call aborts its process, so it runs in a child and the remaining tests can continue.
  testing::ChildResult r = testing::RunInChild([] { SimpleAtob("true", nullptr); });
  EXPECT(r.Aborted());
  // Matching the message ties the abort to the null check on `out`. Rewording that message means
  // updating this text as well.
  EXPECT_NE(r.output.find("Check out != nullptr failed: Output pointer must not be nullptr."),
            std::string::npos);
}

}  // namespace
}  // namespace core
