/*
 * Checks Duration arithmetic, ordering, unit and timespec conversions and the text form, mostly
 * through tables of inputs and expected results. Values come from unit helpers such as
 * Milliseconds, or from MakeDuration, which takes a seconds word and a tick word, so that a test
 * can pin the exact representation. The cases gather where that two-word form is delicate:
 * negative fractions, carries between the words, the ends of the 64-bit seconds range and the two
 * infinities. Two seeded random tests go beyond the tables, one checking division against wider
 * integers and one parsing back what FormatDuration wrote.
 */
#include "core/time/duration.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "testing/test.h"

namespace core {
namespace {

using time_internal::GetRepHi;
using time_internal::GetRepLo;
using time_internal::MakeDuration;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
const Duration kInf = InfiniteDuration();
const Duration kMinusInf = -InfiniteDuration();
const Duration kTick = MakeDuration(0, 1);
const Duration kSmallestFinite = MakeDuration(kMin, 0);
// Ticks are quarter nanoseconds, 4'000'000'000 to the second, so this is the highest finite tick
// word; one tick more has to carry into the seconds.
const Duration kLargestFinite = MakeDuration(kMax, 3'999'999'999);

TEST_CASE("Duration representation keeps a non-negative tick word") {
  // The seconds word is rounded down and the ticks make up the difference: -1 ns is -1 s plus
  // 4'000'000'000 - 4 ticks.
  EXPECT_EQ(GetRepHi(Nanoseconds(-1)), -1);
  EXPECT_EQ(GetRepLo(Nanoseconds(-1)), 3'999'999'996u);
  EXPECT_EQ(Milliseconds(-1500), MakeDuration(-2, 2'000'000'000));
  // kMin / 1'000'000 truncates toward zero and leaves -775'808 us. Taking one more second off
  // turns that into +224'192 us, at 4'000 ticks each.
  EXPECT_EQ(Microseconds(kMin), MakeDuration(kMin / 1'000'000 - 1, 4'000 * 224'192));
  EXPECT_EQ(GetRepLo(kInf), ~uint32_t{0});
  EXPECT_EQ(-kInf, kMinusInf);
  EXPECT_EQ(-kMinusInf, kInf);
  // The exact answer, 2^63 seconds, is one more than the seconds word can hold, so the negation
  // saturates.
  EXPECT_EQ(-kSmallestFinite, kInf);
  EXPECT_EQ(-Nanoseconds(1), Nanoseconds(-1));
}

TEST_CASE("Negating a value less than a second above the smallest seconds word stays finite") {
  struct Case {
    uint32_t ticks;
    Duration want;
  };
  // With a tick or more on top of kMin seconds the negated value fits again: 2^63 s less one tick
  // is kMax seconds and 3'999'999'999 ticks. Negating the seconds word before borrowing for the
  // ticks would overflow on the way to that result.
  const Case cases[] = {
      {1, MakeDuration(kMax, 3'999'999'999)},
      {2'000'000'000, MakeDuration(kMax, 2'000'000'000)},
      {3'999'999'999, MakeDuration(kMax, 1)},
  };
  for (const Case& c : cases) {
    CAPTURE(c.ticks);
    const Duration d = MakeDuration(kMin, c.ticks);
    EXPECT_EQ(-d, c.want);
    EXPECT_EQ(-(-d), d);
    EXPECT_EQ(d + (-d), ZeroDuration());
  }
  // The same in a constant expression, where an overflow would not compile.
  constexpr Duration kNegated = -MakeDuration(kMin, 1);
  EXPECT_EQ(kNegated, MakeDuration(kMax, 3'999'999'999));
}

TEST_CASE("Duration ordering puts the infinities outside every finite value") {
  // Keep this list strictly ascending and free of equal values, because the loops take the order
  // of the indexes as the expected result of both < and ==.
  const Duration ordered[] = {kMinusInf,       kSmallestFinite, MakeDuration(kMin, 1),
                              Seconds(-1),     Nanoseconds(-1), ZeroDuration(),
                              kTick,           Seconds(1),      MakeDuration(kMax, 0),
                              kLargestFinite,  kInf};
  for (size_t i = 0; i < std::size(ordered); ++i) {
    for (size_t j = 0; j < std::size(ordered); ++j) {
      CAPTURE(i);
      CAPTURE(j);
      EXPECT_EQ(ordered[i] < ordered[j], i < j);
      EXPECT_EQ(ordered[i] == ordered[j], i == j);
    }
  }
}

TEST_CASE("Duration addition and subtraction saturate and keep infinities") {
  struct Case {
    Duration a;
    char op;
    Duration b;
    Duration want;
  };
  // An infinite left operand wins, even against the opposite infinity. The 1500 ms + 700 ms row
  // needs a carry: 2'000'000'000 + 2'800'000'000 ticks is more than a second and also more than 32
  // bits hold. The 200 ms - 700 ms row needs a borrow, and the last row adds the two extremes
  // without saturating.
  const Case cases[] = {
      {kInf, '+', kMinusInf, kInf},
      {kMinusInf, '+', kInf, kMinusInf},
      {Seconds(1), '-', kInf, kMinusInf},
      {Seconds(1), '-', kMinusInf, kInf},
      {kLargestFinite, '+', kTick, kInf},
      {kSmallestFinite, '-', kTick, kMinusInf},
      {kSmallestFinite, '+', Seconds(-1), kMinusInf},
      {MakeDuration(kMax, 0), '-', Seconds(-1), kInf},
      {Nanoseconds(-1), '+', Nanoseconds(1), ZeroDuration()},
      {Milliseconds(1500), '+', Milliseconds(700), Milliseconds(2200)},
      {Milliseconds(200), '-', Milliseconds(700), Milliseconds(-500)},
      {kSmallestFinite, '+', kLargestFinite, MakeDuration(-1, 3'999'999'999)},
  };
  for (const Case& c : cases) {
    CAPTURE(FormatDuration(c.a));
    CAPTURE(c.op);
    CAPTURE(FormatDuration(c.b));
    EXPECT_EQ(c.op == '+' ? c.a + c.b : c.a - c.b, c.want);
  }
}

TEST_CASE("Duration multiplication and division follow the sign rule at the limits") {
  // Infinity survives a zero factor, and the sign of the result still comes from both operands, so
  // -0.0 flips it while integer 0 counts as positive. A NaN factor or a zero divisor likewise
  // gives an infinity with the sign of the operands.
  EXPECT_EQ(kInf * 0, kInf);
  EXPECT_EQ(kMinusInf * 0, kMinusInf);
  EXPECT_EQ(kInf * -0.0, kMinusInf);
  EXPECT_EQ(Seconds(1) * std::nan(""), kInf);
  EXPECT_EQ(Seconds(-1) * std::nan(""), kMinusInf);
  EXPECT_EQ(Seconds(-1) / 0, kMinusInf);
  EXPECT_EQ(Seconds(1) / 0, kInf);
  EXPECT_EQ(kInf / -2, kMinusInf);
  EXPECT_EQ(Seconds(3) * 4, Seconds(12));
  EXPECT_EQ(Nanoseconds(-3) * 3, Nanoseconds(-9));
  // kMax / 2 + 1 is 2^62. Doubled it is 2^63 seconds, one too many, but times -2 it is exactly
  // kMin seconds and must stay finite.
  EXPECT_EQ(Seconds(kMax / 2 + 1) * 2, kInf);
  EXPECT_EQ(Seconds(kMax / 2 + 1) * -2, kSmallestFinite);
  EXPECT_EQ(Seconds(-3) * kMin, kInf);
  EXPECT_EQ(kTick * kMax, MakeDuration(kMax / 4'000'000'000, (kMax % 4'000'000'000)));
  EXPECT_EQ(Seconds(1) * 1.5, Milliseconds(1500));
  EXPECT_EQ(Seconds(-1) * 0.25, Milliseconds(-250));
  EXPECT_EQ(Nanoseconds(3) * 0.5, MakeDuration(0, 6));
  EXPECT_EQ(Seconds(1) * 1e300, kInf);
  EXPECT_EQ(Seconds(1) * -1e300, kMinusInf);
  EXPECT_EQ(Seconds(7) / 2, Milliseconds(3500));
  // -7 ns is -28 ticks, and half of that is -14, stored as -1 s plus 3'999'999'986 ticks.
  EXPECT_EQ(Nanoseconds(-7) / 2, MakeDuration(-1, 3'999'999'986));
  EXPECT_EQ(kSmallestFinite / -1, kInf);
}

TEST_CASE("IDivDuration quotient truncates and the remainder keeps the numerator's sign") {
  struct Case {
    Duration num, den;
    int64_t q;
    Duration rem;
  };
  // A quotient beyond 64 bits is clamped, and the remainder is then what is left after the clamped
  // quotient, so it can exceed the divisor, as in the two kMax rows. For an ordinary row, 5 s and
  // 7 ticks is 20'000'000'007 ticks; divided by 4 ticks per nanosecond it gives 5'000'000'001,
  // remainder 3.
  const Case cases[] = {
      {ZeroDuration(), ZeroDuration(), kMax, kInf},
      {Seconds(-1), ZeroDuration(), kMin, kMinusInf},
      {kMinusInf, Seconds(-1), kMax, kMinusInf},
      {Seconds(-7), Seconds(2), -3, Seconds(-1)},
      {Seconds(7), Seconds(-2), -3, Seconds(1)},
      {Seconds(7), kInf, 0, Seconds(7)},
      {Milliseconds(-1500), Seconds(1), -1, Milliseconds(-500)},
      {Milliseconds(1500), Seconds(1), 1, Milliseconds(500)},
      {Milliseconds(2500), Milliseconds(1), 2500, ZeroDuration()},
      {MakeDuration(5, 7), Nanoseconds(1), 5'000'000'001, MakeDuration(0, 3)},
      {MakeDuration(5, 450), Nanoseconds(100), 50'000'001, MakeDuration(0, 50)},
      {Nanoseconds(-1), Microseconds(1), 0, Nanoseconds(-1)},
      {Seconds(kMax), Nanoseconds(1), kMax, Seconds(kMax) - Nanoseconds(kMax)},
      {Seconds(kMax), Nanoseconds(-1), kMin, Seconds(kMax) - Nanoseconds(kMax) - Nanoseconds(1)},
      {Hours(5) + Minutes(7), Minutes(60), 5, Minutes(7)},
  };
  for (const Case& c : cases) {
    CAPTURE(FormatDuration(c.num));
    CAPTURE(FormatDuration(c.den));
    Duration rem;
    EXPECT_EQ(time_internal::IDivDuration(true, c.num, c.den, &rem), c.q);
    EXPECT_EQ(rem, c.rem);
  }
}

// Outside the fast paths the quotient must agree with exact 128-bit arithmetic on ticks.
TEST_CASE("IDivDuration agrees with 128-bit tick arithmetic") {
  std::mt19937_64 rng(42);
  // A finite value comes to less than 2^96 ticks in magnitude, so the reference division and
  // multiplication below cannot overflow 128 bits.
  auto ticks = [](Duration d) {
    return static_cast<__int128>(GetRepHi(d)) * 4'000'000'000 + GetRepLo(d);
  };
  for (int i = 0; i < 20000; ++i) {
    // Shifting the random seconds by up to 62 bits varies their magnitude, so that quotients range
    // from zero to too large. The fixed seed repeats the same sequence on every run.
    const int shift_a = static_cast<int>(rng() % 63);
    const int shift_b = static_cast<int>(rng() % 63);
    const Duration a = MakeDuration(static_cast<int64_t>(rng()) >> shift_a,
                                    static_cast<uint32_t>(rng() % 4'000'000'000));
    const Duration b = MakeDuration(static_cast<int64_t>(rng()) >> shift_b,
                                    static_cast<uint32_t>(rng() % 4'000'000'000));
    if (b == ZeroDuration()) continue;
    __int128 q = ticks(a) / ticks(b);
    const __int128 r = ticks(a) - q * ticks(b);
    // A quotient outside 64 bits would be clamped, and the exact remainder r would no longer
    // apply.
    if (q > kMax || q < kMin) continue;
    Duration rem;
    REQUIRE_EQ(time_internal::IDivDuration(true, a, b, &rem), static_cast<int64_t>(q));
    REQUIRE(ticks(rem) == r);
  }
}

TEST_CASE("FDivDuration gives infinities for infinite numerators and zero denominators") {
  EXPECT_EQ(FDivDuration(ZeroDuration(), ZeroDuration()), HUGE_VAL);
  EXPECT_EQ(FDivDuration(Seconds(-1), ZeroDuration()), -HUGE_VAL);
  EXPECT_EQ(FDivDuration(kInf, Seconds(-1)), -HUGE_VAL);
  EXPECT_EQ(FDivDuration(Seconds(1), kInf), 0.0);
  EXPECT_EQ(FDivDuration(Milliseconds(1500), Seconds(1)), 1.5);
}

TEST_CASE("Integer and floating conversions truncate toward zero") {
  struct Case {
    Duration d;
    int64_t ns, us, ms, s, min;
  };
  // Rounding goes toward zero although the seconds word is rounded down: -61 s less a tick is
  // stored as -62 s plus 3'999'999'999 ticks, yet must give -61. Each unit saturates by itself, so
  // 2^40 seconds overflows as nanoseconds but still fits as microseconds.
  const Case cases[] = {
      {Microseconds(-1500), -1'500'000, -1'500, -1, 0, 0},
      {Milliseconds(-1500), -1'500'000'000, -1'500'000, -1'500, -1, 0},
      {Seconds(-61) - kTick, -61'000'000'000, -61'000'000, -61'000, -61, -1},
      {Seconds(90) + kTick, 90'000'000'000, 90'000'000, 90'000, 90, 1},
      {kInf, kMax, kMax, kMax, kMax, kMax},
      {kMinusInf, kMin, kMin, kMin, kMin, kMin},
      {Seconds(int64_t{1} << 40), kMax, (int64_t{1} << 40) * 1'000'000,
       (int64_t{1} << 40) * 1'000, int64_t{1} << 40, (int64_t{1} << 40) / 60},
      {Seconds(-(int64_t{1} << 40)), kMin, -(int64_t{1} << 40) * 1'000'000,
       -(int64_t{1} << 40) * 1'000, -(int64_t{1} << 40), -(int64_t{1} << 40) / 60},
  };
  for (const Case& c : cases) {
    CAPTURE(FormatDuration(c.d));
    EXPECT_EQ(ToInt64Nanoseconds(c.d), c.ns);
    EXPECT_EQ(ToInt64Microseconds(c.d), c.us);
    EXPECT_EQ(ToInt64Milliseconds(c.d), c.ms);
    EXPECT_EQ(ToInt64Seconds(c.d), c.s);
    EXPECT_EQ(ToInt64Minutes(c.d), c.min);
  }
  EXPECT_EQ(ToDoubleNanoseconds(kTick), 0.25);
  EXPECT_EQ(ToDoubleSeconds(Milliseconds(-1500)), -1.5);
  EXPECT_EQ(ToDoubleSeconds(kMinusInf), -HUGE_VAL);
}

TEST_CASE("Duration timespec conversions") {
  struct Case {
    Duration d;
    time_t sec;
    long nsec;
  };
  // The value is first cut to whole nanoseconds toward zero, then split so that tv_nsec is not
  // negative. Hence -1 tick becomes {0, 0}, while -1.25 ns becomes -1 ns, which is {-1,
  // 999'999'999}.
  const Case cases[] = {
      {-kTick, 0, 0},
      {Nanoseconds(-1), -1, 999'999'999},
      {Nanoseconds(-1) - kTick, -1, 999'999'999},
      {Milliseconds(-1500), -2, 500'000'000},
      {Seconds(2) + kTick * 7, 2, 1},
      {kInf, std::numeric_limits<time_t>::max(), 999'999'999},
      {kMinusInf, std::numeric_limits<time_t>::min(), 0},
  };
  for (const Case& c : cases) {
    CAPTURE(FormatDuration(c.d));
    const timespec ts = ToTimespec(c.d);
    EXPECT_EQ(ts.tv_sec, c.sec);
    EXPECT_EQ(ts.tv_nsec, c.nsec);
  }
  // Nanoseconds outside 0 to 999'999'999 are accepted and carried into the seconds, saturating
  // when the seconds overflow. These literals need a 64-bit time_t and long.
  EXPECT_EQ(DurationFromTimespec({5, -1}), Seconds(5) - Nanoseconds(1));
  EXPECT_EQ(DurationFromTimespec({5, 2'500'000'000}), Milliseconds(7500));
  EXPECT_EQ(DurationFromTimespec({-3, 250}), Seconds(-3) + Nanoseconds(250));
  EXPECT_EQ(DurationFromTimespec({kMax, 1'000'000'000}), kInf);
}

TEST_CASE("FormatDuration text form") {
  struct Case {
    Duration d;
    const char* text;
  };
  // Below one second a single unit with a fraction is used; from one second up, hours, minutes and
  // seconds, with zero parts left out, so 3600.5 s is "1h0.5s".
  const Case cases[] = {
      {ZeroDuration(), "0"},
      {kTick, "0.25ns"},
      {Hours(1), "1h"},
      {kSmallestFinite, "-2562047788015215h30m8s"},
      {kMinusInf, "-inf"},
      {kInf, "inf"},
      {Milliseconds(1500), "1.5s"},
      {Minutes(90), "1h30m"},
      {Milliseconds(3'600'500), "1h0.5s"},
      {Seconds(3660), "1h1m"},
      {Nanoseconds(1500), "1.5us"},
      {Milliseconds(-1), "-1ms"},
      {Nanoseconds(999), "999ns"},
      {Nanoseconds(999'999) + kTick * 3, "999.99975us"},
      {Seconds(1) - kTick, "999.99999975ms"},
      {Seconds(59) + kTick, "59.00000000025s"},
      {kLargestFinite, "2562047788015215h30m7.99999999975s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.text);
    EXPECT_EQ(CoreUnparseFlag(c.d), c.text);
  }
}

TEST_CASE("ParseDuration accepts the text form and rejects everything else") {
  struct Case {
    const char* text;
    bool ok;
    Duration want;
  };
  // A number too large for 64 bits is rejected, but one that fits and overflows once scaled by its
  // unit becomes an infinity. Digits finer than a tick are cut off: 0.3 ns is 1.2 ticks and gives
  // 1. Units may come in any order, and a lone 0 may go without one.
  const Case cases[] = {
      {"0", true, ZeroDuration()},
      {"+0", true, ZeroDuration()},
      {"-inf", true, kMinusInf},
      {"inf", true, kInf},
      {"1.5h", true, Seconds(5400)},
      {"-1h30m", true, Seconds(-5400)},
      {"+5s", true, Seconds(5)},
      {"300ms", true, Milliseconds(300)},
      {"5.s", true, Seconds(5)},
      {".5s", true, Milliseconds(500)},
      {"1s1h", true, Seconds(3601)},
      {"2us3ns", true, Nanoseconds(2003)},
      {"1.25ns", true, MakeDuration(0, 5)},
      {"-0.3ns", true, -MakeDuration(0, 1)},
      {"9223372036854775807s", true, Seconds(kMax)},
      {"2562047788015216h", true, kInf},
      {"-2562047788015216h", true, kMinusInf},
      {"0.5000000000000000h", true, Seconds(1800)},
      {"0.12345678901234567891234s", true, Nanoseconds(123456789)},
      {"00", false, {}},
      {"0.0", false, {}},
      {"", false, {}},
      {"-", false, {}},
      {"+", false, {}},
      {"1", false, {}},
      {"1h ", false, {}},
      {" 1h", false, {}},
      {"1h-30m", false, {}},
      {"1e3s", false, {}},
      {".s", false, {}},
      {"Inf", false, {}},
      {"infs", false, {}},
      {"1d", false, {}},
      {"9223372036854775808s", false, {}},
  };
  for (const Case& c : cases) {
    CAPTURE(c.text);
    // The sentinel differs from every wanted value, so it shows that a rejected text leaves the
    // output alone.
    const Duration sentinel = Seconds(12345);
    Duration d = sentinel;
    EXPECT_EQ(ParseDuration(c.text, &d), c.ok);
    EXPECT_EQ(d, c.ok ? c.want : sentinel);
    std::string error = "untouched";
    Duration f = sentinel;
    EXPECT_EQ(CoreParseFlag(c.text, &f, &error), c.ok);
    EXPECT_EQ(error, "untouched");
  }
}

TEST_CASE("Formatted durations parse back to the same value") {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    // A shift of 63 leaves 0 or -1 as the seconds, which brings in values under a second and their
    // ns, us and ms forms.
    const int shift = static_cast<int>(rng() % 64);
    const Duration d = MakeDuration(static_cast<int64_t>(rng()) >> shift,
                                    static_cast<uint32_t>(rng() % 4'000'000'000));
    const std::string text = FormatDuration(d);
    Duration back;
    REQUIRE(ParseDuration(text, &back));
    CAPTURE(text);
    REQUIRE_EQ(back, d);
  }
}

}  // namespace
}  // namespace core
