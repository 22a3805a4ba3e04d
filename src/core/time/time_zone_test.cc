/*
 * Checks the civil breakdown of times in a zone and their rendering as text. Most expectations are
 * fixed strings for one sample instant, seen through UTC, Paris and fixed-offset zones. Where the
 * result belongs to the C library, the expected text comes from strftime itself, either for a year
 * outside the int range or for many pseudo-random instants in UTC. Other cases cover the
 * infinities, NUL bytes in the format and years of unusual length.
 */
#include "core/time/time_zone.h"

#include <time.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "core/time/internal/time_zone.h"
#include "testing/test.h"

namespace core {
namespace {

using time_internal::tzdb::time_zone;

// Turns a weekday counted from Monday as 0 into tm_wday's count from Sunday: Monday 0 becomes 1,
// and Sunday 6 wraps to 0.
int ToSundayWeekday(const CivilSecond& cs) {
  return (static_cast<int>(time_internal::tzdb::detail::get_weekday(cs)) + 1) % 7;
}

TimeZone Load(const char* name) {
  time_zone tz;
  REQUIRE(time_zone::Impl::LoadTimeZone(name, &tz));
  return TimeZone(tz);
}

// 2024-03-09 14:05:06 at +01:00 is 13:05:06 UTC.
const Time kSample = FromUnixSeconds(1'709'989'506);

TEST_CASE("TimeZone::At breaks times down, with fixed results at the infinities") {
  const TimeZone paris = Load("Europe/Paris");
  const TimeZone::CivilInfo ci = paris.At(kSample + Milliseconds(250));
  EXPECT(ci.cs == CivilSecond(2024, 3, 9, 14, 5, 6));
  EXPECT_EQ(ci.subsecond, Milliseconds(250));
  EXPECT_EQ(ci.offset, 3'600);
  EXPECT_FALSE(ci.is_dst);
  EXPECT_EQ(std::string(ci.zone_abbr), "CET");

  // The time falls in the second before the epoch, so the fraction is counted forward from
  // 23:59:59 and stays positive.
  const TimeZone::CivilInfo before = TimeZone().At(UnixEpoch() - Nanoseconds(1));
  EXPECT(before.cs == CivilSecond(1969, 12, 31, 23, 59, 59));
  EXPECT_EQ(before.subsecond, Nanoseconds(999'999'999));

  // The zone must not matter at the infinities: even the +05:30 zone reports offset 0 and the same
  // civil second as UTC.
  for (const TimeZone& tz : {paris, TimeZone(), Load("Fixed/UTC+05:30:00")}) {
    const TimeZone::CivilInfo future = tz.At(InfiniteFuture());
    EXPECT(future.cs == CivilSecond::max());
    EXPECT_EQ(future.subsecond, InfiniteDuration());
    EXPECT_EQ(future.offset, 0);
    EXPECT_EQ(std::string(future.zone_abbr), "-00");
    const TimeZone::CivilInfo past = tz.At(InfinitePast());
    EXPECT(past.cs == CivilSecond::min());
    EXPECT_EQ(past.subsecond, -InfiniteDuration());
    EXPECT_EQ(std::string(past.zone_abbr), "-00");
  }
}

TEST_CASE("FormatTime conversions") {
  const TimeZone paris = Load("Europe/Paris");
  const TimeZone plus_one = Load("Fixed/UTC+01:00:00");
  // An offset below one minute separates the forms: those without seconds drop the 30 s and print
  // a plus sign, while those with seconds keep -00:00:30.
  const TimeZone minus_30s = Load("Fixed/UTC-00:00:30");
  const TimeZone plus_0530 = Load("Fixed/UTC+05:30:00");
  // With nonzero seconds, %:::z has to print every field. It stops at the last nonzero one, giving
  // +01, +05:30 and +05:30:15 for the three zones east of UTC.
  const TimeZone plus_0530_15 = Load("Fixed/UTC+05:30:15");
  const TimeZone utc;
  // 06.999999 s: fractions truncate.
  const Time seconds_6_999999 = kSample + Microseconds(999'999);
  struct Case {
    const char* format;
    Time t;
    TimeZone tz;
    const char* want;
  };
  // A fraction with * drops trailing zeros, so 250 ms prints as .25 and a whole second has no
  // point, though %E*f alone still prints one 0. A numeric width is capped at 18 digits, as %E20f
  // shows with 1.25 ns. A lone % at the end is kept as text. The sample is a Saturday, so 24 hours
  // later is Sunday, 7 for %u but 0 for %w. Second 1,709,596,800 is midnight on 5 March, a
  // one-digit day that %e pads with a space and %d with a zero.
  const Case cases[] = {
      {"%Y-%m-%d%ET%H:%M:%E*S%Ez", kSample + Milliseconds(250), plus_one,
       "2024-03-09T14:05:06.25+01:00"},
      {"%Y-%m-%d%ET%H:%M:%E*S%Ez", kSample, plus_one, "2024-03-09T14:05:06+01:00"},
      {"%Y%m%d-%H%M%S.", kSample, paris, "20240309-140506."},
      {"%Z (currently UTC %Ez)", kSample, paris, "CET (currently UTC +01:00)"},
      {"%a %b %d %H:%M:%S %Y", kSample, paris, "Sat Mar 09 14:05:06 2024"},
      {"%E3S", seconds_6_999999, utc, "06.999"},
      {"%E0S", seconds_6_999999, utc, "06"},
      {"%E6f", seconds_6_999999, utc, "999999"},
      {"%E20f", kSample + Nanoseconds(1) + Nanoseconds(1) / 4, utc, "000000001250000000"},
      {"%E18S", kSample + Nanoseconds(1), utc, "06.000000001000000000"},
      {"%E0f|", kSample, utc, "|"},
      {"%E*f", kSample, utc, "0"},
      {"%E*f", kSample + Nanoseconds(1) / 4, utc, "00000000025"},
      {"%E*S", kSample + Microseconds(10), utc, "06.00001"},
      {"%z", kSample, minus_30s, "+0000"},
      {"%:z", kSample, minus_30s, "+00:00"},
      {"%::z", kSample, minus_30s, "-00:00:30"},
      {"%E*z", kSample, minus_30s, "-00:00:30"},
      {"%:::z", kSample, minus_30s, "-00:00:30"},
      {"%:::z", kSample, plus_0530, "+05:30"},
      {"%:::z", kSample, plus_one, "+01"},
      {"%:::z", kSample, plus_0530_15, "+05:30:15"},
      {"%z", kSample, plus_0530, "+0530"},
      {"%Z", kSample, plus_0530, "+0530"},
      {"%%Y", kSample, utc, "%Y"},
      {"%%%Y", kSample, utc, "%2024"},
      {"100%", kSample, utc, "100%"},
      {"%Y%", kSample, utc, "2024%"},
      {"%e", FromUnixSeconds(1'709'596'800), utc, " 5"},
      {"%d", FromUnixSeconds(1'709'596'800), utc, "05"},
      {"%s", UnixEpoch() - Seconds(5), utc, "-5"},
      {"%s", kSample, paris, "1709989506"},
      {"%u %w", kSample + Hours(24), utc, "7 0"},
      {"%u %w", kSample + Hours(48), utc, "1 1"},
      {"%ET", kSample, utc, "T"},
      {"%j|%p", kSample, utc, "069|PM"},
      {"%Ex", kSample, utc, "03/09/24"},
      // Zone conversions with a flag or modifier go to strftime, and still show the zone's.
      {"%^Z|%Oz|%_z", kSample, paris, "CET|+0100|+ 100"},
      {"%#Z %Oz", kSample, plus_0530, "+0530 +0530"},
      {"", kSample, utc, ""},
  };
  for (const Case& c : cases) {
    CAPTURE(std::string(c.format));
    EXPECT_EQ(FormatTime(c.format, c.t, c.tz), c.want);
  }
  // A finite time with an empty format gives empty text, but an infinity ignores the format and
  // still prints its name.
  EXPECT_EQ(FormatTime("%Y-%m-%d", InfinitePast(), utc), "infinite-past");
  EXPECT_EQ(FormatTime("", InfiniteFuture(), paris), "infinite-future");
}

// strftime stops at a NUL: the text it renders goes to it in the pieces between NULs.
TEST_CASE("FormatTime keeps the NULs of text rendered by strftime") {
  // The length is passed because construction from a bare literal would end at the first NUL.
  const std::string format("%a\0%b|%Y\0%j", 11);
  // The literal is split before 069 because \0 followed by those digits would be read as the octal
  // escape \006 and a 9.
  EXPECT_EQ(FormatTime(format, kSample, TimeZone()), std::string("Sat\0Mar|2024\0" "069", 16));
  // NULs at the start, at the end and side by side leave empty pieces between them, and each NUL
  // must still appear in the output.
  const std::string nul_first("\0%a\0\0", 5);
  EXPECT_EQ(FormatTime(nul_first, kSample, TimeZone()), std::string("\0Sat\0\0", 6));
}

TEST_CASE("FormatTime prints years beyond four digits and beyond the int range") {
  const TimeZone utc;
  // A default CivilSecond is the Unix epoch, so the difference is the Unix time of that civil
  // second in UTC.
  const Time y10000 = FromUnixSeconds((CivilSecond(10000, 1, 1) - CivilSecond()));
  EXPECT_EQ(FormatTime("%Y", y10000, utc), "10000");
  const Time y_minus5 = FromUnixSeconds((CivilSecond(-5, 6, 1) - CivilSecond()));
  // The width of 4 includes the minus sign: year -5 becomes -005, while year 5 becomes 0005.
  EXPECT_EQ(FormatTime("%E4Y", y_minus5, utc), "-005");
  EXPECT_EQ(FormatTime("%Y", y_minus5, utc), "-5");
  const Time y_minus1 = FromUnixSeconds((CivilSecond(-1, 6, 1) - CivilSecond()));
  EXPECT_EQ(FormatTime("%E4Y", y_minus1, utc), "-001");
  const Time y5 = FromUnixSeconds((CivilSecond(5, 6, 1) - CivilSecond()));
  EXPECT_EQ(FormatTime("%E4Y", y5, utc), "0005");
  // tm_year clamps to the int range for what strftime renders; %Y does not.
  const int64_t big_year = int64_t{3'000'000'000};
  const Time far = FromUnixSeconds(CivilSecond(big_year, 1, 1) - CivilSecond());
  EXPECT_EQ(FormatTime("%Y", far, utc), "3000000000");
  struct tm clamped = {};
  // Year 3,000,000,000 less 1900 is above the largest int, 2,147,483,647, so this is the tm_year
  // that strftime must have been given.
  clamped.tm_year = std::numeric_limits<int>::max();
  clamped.tm_mday = 1;
  clamped.tm_wday = ToSundayWeekday(CivilSecond(big_year, 1, 1));
  char want[64];
  for (const char* conversion : {"%C", "%y"}) {
    REQUIRE(strftime(want, sizeof(want), conversion, &clamped) > 0);
    EXPECT_EQ(FormatTime(conversion, far, utc), want);
  }
  // The smallest int64_t second is a finite time, so it prints a real year, one far below the int
  // range, and not the text for the infinite past.
  EXPECT_EQ(FormatTime("%Y", FromUnixSeconds(std::numeric_limits<int64_t>::min()), utc),
            "-292277022657");
}

// The conversions rendered without strftime agree with strftime wherever both apply. strftime's %s
// takes the broken-down time for a local time of the process's zone (TZ, else /etc/localtime), so
// %s is checked against the instant itself.
TEST_CASE("FormatTime agrees with strftime in UTC") {
  const char* const kFormat = "%Y-%m-%d %H:%M:%S %e %U %W %u %w %z %j %a %b";
  // The fixed seed gives the same instants on every run, so a failure can be repeated.
  std::mt19937_64 rng(11);
  // The offset and modulus below cover 3,652,059 whole days, from the first second of year 1 to
  // the last of year 9999.
  for (int i = 0; i < 50'000; ++i) {
    // Years 1 to 9999.
    const int64_t t = -62'135'596'800 + static_cast<int64_t>(rng() % 315'537'897'600ULL);
    const time_t tt = t;
    struct tm tm;
    gmtime_r(&tt, &tm);
    // The C library pads %Y below year 1000; we print the year as it is.
    if (tm.tm_year + 1900 < 1000) continue;
    char want[256];
    strftime(want, sizeof(want), kFormat, &tm);
    CAPTURE(t);
    REQUIRE_EQ(FormatTime(kFormat, FromUnixSeconds(t), TimeZone()), std::string(want));
    REQUIRE_EQ(FormatTime("%s", FromUnixSeconds(t), TimeZone()), std::to_string(t));
  }
}

}  // namespace
}  // namespace core
