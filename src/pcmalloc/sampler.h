// Allocation sampling: each thread's Sampler counts the bytes its allocations take and, about once
// per sampling period (Parameters::profile_sampling_rate), picks one allocation to sample, with a
// weight that scales the sample to the bytes it stands for. The intervals are exponentially
// distributed, so the expected number of samples is bytes / period and the weights sum to the
// bytes allocated.
//
// The sampler also carries the thread's fast-path gate: while the gate is closed fast_countdown is
// 0, so every inlined fast path falls through to a slow path; the true countdown then waits in
// stashed_countdown.
//
// SampleRecorder keeps every live sample record and recycles the dead ones; records are never
// returned to the metadata arena. A dead record waits first in a small stash of the CPU that freed
// it, for the next sample there, and only a full stash sends it to the process's dead list: most
// samples take and give back records without a lock other threads want.
//
// Thread safety: a Sampler belongs to its thread and is used without locks; only the seed counter
// is shared. The recorder takes a stash's lock or the dead list's lock (never both) before a
// record's lock; a record's lock is taken only under one of those or under a lock that the fork
// handlers hold, so that no fork leaves one held.
#ifndef PCMALLOC_SAMPLER_H_
#define PCMALLOC_SAMPLER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/base/internal/spinlock.h"
#include "pcmalloc/internal/cache_topology.h"
#include "pcmalloc/internal/cpu_local_lock.h"
#include "pcmalloc/sampled_allocation.h"

namespace pcmalloc {
namespace pcmalloc_internal {

class Sampler {
 public:
  // The mean interval, in bytes, drawn while sampling is off: the slow path is still visited
  // now and then, so that a later change of the period takes effect.
  static constexpr int64_t kDisabledInterval = int64_t{128} << 20;

  static int64_t GetSamplePeriod();

  // Seeds the generator, draws the first interval and opens the countdown when the gate allows.
  void Init(uint64_t seed);
  int64_t PickNextSamplingPoint();
  int64_t PickNextGuardedSamplingPoint();
  // An exponentially distributed interval with the given mean; 2^63 - 1 when it would not fit.
  int64_t GetGeometricVariable(int64_t mean);

  // Called by the slow paths when fast_countdown <= k (k = size + 1): the weight of the sample
  // due at this allocation, or 0 for none.
  uint64_t RecordAllocationSlow(uint64_t k);

  // Recomputes the thread's fast-path gate; moves the countdown between the two counters when it
  // changes.
  void UpdateFastPathState();

  // The fast path's countdown: takes k bytes off it and returns true, or leaves it as it was and
  // returns false when the allocation must take the slow path (a sample is due or the gate is
  // closed, which keeps the countdown at 0).
  bool TryRecordAllocationFast(uint64_t k) {
    if (__builtin_expect(fast_countdown_ <= static_cast<int64_t>(k), 0)) return false;
    fast_countdown_ -= static_cast<int64_t>(k);
    return true;
  }

  // Counts k bytes after a slow-path allocation: the weight of a sample due now, else 0.
  uint64_t CountBytes(uint64_t k) {
    if (static_cast<uint64_t>(fast_countdown_) > k) {
      fast_countdown_ -= static_cast<int64_t>(k);
      return 0;
    }
    return RecordAllocationSlow(k);
  }

  // Decrements the guarded countdown; true when a guarded attempt is due (a new countdown is then
  // drawn).
  bool ShouldTryGuarded() {
    if (guarded_countdown_-- > 0) return false;
    guarded_countdown_ = PickNextGuardedSamplingPoint();
    return true;
  }

  int64_t fast_countdown() const { return fast_countdown_; }
  int64_t stashed_countdown() const { return stashed_countdown_; }
  int64_t period() const { return period_; }
  bool fast_path_allowed() const { return fast_path_allowed_; }

 private:
  uint64_t NextRandom();

  // Field order is the record's layout; all zero at thread start.
  int64_t fast_countdown_;
  int64_t period_;
  int64_t stashed_countdown_;
  int64_t guarded_countdown_;
  uint64_t rng_state_;
  bool seeded_;
  bool fast_path_allowed_;
};

// The calling thread's sampler: zero-initialised, no constructor, usable at any time.
extern constinit thread_local Sampler thread_sampler_ __attribute__((tls_model("initial-exec")));
inline Sampler& GetThreadSampler() { return thread_sampler_; }

// The fast-path gate's value for the calling thread: no allocation or deallocation hook
// installed, per-CPU caches active and the thread registered for restartable sequences.
bool FastPathGateOpen();

// All sample records, live and dead.
class SampleRecorder {
 public:
  constexpr SampleRecorder() = default;

  // Dead records a CPU's stash holds at most.
  static constexpr int kStashRecords = 8;

  // A dead record reused for `trace` (moved in), or null when there is none.
  SampledAllocation* PopDead(StackTrace* trace);
  // A new record holding `trace`, taken from the metadata pool (takes pageheap_lock).
  SampledAllocation* New(StackTrace* trace);
  // Reuses a dead record (the calling CPU's stash first) or makes a new one, and lists it with the
  // live ones.
  SampledAllocation* Register(StackTrace* trace);
  // Marks the record dead: into the calling CPU's stash, or the dead list when that is full.
  void PushDead(SampledAllocation* sample);
  // The same on the stash of `cpu` (a CPU outside 0 .. kMaxCpus - 1 goes to the dead list).
  SampledAllocation* RegisterOn(int cpu, StackTrace* trace);
  void PushDeadOn(int cpu, SampledAllocation* sample);
  // Dead records in `cpu`'s stash (for tests).
  int stashed(int cpu) const;
  // Every stash's lock, in CPU order, for the fork handlers; `cpus` bounds the CPUs in use.
  void LockStashesForFork(int cpus);
  void UnlockStashesAfterFork(int cpus);
  // Calls f on every live record, each under its lock. A record taken from a stash is made live
  // without its lock (RegisterOn), after its trace is written; a live record is made dead only
  // under its lock.
  template <typename F>
  void Iterate(F f) {
    for (SampledAllocation* s = all_head_.load(std::memory_order_acquire); s != nullptr;) {
      s->lock.Lock();
      if (__atomic_load_n(&s->next_dead, __ATOMIC_ACQUIRE) == nullptr) f(*s);
      SampledAllocation* next = s->next_all;
      s->lock.Unlock();
      s = next;
    }
  }

  // The dead list's lock: taken before any record's lock.
  core::base_internal::SpinLock& dead_lock() { return dead_head_.lock; }

 private:
  bool DeadListEmpty() const {
    return dead_head_.next_dead == nullptr || dead_head_.next_dead == &dead_head_;
  }

  struct alignas(64) Stash {
    CpuLocalLock lock;
    int count = 0;
    SampledAllocation* records[kStashRecords] = {};
  };

  std::atomic<SampledAllocation*> all_head_{nullptr};
  SampledAllocation dead_head_{};
  Stash stashes_[kMaxCpus];
};

// Every sample of the process.
SampleRecorder& sampled_allocation_recorder();

}  // namespace pcmalloc_internal
}  // namespace pcmalloc

#endif  // PCMALLOC_SAMPLER_H_
