// A lock with one word per CPU, and the slow mode that per-CPU updates use when the process has
// no restartable sequences.
//
// PerCpuSpinLock: a thread that locks the CPU it runs on (Lock, TryLockImpl) uses a restartable
// try-lock and no atomic instruction; a thread that locks another CPU's word (LockOn) uses
// compare-and-swap and then fences that CPU, so that a restartable try-lock in flight there
// either finished before the check or restarts and sees the word taken.
// Word: 0 free; held = owner << 32 | guard, where the owner is 1 for Lock/TryLockImpl and the
// holder's kernel thread id for LockOn, and the guard bit (bit 0) says that taking the lock
// raised the holder's rescheduling-disabled depth (non-cooperative locks only). A guarded lock
// must be unlocked by the thread that took it. Lock attempts never fail; they wait.
//
// Slow mode: a compare-and-swap of CPU c's data happens under the process-wide slow-mode lock's
// word of c, with all signals blocked, and commits by compare-and-swap; an add is one atomic
// instruction on the slot of the CPU the thread was on, with no word and no mask. So every update
// of CPU c is atomic with respect to every other, as with restartable sequences, and no signal
// handler runs while its thread holds a word. Slow-mode fences lock and unlock words: they wait
// for every compare-and-swap in progress (an add is never in progress).
//
// Nothing here allocates. Lock paths may sleep (back-off) and make system calls (fences).
#ifndef DUNMERRICK_API_BASE_PERCPU_SPINLOCK_H_
#define DUNMERRICK_API_BASE_PERCPU_SPINLOCK_H_

#include <atomic>
#include <cstdint>

#include "dunmerrick/api/base/percpu.h"

namespace base {
namespace subtle {
namespace percpu {

class PerCpuSpinLock {
 public:
  // A lock over the words of `handle` (from StaticAllocHandle or AllocHandle). A cooperative
  // lock leaves fibre rescheduling alone; a non-cooperative one disables it while held.
  PerCpuSpinLock(Handle handle, bool cooperative) : handle_(handle), cooperative_(cooperative) {}
  PerCpuSpinLock(const PerCpuSpinLock&) = delete;
  PerCpuSpinLock& operator=(const PerCpuSpinLock&) = delete;

  // Locks the word of the CPU the thread runs on; that CPU.
  int Lock();
  // One attempt to store `value` into the current CPU's word: the CPU, or -1.
  int TryLockImpl(int64_t value);
  // Locks the word of `cpu`.
  void LockOn(int cpu);
  // Releases the word of `cpu`.
  void UnlockOn(int cpu);
  // Back-off between attempts: sleeps SpinLockSuggestedDelayNS(loop) / 16 nanoseconds.
  static void Delay(int loop);

  Handle handle() const { return handle_; }
  // The word of `cpu`, for inspection.
  int64_t WordForTesting(int cpu) const {
    return __atomic_load_n(Slot(handle_, cpu), __ATOMIC_RELAXED);
  }

 private:
  // The contended path: one sched_yield, then Delay(loop) and another attempt until one succeeds.
  template <typename Attempt>
  int LockHelper(Attempt attempt, int64_t value);
  // The value a locker stores: owner << 32 plus the guard bit (taking the guard first).
  int64_t LockValue(int64_t owner);
  std::atomic<int64_t>* Word(int cpu) const {
    return reinterpret_cast<std::atomic<int64_t>*>(Slot(handle_, cpu));
  }

  Handle handle_;
  bool cooperative_;
};

// Slow mode's lock; set up once (by the per-CPU decision in slow-mode processes).
void EnsureSlowModeInitialized();

// As the restartable compare-and-swap on `cpu`, under the slow-mode lock: the result is cpu when
// desired was stored, -1 when *p differs from expected or (check not null) *check differs from
// check_value, or the CPU the thread runs on when that is another one (nothing stored).
int CompareAndSwapCheckSlow(int cpu, std::atomic<long>* p, long expected, long desired,
                            std::atomic<long>* check, long check_value);

// The same in any mode: the restartable sequence on a registered thread, else the slow form.
int CompareAndSwapCheck(int cpu, std::atomic<long>* p, long expected, long desired,
                        std::atomic<long>* check, long check_value);

namespace percpu_internal {
// Slow-mode fences: wait for every slow-mode update in progress on all CPUs, or on `cpu`. Fatal
// on a thread that uses restartable sequences.
void FenceFallback();
void FenceCpuFallback(int cpu);
}  // namespace percpu_internal

}  // namespace percpu
}  // namespace subtle
}  // namespace base

// The stand-alone restartable compare-and-swap: on the CPU `cpu`, if *p equals expected, stores
// desired. Result: cpu on success, -1 when *p differed, the actual CPU (or a negative cpu_id of an
// unregistered area) when it is another one. `area` is the thread's CurrentRseqArea().
extern "C" int RseqFunction_PerCpuCmpxchg64(base::subtle::percpu::RseqArea* area, int cpu,
                                            int64_t* p, int64_t expected, int64_t desired);

#endif  // DUNMERRICK_API_BASE_PERCPU_SPINLOCK_H_
