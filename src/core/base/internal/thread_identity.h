// ThreadIdentity: the per-thread record of blocking state, reached through one thread-local
// pointer.
//
// Every blocking operation of the core library (mutex, condition variable, per-thread semaphore)
// and the cooperative scheduler find the calling thread's queue links, wait state and semaphore
// here. Records are 256-byte aligned (the mutex keeps flags in the low 8 bits of a record's
// address), created lazily on a thread's first blocking operation, never freed, and recycled
// through a free list when their threads exit. All fields belong to their own thread except the
// queue fields of `synch` (changed by other threads under the mutex's rules), `tick_count`
// (incremented by the ticker thread) and `state`.
#ifndef CORE_BASE_INTERNAL_THREAD_IDENTITY_H_
#define CORE_BASE_INTERNAL_THREAD_IDENTITY_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/base/internal/spinlock.h"

namespace core {

struct SynchWaitParams;

namespace base_internal {

struct ThreadIdentity;

// The thread's entry for mutex and condition-variable queues; the first member of its identity,
// so that the identity's address is the entry's address.
struct PerThreadSynch {
  static constexpr int kLowZeroBits = 8;
  static constexpr int kAlignment = 1 << kLowZeroBits;

  enum State : int32_t {
    kAvailable = 0,  // not queued
    kQueued = 1,     // queued on a mutex or condition variable
  };

  ThreadIdentity* thread_identity() { return reinterpret_cast<ThreadIdentity*>(this); }

  PerThreadSynch* next;          // next entry in a circular waiter queue
  PerThreadSynch* skip;          // skip link over a run of equivalent waiters
  bool skip_allowed;             // false while an unlocker uses this entry as a terminator
  bool to_be_woken;              // chosen to be woken by a mutex unlock
  bool waits_on_condition;       // a condition-variable wait or an Await
  bool maybe_unlocking;          // at the queue head: an unlocker may be searching the queue
  bool suppress_fatal_errors;    // proceed in spite of broken invariants (fatal signal handlers)
  int32_t priority;              // scheduling priority, refreshed from time to time
  std::atomic<int32_t> state;    // State
  SynchWaitParams* waitp;        // parameters of the current wait; null when not waiting
  intptr_t readers;              // reader count kept in the queue head while there are waiters
  int64_t priority_refresh_cycles;  // cycle-clock time at which `priority` is next read
  void* held_locks;              // record of held locks (deadlock detection); null here
};

struct alignas(PerThreadSynch::kAlignment) ThreadIdentity {
  static constexpr int kWaiterStateBytes = 256;

  PerThreadSynch synch;           // first member
  void* schedulable;              // attachment to a cooperative scheduler, or null
  SpinLock schedulable_lock;      // guards `schedulable`
  int32_t scheduling_disabled_depth;  // non-zero: must not be switched away cooperatively
  int32_t blocking_depth;         // nesting of blocking regions announced to the scheduler
  int32_t scheduling_flags;       // scheduler state bits
  bool waking_waiters;            // a mutex unlock is posting the threads it woke

  // Storage of the per-thread semaphore; its first 32 bits are the futex word counting pending
  // wake-ups.
  struct WaiterState {
    alignas(void*) char data[kWaiterStateBytes];
  } waiter_state;

  std::atomic<int32_t>* blocked_counter;  // raised while blocked; null when none is set
  std::atomic<int32_t> tick_count;        // incremented once per tick by the ticker thread
  std::atomic<int32_t> wait_start_tick;   // tick_count when the current wait began; 0: not waiting
  std::atomic<bool> idle;                 // declared idle during the current wait
  int32_t static_init_depth;              // nesting of static-initialisation guards held
  ThreadIdentity* next;                   // free-list link
};

static_assert(offsetof(ThreadIdentity, synch) == 0);
static_assert(alignof(ThreadIdentity) == PerThreadSynch::kAlignment);

// The reclaimer runs as the thread-specific key's destructor when the thread exits.
using ThreadIdentityReclaimerFunction = void (*)(void*);

// Installs `identity` as the calling thread's: in the thread-local pointer and under a
// thread-specific key (created on first use with `reclaimer` as its destructor).
void SetCurrentThreadIdentity(ThreadIdentity* identity, ThreadIdentityReclaimerFunction reclaimer);

// Creates that key now, with `reclaimer` as its destructor, unless it exists already.
void CreateThreadIdentityKey(ThreadIdentityReclaimerFunction reclaimer);

// Clears the thread-local pointer; the key's value is left alone.
void ClearCurrentThreadIdentity();

namespace thread_identity_internal {
// Constant-initialised, so that reads need no thread-local initialisation check.
extern constinit __attribute__((tls_model("initial-exec"))) thread_local ThreadIdentity*
    thread_identity_ptr;
}  // namespace thread_identity_internal

// The calling thread's identity, or null when it has none yet. One thread-local load.
inline ThreadIdentity* CurrentThreadIdentityIfPresent() {
  return thread_identity_internal::thread_identity_ptr;
}

}  // namespace base_internal
}  // namespace core

#endif  // CORE_BASE_INTERNAL_THREAD_IDENTITY_H_
