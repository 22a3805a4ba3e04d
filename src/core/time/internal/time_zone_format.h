// Rendering a time point in a zone by a strftime-like format.
//
// The numeric, zone and extended conversions (%Y %m %d %e %U %u %W %w %H %M %S %z %Z %s %%, %:z,
// %::z, %:::z, %Ez, %E*z, %ET, %E*S, %E*f, %E#S, %E#f, %E4Y) are rendered here from the zone's
// own lookup, with 64-bit years and without strftime; every other run of the format goes to the
// C library's strftime. Thread-safe; allocates only the result.
#ifndef CORE_TIME_INTERNAL_TIME_ZONE_FORMAT_H_
#define CORE_TIME_INTERNAL_TIME_ZONE_FORMAT_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "core/time/internal/time_zone.h"

namespace core {
namespace time_internal {
namespace tzdb {
namespace detail {

// `fs` is the sub-second part in femtoseconds, 0 to 10^15 - 1.
std::string format(std::string_view format, seconds_t tp, int64_t fs, const time_zone& tz);

}  // namespace detail
}  // namespace tzdb
}  // namespace time_internal
}  // namespace core

#endif  // CORE_TIME_INTERNAL_TIME_ZONE_FORMAT_H_
