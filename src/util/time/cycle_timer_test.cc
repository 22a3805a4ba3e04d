/*
 * Checks the rates as multiples and reciprocals of cycles_per_second_, then against a real sleep
 * measured with the cycle clock.
 */
#include "util/time/cycle_timer.h"

#include <chrono>
#include <thread>

#include "core/base/internal/cycleclock.h"
#include "testing/test.h"

namespace {

TEST_CASE("CycleTimerRoot rates agree with each other and with the cycle clock") {
  CycleTimerRoot::Init();
  // A repeated call meets the same once-flag and computes nothing.
  CycleTimerRoot::Init();
  const double cps = CycleTimerRoot::cycles_per_second_;
  REQUIRE(cps > 0.0);
  EXPECT(CycleTimerRoot::seconds_per_cycle_ * cps == doctest::Approx(1.0));
  EXPECT(CycleTimerRoot::cycles_per_ms_ * 1e3 == doctest::Approx(cps));
  EXPECT(CycleTimerRoot::ms_per_cycle_ * cps == doctest::Approx(1e3));
  EXPECT(CycleTimerRoot::cycles_per_usec_ * 1e6 == doctest::Approx(cps));
  EXPECT(CycleTimerRoot::usec_per_cycle_ * cps == doctest::Approx(1e6));
  // Counted in the cycle clock's own units: 50 ms of cycles, measured loosely.
  const int64_t start = core::base_internal::CycleClock::Now();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const double ms = (core::base_internal::CycleClock::Now() - start) * CycleTimerRoot::ms_per_cycle_;
  // The floor of 40 tolerates a small disagreement between the two clocks, the ceiling of 5000 a
  // long delay in waking.
  EXPECT(ms >= 40.0);
  EXPECT(ms < 5000.0);
}

}  // namespace
