/*
 * Provides one real-time clock for the whole process, created on first use and backed by the core
 * library's time, sleep and mutex calls.
 */
#include "util/time/clock.h"

#include "core/base/internal/call_once.h"
#include "core/base/internal/platform_hooks.h"
#include "core/log/log.h"
#include "core/time/clock.h"

namespace util {
namespace {

class RealTimeClock final : public Clock {
 public:
  ~RealTimeClock() override { LOG(FATAL) << "RealTimeClock should never be destroyed"; }

  core::Time TimeNow() override { return core::Now(); }
  void Sleep(core::Duration d) override { CoreInternalSleepFor(d); }
  void SleepUntil(core::Time deadline) override {
    // A deadline already reached leaves zero or less, and the call returns without sleeping.
    const core::Duration left = deadline - core::Now();
    if (left > core::ZeroDuration()) CoreInternalSleepFor(left);
  }
  bool AwaitWithDeadline(core::Mutex* mu, const core::Condition& cond,
                         core::Time deadline) override {
    return mu->AwaitWithDeadline(cond, deadline);
  }
};

core::once_flag g_real_clock_once;
RealTimeClock* g_real_clock = nullptr;

}  // namespace

Clock* Clock::RealClock() {
  // call_once lets concurrent first callers share one object, which is never deleted because its
  // destructor is fatal.
  core::call_once(g_real_clock_once, [] { g_real_clock = new RealTimeClock; });
  return g_real_clock;
}

}  // namespace util
