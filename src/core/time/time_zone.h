// core::TimeZone: a copyable handle on a loaded time zone (UTC when default-constructed), with the
// civil breakdown of a core::Time in it and formatting.
//
// Zones are loaded once per name and never freed (see time/internal/time_zone.h), so handles
// and the abbreviation texts they return stay valid for the life of the process. Thread-safe.
#ifndef CORE_TIME_TIME_ZONE_H_
#define CORE_TIME_TIME_ZONE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "core/time/duration.h"
#include "core/time/internal/civil_time.h"
#include "core/time/internal/time_zone.h"
#include "core/time/time.h"

namespace core {

using CivilSecond = time_internal::tzdb::detail::civil_second;

class TimeZone {
 public:
  // UTC.
  TimeZone() = default;
  explicit TimeZone(time_internal::tzdb::time_zone tz) : tz_(tz) {}

  // A time broken down in this zone.
  struct CivilInfo {
    CivilSecond cs;
    Duration subsecond;     // in [0, 1 s), or an infinity for the infinite future and past
    int32_t offset;         // seconds east of UTC
    bool is_dst;
    const char* zone_abbr;  // owned by the zone
  };

  // The infinite future is the largest civil second with abbreviation "-00" and offset 0; the
  // infinite past the smallest.
  CivilInfo At(Time t) const;

  const std::string& name() const { return tz_.name(); }
  time_internal::tzdb::time_zone handle() const { return tz_; }

 private:
  time_internal::tzdb::time_zone tz_;
};

// Renders t in tz by a strftime-like format (see time/internal/time_zone_format.h for the
// conversions rendered without strftime). The infinite future and past render as
// "infinite-future" and "infinite-past" whatever the format.
std::string FormatTime(std::string_view format, Time t, TimeZone tz);

}  // namespace core

#endif  // CORE_TIME_TIME_ZONE_H_
