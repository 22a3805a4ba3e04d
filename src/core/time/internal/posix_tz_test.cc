/*
 * Exercises ParsePosixSpec from both sides. The first case parses a series of valid strings into
 * one shared PosixTimeZone and compares the decoded fields, so each parse has to overwrite what
 * the one before it left there. The second runs a table of malformed strings, each of which must
 * return false.
 */
#include "core/time/internal/posix_tz.h"

#include <string>

#include "testing/test.h"

namespace core {
namespace time_internal {
namespace tzdb {
namespace {

TEST_CASE("ParsePosixSpec reads offsets east of UTC and both rule forms") {
  PosixTimeZone tz;
  REQUIRE(ParsePosixSpec("EST5EDT,M3.2.0,M11.1.0", &tz));
  EXPECT_EQ(tz.std_abbr, "EST");
  EXPECT_EQ(tz.std_offset, -18'000);
  EXPECT_EQ(tz.dst_abbr, "EDT");
  // EDT carries no offset of its own, so it gets standard time plus one hour: -18'000 + 3'600 =
  // -14'400.
  EXPECT_EQ(tz.dst_offset, -14'400);
  EXPECT_EQ(tz.dst_start.date.fmt, PosixTransition::M);
  EXPECT_EQ(tz.dst_start.date.m.month, 3);
  EXPECT_EQ(tz.dst_start.date.m.week, 2);
  EXPECT_EQ(tz.dst_start.date.m.weekday, 0);
  // A rule without a "/time" part takes effect at 02:00, or 7'200 seconds.
  EXPECT_EQ(tz.dst_start.time.offset, 7'200);
  EXPECT_EQ(tz.dst_end.date.m.month, 11);
  EXPECT_EQ(tz.dst_end.date.m.week, 1);
  EXPECT_EQ(tz.dst_end.time.offset, 7'200);

  REQUIRE(ParsePosixSpec("<+0530>-5:30", &tz));
  EXPECT_EQ(tz.std_abbr, "+0530");
  EXPECT_EQ(tz.std_offset, 19'800);
  // The previous parse left "EDT" here, so this also shows that a spec without daylight time
  // clears the old name.
  EXPECT_EQ(tz.dst_abbr, "");

  // Negative rule times count back from midnight: "/-2" means 22:00 on the day before the rule's
  // date.
  REQUIRE(ParsePosixSpec("<-03>3<-02>,M3.5.0/-2,M10.5.0/-1", &tz));
  EXPECT_EQ(tz.std_abbr, "-03");
  EXPECT_EQ(tz.dst_abbr, "-02");
  EXPECT_EQ(tz.dst_offset, -7'200);
  EXPECT_EQ(tz.dst_start.time.offset, -7'200);
  EXPECT_EQ(tz.dst_end.time.offset, -3'600);

  // Times beyond 24 hours run into the next day: 26 * 3'600 + 30 * 60 = 95'400, or 02:30 a day
  // later.
  REQUIRE(ParsePosixSpec("EST5EDT,M3.2.0/26:30,M11.1.0", &tz));
  EXPECT_EQ(tz.dst_start.time.offset, 95'400);

  // An explicit daylight offset may lie below the standard one; the one-hour default would have
  // given 7'200 instead of 0.
  REQUIRE(ParsePosixSpec("IST-1GMT0,M10.5.0,M3.5.0/1", &tz));
  EXPECT_EQ(tz.std_offset, 3'600);
  EXPECT_EQ(tz.dst_offset, 0);

  // The 167-hour limit applies to the hour field, so minutes and seconds may still follow it, and
  // the minus sign covers all three parts.
  REQUIRE(ParsePosixSpec("XXX3:15:30YYY,J60/167,0/-167:59:59", &tz));
  EXPECT_EQ(tz.std_offset, -(3 * 3'600 + 15 * 60 + 30));
  EXPECT_EQ(tz.dst_offset, tz.std_offset + 3'600);
  EXPECT_EQ(tz.dst_start.date.fmt, PosixTransition::J);
  EXPECT_EQ(tz.dst_start.date.j.day, 60);
  EXPECT_EQ(tz.dst_start.time.offset, 167 * 3'600);
  EXPECT_EQ(tz.dst_end.date.fmt, PosixTransition::N);
  EXPECT_EQ(tz.dst_end.date.n.day, 0);
  EXPECT_EQ(tz.dst_end.time.offset, -(167 * 3'600 + 59 * 60 + 59));

  // The quoted form has no minimum length, unlike the bare "ES5" rejected below.
  REQUIRE(ParsePosixSpec("<>0", &tz));
  EXPECT_EQ(tz.std_abbr, "");
}

TEST_CASE("ParsePosixSpec rejects malformed rules") {
  const char* const bad[] = {
      "EST5EDT",                    // daylight name without rules
      "ES5",                        // abbreviation too short
      ":America",                   // a leading colon
      "EST5EDT,M3,M11",             // incomplete month form
      "EST5EDT,M3.2.0,M11.1.0x",    // trailing text
      "EST5EDT,M3.2.0/168,M11.1.0", // rule time beyond 167 hours
      "EST25",                      // offset beyond 24 hours
      "EST5:60",                    // minutes out of range
      "EST5EDT,M13.1.0,M11.1.0",    // month 13
      "EST5EDT,M3.6.0,M11.1.0",     // week 6
      "EST5EDT,M3.2.7,M11.1.0",     // weekday 7
      "EST5EDT,J0,J365",            // J form starts at 1
      "EST5EDT,366,J365",           // zero-based day beyond 365
      "EST5EDT,M3.2.0",             // one rule only
      "<EST5",                      // unterminated quoted name
      "EST",                        // no offset
      "EST99999999999",             // number overflow
      "",
  };
  for (const char* spec : bad) {
    CAPTURE(std::string(spec));
    // Declared afresh for each string and not inspected after the call, since a failed parse may
    // leave it partly written.
    PosixTimeZone tz;
    EXPECT_FALSE(ParsePosixSpec(spec, &tz));
  }
}

}  // namespace
}  // namespace tzdb
}  // namespace time_internal
}  // namespace core
