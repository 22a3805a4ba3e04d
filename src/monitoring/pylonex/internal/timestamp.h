// The registry's clock: every timestamp of the registry is microseconds since the Unix epoch,
// truncated to whole milliseconds under --pylonex_millisecond_timestamps. Thread-safe: readers
// take the clock mutex shared and never wait on each other.
#ifndef MONITORING_PYLONEX_INTERNAL_TIMESTAMP_H_
#define MONITORING_PYLONEX_INTERNAL_TIMESTAMP_H_

#include <cstdint>

#include "core/flags/flag.h"
#include "util/time/clock.h"

CORE_DECLARE_FLAG(bool, pylonex_millisecond_timestamps);

namespace monitoring {
namespace pylonex {
namespace internal {

int64_t GetCurrentTimestamp();
// The clock that overrides the system clock, or null (nothing installs one).
util::Clock* GetClock();
// When the registry considers the process born; set by the "pylonex_constants" module.
int64_t BirthTimestamp();

}  // namespace internal
}  // namespace pylonex
}  // namespace monitoring

#endif  // MONITORING_PYLONEX_INTERNAL_TIMESTAMP_H_
