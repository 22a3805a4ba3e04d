// CpuLocalLock: the lock of data kept per CPU (the sampled runs and the dead sample records a CPU
// keeps for its next samples). Only threads running on that CPU take it, so it is almost never
// contended: another thread waits only for one preempted or moved away while holding it. Taking
// it is one exchange and releasing it one release store; a SpinLock also exchanges on release and
// counts the holder's rescheduling guard on both, which cost a sample more than the work the
// lock guards.
//
// A waiter spins a little, then yields, then sleeps in short steps until it gets the lock: the
// release wakes nobody, so a holder never pays for the rare waiter, and a waiter of higher
// priority than a preempted holder on its CPU lets the holder run. Critical sections must be
// short and call nothing that may block or allocate.
//
// Thread safety: any thread. Not for signal handlers (one that interrupts the holder and takes
// the same lock waits for ever). Allocates nothing; constant-initialised.
#ifndef PCMALLOC_INTERNAL_CPU_LOCAL_LOCK_H_
#define PCMALLOC_INTERNAL_CPU_LOCAL_LOCK_H_

#include <atomic>

namespace pcmalloc {
namespace pcmalloc_internal {

class CpuLocalLock {
 public:
  constexpr CpuLocalLock() = default;
  CpuLocalLock(const CpuLocalLock&) = delete;
  CpuLocalLock& operator=(const CpuLocalLock&) = delete;

  void Lock() {
    if (__builtin_expect(!held_.exchange(true, std::memory_order_acquire), 1)) return;
    SlowLock();
  }
  void Unlock() { held_.store(false, std::memory_order_release); }
  // Best effort; only for assertions and tests.
  bool IsHeld() const { return held_.load(std::memory_order_relaxed); }

 private:
  void SlowLock();

  std::atomic<bool> held_{false};
};

class CpuLocalLockHolder {
 public:
  explicit CpuLocalLockHolder(CpuLocalLock* lock) : lock_(lock) { lock->Lock(); }
  ~CpuLocalLockHolder() { lock_->Unlock(); }
  CpuLocalLockHolder(const CpuLocalLockHolder&) = delete;
  CpuLocalLockHolder& operator=(const CpuLocalLockHolder&) = delete;

 private:
  CpuLocalLock* lock_;
};

}  // namespace pcmalloc_internal
}  // namespace pcmalloc

#endif  // PCMALLOC_INTERNAL_CPU_LOCAL_LOCK_H_
