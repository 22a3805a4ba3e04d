/*
 * Defines the clock's source pointer and rates; the 0.5 matches Now()'s one-bit shift, so 3e9 raw
 * ticks count as 1.5e9.
 */
#include "core/base/internal/cycleclock.h"

#include "core/base/internal/sysinfo.h"

namespace core {
namespace base_internal {

std::atomic<CycleClockSourceFunc> CycleClock::cycle_clock_source_{nullptr};

double UnscaledCycleClock::Frequency() { return NominalCPUFrequency(); }

double CycleClock::Frequency() { return UnscaledCycleClock::Frequency() * 0.5; }

}  // namespace base_internal
}  // namespace core
