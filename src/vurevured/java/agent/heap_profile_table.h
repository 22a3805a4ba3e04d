// The native heap profiler's table of sampled allocations: which sampled blocks are still live and
// the call trace ("context") each was allocated from, with the weights and bytes allocated and
// freed per context and in total.
//
// Every block the table uses (its maps, samples, contexts, copied frames and the sorted arrays it
// hands out) comes from the low-level allocator, never from the process allocator, because the
// table is written from inside the allocator's sampled hooks. A table is not thread-safe; the
// profiler guards each one with its shard's spin lock.
//
// Invariants: every handle in `allocations_` points at a context in `contexts_`; a context's
// counts and sums cover exactly the allocations recorded with it, and `totals_` is the sum of
// the counts and sums of the contexts in `contexts_`.
#ifndef VUREVURED_JAVA_AGENT_HEAP_PROFILE_TABLE_H_
#define VUREVURED_JAVA_AGENT_HEAP_PROFILE_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <unordered_map>
#include <utility>

#include "javaprofiler/call_trace.h"

namespace vurevured_java_agent {

using vornel::javaprofiler::JVMPI_CallFrame;
using vornel::javaprofiler::JVMPI_CallTrace;

// Allocation policy of the profiler's containers: the low-level allocator, from one of a few arenas
// that report to the allocation hooks as its default arena does.
struct llalloc {
  static void* Allocate(size_t bytes);
  static void Free(void* block);
};

// A standard allocator over an allocation policy such as llalloc. A failed allocation is fatal
// (the containers cannot report it).
template <typename T, typename Alloc>
class STL_Allocator {
 public:
  using value_type = T;

  STL_Allocator() = default;
  template <typename U>
  STL_Allocator(const STL_Allocator<U, Alloc>&) {}  // NOLINT: rebinding converts implicitly

  T* allocate(size_t n);
  void deallocate(T* p, size_t) { Alloc::Free(p); }

  template <typename U>
  bool operator==(const STL_Allocator<U, Alloc>&) const {
    return true;
  }
};

// One live sampled allocation.
struct SampleAllocInfo {
  double bytes;   // allocated size × weight
  double weight;  // the number of allocations the sample stands for
};

// One call trace of one table. Live bytes are alloc_bytes - free_bytes; the estimated number of
// live objects is alloc_weight - free_weight.
struct AllocContextInfo {
  double alloc_weight;
  double free_weight;
  int32_t alloc_count;
  int32_t free_count;
  double alloc_bytes;
  double free_bytes;
  JVMPI_CallTrace trace;  // frames owned, from the low-level allocator; env_id unused
};

// A table's totals, and the profiler's usage answer.
struct NativeHeapUsage {
  double alloc_weight = 0;
  double free_weight = 0;
  int32_t alloc_count = 0;
  int32_t free_count = 0;
  double alloc_bytes = 0;
  double free_bytes = 0;
};

class HeapProfileTable {
 public:
  using TracePair = std::pair<uint64_t, AllocContextInfo*>;  // (trace hash, context)

  explicit HeapProfileTable(bool keep_freed_contexts);
  HeapProfileTable(const HeapProfileTable&) = delete;
  HeapProfileTable& operator=(const HeapProfileTable&) = delete;
  // Releases every sample, context and frame array.
  ~HeapProfileTable();

  // The table lives on the low-level allocator like everything it holds.
  static void* operator new(size_t bytes);
  static void operator delete(void* block);

  // Records the sampled allocation `handle` with the frames of `trace` from `skip` on; nothing
  // when no frame is left. A block that cannot be allocated leaves the table unchanged.
  void RecordAlloc(int64_t handle, uint64_t size, double weight, int skip,
                   const JVMPI_CallTrace& trace);
  // Records the free of `handle`; handles never recorded are ignored. A context whose
  // allocations are all freed is dropped (with its sums) unless freed contexts are kept.
  void RecordFree(int64_t handle);

  // Every (hash, context) pair, contexts with more live bytes first; context_count() entries,
  // released by the caller with llalloc::Free. Null when there is no context.
  TracePair* CreateSortedTracePairs() const;

  size_t context_count() const { return contexts_.size(); }
  const NativeHeapUsage& totals() const { return totals_; }

  // The hash of the frames from `skip` on (0 when none is left).
  static uint64_t CalculateHash(const JVMPI_CallTrace& trace, int skip);
  // Whether a's live bytes, truncated to 64 bits, exceed b's.
  static bool LiveBytesGreaterThan(const TracePair& a, const TracePair& b);

 private:
  using AllocationValue = std::pair<SampleAllocInfo*, AllocContextInfo*>;
  using AllocationMap =
      std::unordered_map<int64_t, AllocationValue, std::hash<int64_t>, std::equal_to<int64_t>,
                         STL_Allocator<std::pair<const int64_t, AllocationValue>, llalloc>>;
  using ContextMap =
      std::unordered_map<uint64_t, AllocContextInfo*, std::hash<uint64_t>, std::equal_to<uint64_t>,
                         STL_Allocator<std::pair<const uint64_t, AllocContextInfo*>, llalloc>>;

  static void DeleteContext(AllocContextInfo* context);

  const bool keep_freed_contexts_;
  AllocationMap allocations_;
  ContextMap contexts_;
  NativeHeapUsage totals_;
};

[[noreturn]] void LowLevelAllocFailed(size_t bytes);

template <typename T, typename Alloc>
T* STL_Allocator<T, Alloc>::allocate(size_t n) {
  void* block = Alloc::Allocate(n * sizeof(T));
  if (block == nullptr) LowLevelAllocFailed(n * sizeof(T));
  return static_cast<T*>(block);
}

}  // namespace vurevured_java_agent

#endif  // VUREVURED_JAVA_AGENT_HEAP_PROFILE_TABLE_H_
