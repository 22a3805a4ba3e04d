/*
 * Provides the waiting and per-thread helpers that a mutex slow path needs. Back-off settings are
 * chosen once, on first use, from the processor count, and MutexDelay turns them into a cycle of
 * busy retries, one yield and one sleep. The remaining helpers find the calling thread's queue
 * record and switch rescheduling off for a scope.
 */
#include "core/synchronization/internal/mutex_internal.h"

#include <algorithm>

#include "core/base/attributes.h"
#include "core/base/internal/call_once.h"
#include "core/base/internal/create_thread_identity.h"
#include "core/base/internal/platform_hooks.h"
#include "core/base/internal/sysinfo.h"
#include "core/time/clock.h"
#include "core/time/duration.h"

namespace core {

using base_internal::PerThreadSynch;
using base_internal::ThreadIdentity;
using synchronization_internal::kAggressive;
using synchronization_internal::kGentle;

namespace {

// Spin and sleep settings, chosen once from the number of processors.
struct MutexGlobals {
  once_flag once;
  int spin_attempts = 0;
  int32_t spins_before_yield[2] = {};  // by DelayMode
  Duration sleep_time;
};

constexpr int kSpinAttemptsMultiprocessor = 1500;
constexpr int32_t kSpinsBeforeYieldAggressive = 5000;
constexpr int32_t kSpinsBeforeYieldGentle = 250;
constexpr Duration kMinSleepTime = Microseconds(10);
constexpr Duration kMaxSleepTime = Milliseconds(1);
constexpr int kYieldsPerSleepOnUniprocessor = 5;

CORE_CONST_INIT MutexGlobals globals;

// Time one yield takes; on a uniprocessor a waiter sleeps about as long as five of them.
Duration MeasureYieldTime() {
  const Time start = Now();
  CoreInternalMutexYield();
  return Now() - start;
}

const MutexGlobals& GetMutexGlobals() {
  // All readers go through this call, so the plain fields are filled in before anyone uses them
  // and are not written afterwards.
  base_internal::LowLevelCallOnce(&globals.once, [] {
    if (base_internal::NumCPUs() > 1) {
      globals.spin_attempts = kSpinAttemptsMultiprocessor;
      globals.spins_before_yield[kAggressive] = kSpinsBeforeYieldAggressive;
      globals.spins_before_yield[kGentle] = kSpinsBeforeYieldGentle;
      globals.sleep_time = kMinSleepTime;
    } else {
      globals.spin_attempts = 0;
      globals.spins_before_yield[kAggressive] = 0;
      globals.spins_before_yield[kGentle] = 0;
      // A yield of 1 us gives 5 us, raised to 10 us; 50 us gives 250 us; 400 us gives 2 ms, cut to
      // 1 ms.
      globals.sleep_time = std::clamp(kYieldsPerSleepOnUniprocessor * MeasureYieldTime(),
                                      kMinSleepTime, kMaxSleepTime);
    }
  });
  return globals;
}

// Sets the rescheduling-disabled depth to 0 for its scope, so that the thread may be switched
// away while it yields or sleeps, and restores it afterwards.
class ScopedEnableRescheduling {
 public:
  // A thread without an identity has no depth to change, so both constructor and destructor then
  // do nothing.
  ScopedEnableRescheduling() : identity_(base_internal::CurrentThreadIdentityIfPresent()) {
    if (identity_ != nullptr) {
      saved_depth_ = identity_->scheduling_disabled_depth;
      identity_->scheduling_disabled_depth = 0;
    }
  }
  ~ScopedEnableRescheduling() {
    if (identity_ != nullptr) identity_->scheduling_disabled_depth = saved_depth_;
  }

 private:
  ThreadIdentity* const identity_;
  int32_t saved_depth_ = 0;
};


}  // namespace

namespace synchronization_internal {

// The caller passes back the returned value on its next attempt. In aggressive mode on a
// multiprocessor, 0 to 4999 return at once, 5000 yields and returns 5001, and 5001 sleeps 10 us
// and restarts at 0. On a uniprocessor the limit is 0, so calls alternate between yielding and
// sleeping.
int32_t MutexDelay(int32_t c, DelayMode mode) {
  const MutexGlobals& g = GetMutexGlobals();
  const int32_t limit = g.spins_before_yield[mode];
  if (c < limit) return c + 1;  // busy retry
  // Created only after the busy path has returned, so plain retries skip it. It stays in force
  // through either the yield or the sleep below.
  ScopedEnableRescheduling enable_rescheduling;
  if (c == limit) {
    CoreInternalMutexYield();
    return c + 1;
  }
  CoreInternalSleepFor(g.sleep_time);
  return 0;
}

// A thread's first call may create its identity. The record is a member of that identity, so the
// pointer is valid only as long as the identity is.
PerThreadSynch* CurrentPerThreadSynch() {
  ThreadIdentity* identity = base_internal::CurrentThreadIdentityIfPresent();
  if (identity == nullptr) identity = CreateThreadIdentity();
  return &identity->synch;
}

ScopedDisableRescheduling::ScopedDisableRescheduling()
    : disabled_(base_internal::SchedulingGuardDisableRescheduling()) {}

// Hands back what the disabling call returned, so the guard can match this call to the earlier
// one.
ScopedDisableRescheduling::~ScopedDisableRescheduling() {
  base_internal::SchedulingGuardEnableRescheduling(disabled_);
}

// Gives 1500 with several processors and 0 with one, where spinning would only keep the lock
// holder from running.
int MutexSpinAttempts() { return GetMutexGlobals().spin_attempts; }

}  // namespace synchronization_internal

}  // namespace core
