// The companions of Mutex and CondVar outside their locking protocol: the contention-profiling
// and tracing hooks, and the table of per-object debugging events behind the "traced" bits of
// the mutex and condition-variable words.
//
// Hooks are AtomicHooks (first registration wins, no-op defaults) read with one load on every
// contended release or condition-variable wait; they run on the releasing or waiting thread,
// outside the queue locks but possibly with the mutex held.
//
// The event table has 1031 buckets of reference-counted entries, keyed by the object's address
// (stored XOR-masked so that a leak checker does not see a pointer to the object), guarded by one
// leaf spin lock. Nothing in this system adds an entry, so the table stays empty and the traced
// bits stay clear; the operations are kept so that the paths that test those bits stay whole.
#ifndef CORE_SYNCHRONIZATION_INTERNAL_SYNCH_EVENT_H_
#define CORE_SYNCHRONIZATION_INTERNAL_SYNCH_EVENT_H_

#include <atomic>
#include <cstdint>

#include "core/base/internal/atomic_hook.h"

namespace core {

class CondVar;
class Mutex;

namespace synchronization_internal {

extern base_internal::AtomicHook<void (*)(int64_t wait_cycles)> submit_profile_data;
extern base_internal::AtomicHook<void (*)(const Mutex* mu, int64_t wait_cycles)>
    submit_lock_profile_data;
extern base_internal::AtomicHook<void (*)(const Mutex* mu, int64_t wait_cycles,
                                          int64_t first_wait_cycles, int waiter_count)>
    submit_unlock_profile_data;
extern base_internal::AtomicHook<void (*)(const char* msg, const void* obj, int64_t wait_cycles)>
    mutex_tracer;
extern base_internal::AtomicHook<void (*)(const char* msg, const void* cv)> cond_var_tracer;

}  // namespace synchronization_internal

// One traced object's entry; `name` follows the entry in the same allocation.
struct SynchEventEntry {
  int32_t refs;                 // the table's reference plus one per ongoing use
  SynchEventEntry* next;        // next entry in the bucket
  uintptr_t hidden_address;     // the object's address XOR kSynchEventAddressMask
  void (*invariant)(void* arg);  // called after each lock event; may be null
  void* invariant_arg;
  bool log;                     // log every event of the object
  char name[1];                 // NUL-terminated, extends past the struct
};

inline constexpr int kNSynchEvent = 1031;
inline constexpr uintptr_t kSynchEventAddressMask = 0xF03A5F7BF03A5F7B;

// Event kinds; the text and flags of each are in synch_event.cc.
enum SynchEventKind {
  SYNCH_EV_TRYLOCK_SUCCESS,
  SYNCH_EV_TRYLOCK_FAILED,
  SYNCH_EV_READERTRYLOCK_SUCCESS,
  SYNCH_EV_READERTRYLOCK_FAILED,
  SYNCH_EV_LOCK,
  SYNCH_EV_LOCK_RETURNING,
  SYNCH_EV_READERLOCK,
  SYNCH_EV_READERLOCK_RETURNING,
  SYNCH_EV_UNLOCK,
  SYNCH_EV_READERUNLOCK,
  SYNCH_EV_WAIT,
  SYNCH_EV_WAIT_RETURNING,
  SYNCH_EV_SIGNAL,
  SYNCH_EV_SIGNALALL,
};

// Flag bits of an event kind.
inline constexpr int SYNCH_F_R = 0x01;       // a read (shared) event
inline constexpr int SYNCH_F_LCK = 0x02;     // the object is held after it
inline constexpr int SYNCH_F_TRY = 0x04;     // a try-lock
inline constexpr int SYNCH_F_UNLOCK = 0x08;  // the object is released by it

struct SynchEventProperties {
  int flags;
  const char* msg;
};
extern const SynchEventProperties event_properties[14];

// The object's entry with one more reference, or null.
SynchEventEntry* GetSynchEvent(const void* addr);
// Reports one event of a traced object: logs it (with a short stack) when the object has no entry
// or asks for logging, and runs the entry's invariant after a lock event.
void PostSynchEvent(void* obj, int ev);
// Removes the object's entry, if any, and clears `bits` in `*addr` while `lockbit` is clear.
void ForgetSynchEvent(std::atomic<intptr_t>* addr, intptr_t bits, intptr_t lockbit);

}  // namespace core

#endif  // CORE_SYNCHRONIZATION_INTERNAL_SYNCH_EVENT_H_
