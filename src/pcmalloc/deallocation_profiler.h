// The lifetime (deallocation) profiler: for sampled objects allocated at one stack and freed at
// another, how long they lived and whether the free ran on the CPU, the thread and under the stats
// context of the allocation.
//
// While a recording runs, each new sample is remembered by its handle with its stack, time, CPU,
// thread and context; its free turns the pair into an entry of the recording's table, keyed by the
// two stacks and sizes, which keeps running lifetime statistics (count, mean, spread, minimum,
// maximum) for each of the 12 match cases. Stopping folds the objects still live into the table
// (with the lifetime they reached and no deallocation stack) and hands the table out as a profile
// of type kLifetimes whose samples come in allocation/deallocation pairs.
//
// Memory: the maps live in one low-level arena shared by every profiler and table and dropped
// with the last of them; they never allocate through the process allocator, so the hooks may run
// inside the allocator's sampled paths. The profiler, table and token objects themselves come
// from the process allocator (made and destroyed outside those paths).
//
// Thread safety: the list's spin lock serialises every profiler's maps and table; lock order: the
// list's lock, then a sample record's lock (Add), then the arena's lock. A stopped table is used
// by one thread at a time, as any profile.
#ifndef PCMALLOC_DEALLOCATION_PROFILER_H_
#define PCMALLOC_DEALLOCATION_PROFILER_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <utility>

#include "core/base/internal/low_level_alloc.h"
#include "core/base/internal/spinlock.h"
#include "core/container/flat_hash_map.h"
#include "core/container/hash.h"
#include "core/time/clock.h"
#include "core/time/time.h"
#include "pcmalloc/profile.h"
#include "pcmalloc/sampled_allocation.h"

namespace pcmalloc {
namespace deallocationz {

class DeallocationProfiler;

using pcmalloc_internal::kMaxStackDepth;

// The match cases: 3 x (2 x same CPU + same thread) + context (0 different, 1 same, 2 unknown).
inline constexpr int kNumLifetimeCases = 12;

// One event of a sampled object: its allocation or its free.
struct DeallocationSampleRecord {
  double allocation_count = 0;  // allocations the sample stands for (0 for a free)
  uint64_t requested_size = 0;
  uint64_t requested_alignment = 0;
  uint64_t allocated_size = 0;
  int32_t depth = 0;
  void* stack[kMaxStackDepth] = {};
  core::Time time;
  int32_t cpu = -1;
  int32_t thread = 0;
  uint64_t context = 0;
};


// The low-level arena of every profiler's and table's maps, made by the first reference and
// deleted by the last.
class LifetimeArena {
 public:
  class LowLevelArenaReference {
   public:
    LowLevelArenaReference();
    ~LowLevelArenaReference();
    LowLevelArenaReference(const LowLevelArenaReference&) = delete;
    LowLevelArenaReference& operator=(const LowLevelArenaReference&) = delete;
  };

  // Callers hold a reference.
  static void* Allocate(size_t bytes);
  static void Free(void* p);

  // Held across fork, after the deallocation samples' lock and before pageheap_lock.
  static core::base_internal::SpinLock& lock_for_fork() { return arena_lock_; }

 private:
  static core::base_internal::SpinLock arena_lock_;
  static core::base_internal::LowLevelAlloc::Arena* arena_;
  static int32_t refcount_;
};

// A standard allocator over the arena.
template <typename T>
struct LifetimeAllocAdaptor {
  using value_type = T;
  LifetimeAllocAdaptor() = default;
  template <typename U>
  LifetimeAllocAdaptor(const LifetimeAllocAdaptor<U>&) {}  // NOLINT: rebinding
  T* allocate(size_t n) { return static_cast<T*>(LifetimeArena::Allocate(n * sizeof(T))); }
  void deallocate(T* p, size_t) { LifetimeArena::Free(p); }
  template <typename U>
  bool operator==(const LifetimeAllocAdaptor<U>&) const {
    return true;
  }
};

// Both records of the first pair that made a table entry; equal keys agree in stacks and sizes.
struct LifetimeKey {
  DeallocationSampleRecord alloc;
  DeallocationSampleRecord dealloc;

  static bool SameSide(const DeallocationSampleRecord& a, const DeallocationSampleRecord& b) {
    return a.depth == b.depth && a.requested_size == b.requested_size &&
           a.requested_alignment == b.requested_alignment &&
           a.allocated_size == b.allocated_size &&
           std::equal(a.stack, a.stack + a.depth, b.stack);
  }
  bool operator==(const LifetimeKey& other) const {
    return SameSide(alloc, other.alloc) && SameSide(dealloc, other.dealloc);
  }
  template <typename H>
  static H HashSide(H state, const DeallocationSampleRecord& r) {
    state = H::combine_contiguous(std::move(state), r.stack, static_cast<size_t>(r.depth));
    return H::combine(std::move(state), r.depth, r.requested_size, r.requested_alignment,
                      r.allocated_size);
  }
  template <typename H>
  friend H CoreHashValue(H state, const LifetimeKey& key) {
    return HashSide(HashSide(std::move(state), key.alloc), key.dealloc);
  }
};

struct LifetimeValue {
  double counts[kNumLifetimeCases] = {};
  double mean[kNumLifetimeCases] = {};
  double variance_sum[kNumLifetimeCases] = {};
  double min[kNumLifetimeCases];
  double max[kNumLifetimeCases] = {};
  LifetimeValue() { std::fill(min, min + kNumLifetimeCases, std::numeric_limits<double>::max()); }
};

// The table of one recording: running lifetime statistics per pair of stacks and match case.
class DeallocationStackTraceTable final : public pcmalloc_internal::ProfileBase {
 public:
  DeallocationStackTraceTable() : start_time_(core::Now()) {}

  // Counts one allocation/deallocation pair in its entry and match case.
  void AddTrace(const DeallocationSampleRecord& alloc, const DeallocationSampleRecord& dealloc);
  void set_stop_time(core::Time t) { stop_time_ = t; }

  void Iterate(const std::function<void(const Profile::Sample&)>& f) const override;
  ProfileType Type() const override { return ProfileType::kLifetimes; }
  core::Duration Duration() const override { return stop_time_ - start_time_; }

 private:
  using Map = core::flat_hash_map<LifetimeKey, LifetimeValue, core::Hash<LifetimeKey>,
                                  std::equal_to<LifetimeKey>,
                                  LifetimeAllocAdaptor<std::pair<const LifetimeKey, LifetimeValue>>>;

  // Declared first: the map's storage goes back to the arena before the reference is dropped.
  LifetimeArena::LowLevelArenaReference arena_reference_;
  Map table_;
  core::Time start_time_;
  core::Time stop_time_;
};

class DeallocationProfilerList {
 public:
  constexpr DeallocationProfilerList() = default;

  // Registers a profiler and tells it of every sample live now.
  void Add(DeallocationProfiler* profiler);
  // Unlinks a profiler; one that is not listed is a fatal error.
  void Remove(DeallocationProfiler* profiler);
  // A new sample, for every registered profiler.
  void ReportMalloc(const pcmalloc_internal::StackTrace& trace);
  // The free of the sample with `handle`, for every registered profiler.
  void ReportFree(int64_t handle);

  bool empty() const { return __atomic_load_n(&first_, __ATOMIC_RELAXED) == nullptr; }
  // Held across fork, before pageheap_lock.
  core::base_internal::SpinLock& lock_for_fork() { return lock_; }

 private:
  DeallocationProfiler* first_ = nullptr;
  core::base_internal::SpinLock lock_;
};

// The recording's token.
class DeallocationSample final : public pcmalloc_internal::AllocationProfilingTokenBase {
 public:
  explicit DeallocationSample(DeallocationProfilerList* list);
  ~DeallocationSample() override;
  DeallocationSample(const DeallocationSample&) = delete;
  DeallocationSample& operator=(const DeallocationSample&) = delete;

  // The lifetime profile; an empty profile once stopped.
  Profile Stop() && override;

 private:
  DeallocationProfiler* profiler_;
};

// The process's running lifetime recordings.
DeallocationProfilerList& deallocation_samples();

namespace internal {

// A lifetime in nanoseconds in its bucket: 1, 10 or 100 ns, 1, 10 or 100 us below a
// millisecond, whole milliseconds (rounded down) from there on.
core::Duration LifetimeNsToBucketedDuration(double lifetime_ns);

}  // namespace internal
}  // namespace deallocationz
}  // namespace pcmalloc

extern "C" {
// A new lifetime recording, owned by the caller.
pcmalloc::pcmalloc_internal::AllocationProfilingTokenBase*
MallocExtension_Internal_StartLifetimeProfiling();
}

#endif  // PCMALLOC_DEALLOCATION_PROFILER_H_
