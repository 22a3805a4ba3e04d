/*
 * Gives the core library its blocking primitives, as C-linkage hooks working on the calling or
 * target thread's identity. A semaphore wait takes one of three paths, tried in a fixed order: the
 * thread's scheduler if it is bound to a schedulable, a switch-to wait if that is in use, and
 * otherwise a futex. Post tests the same conditions in the same order, because a post sent down
 * another path would not reach the waiter. The futex and switch-to paths share one count word in
 * the identity's waiter storage, which Init must set up before either is used.
 */
#include "thread/core_hooks.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <new>

#include "core/base/internal/create_thread_identity.h"
#include "core/base/internal/errno_saver.h"
#include "core/base/internal/malloc_extension.h"
#include "core/base/internal/platform_hooks.h"
#include "core/base/internal/raw_logging.h"
#include "core/base/internal/spinlock.h"
#include "core/synchronization/internal/futex_waiter.h"
#include "dunmerrick/api/base/signal_safe_io.h"
#include "dunmerrick/api/base/switchto.h"
#include "thread/scheduling/domain.h"
#include "thread/scheduling/downcalls.h"

// Anchor named by the library's link options so that this object is always linked.
extern "C" {
int VornelThreadCoreHooksLinked = 0;
}

namespace thread {
namespace internal {

namespace {

using core::base_internal::ThreadIdentity;
using core::synchronization_internal::FutexWaiter;
using core::synchronization_internal::KernelTimeout;
using dunmerrick::api::base::SwitchTo;

std::atomic<int> switchto_mode{kSwitchToUndecided};

// The caller's switch-to target, fetched once per thread.
thread_local SwitchTo::DestinationTarget cached_target = 0;
// Kept apart from the target so that no target value has to stand for "not fetched yet".
thread_local bool have_cached_target = false;

// Sleeps shorter than this do not open a blocking region.
constexpr core::Duration kMinBlockingSleep = core::Microseconds(5);
// FUTEX_WAKE takes the number of waiters to wake as an int, so the largest int wakes them all.
constexpr int kFutexWakeAll = std::numeric_limits<int32_t>::max();

// Thins the log of a spinning loop to one line at each power of ten, with nothing after 100000.
bool IsSpinReportCount(int count) {
  return count == 100 || count == 1000 || count == 10000 || count == 100000;
}

SwitchTo::DestinationTarget CurrentTarget() {
  if (!have_cached_target) {
    cached_target = SwitchTo::GetDestinationTarget();
    have_cached_target = true;
  }
  return cached_target;
}

// The load is atomic but takes no lock, so the answer can be out of date for another thread's
// identity; Post looks again under schedulable_lock before it uses the pointer.
base::scheduling::Schedulable* BoundSchedulable(ThreadIdentity* identity) {
  return static_cast<base::scheduling::Schedulable*>(
      __atomic_load_n(&identity->schedulable, __ATOMIC_RELAXED));
}

// An untimed switch-to wait, consuming one resume.
void ParkUntilResumed() {
  int64_t answer;
  // A signal ends the wait without a resume, so the wait is repeated; returning would report a
  // post that did not happen.
  do {
    answer = SwitchTo::Call(SwitchTo::kWait, 0, SwitchTo::kDefaultWaitFlags, 0);
  } while (answer == -EINTR);
  if (answer < 0) RAW_LOG(FATAL, "SwitchTo failed with error %d\n", static_cast<int>(-answer));
}

// Returns true if a post was consumed and false on timeout. The count goes from 1 to 0 when a post
// was pending, and from 0 to -1 when the thread has to park. A poster that finds -1 raises it to 0
// and owes exactly one resume.
bool SwitchToWait(ThreadIdentity* identity, KernelTimeout t) {
  PerThreadSemState* state = SemState(identity);
  // Must be stored before the count can reach -1: a poster that sees -1 reads the target at once,
  // and the count's acquire-release ordering makes the store visible to it.
  state->target = CurrentTarget();
  if (state->count.fetch_sub(1, std::memory_order_acq_rel) > 0) return true;  // a post was pending
  // Records that the thread was marked idle, so that the wait hook marks it busy again after
  // waking.
  identity->idle.store(true, std::memory_order_relaxed);
  core::base_internal::CallMarkThreadIdle();
  if (!t.has_timeout()) {
    ParkUntilResumed();
    return true;
  }
  const int64_t answer = SwitchTo::WaitUntil(t);
  if (answer == 0) return true;
  if (answer != -ETIMEDOUT) {
    RAW_LOG(FATAL, "SwitchTo failed with error %d\n", static_cast<int>(-answer));
  }
  // Withdraws the parked state after a timeout. If the count is still -1, no poster has come and
  // it returns to 0. If the exchange fails, a poster has already raised it; leaving its resume
  // unconsumed would end some later wait early.
  int32_t parked = -1;
  if (state->count.compare_exchange_strong(parked, 0, std::memory_order_acq_rel)) return false;
  // A poster saw the parked state and its resume is on the way: consume it.
  ParkUntilResumed();
  return true;
}

// Potentially blocking region for the spin-lock wait in cooperative mode, or the raised
// scheduling-disabled depth in kernel-only mode.
class SpinLockWaitScope {
 public:
  // Does nothing for a thread without an identity. Otherwise it takes exactly one of the two
  // actions, and the destructor undoes only what was really done: a region that was refused leaves
  // region_ false.
  explicit SpinLockWaitScope(core::base_internal::SchedulingMode mode) {
    ThreadIdentity* identity = core::base_internal::CurrentThreadIdentityIfPresent();
    if (identity == nullptr) return;
    if (mode == core::base_internal::kCooperativeAndKernel) {
      region_ = base::scheduling::scheduling_internal::StartBlockingRegion();
    } else {
      raised_ = identity;
      // While the depth is raised, CoreInternalMutexYield on this thread also keeps away from the
      // scheduler and uses sched_yield.
      ++identity->scheduling_disabled_depth;
    }
  }
  ~SpinLockWaitScope() {
    if (region_) base::scheduling::scheduling_internal::FinishBlockingRegion();
    if (raised_ != nullptr) --raised_->scheduling_disabled_depth;
  }
  SpinLockWaitScope(const SpinLockWaitScope&) = delete;
  SpinLockWaitScope& operator=(const SpinLockWaitScope&) = delete;

 private:
  bool region_ = false;
  ThreadIdentity* raised_ = nullptr;
};

}  // namespace

PerThreadSemState* SemState(ThreadIdentity* identity) {
  static_assert(sizeof(PerThreadSemState) <= sizeof(identity->waiter_state.data));
  // Both paths work on the same word: FutexWaiter is placed at the start of the storage and the
  // count is read there as an atomic int32_t.
  static_assert(sizeof(FutexWaiter) == sizeof(std::atomic<int32_t>),
                "the semaphore count is the futex waiter's word");
  return reinterpret_cast<PerThreadSemState*>(identity->waiter_state.data);
}

// Several first callers may each read the environment; they reach the same answer as long as it
// does not change meanwhile. Only the exact text "1" disables: "11", "true" and an unset variable
// all allow.
int PerThreadSemSwitchToMode() {
  int mode = switchto_mode.load(std::memory_order_acquire);
  if (mode != kSwitchToUndecided) return mode;
  const char* value =
      dunmerrick::api::base::internal::thread_safe_getenv("DISABLE_SWITCHTO_BASED_PER_THREAD_SEM");
  mode = value != nullptr && strcmp(value, "1") == 0 ? kSwitchToDisabled : kSwitchToAllowed;
  switchto_mode.store(mode, std::memory_order_release);
  return mode;
}

bool PerThreadSemUsesSwitchTo() {
  return PerThreadSemSwitchToMode() == kSwitchToAllowed && SwitchTo::Available();
}

}  // namespace internal
}  // namespace thread

using thread::internal::PerThreadSemState;
using thread::internal::SemState;

extern "C" {

void CoreInternalPerThreadSemInit(core::base_internal::ThreadIdentity* identity) {
  // Built in place in the identity's storage, so there is no allocation. The waiter covers just
  // the count word, and the target is therefore cleared separately.
  new (core::synchronization_internal::FutexWaiter::GetWaiter(identity))
      core::synchronization_internal::FutexWaiter();
  SemState(identity)->target = 0;
}

void CoreInternalPerThreadSemPost(core::base_internal::ThreadIdentity* identity) {
  if (thread::internal::BoundSchedulable(identity) != nullptr) {
    // The check above was made without the lock, so the binding may have ended since. If it has,
    // the post falls through to the other paths.
    core::base_internal::SpinLockHolder lock(&identity->schedulable_lock);
    base::scheduling::Schedulable* s = thread::internal::BoundSchedulable(identity);
    if (s != nullptr) {
      base::scheduling::Downcalls::Post(s);
      return;
    }
  }
  if (thread::internal::PerThreadSemUsesSwitchTo()) {
    PerThreadSemState* state = SemState(identity);
    // An old value of -1 means the owner is parked and needs a resume. From 0 the count rises to 1
    // and the next wait takes the post without a kernel call.
    if (state->count.fetch_add(1, std::memory_order_acq_rel) == -1) {
      const int64_t answer = dunmerrick::api::base::SwitchTo::Resume(state->target);
      if (answer < 0) {
        RAW_LOG(FATAL, "SwitchTo::Resume failed with error: %d", static_cast<int>(-answer));
      }
    }
    return;
  }
  core::synchronization_internal::FutexWaiter::GetWaiter(identity)->Post();
}

void CoreInternalPerThreadSemPoke(core::base_internal::ThreadIdentity* identity) {
  // On this path the waiter marks itself idle before it parks, so it need not be woken to do so.
  if (thread::internal::PerThreadSemUsesSwitchTo()) return;
  core::synchronization_internal::FutexWaiter::GetWaiter(identity)->Poke();
}

// Returns true for a post and false for a timeout. The bookkeeping around the wait must stay
// paired: the blocked counter is raised and lowered once, and a thread marked idle is marked busy.
bool CoreInternalPerThreadSemWait(core::synchronization_internal::KernelTimeout t) {
  core::base_internal::ThreadIdentity* identity =
      core::base_internal::CurrentThreadIdentityIfPresent();
  if (identity == nullptr) identity = core::synchronization_internal::CreateThreadIdentity();

  const int ticker = identity->tick_count.load(std::memory_order_relaxed);
  // A start tick of 0 means "not waiting", the value restored at the end, so a wait that begins at
  // tick 0 is recorded as 1.
  identity->wait_start_tick.store(ticker != 0 ? ticker : 1, std::memory_order_relaxed);
  identity->idle.store(false, std::memory_order_relaxed);
  if (identity->blocked_counter != nullptr) {
    identity->blocked_counter->fetch_add(1, std::memory_order_relaxed);
  }

  bool woken;
  if (thread::internal::BoundSchedulable(identity) != nullptr) {
    woken = base::scheduling::Downcalls::UserSchedule(false, t);
  } else if (thread::internal::PerThreadSemUsesSwitchTo()) {
    woken = thread::internal::SwitchToWait(identity, t);
  } else {
    woken = core::synchronization_internal::FutexWaiter::GetWaiter(identity)->Wait(t);
  }

  if (identity->blocked_counter != nullptr) {
    identity->blocked_counter->fetch_sub(1, std::memory_order_relaxed);
  }
  if (identity->idle.load(std::memory_order_relaxed)) core::base_internal::CallMarkThreadBusy();
  identity->idle.store(false, std::memory_order_relaxed);
  identity->wait_start_tick.store(0, std::memory_order_relaxed);
  return woken;
}

void CoreInternalMutexYield() {
  core::base_internal::ThreadIdentity* identity =
      core::base_internal::CurrentThreadIdentityIfPresent();
  // The scheduler is used only by a bound thread that may be rescheduled; with a raised depth, or
  // unbound, the thread yields to the kernel instead.
  if (identity != nullptr && thread::internal::BoundSchedulable(identity) != nullptr &&
      identity->scheduling_disabled_depth == 0) {
    base::scheduling::Downcalls::UserSchedule(
        true, core::synchronization_internal::KernelTimeout::Never());
    return;
  }
  sched_yield();
}

void CoreInternalSleepFor(core::Duration duration) {
  core::base_internal::ErrnoSaver errno_saver;
  // A timespec holds its seconds in a time_t, so a longer sleep is cut into pieces of at most this
  // length.
  constexpr core::Duration kMaxSleep = core::Seconds(std::numeric_limits<time_t>::max());
  core::base_internal::ThreadIdentity* identity =
      core::base_internal::CurrentThreadIdentityIfPresent();
  std::atomic<int32_t>* blocked = identity != nullptr ? identity->blocked_counter : nullptr;
  if (blocked != nullptr) blocked->fetch_add(1, std::memory_order_relaxed);
  // The region is started only from 5 microseconds on, and the result tells whether there is one
  // to finish. Zero and negative durations open none and skip the loop below.
  const bool region = duration >= thread::internal::kMinBlockingSleep &&
                      base::scheduling::scheduling_internal::StartBlockingRegion();

  int interrupts = 0;
  int errors = 0;
  while (duration > core::ZeroDuration()) {
    const core::Duration piece = duration < kMaxSleep ? duration : kMaxSleep;
    timespec request = core::ToTimespec(piece);
    // On EINTR nanosleep writes the remaining time to its second argument. Passing the same object
    // for both makes the retry sleep just the rest, so interruptions do not restart the full
    // piece.
    while (nanosleep(&request, &request) != 0) {
      if (errno == EINTR) {
        if (thread::internal::IsSpinReportCount(++interrupts)) {
          RAW_LOG(WARNING, "CoreInternalSleepFor: spinning: %d due to %s", interrupts,
                  "interrupts");
        }
        continue;
      }
      if (thread::internal::IsSpinReportCount(++errors)) {
        RAW_LOG(WARNING, "CoreInternalSleepFor: spinning: %d due to %s", errors, "errors");
      }
      // An error other than an interruption gives up on this piece. The duration is still reduced
      // by it, so the outer loop moves on.
      break;
    }
    duration -= piece;
  }

  if (region) base::scheduling::scheduling_internal::FinishBlockingRegion();
  if (blocked != nullptr) blocked->fetch_sub(1, std::memory_order_relaxed);
}

void CoreInternalSpinLockDelay(std::atomic<uint32_t>* w, uint32_t value, int /*loop*/,
                               core::base_internal::SchedulingMode scheduling_mode) {
  // Declared before the scope and so destroyed after it: errno is restored even if finishing the
  // blocking region changes it.
  core::base_internal::ErrnoSaver errno_saver;
  thread::internal::SpinLockWaitScope scope(scheduling_mode);
  // The kernel sleeps only if the word still holds the expected value, so a change made just
  // before the call is not missed. The result is ignored, since a signal or a changed word also
  // ends the wait; the caller has to look at the word again.
  syscall(SYS_futex, w, FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}

void CoreInternalSpinLockWake(std::atomic<uint32_t>* w, bool all) {
  core::base_internal::ErrnoSaver errno_saver;
  syscall(SYS_futex, w, FUTEX_WAKE_PRIVATE, all ? thread::internal::kFutexWakeAll : 1, nullptr,
          nullptr, 0);
}

}  // extern "C"
