/*
 * Derives six rates from one counter frequency, once per process; until Init() has run they read
 * 0.
 */
#include "util/time/cycle_timer.h"

#include "core/base/internal/call_once.h"
#include "core/base/internal/unscaledcycleclock.h"
#include "core/log/check.h"

namespace {

// The cycle counter runs at half the time-stamp counter's rate.
constexpr double kCounterScale = 0.5;
core::once_flag g_cycle_timer_once;

}  // namespace

double CycleTimerRoot::cycles_per_second_ = 0;
double CycleTimerRoot::seconds_per_cycle_ = 0;
double CycleTimerRoot::cycles_per_ms_ = 0;
double CycleTimerRoot::ms_per_cycle_ = 0;
double CycleTimerRoot::cycles_per_usec_ = 0;
double CycleTimerRoot::usec_per_cycle_ = 0;

void CycleTimerRoot::Init() { core::call_once(g_cycle_timer_once, &CycleTimerRoot::ProtectedInit); }

void CycleTimerRoot::ProtectedInit() {
  const double cps = core::base_internal::UnscaledCycleClock::Frequency() * kCounterScale;
  // Reciprocals follow, so a zero frequency must stop here instead of yielding infinite rates.
  CHECK(cps > 0.0);
  // With a frequency of 3e9, cps is 1.5e9, which gives 1500 cycles per microsecond and about
  // 6.7e-7 ms per cycle.
  cycles_per_second_ = cps;
  seconds_per_cycle_ = 1.0 / cps;
  cycles_per_ms_ = cps / 1e3;
  ms_per_cycle_ = 1e3 / cps;
  cycles_per_usec_ = cps / 1e6;
  usec_per_cycle_ = 1e6 / cps;
}
