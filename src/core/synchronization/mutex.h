// Mutex: the reader/writer lock of the whole system, and its scoped holders.
//
// The entire state is one pointer-sized atomic word, so a Mutex needs no construction beyond
// zeroing (it is constant-initialised and usable in static storage) and owns no memory: an
// uncontended lock or unlock is one compare-and-swap. When threads must wait, the word also
// points to a circular queue of their PerThreadSynch records (in their thread identities), and
// each waiter sleeps on its own per-thread semaphore.
//
// The word:
//   0x01 kMuReader           one or more readers hold the lock
//   0x02 kMuDesignatedWaker  a thread woken by an unlock runs and will do the next waking
//   0x04 kMuWait             the waiter queue is non-empty
//   0x08 kMuWriter           a writer holds the lock
//   0x10 kMuTraced           events of this mutex are traced (never set in this system)
//   0x20 kMuWrWait           a runnable writer waits for readers to leave; new readers queue
//   0x40 kMuQueueLock        spin lock guarding the waiter queue
//   bits 8..63               without kMuWait: readers * 0x100; with kMuWait: the address of the
//                            queue's last element (its head), which then keeps the reader count
// Invariants: kMuWriter and kMuReader are never both set; kMuWrWait implies kMuWait. A broken
// invariant, recursion into the mutex from a condition, and use without holding the lock where a
// hold is required end the process through the raw logger.
//
// Writers are preferred over readers; waiters are queued by scheduling priority and first come,
// first served among equals. A thread may also wait for the lock together with a Condition
// (LockWhen, Await): unlocking threads evaluate waiters' conditions and wake only those whose
// condition holds. Timed forms take a core::Duration (from now) or a core::Time (a deadline).
//
// Not re-entrant. Thread-safe; allocates nothing (a thread's first blocking operation creates its
// identity from the low-level allocator).
#ifndef CORE_SYNCHRONIZATION_MUTEX_H_
#define CORE_SYNCHRONIZATION_MUTEX_H_

#include <atomic>
#include <cstdint>

#include "core/base/attributes.h"
#include "core/base/internal/thread_identity.h"
#include "core/synchronization/condition.h"
#include "core/synchronization/internal/kernel_timeout.h"
#include "core/time/duration.h"
#include "core/time/time.h"

namespace core {

class CondVar;
struct SynchWaitParams;

// The word changes of one kind of acquisition (exclusive or shared).
struct MuHowS {
  intptr_t fast_clear;      // bits that must be clear for the fast path
  intptr_t fast_set;        // bit the fast path sets
  intptr_t fast_add;        // what the fast path adds to the word
  intptr_t slow_clear;      // bits that must be clear to acquire in the slow path
  intptr_t slow_add_clear;  // bits that must be clear to join the readers kept in the queue head
};
using MuHow = const MuHowS*;

namespace synchronization_internal {
// Bits of the mutex word (see the top of this file).
inline constexpr intptr_t kMuReader = 0x0001;
inline constexpr intptr_t kMuDesignatedWaker = 0x0002;
inline constexpr intptr_t kMuWait = 0x0004;
inline constexpr intptr_t kMuWriter = 0x0008;
inline constexpr intptr_t kMuTraced = 0x0010;
inline constexpr intptr_t kMuWrWait = 0x0020;
inline constexpr intptr_t kMuQueueLock = 0x0040;
inline constexpr intptr_t kMuLowMask = 0x00ff;
inline constexpr intptr_t kMuHighMask = ~kMuLowMask;
inline constexpr intptr_t kMuOneReader = 0x0100;
}  // namespace synchronization_internal

// The two kinds of acquisition.
extern const MuHowS kSharedS;
extern const MuHowS kExclusiveS;

class Mutex {
 public:
  constexpr Mutex() : mu_(0) {}
  ~Mutex();

  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Blocks until the mutex is held exclusively.
  void Lock();
  // Releases an exclusive hold.
  void Unlock();
  // Takes the mutex exclusively if that needs no waiting; never blocks or spins.
  bool TryLock();

  // Blocks until the mutex is held shared.
  void ReaderLock();
  // Releases a shared hold.
  void ReaderUnlock();
  // Takes the mutex shared if that needs no waiting; never blocks.
  bool ReaderTryLock();

  // Fatal unless the mutex is held exclusively (by some thread).
  void AssertHeld() const;
  // Fatal unless the mutex is held exclusively or shared.
  void AssertReaderHeld() const;

  // Blocks until the mutex is held exclusively and `cond` is true.
  void LockWhen(const Condition& cond);
  // As LockWhen, giving up waiting for the condition after `timeout` (or at `deadline`). The
  // mutex is held on return in every case; returns whether the condition holds.
  bool LockWhenWithTimeout(const Condition& cond, Duration timeout);
  bool LockWhenWithDeadline(const Condition& cond, Time deadline);

  // With the mutex held (shared or exclusive): releases it until `cond` holds, then returns
  // holding it again in the same mode. Returns at once when `cond` is already true.
  void Await(const Condition& cond);
  // As Await, giving up after `timeout` (or at `deadline`); the mutex is held again on return in
  // every case. Returns whether the condition holds.
  bool AwaitWithTimeout(const Condition& cond, Duration timeout);
  bool AwaitWithDeadline(const Condition& cond, Time deadline);

  // Does nothing: this system keeps no lock-order graph.
  void ForgetDeadlockInfo() {}

  // Lets the calling thread take mutexes that a crashed thread may have left inconsistent: for
  // fatal signal handlers only. A thread interrupted while waiting on a mutex or condition
  // variable goes on with a fresh identity, so that the interrupted wait stays intact.
  static void InternalAttemptToUseMutexInFatalSignalHandler();

  // The word, for tests.
  intptr_t WordForTesting() const { return mu_.load(std::memory_order_relaxed); }

 private:
  friend class CondVar;
  friend class ReleasableMutexLock;


  void LockSlowSpinThenQueue();
  void LockSlow(MuHow how, const Condition* cond, int flags);
  bool LockSlowWithDeadline(MuHow how, const Condition* cond,
                            synchronization_internal::KernelTimeout t, int flags);
  void LockSlowLoop(SynchWaitParams* waitp, int flags);
  void UnlockSlow(SynchWaitParams* waitp);
  bool AwaitCommon(const Condition& cond, synchronization_internal::KernelTimeout t);
  bool AwaitWithLimit(const Condition& cond, synchronization_internal::KernelTimeout t);
  bool TryLockSlow();
  bool ReaderTryLockSlow();
  void TryRemove(base_internal::PerThreadSynch* s);
  void Block(base_internal::PerThreadSynch* s);
  static base_internal::PerThreadSynch* Wakeup(base_internal::PerThreadSynch* w);
  void Fer(base_internal::PerThreadSynch* w);

  std::atomic<intptr_t> mu_;
};

// Holds `mu` exclusively for its scope.
class MutexLock {
 public:
  explicit MutexLock(Mutex* mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() { mu_->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* const mu_;
};

// Holds `mu` shared for its scope.
class ReaderMutexLock {
 public:
  explicit ReaderMutexLock(Mutex* mu) : mu_(mu) { mu_->ReaderLock(); }
  ~ReaderMutexLock() { mu_->ReaderUnlock(); }
  ReaderMutexLock(const ReaderMutexLock&) = delete;
  ReaderMutexLock& operator=(const ReaderMutexLock&) = delete;

 private:
  Mutex* const mu_;
};

// Holds `mu` exclusively for its scope; the same as MutexLock, named for symmetry with readers.
class WriterMutexLock {
 public:
  explicit WriterMutexLock(Mutex* mu) : mu_(mu) { mu_->Lock(); }
  ~WriterMutexLock() { mu_->Unlock(); }
  WriterMutexLock(const WriterMutexLock&) = delete;
  WriterMutexLock& operator=(const WriterMutexLock&) = delete;

 private:
  Mutex* const mu_;
};

// Holds `mu` exclusively from construction until Release or the end of its scope.
class ReleasableMutexLock {
 public:
  explicit ReleasableMutexLock(Mutex* mu) : mu_(mu) { mu_->Lock(); }
  ~ReleasableMutexLock() {
    if (mu_ != nullptr) mu_->Unlock();
  }
  ReleasableMutexLock(const ReleasableMutexLock&) = delete;
  ReleasableMutexLock& operator=(const ReleasableMutexLock&) = delete;

  // Unlocks now; at most once.
  void Release();

 private:
  Mutex* mu_;
};

// Receives the total wait, in cycle-clock units, of the threads woken by one unlock.
void RegisterMutexProfiler(void (*fn)(int64_t wait_cycles));
// Receives the wait of one contended acquisition.
void RegisterMutexLockProfiler(void (*fn)(const Mutex* mu, int64_t wait_cycles));
// Receives, for an unlock that woke waiters: their total wait, the first one's wait and their
// number.
void RegisterMutexUnlockProfiler(void (*fn)(const Mutex* mu, int64_t wait_cycles,
                                            int64_t first_wait_cycles, int waiter_count));
// Receives ("slow release", mutex, total wait) for unlocks that woke waiters.
void RegisterMutexTracer(void (*fn)(const char* msg, const void* obj, int64_t wait_cycles));
// Receives ("Wait" / "Unwait" / "Signal wakeup" / "SignalAll wakeup", condition variable).
void RegisterCondVarTracer(void (*fn)(const char* msg, const void* cv));
// The first registration of each hook wins.

// Switches invariant checking of traced mutexes on or off.
void EnableMutexInvariantDebugging(bool enabled);

enum class OnDeadlockCycle { kIgnore, kReport, kAbort };
// Does nothing: this system keeps no lock-order graph.
void SetMutexDeadlockDetectionMode(OnDeadlockCycle mode);

// ---- Fast paths ----

// Lock and Unlock try the likeliest word first (a free mutex; one held by a writer alone) with a
// compare-and-swap instead of a load and then one: the swap takes the cache line for writing at
// once, where a load first would fetch it shared and then again for writing, a second transfer
// of the line whenever another processor touched it meanwhile. A failed swap hands back the word
// it found, which then takes the usual path, so the outcome is that of load-then-swap.
inline void Mutex::Lock() {
  using namespace synchronization_internal;  // NOLINT: the word bits
  intptr_t v = 0;
  if (CORE_PREDICT_TRUE(mu_.compare_exchange_strong(v, kMuWriter, std::memory_order_acquire,
                                                    std::memory_order_relaxed))) {
    return;
  }
  if (CORE_PREDICT_FALSE((v & (kMuWriter | kMuReader | kMuTraced)) != 0) ||
      CORE_PREDICT_FALSE(!mu_.compare_exchange_strong(v, v | kMuWriter, std::memory_order_acquire,
                                                      std::memory_order_relaxed))) {
    LockSlowSpinThenQueue();
  }
}

inline void Mutex::ReaderLock() {
  using namespace synchronization_internal;  // NOLINT: the word bits
  intptr_t v = mu_.load(std::memory_order_relaxed);
  if (CORE_PREDICT_FALSE((v & (kMuWriter | kMuWait | kMuTraced)) != 0) ||
      CORE_PREDICT_FALSE(!mu_.compare_exchange_strong(v, (v | kMuReader) + kMuOneReader,
                                                      std::memory_order_acquire,
                                                      std::memory_order_relaxed))) {
    LockSlow(&kSharedS, nullptr, 0);
  }
}

inline bool Mutex::TryLock() {
  using namespace synchronization_internal;  // NOLINT: the word bits
  intptr_t v = mu_.load(std::memory_order_relaxed);
  if (CORE_PREDICT_TRUE((v & (kMuWriter | kMuReader | kMuTraced)) == 0) &&
      CORE_PREDICT_TRUE(mu_.compare_exchange_strong(v, v | kMuWriter, std::memory_order_acquire,
                                                    std::memory_order_relaxed))) {
    return true;
  }
  if (CORE_PREDICT_FALSE((v & kMuTraced) != 0)) return TryLockSlow();
  return false;
}

inline void Mutex::Unlock() {
  using namespace synchronization_internal;  // NOLINT: the word bits
  intptr_t v = kMuWriter;
  if (CORE_PREDICT_TRUE(mu_.compare_exchange_strong(v, 0, std::memory_order_release,
                                                    std::memory_order_relaxed))) {
    return;
  }
  // x < y exactly when the writer bit is set, nothing is traced, and either nobody waits or a
  // designated waker exists.
  const intptr_t x = (v ^ (kMuWriter | kMuWait)) & (kMuWriter | kMuTraced);
  const intptr_t y = (v ^ (kMuWriter | kMuWait)) & (kMuWait | kMuDesignatedWaker);
  if (CORE_PREDICT_FALSE(x >= y) ||
      CORE_PREDICT_FALSE(!mu_.compare_exchange_strong(v, v & ~(kMuWrWait | kMuWriter),
                                                      std::memory_order_release,
                                                      std::memory_order_relaxed))) {
    UnlockSlow(nullptr);
  }
}

inline void Mutex::ReaderUnlock() {
  using namespace synchronization_internal;  // NOLINT: the word bits
  intptr_t v = mu_.load(std::memory_order_relaxed);
  if (CORE_PREDICT_TRUE((v & (kMuReader | kMuWait | kMuTraced)) == kMuReader)) {
    // The last reader also clears kMuReader.
    const intptr_t clear = (v < 2 * kMuOneReader) ? kMuReader : 0;
    if (mu_.compare_exchange_strong(v, (v - kMuOneReader) & ~clear, std::memory_order_release,
                                    std::memory_order_relaxed)) {
      return;
    }
  }
  UnlockSlow(nullptr);
}

}  // namespace core

#endif  // CORE_SYNCHRONIZATION_MUTEX_H_
