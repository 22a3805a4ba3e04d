#include "core/base/internal/create_thread_identity.h"

#include <atomic>
#include <cstdint>
#include <new>

#include "core/base/attributes.h"
#include "core/base/internal/fork_locks.h"
#include "core/base/internal/low_level_alloc.h"
#include "core/base/internal/platform_hooks.h"
#include "core/base/internal/spinlock.h"

namespace core {
namespace synchronization_internal {

namespace {

using base_internal::PerThreadSynch;
using base_internal::SpinLock;
using base_internal::SpinLockHolder;
using base_internal::ThreadIdentity;

// Records of exited threads, linked through `next`. A leaf, non-cooperative lock guards it.
CORE_CONST_INIT SpinLock freelist_lock;
ThreadIdentity* thread_identity_freelist = nullptr;

// Every field back to zero or false, except the semaphore storage `waiter_state`.
void ResetThreadIdentity(ThreadIdentity* identity) {
  PerThreadSynch* pts = &identity->synch;
  pts->next = nullptr;
  pts->skip = nullptr;
  pts->skip_allowed = false;
  pts->to_be_woken = false;
  pts->waits_on_condition = false;
  pts->maybe_unlocking = false;
  pts->suppress_fatal_errors = false;
  pts->priority = 0;
  pts->state.store(PerThreadSynch::kAvailable, std::memory_order_relaxed);
  pts->waitp = nullptr;
  pts->readers = 0;
  pts->priority_refresh_cycles = 0;
  pts->held_locks = nullptr;

  identity->schedulable = nullptr;
  new (&identity->schedulable_lock) SpinLock(base_internal::kKernelOnly);
  identity->scheduling_disabled_depth = 0;
  identity->blocking_depth = 0;
  identity->scheduling_flags = 0;
  identity->waking_waiters = false;
  identity->blocked_counter = nullptr;
  identity->tick_count.store(0, std::memory_order_relaxed);
  identity->wait_start_tick.store(0, std::memory_order_relaxed);
  identity->idle.store(false, std::memory_order_relaxed);
  identity->static_init_depth = 0;
  identity->next = nullptr;
}

// The process's first record, normally the main thread's, made while the program's static
// initialisers run: static storage spares start-up the allocator's first mapping.
alignas(ThreadIdentity) char first_identity_storage[sizeof(ThreadIdentity)];
std::atomic<bool> first_identity_taken{false};

void* IdentityStorage() {
  if (!first_identity_taken.exchange(true, std::memory_order_relaxed)) {
    return first_identity_storage;
  }
  // Over-allocate so that the record can start on an aligned address; never freed.
  constexpr uintptr_t kAlignment = PerThreadSynch::kAlignment;
  void* allocation = base_internal::LowLevelAlloc::Alloc(sizeof(ThreadIdentity) + kAlignment - 1);
  const uintptr_t aligned =
      (reinterpret_cast<uintptr_t>(allocation) + kAlignment - 1) & ~(kAlignment - 1);
  return reinterpret_cast<void*>(aligned);
}

ThreadIdentity* NewThreadIdentity() {
  ThreadIdentity* identity = new (IdentityStorage()) ThreadIdentity;
  CoreInternalPerThreadSemInit(identity);
  identity->tick_count.store(0, std::memory_order_relaxed);
  identity->wait_start_tick.store(0, std::memory_order_relaxed);
  identity->idle.store(false, std::memory_order_relaxed);
  new (&identity->schedulable_lock) SpinLock(base_internal::kKernelOnly);
  return identity;
}

}  // namespace

ThreadIdentity* CreateThreadIdentity() {
  ThreadIdentity* identity = nullptr;
  {
    SpinLockHolder l(&freelist_lock);
    if (thread_identity_freelist != nullptr) {
      identity = thread_identity_freelist;
      thread_identity_freelist = thread_identity_freelist->next;
    }
  }
  if (identity == nullptr) identity = NewThreadIdentity();
  ResetThreadIdentity(identity);
  base_internal::SetCurrentThreadIdentity(identity, ReclaimThreadIdentity);
  return identity;
}

void ReclaimThreadIdentity(void* v) {
  ThreadIdentity* identity = static_cast<ThreadIdentity*>(v);
  if (identity->synch.held_locks != nullptr) {
    base_internal::LowLevelAlloc::Free(identity->synch.held_locks);
    identity->synch.held_locks = nullptr;
  }
  base_internal::ClearCurrentThreadIdentity();
  SpinLockHolder l(&freelist_lock);
  identity->next = thread_identity_freelist;
  thread_identity_freelist = identity;
}

namespace {

// The key is made among the static initialisers, while the program has one thread. Made at some
// thread's first identity instead, a fork while that thread was inside the key's run-once left the
// child's copy of the once flag taken for good: each thread the child started waited there, at
// its first contended lock, for ever.
[[maybe_unused]] const bool identity_key_created =
    (base_internal::CreateThreadIdentityKey(&ReclaimThreadIdentity), true);

// The freelist's lock across fork (rank kThreadIdentities in core/base/internal/fork_locks.h): a
// thread takes it at its first contended mutex and at its exit, so a child made while another
// thread held it would wait there for ever at the first contended mutex of each thread it starts.
void LockFreelistBeforeFork() { freelist_lock.Lock(); }
void UnlockFreelistAfterFork() { freelist_lock.Unlock(); }
// The forking thread holds it and is the child's only thread: it starts afresh, unheld.
void ResetFreelistInChild() { new (&freelist_lock) SpinLock(); }

[[maybe_unused]] const bool freelist_fork_locks_registered =
    base_internal::RegisterForkLocks(base_internal::ForkLockRank::kThreadIdentities,
                                     &LockFreelistBeforeFork, &UnlockFreelistAfterFork,
                                     &ResetFreelistInChild);

}  // namespace

}  // namespace synchronization_internal
}  // namespace core
