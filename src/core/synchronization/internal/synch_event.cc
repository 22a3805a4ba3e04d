/*
 * Holds the profiling and tracing hooks and the table of per-object debugging events. The Register
 * functions store callbacks that the lock and condition-variable paths call. For a traced object,
 * PostSynchEvent looks up the entry, logs, runs the invariant and drops its reference, while
 * ForgetSynchEvent unlinks the entry and clears the object's traced bits. One spin lock guards the
 * buckets and the reference counts; whoever brings a count to zero frees the entry after releasing
 * that lock.
 */
#include "core/synchronization/internal/synch_event.h"

#include <cstdio>

#include "core/base/attributes.h"
#include "core/base/internal/low_level_alloc.h"
#include "core/base/internal/raw_logging.h"
#include "core/base/internal/spinlock.h"
#include "core/debugging/stacktrace.h"
#include "core/synchronization/mutex.h"

namespace core {

namespace synchronization_internal {

// Mutex::UnlockSlow calls this after waking its waiters, between mutex_tracer and
// submit_unlock_profile_data, and only if the cycles they waited add up to more than zero.
base_internal::AtomicHook<void (*)(int64_t wait_cycles)> submit_profile_data;
// Called by the waiter itself once its slow lock loop is done, if the waker set report_contention.
base_internal::AtomicHook<void (*)(const Mutex* mu, int64_t wait_cycles)>
    submit_lock_profile_data;
base_internal::AtomicHook<void (*)(const Mutex* mu, int64_t wait_cycles,
                                   int64_t first_wait_cycles, int waiter_count)>
    submit_unlock_profile_data;
base_internal::AtomicHook<void (*)(const char* msg, const void* obj, int64_t wait_cycles)>
    mutex_tracer;
base_internal::AtomicHook<void (*)(const char* msg, const void* cv)> cond_var_tracer;

}  // namespace synchronization_internal

namespace {
std::atomic<bool> synch_check_invariants(false);
}  // namespace

void RegisterMutexProfiler(void (*fn)(int64_t wait_cycles)) {
  synchronization_internal::submit_profile_data.Store(fn);
}

void RegisterMutexLockProfiler(void (*fn)(const Mutex* mu, int64_t wait_cycles)) {
  synchronization_internal::submit_lock_profile_data.Store(fn);
}

void RegisterMutexUnlockProfiler(void (*fn)(const Mutex* mu, int64_t wait_cycles,
                                            int64_t first_wait_cycles, int waiter_count)) {
  synchronization_internal::submit_unlock_profile_data.Store(fn);
}

void RegisterMutexTracer(void (*fn)(const char* msg, const void* obj, int64_t wait_cycles)) {
  synchronization_internal::mutex_tracer.Store(fn);
}

void RegisterCondVarTracer(void (*fn)(const char* msg, const void* cv)) {
  synchronization_internal::cond_var_tracer.Store(fn);
}

void EnableMutexInvariantDebugging(bool enabled) {
  synch_check_invariants.store(enabled, std::memory_order_release);
}

void SetMutexDeadlockDetectionMode(OnDeadlockCycle) {}

// Indexed by SynchEventKind, so the rows must keep the order of that enum. The unlock rows carry
// SYNCH_F_LCK too: UnlockSlow posts its event before it releases, so the invariant still runs with
// the mutex held.
const SynchEventProperties event_properties[14] = {
    {SYNCH_F_LCK | SYNCH_F_TRY, "TryLock succeeded "},
    {0, "TryLock failed "},
    {SYNCH_F_LCK | SYNCH_F_TRY | SYNCH_F_R, "ReaderTryLock succeeded "},
    {0, "ReaderTryLock failed "},
    {0, "Lock blocking "},
    {SYNCH_F_LCK, "Lock returning "},
    {0, "ReaderLock blocking "},
    {SYNCH_F_LCK | SYNCH_F_R, "ReaderLock returning "},
    {SYNCH_F_LCK | SYNCH_F_UNLOCK, "Unlock "},
    {SYNCH_F_LCK | SYNCH_F_UNLOCK | SYNCH_F_R, "ReaderUnlock "},
    {0, "Wait on "},
    {0, "Wait unblocked "},
    {0, "Signal on "},
    {0, "SignalAll on "},
};

namespace {

constexpr int kMaxStackFrames = 40;
// Room for a full trace: a 64-bit address prints as at most 19 characters with its space, so 40
// frames need 2 + 40 * 19 + 1 = 763 bytes.
constexpr int kStackTextBytes = 960;

CORE_CONST_INIT base_internal::SpinLock synch_event_mu(base_internal::kKernelOnly);
SynchEventEntry* synch_event[kNSynchEvent];

uintptr_t HiddenAddress(const void* addr) {
  return reinterpret_cast<uintptr_t>(addr) ^ kSynchEventAddressMask;
}

// Takes the plain address, not the masked one. As 1031 is prime, aligned addresses still spread
// over the buckets; 4096, for example, falls in 4096 - 3 * 1031 = 1003.
int BucketOf(const void* addr) {
  return static_cast<int>(reinterpret_cast<uintptr_t>(addr) % kNSynchEvent);
}

// Accepts null, so callers need not test the lookup result. The count can reach zero only after
// ForgetSynchEvent has dropped the table's reference, so an entry freed here is no longer linked.
void UnrefSynchEvent(SynchEventEntry* e) {
  if (e == nullptr) return;
  synch_event_mu.Lock();
  const bool del = (--e->refs == 0);
  synch_event_mu.Unlock();
  if (del) base_internal::LowLevelAlloc::Free(e);
}

}  // namespace

SynchEventEntry* GetSynchEvent(const void* addr) {
  const uintptr_t hidden = HiddenAddress(addr);
  base_internal::SpinLockHolder l(&synch_event_mu);
  SynchEventEntry* e = synch_event[BucketOf(addr)];
  while (e != nullptr && e->hidden_address != hidden) e = e->next;
  // Counted under the same lock as the search; otherwise ForgetSynchEvent could free the entry
  // between finding and using it.
  if (e != nullptr) ++e->refs;
  return e;
}

void PostSynchEvent(void* obj, int ev) {
  SynchEventEntry* e = GetSynchEvent(obj);
  if (e == nullptr || e->log) {
    void* pcs[kMaxStackFrames];
    const int n = GetStackTrace(pcs, kMaxStackFrames, 1);
    char buffer[kStackTextBytes] = " @";
    int pos = 2;
    for (int i = 0; i < n; ++i) {
      const int room = static_cast<int>(sizeof(buffer)) - pos;
      const int len = snprintf(&buffer[pos], room, " %p", pcs[i]);
      // snprintf returns the length it wanted to write, so a result of at least `room` means the
      // address was cut. Ending the string at `pos` drops the partial address and keeps the whole
      // ones before it.
      if (len < 0 || len >= room) {
        buffer[pos] = '\0';
        break;
      }
      pos += len;
    }
    RAW_LOG(INFO, "%s%p %s %s", event_properties[ev].msg, obj, e == nullptr ? "" : e->name,
            buffer);
  }
  // Runs without synch_event_mu, which the lookup has already released; the reference taken there
  // keeps the entry alive during the call.
  if (e != nullptr && (event_properties[ev].flags & SYNCH_F_LCK) != 0 &&
      e->invariant != nullptr) {
    (*e->invariant)(e->invariant_arg);
  }
  UnrefSynchEvent(e);
}

void ForgetSynchEvent(std::atomic<intptr_t>* addr, intptr_t bits, intptr_t lockbit) {
  const int h = BucketOf(addr);
  const uintptr_t hidden = HiddenAddress(addr);
  SynchEventEntry* e = nullptr;
  synch_event_mu.Lock();
  SynchEventEntry** pe = &synch_event[h];
  while ((e = *pe) != nullptr && e->hidden_address != hidden) pe = &e->next;
  bool del = false;
  if (e != nullptr) {
    *pe = e->next;
    // Drops the table's own reference. If a PostSynchEvent is still using the entry, the count
    // goes from 2 to 1 and that call frees it later.
    del = (--e->refs == 0);
  }
  // Clear the traced bits only while the object's own queue lock is free.
  intptr_t v;
  // A queue-lock holder may store back a word it read earlier, as UnlockSlow does, which would
  // restore bits cleared in the meantime. The loop therefore retries while `lockbit` is set or the
  // exchange fails, and ends at once if the bits are already clear.
  do {
    v = addr->load(std::memory_order_relaxed);
  } while ((v & bits) != 0 &&
           ((v & lockbit) != 0 ||
            !addr->compare_exchange_weak(v, v & ~bits, std::memory_order_relaxed,
                                         std::memory_order_relaxed)));
  synch_event_mu.Unlock();
  if (del) base_internal::LowLevelAlloc::Free(e);
}

}  // namespace core
