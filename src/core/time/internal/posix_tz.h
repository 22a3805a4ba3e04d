// POSIX TZ rule strings, as found in the footer of zone-information files: "EST5EDT,M3.2.0,M11.1.0",
// with the extensions of quoted abbreviations ("<+0530>-5:30") and rule times from -167 to 167
// hours. Offsets are stored as seconds east of UTC (the opposite of the string's sign).
// Thread-compatible; ParsePosixSpec allocates only the two abbreviations.
#ifndef CORE_TIME_INTERNAL_POSIX_TZ_H_
#define CORE_TIME_INTERNAL_POSIX_TZ_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace core {
namespace time_internal {
namespace tzdb {

// When daylight time starts or ends: a date in one of three forms and a local time of day.
struct PosixTransition {
  enum DateFormat { J, N, M };
  struct Date {
    struct NonLeapDay {
      int16_t day;  // day of a year without February 29, 1-365
    };
    struct Day {
      int16_t day;  // zero-based day of the year, 0-365
    };
    struct MonthWeekWeekday {
      int8_t month;    // 1-12
      int8_t week;     // 1-5, 5 meaning the last
      int8_t weekday;  // 0-6, 0 meaning sunday
    };
    DateFormat fmt;
    union {
      NonLeapDay j;
      Day n;
      MonthWeekWeekday m;
    };
  };
  struct Time {
    int32_t offset;  // seconds after 00:00 local time; may be negative or beyond a day
  };

  Date date;
  Time time;
};

struct PosixTimeZone {
  std::string std_abbr;
  int32_t std_offset;
  std::string dst_abbr;  // empty when there is no daylight time
  int32_t dst_offset;
  PosixTransition dst_start;  // in local standard time
  PosixTransition dst_end;    // in local daylight time
};

// Parses `spec` into `res`; false on any error, with `res` possibly partly written.
bool ParsePosixSpec(std::string_view spec, PosixTimeZone* res);

}  // namespace tzdb
}  // namespace time_internal
}  // namespace core

#endif  // CORE_TIME_INTERNAL_POSIX_TZ_H_
