// Per-CPU queues of callbacks that grow by slices mapped on demand.
//
// A PercpuGrowingArray keeps, for every CPU, up to 20 slices: slice s is a private anonymous
// mapping of 4096 * 2^s bytes holding 2^s chunks of 256 entries of 16 bytes (one page a chunk).
// Entry i of a CPU lies in chunk j = i / 256, which lies in slice floor(log2(j + 1)) at chunk
// position j + 1 - 2^s. The address of slice s of CPU c sits in CPU c's slot of the slice-s
// per-CPU handle (0 while unmapped).
//
// A Pile adds a per-CPU count of queued entries and a per-CPU "level" (how many slices the last
// run needed). Add may be called from any thread concurrently; RunCpu must not run concurrently
// with an Add on the same CPU (the domain guarantees this through its grace periods). Both are
// zero-initialised objects until Init; nothing here allocates from the heap.
#ifndef DUNMERRICK_API_BASE_RCU_PILE_H_
#define DUNMERRICK_API_BASE_RCU_PILE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "dunmerrick/api/base/percpu.h"

namespace dunmerrick {
namespace api {
namespace base {
namespace rcu {
namespace internal {

using Handle = ::base::subtle::percpu::Handle;

struct CallData {
  void (*fn)(void*);
  void* arg;
};
static_assert(sizeof(CallData) == 16);

inline constexpr int kNumSlices = 20;
inline constexpr size_t kEntriesPerChunk = 256;
inline constexpr size_t kPageSize = 4096;
// Twenty slices hold 2^20 - 1 chunks.
inline constexpr int64_t kMaxItemsPerCpu = ((int64_t{1} << kNumSlices) - 1) * kEntriesPerChunk;
static_assert(kMaxItemsPerCpu == 0xFFFFF00);

// The slice of chunk j.
inline int SliceOfChunk(uint64_t j) { return 63 - __builtin_clzll(j + 1); }

class PercpuGrowingArray {
 public:
  constexpr PercpuGrowingArray() = default;

  // Allocates the 20 slice handles.
  void Init();
  // Unmaps every slice of every CPU and frees the handles.
  void Destroy();

  // The slot holding the address of slice s of `cpu`.
  std::atomic<long>* SliceSlot(int s, int cpu) const {
    return reinterpret_cast<std::atomic<long>*>(::base::subtle::percpu::Slot(slices_[s], cpu));
  }
  // Entry i of `cpu`, mapping its slice when needed.
  CallData* Entry(uint64_t i, int cpu);
  // Entry i of `cpu`, whose slice is mapped.
  CallData* MappedEntry(uint64_t i, int cpu) const;
  // Maps slice s for `cpu` unless another thread did first; the mapping in the slot.
  static long EnsureSliceSlow(std::atomic<long>* slot, uint64_t slice, int cpu);
  // Unmaps slice s of `cpu` when mapped.
  void FreeSlice(int s, int cpu);

 private:
  Handle slices_[kNumSlices] = {};
};

class Pile {
 public:
  constexpr Pile() = default;

  static constexpr int64_t max_items_per_cpu() { return kMaxItemsPerCpu; }

  // Allocates the handles; every CPU's level starts at 20.
  void Init();
  // Frees the handles and unmaps every slice.
  void Destroy();

  // Queues `data` on the CPU the thread runs on.
  void Add(CallData data);
  // Whether any CPU has queued entries.
  bool AnyQueued() const;
  // Runs `cpu`'s entries in queue order, releases the slices the run did not need and empties
  // the queue.
  void RunCpu(int cpu);

  int64_t Count(int cpu) const { return Load(count_, cpu); }
  int64_t Level(int cpu) const { return Load(level_, cpu); }
  const PercpuGrowingArray& array() const { return array_; }
  bool initialized() const { return count_ != 0; }

 private:
  static int64_t Load(Handle h, int cpu) {
    return __atomic_load_n(::base::subtle::percpu::Slot(h, cpu), __ATOMIC_RELAXED);
  }
  static void Store(Handle h, int cpu, int64_t v) {
    __atomic_store_n(::base::subtle::percpu::Slot(h, cpu), v, __ATOMIC_RELAXED);
  }

  PercpuGrowingArray array_;
  Handle count_ = 0;
  Handle level_ = 0;
};

// The CPU the calling thread runs on: the restartable-sequence area's id when registered, else
// sched_getcpu.
int CurrentCpu();

}  // namespace internal
}  // namespace rcu
}  // namespace base
}  // namespace api
}  // namespace dunmerrick

#endif  // DUNMERRICK_API_BASE_RCU_PILE_H_
