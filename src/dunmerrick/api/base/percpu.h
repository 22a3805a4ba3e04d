// Per-CPU data over restartable sequences: each CPU has its own copy of an object, and a thread
// updates the copy of the CPU it runs on without atomic instructions; the kernel restarts an
// update that a preemption, migration or signal interrupts.
//
// The process decides its mode once, on the first per-CPU operation of any thread:
//   state 2: restartable sequences, fences by the kernel (membarrier);
//   state 1: restartable sequences, fences by migrating the calling thread over the CPUs;
//   state 0: slow mode (no restartable sequences; percpu_spinlock.h serves the updates under a
//            per-CPU lock with signals blocked).
// DUNMERRICK_API_DISABLE_RESTARTABLE_SEQUENCES set to exactly "1" forces slow mode.
//
// Handles: a handle is the address of CPU 0's 8-byte slot; the slot of CPU c is at
// handle + c * kPerCpuStride, so every CPU's copy lies on its own page and one page holds the
// slots of 512 objects. Static handles (at most kMaxStaticHandles) are never freed; dynamic ones
// come from chunks of 512 and their memory is never returned to the system.
//
// Everything here is thread-safe. The fast paths (IsFast, AtomicFetchAdd on a registered thread)
// allocate nothing, take no lock and are async-signal-safe; registration, fences and handle
// allocation make system calls and may block.
#ifndef DUNMERRICK_API_BASE_PERCPU_H_
#define DUNMERRICK_API_BASE_PERCPU_H_

#include <sched.h>

#include <cstdint>

#include "dunmerrick/api/base/internal/rseq_sequences.h"
#include "dunmerrick/api/base/rseq_area.h"

namespace base {
namespace subtle {
namespace percpu {

using Handle = uintptr_t;

inline constexpr uintptr_t kPerCpuStride = 4096;
inline constexpr int kMaxStaticHandles = 16384;
inline constexpr int kHandlesPerChunk = 512;

// Makes sure the calling thread is registered when the process uses restartable sequences; true
// when it may use them. Callers test cpu_id first and call this only when it is negative and not
// kCpuIdRegistrationFailed.
bool InitThreadCpuId();

// Whether the calling thread uses restartable sequences: it is registered, or registers now.
inline bool IsFast() {
  const int32_t cpu = RseqCpuId(CurrentRseqArea());
  if (__builtin_expect(cpu >= 0, 1)) return true;
  if (cpu == kCpuIdRegistrationFailed) return false;
  return InitThreadCpuId();
}

// Unregisters the calling thread's own area if registered (the C library's area stays).
void UnregisterThread();

// Whether threads register with flat virtual CPU ids.
bool UsingFlatVirtualCpus();

// Registers the calling thread's area with the given flags; 0, or the errno of the last attempt.
int RegisterRseq(uint32_t flags);

// Registers the calling thread again (after the cluster moved the task to another machine), with
// the flags found in the "rseq_flags_export" mapping. Its address is exported in "rseq_export".
void RestoreRegistrationsAfterTeskTaskMigration();

// The process's mode (0, 1 or 2 as above), deciding it if needed.
int PerCpuState();

namespace percpu_internal {

// DUNMERRICK_API_DISABLE_RESTARTABLE_SEQUENCES is exactly "1".
bool disable_rseq();

// Fences for fast mode: every restartable sequence in flight on all CPUs, or on `cpu`, has
// finished or will restart when this returns. Blocking; never from a slow-mode thread.
void FenceUnsafe();
void FenceCpuUnsafe(int cpu);

// The number of CPU slots of every handle, and of CPUs that fences visit: NumCPUs, which covers
// every CPU id the kernel may report, including offline CPUs in the middle.
int NumCpuSlots();

// The static-handle index that the next StaticAllocHandle takes.
int64_t NextStaticIndexForTesting();

}  // namespace percpu_internal

// Allocates a handle that lives as long as the process. Its slots read 0.
Handle StaticAllocHandle();
// Allocates `count` (1 to kHandlesPerChunk) adjacent handles that live as long as the process:
// the first, and the others 8 bytes apart after it, so that the same CPU's slots of the run lie
// together. Their slots read 0.
Handle StaticAllocHandles(int count);
// Allocates a handle whose slots on every CPU read 0.
Handle AllocHandle();
// Returns a dynamic handle; null and static handles are ignored.
void FreeHandle(Handle h);
// Maps the static backing; once, called by the allocation functions.
void InitPerCpuObjects();

// The slot of `cpu` for handle h.
inline int64_t* Slot(Handle h, int cpu) {
  return reinterpret_cast<int64_t*>(h + static_cast<uintptr_t>(cpu) * kPerCpuStride);
}

struct FetchAddResult {
  int cpu;           // the CPU whose slot was updated
  int64_t previous;  // its value before the update
};

// Slow-mode counterpart of AtomicFetchAdd (percpu_spinlock.cc).
FetchAddResult AtomicFetchAddSlow(Handle h, int64_t delta);

namespace percpu_internal {
// AtomicFetchAdd for a thread that is not registered yet or uses slow mode.
FetchAddResult AtomicFetchAddUnregistered(Handle h, int64_t delta);
}  // namespace percpu_internal

// Adds delta to the slot of the CPU the thread runs on; atomic with respect to every other
// per-CPU update of that slot.
inline FetchAddResult AtomicFetchAdd(Handle h, int64_t delta) {
  RseqArea* area = CurrentRseqArea();
  if (__builtin_expect(RseqCpuId(area) < 0, 0)) {
    return percpu_internal::AtomicFetchAddUnregistered(h, delta);
  }
  const rseq_internal::SequenceFetchAdd r = rseq_internal::PerCpuAtomicFetchAdd(area, h, delta);
  return {static_cast<int>(r.cpu), r.previous};
}

}  // namespace percpu
}  // namespace subtle
}  // namespace base

namespace dunmerrick {
namespace api {
namespace base {

class RestartableSequences {
 public:
  RestartableSequences() = delete;

  // DUNMERRICK_API_DISABLE_RESTARTABLE_SEQUENCES equals "1" exactly.
  static bool DisabledByEnvironment();

  // Forces every restartable sequence on the given CPUs (all when null) to restart by running
  // the calling thread on each of them; the thread's affinity is restored afterwards.
  static void SlowFence(const cpu_set_t* cpus);
};

}  // namespace base
}  // namespace api
}  // namespace dunmerrick

#endif  // DUNMERRICK_API_BASE_PERCPU_H_
