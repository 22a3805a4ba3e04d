/*
 * Checks civil-time arithmetic against independent references, then the mapping between fixed UTC
 * offsets and their names. Hand-written tables pin down carries, leap days and saturation at the
 * ends of the year range. Two random tests cover the space between: one compares with the C
 * library, the other compares the closed-form step of seconds with field-by-field normalisation.
 * Both use fixed seeds, so the same build repeats the same cases, and they capture the inputs or
 * the result before each check so that a failure shows them.
 */
#include "core/time/internal/civil_time.h"

#include <time.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "core/time/internal/time_zone_if.h"
#include "testing/test.h"

namespace core {
namespace time_internal {
namespace tzdb {
namespace {

using detail::civil_day;
using detail::civil_second;
using detail::weekday;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Fields are not zero-padded, so midnight on New Year's Day 2019 reads 2019-1-1 0:0:0.
std::string Str(const civil_second& cs) {
  return std::to_string(cs.year()) + "-" + std::to_string(cs.month()) + "-" +
         std::to_string(cs.day()) + " " + std::to_string(cs.hour()) + ":" +
         std::to_string(cs.minute()) + ":" + std::to_string(cs.second());
}

TEST_CASE("Civil times normalise out-of-range fields") {
  struct Case {
    civil_second got;
    civil_second want;
  };
  // Several rows reach one time by two routes, so that carries are split differently on each side.
  // 146'097 days are exactly 400 years, which takes 2000 to 2400 or 1600. kMin is even, so adding
  // kMin / 2 twice loses nothing, and each half, -2^62, falls just outside the strict bound of the
  // closed form.
  const Case cases[] = {
      {civil_second(2016, 2, 28, 23, 59, 59) + 1, civil_second(2016, 2, 29, 0, 0, 0)},
      {civil_second(2019, 13, 1), civil_second(2020, 1, 1)},
      {civil_second(2019, 0, 1), civil_second(2018, 12, 1)},
      {civil_second(2019, 3, 0), civil_second(2019, 2, 28)},
      {civil_second(2020, 3, 0), civil_second(2020, 2, 29)},
      {civil_second(2019, 1, 1, 0, 0, -1), civil_second(2018, 12, 31, 23, 59, 59)},
      {civil_second(2019, 1, 1, 0, 0, kMax), civil_second(2019, 1, 1) + kMax},
      {civil_second(2000, 1, 1, 0, 0, 146'097LL * 86'400), civil_second(2400, 1, 1)},
      {civil_second(2000, 1, 1, 0, 0, -146'097LL * 86'400), civil_second(1600, 1, 1)},
      {civil_second(2000, 1, 1, 0, kMax, 0), civil_second(2000, 1, 1, kMax / 60, kMax % 60, 0)},
      {civil_second(2000, 1, 1, kMax, 0, 0), civil_second(2000, 1, 1 + kMax / 24, kMax % 24)},
      {civil_second(1970, 1, 1, 0, 0, kMin), civil_second(1970, 1, 1) + kMin / 2 + kMin / 2},
      {civil_second(5, 1, 1, 0, 0, 0) - 86'400, civil_second(4, 12, 31)},
  };
  for (const Case& c : cases) {
    CAPTURE(Str(c.got));
    CAPTURE(Str(c.want));
    EXPECT(c.got == c.want);
  }
  // 2100 is divisible by 100 but not by 400, so it has no 29 February; 2000 is divisible by 400
  // and has one.
  EXPECT(civil_day(2100, 2, 28) + 1 == civil_day(2100, 3, 1));
  EXPECT(civil_day(2000, 2, 28) + 1 == civil_day(2000, 2, 29));
  EXPECT(civil_day(civil_second(2000, 5, 6, 7, 8, 9)) == civil_day(2000, 5, 6));
  EXPECT(civil_second() == civil_second(1970, 1, 1, 0, 0, 0));
}

// Over a large random input space, normalisation and differences agree with the C library's.
TEST_CASE("Civil normalisation agrees with timegm and gmtime_r") {
  std::mt19937_64 rng(3);
  // Both ends are inclusive. The ranges used here are small enough for hi - lo + 1 to be computed
  // as a signed value.
  auto pick = [&](int64_t lo, int64_t hi) {
    return lo + static_cast<int64_t>(rng() % static_cast<uint64_t>(hi - lo + 1));
  };
  for (int i = 0; i < 200'000; ++i) {
    // Fields run well outside their normal ranges in both directions, so carries of either sign
    // combine: 500'000 seconds alone are more than five days.
    const int64_t y = pick(-3000, 5000), m = pick(-40, 40), d = pick(-2000, 2000);
    const int64_t hh = pick(-200, 200), mm = pick(-5000, 5000), ss = pick(-500'000, 500'000);
    tm in = {};
    // The C library counts years from 1900 and months from 0, while the day of the month starts at
    // 1 in both.
    in.tm_year = static_cast<int>(y - 1900);
    in.tm_mon = static_cast<int>(m - 1);
    in.tm_mday = static_cast<int>(d);
    in.tm_hour = static_cast<int>(hh);
    in.tm_min = static_cast<int>(mm);
    in.tm_sec = static_cast<int>(ss);
    // timegm carries out-of-range fields and reads them as UTC, so converting its result back with
    // gmtime_r gives the normalised reference. Years this far from 1970 need a time_t wider than
    // 32 bits.
    const time_t t = timegm(&in);
    tm out;
    gmtime_r(&t, &out);
    const civil_second cs(y, m, d, hh, mm, ss);
    const civil_second want(out.tm_year + 1900LL, out.tm_mon + 1, out.tm_mday, out.tm_hour,
                            out.tm_min, out.tm_sec);
    CAPTURE(Str(cs));
    REQUIRE(cs == want);
    REQUIRE_EQ(cs - civil_second(1970, 1, 1), static_cast<int64_t>(t));
    // tm_wday starts at Sunday = 0 and weekday at Monday = 0, so Sunday becomes (0 + 6) % 7 = 6.
    REQUIRE_EQ(static_cast<int>(detail::get_weekday(cs)), (out.tm_wday + 6) % 7);
    REQUIRE_EQ(detail::get_yearday(cs), out.tm_yday + 1);
  }
}

// Adding seconds takes a closed form for moderate years and steps and the field-by-field
// normalisation beyond them; both give the same civil time wherever the closed form applies.
TEST_CASE("Adding seconds agrees with field-by-field normalisation") {
  std::mt19937_64 rng(11);
  // Any range within int64, computed without signed overflow.
  auto pick = [&](int64_t lo, int64_t hi) {
    // The widest range asked for below, -kMax to kMax, gives a span of 2^64 - 1, which still fits
    // in 64 bits.
    const uint64_t span = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo) + 1;
    return static_cast<int64_t>(static_cast<uint64_t>(lo) + rng() % span);
  };
  const int64_t kYearBound = detail::impl::kDirectStepYears;
  const int64_t kStepBound = detail::impl::kDirectStepSeconds;
  const int64_t year_ranges[] = {3000, 1'000'000, kYearBound - 1, kYearBound + 1'000'000};
  // kStepBound - 1 is the largest step the closed form accepts. With the kMax range about half the
  // steps lie beyond that bound and take the other path.
  const int64_t step_ranges[] = {100, 100'000'000, 1'000'000'000'000, kStepBound - 1, kMax};
  for (int i = 0; i < 200'000; ++i) {
    // The two indices move at different rates, so each run of 20 iterations covers all pairings of
    // the four year ranges with the five step ranges.
    const int64_t yr = year_ranges[i % 4];
    const int64_t sr = step_ranges[(i / 4) % 5];
    // Day 31 is drawn for short months too; the constructor carries it, so 31 February becomes 2
    // or 3 March and base is normalised before its fields are read below.
    const civil_second base(pick(-yr, yr), pick(1, 12), pick(1, 31), pick(0, 23), pick(0, 59),
                            pick(0, 59));
    const int64_t n = pick(-sr, sr);
    // Calls the normalisation directly, bypassing the closed form. Splitting n into minutes and
    // seconds keeps the sums in range: adding a step near kMax to the seconds field whole could
    // overflow.
    const detail::fields want = detail::impl::n_sec(base.year(), base.month(), base.day(),
                                                    base.hour(), base.minute() + n / 60,
                                                    base.second() + n % 60);
    const civil_second got = base + n;
    CAPTURE(Str(base));
    CAPTURE(n);
    REQUIRE(got == civil_second(want.y, want.m, want.d, want.hh, want.mm, want.ss));
  }
}

TEST_CASE("Subtracting the smallest int64 adds the largest and one more") {
  // kMin has no positive counterpart in int64, so subtraction cannot simply negate it and takes
  // two steps. From 2024 neither result reaches the ends of the year range, so saturation cannot
  // hide a lost final step.
  const civil_second base(2024, 6, 1, 12, 0, 0);
  EXPECT(base - kMin == (base + kMax) + 1);
  EXPECT(civil_day(2024, 6, 1) - kMin == (civil_day(2024, 6, 1) + kMax) + 1);
}

TEST_CASE("Day differences are exact near the ends of the year range") {
  EXPECT_EQ(civil_day(1970, 1, 1) - civil_day(1969, 12, 31), 1);
  EXPECT_EQ(civil_day(kMax, 3, 1) - civil_day(kMax - 400, 3, 1), 146'097);
  // January belongs to the March-based year before it, and the year before kMin does not fit in
  // int64. Reducing the years modulo 400 first is what keeps this exact.
  EXPECT_EQ(civil_day(kMin + 400, 1, 1) - civil_day(kMin, 1, 1), 146'097);
  EXPECT_EQ(civil_day(kMin, 1, 1) - civil_day(kMin + 400, 1, 1), -146'097);
  EXPECT_EQ(civil_second(kMax, 12, 31, 23, 59, 59) - civil_second(kMax, 12, 31, 0, 0, 0), 86'399);
  EXPECT(civil_second::max() == civil_second(kMax, 12, 31, 23, 59, 59));
  EXPECT(civil_second::min() == civil_second(kMin, 1, 1, 0, 0, 0));
}

TEST_CASE("Civil arithmetic saturates at the ends of the year range") {
  const civil_second max = civil_second::max();
  const civil_second min = civil_second::min();
  struct Case {
    civil_second got;
    civil_second want;
  };
  // The constructor rows overflow at different stages: month 13 in the month carry of n_sec, day
  // 32 and hour 24 later, in n_day. max - kMin saturates on its first step and must stay there on
  // the second.
  const Case cases[] = {
      {max + 1, max},
      {max + kMax, max},
      {max - kMin, max},
      {min - 1, min},
      {min + kMin, min},
      {min - kMax, min},
      {civil_second(kMax, 13, 1), max},
      {civil_second(kMax, 12, 32), max},
      {civil_second(kMax, 12, 31, 24, 0, 0), max},
      {civil_second(kMin, 0, 1), min},
      {civil_second(kMin, 1, 0), min},
      {civil_second(kMin, 1, 1, 0, 0, -1), min},
      // Just inside the range nothing saturates.
      {max - 1, civil_second(kMax, 12, 31, 23, 59, 58)},
      {min + 1, civil_second(kMin, 1, 1, 0, 0, 1)},
  };
  for (const Case& c : cases) {
    CAPTURE(Str(c.got));
    CAPTURE(Str(c.want));
    EXPECT(c.got == c.want);
  }
  // A saturated day must also lose the 23:59:59 of the largest civil second, or it would not equal
  // civil_day::max().
  EXPECT(civil_day::max() + 1 == civil_day::max());
  EXPECT(civil_day::min() - 1 == civil_day::min());
  EXPECT(detail::prev_weekday(civil_day::min(), weekday::monday) == civil_day::min());

  // Differences too large for 64 bits saturate; those that fit stay exact.
  EXPECT_EQ(max - min, kMax);
  EXPECT_EQ(min - max, kMin);
  EXPECT_EQ(max - civil_second(), kMax);
  EXPECT_EQ(civil_second() - max, kMin);
  EXPECT_EQ(civil_day::max() - civil_day::min(), kMax);
  EXPECT_EQ(civil_day::min() - civil_day::max(), kMin);
  EXPECT_EQ(max - (max - 5), 5);
  EXPECT_EQ((min + 5) - min, 5);
  const civil_second last_second = civil_second() + kMax;  // 292277026596-12-04 15:30:07
  EXPECT_EQ(last_second - civil_second(), kMax);
  EXPECT_EQ((civil_second() + kMin) - civil_second(), kMin);
  // The true difference is now 2^63. Adding the final 8 seconds to the total is what overflows,
  // and the result saturates to the value that last_second reached exactly.
  EXPECT_EQ((last_second + 1) - civil_second(), kMax);
}

TEST_CASE("Weekdays, previous weekdays and days of the year") {
  EXPECT(detail::get_weekday(civil_second(1970, 1, 1)) == weekday::thursday);
  EXPECT(detail::get_weekday(civil_second(2000, 1, 1)) == weekday::saturday);
  // Weekdays repeat every 400 years, since 146'097 is a multiple of 7. Year 0 therefore starts on
  // a Saturday like 2000, and the day before is a Friday.
  EXPECT(detail::get_weekday(civil_second(-1, 12, 31)) == weekday::friday);
  // 14 March 2024 is itself a Thursday, so asking for Thursday goes back a full week, Wednesday
  // one day and Friday six.
  EXPECT(detail::prev_weekday(civil_day(2024, 3, 14), weekday::thursday) == civil_day(2024, 3, 7));
  EXPECT(detail::prev_weekday(civil_day(2024, 3, 14), weekday::wednesday) ==
         civil_day(2024, 3, 13));
  EXPECT(detail::prev_weekday(civil_day(2024, 3, 14), weekday::friday) == civil_day(2024, 3, 8));
  EXPECT_EQ(detail::get_yearday(civil_second(2024, 12, 31)), 366);
  EXPECT_EQ(detail::get_yearday(civil_second(2100, 12, 31)), 365);
  EXPECT_EQ(detail::get_yearday(civil_second(2000, 3, 1)), 61);
}

TEST_CASE("Fixed-offset names") {
  struct Case {
    const char* name;
    bool ok;
    int32_t offset;
  };
  // Minutes and seconds may exceed 59: 99 * 60 + 99 = 6'039. The limit applies to the total, with
  // exactly 24 hours accepted and one second more refused.
  const Case cases[] = {
      {"UTC", true, 0},
      {"UTC0", true, 0},
      {"Fixed/UTC+00:99:99", true, 6'039},
      {"Fixed/UTC-05:30:00", true, -19'800},
      {"Fixed/UTC+24:00:00", true, 86'400},
      {"Fixed/UTC+24:00:01", false, 0},
      {"Fixed/UTC+05:30", false, 0},
      {"Fixed/UTC+05:3a:00", false, 0},
      {"Fixed/UTC*05:30:00", false, 0},
      {"Fixed/UTC+05-30:00", false, 0},
      {"Fixed/GMT+05:30:00", false, 0},
      {"", false, 0},
      {"utc", false, 0},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    // A marker value, to show that a refused name leaves the output untouched.
    int32_t offset = 12345;
    EXPECT_EQ(FixedOffsetFromName(c.name, &offset), c.ok);
    EXPECT_EQ(offset, c.ok ? c.offset : 12345);
  }
  struct Back {
    int32_t offset;
    const char* name;
    const char* abbr;
  };
  // Offsets beyond 24 hours either way fall back to UTC, so they do not survive a round trip.
  // Abbreviations drop trailing zero parts: +0530 has no seconds and -08 no minutes, but +000030
  // needs all three.
  const Back backs[] = {
      {0, "UTC", "UTC"},
      {86'401, "UTC", "UTC"},
      {-86'401, "UTC", "UTC"},
      {-1, "Fixed/UTC-00:00:01", "-000001"},
      {19'800, "Fixed/UTC+05:30:00", "+0530"},
      {-28'800, "Fixed/UTC-08:00:00", "-08"},
      {30, "Fixed/UTC+00:00:30", "+000030"},
      {86'400, "Fixed/UTC+24:00:00", "+24"},
  };
  for (const Back& b : backs) {
    EXPECT_EQ(FixedOffsetToName(b.offset), b.name);
    EXPECT_EQ(FixedOffsetToAbbr(b.offset), b.abbr);
  }
}

}  // namespace
}  // namespace tzdb
}  // namespace time_internal
}  // namespace core
