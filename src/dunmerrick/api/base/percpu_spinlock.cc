#include "dunmerrick/api/base/percpu_spinlock.h"

#include <sched.h>

#include <atomic>
#include <new>

#include "dunmerrick/api/base/internal/rseq_sequences.h"
#include "dunmerrick/api/base/internal/signal_block.h"
#include "core/base/internal/call_once.h"
#include "core/base/internal/errno_saver.h"
#include "core/base/internal/platform_hooks.h"
#include "core/base/internal/raw_logging.h"
#include "core/base/internal/spinlock_wait.h"
#include "core/base/internal/sysinfo.h"
#include "core/time/duration.h"

namespace base {
namespace subtle {
namespace percpu {
namespace {

constexpr int kOwnerShift = 32;
constexpr int64_t kGuardBit = 1;
constexpr int64_t kCurrentCpuOwner = 1;
constexpr int kDelayDivisor = 16;

// The slow-mode lock, constructed in place once.
alignas(PerCpuSpinLock) unsigned char cas_lock_storage_[sizeof(PerCpuSpinLock)];
core::once_flag slow_mode_once;
std::atomic<bool> slow_mode_ready{false};  // set once the lock is constructed

PerCpuSpinLock& SlowModeLock() { return *reinterpret_cast<PerCpuSpinLock*>(cas_lock_storage_); }

// The CPU the thread runs on: cpu_id when registered, else the C library's answer.
int CurrentCpu(const RseqArea* area) {
  const int32_t cpu = RseqCpuId(area);
  return cpu >= 0 ? cpu : sched_getcpu();
}

// Whether the thread is registered or registers now, without retrying after a failure.
bool RegisteredOrRegisters() {
  const int32_t cpu = RseqCpuId(CurrentRseqArea());
  if (cpu >= 0) return true;
  if (cpu == kCpuIdRegistrationFailed) return false;
  return InitThreadCpuId();
}

}  // namespace

int64_t PerCpuSpinLock::LockValue(int64_t owner) {
  const bool guard =
      !cooperative_ && core::base_internal::SchedulingGuardDisableRescheduling();
  return owner << kOwnerShift | (guard ? kGuardBit : 0);
}

void PerCpuSpinLock::Delay(int loop) {
  CoreInternalSleepFor(
      core::Nanoseconds(core::base_internal::SpinLockSuggestedDelayNS(loop) / kDelayDivisor));
}

template <typename Attempt>
int PerCpuSpinLock::LockHelper(Attempt attempt, int64_t value) {
  sched_yield();
  for (int loop = 1;; ++loop) {
    Delay(loop);
    const int cpu = attempt(value);
    if (cpu >= 0) return cpu;
  }
}

int PerCpuSpinLock::TryLockImpl(int64_t value) {
  if (IsFast()) return rseq_internal::PerCpuTryLock(CurrentRseqArea(), handle_, value);
  const int cpu = CurrentCpu(CurrentRseqArea());
  int64_t expected = 0;
  return Word(cpu)->compare_exchange_strong(expected, value, std::memory_order_acquire) ? cpu
                                                                                        : -1;
}

int PerCpuSpinLock::Lock() {
  const int64_t value = LockValue(kCurrentCpuOwner);
  const int cpu = TryLockImpl(value);
  if (cpu >= 0) return cpu;
  return LockHelper([this](int64_t v) { return TryLockImpl(v); }, value);
}

void PerCpuSpinLock::LockOn(int cpu) {
  const int64_t value = LockValue(core::base_internal::GetTID());
  std::atomic<int64_t>* word = Word(cpu);
  if (!RegisteredOrRegisters()) {
    // Slow mode: every locker swaps, so no fence is needed.
    for (int loop = 0;; ++loop) {
      int64_t expected = 0;
      if (word->compare_exchange_strong(expected, value, std::memory_order_acquire)) return;
      if (loop == 0) {
        sched_yield();
      } else {
        Delay(loop);
      }
    }
  }
  // A restartable try-lock on `cpu` may have read 0 before the swap and commit after it. The
  // fence lets it finish (then the word no longer holds value) or makes it restart (then it sees
  // the word taken). The CPU is read after the swap: a thread running on `cpu` then has
  // preempted any sequence in flight there, so no fence is needed.
  auto attempt = [&]() -> bool {
    int64_t expected = 0;
    if (!word->compare_exchange_strong(expected, value, std::memory_order_seq_cst)) return false;
    const int32_t id = RseqCpuId(CurrentRseqArea());
    const int here = id >= 0 ? id : sched_getcpu();
    if (here != cpu) {
      if (id >= 0) {
        percpu_internal::FenceCpuUnsafe(cpu);
      } else {
        percpu_internal::FenceCpuFallback(cpu);
      }
    }
    return word->load(std::memory_order_acquire) == value;
  };
  if (attempt()) return;
  sched_yield();
  for (int loop = 1;; ++loop) {
    Delay(loop);
    if (attempt()) return;
  }
}

void PerCpuSpinLock::UnlockOn(int cpu) {
  std::atomic<int64_t>* word = Word(cpu);
  const int64_t old = word->load(std::memory_order_relaxed);
  word->store(0, std::memory_order_release);
  if (!cooperative_ && (old & kGuardBit) != 0) {
    core::base_internal::SchedulingGuardEnableRescheduling(true);
  }
}

void EnsureSlowModeInitialized() {
  if (__builtin_expect(slow_mode_ready.load(std::memory_order_acquire), 1)) return;
  percpu_internal::ScopedBlockAllSignals blocked;
  core::base_internal::LowLevelCallOnce(&slow_mode_once, [] {
    new (cas_lock_storage_) PerCpuSpinLock(StaticAllocHandle(), /*cooperative=*/false);
    slow_mode_ready.store(true, std::memory_order_release);
  });
}

// One atomic add on the slot of the CPU the thread was on. It needs neither the CPU's word nor a
// signal mask: an interrupted or migrated thread has either added or not, and a signal handler's
// own add cannot wait on the thread it interrupted. Updates under the word commit by
// compare-and-swap, so an add that lands between their read and their store makes them fail
// instead of being lost. Two mask changes (system calls) and a lock made this path cost more than
// a system call.
FetchAddResult AtomicFetchAddSlow(Handle h, int64_t delta) {
  core::base_internal::ErrnoSaver errno_saver;  // callers may be signal handlers
  const int cpu = CurrentCpu(CurrentRseqArea());
  const int64_t previous = __atomic_fetch_add(Slot(h, cpu), delta, __ATOMIC_SEQ_CST);
  return {cpu, previous};
}

int CompareAndSwapCheckSlow(int cpu, std::atomic<long>* p, long expected, long desired,
                            std::atomic<long>* check, long check_value) {
  core::base_internal::ErrnoSaver errno_saver;
  EnsureSlowModeInitialized();
  percpu_internal::ScopedBlockAllSignals blocked;
  PerCpuSpinLock& lock = SlowModeLock();
  const int c = lock.Lock();
  int result;
  // The check acquires: a caller that finds the value it expects goes on to use what the value's
  // writer published before storing it (a read-copy-update epoch: the slots of its callbacks).
  if (c != cpu) {
    result = c;
  } else if (check != nullptr && check->load(std::memory_order_acquire) != check_value) {
    result = -1;
  } else {
    // A swap rather than a store: slow-mode adds to this slot take no word (AtomicFetchAddSlow).
    result = p->compare_exchange_strong(expected, desired, std::memory_order_relaxed) ? cpu : -1;
  }
  lock.UnlockOn(c);
  return result;
}

int CompareAndSwapCheck(int cpu, std::atomic<long>* p, long expected, long desired,
                        std::atomic<long>* check, long check_value) {
  static_assert(sizeof(std::atomic<long>) == sizeof(int64_t));
  if (!IsFast()) return CompareAndSwapCheckSlow(cpu, p, expected, desired, check, check_value);
  int64_t no_check = check_value;
  int64_t* check_word = check != nullptr ? reinterpret_cast<int64_t*>(check) : &no_check;
  return rseq_internal::PerCpuCmpxchgCheck64(CurrentRseqArea(), cpu,
                                             reinterpret_cast<int64_t*>(p), expected, desired,
                                             check_word, check_value);
}

namespace percpu_internal {

FetchAddResult AtomicFetchAddUnregistered(Handle h, int64_t delta) {
  core::base_internal::ErrnoSaver errno_saver;  // registration may run in a signal handler
  if (!IsFast()) return AtomicFetchAddSlow(h, delta);
  const rseq_internal::SequenceFetchAdd r =
      rseq_internal::PerCpuAtomicFetchAdd(CurrentRseqArea(), h, delta);
  return {static_cast<int>(r.cpu), r.previous};
}

void FenceCpuFallback(int cpu) {
  ScopedBlockAllSignals blocked;
  RAW_CHECK(!IsFast(), "should never call this in Fast mode, we can't do cross cpu locks with RSEQ");
  EnsureSlowModeInitialized();
  SlowModeLock().LockOn(cpu);
  SlowModeLock().UnlockOn(cpu);
}

void FenceFallback() {
  ScopedBlockAllSignals blocked;
  const int num_cpus = NumCpuSlots();
  for (int cpu = 0; cpu < num_cpus; ++cpu) {
    RAW_CHECK(!IsFast(),
              "should never call this in Fast mode, we can't do cross cpu locks with RSEQ");
    EnsureSlowModeInitialized();
    SlowModeLock().LockOn(cpu);
    SlowModeLock().UnlockOn(cpu);
  }
}

}  // namespace percpu_internal
}  // namespace percpu
}  // namespace subtle
}  // namespace base
