// The raw time-stamp counter and its nominal frequency.
#ifndef CORE_BASE_INTERNAL_UNSCALEDCYCLECLOCK_H_
#define CORE_BASE_INTERNAL_UNSCALEDCYCLECLOCK_H_

#include <cstdint>

namespace core {
namespace base_internal {

class UnscaledCycleClock {
 public:
  // The 64-bit time-stamp counter.
  static int64_t Now() {
    uint32_t low, high;
    __asm__ volatile("rdtsc" : "=a"(low), "=d"(high));
    return static_cast<int64_t>((static_cast<uint64_t>(high) << 32) | low);
  }

  // Counter ticks per second; the same as NominalCPUFrequency.
  static double Frequency();
};

}  // namespace base_internal
}  // namespace core

#endif  // CORE_BASE_INTERNAL_UNSCALEDCYCLECLOCK_H_
