/*
 * Queues callbacks per CPU and runs them in bulk later. Add first claims an index by raising the
 * CPU's count, then writes the entry through Entry, which maps the slice on first use. A count can
 * therefore cover an entry not yet written, and RunCpu may start only once such writers are done.
 * RunCpu walks the entries, trims slices by the stored level and zeroes the count, so later Adds
 * reuse the kept memory.
 */
#include "dunmerrick/api/base/rcu/pile.h"

#include <errno.h>
#include <sched.h>
#include <sys/mman.h>

#include <algorithm>
#include <bit>

#include "core/base/internal/malloc_hook.h"
#include "core/base/internal/raw_logging.h"
#include "dunmerrick/api/base/percpu_spinlock.h"

namespace dunmerrick {
namespace api {
namespace base {
namespace rcu {
namespace internal {

namespace percpu = ::base::subtle::percpu;
using core::base_internal::MallocHook;

// The result may be stale on return, as the thread can migrate; a caller that updates a slot with
// it has to recheck the CPU in the update itself.
int CurrentCpu() {
  const int32_t cpu = percpu::RseqCpuId(percpu::CurrentRseqArea());
  if (cpu >= 0) return cpu;
  return sched_getcpu();
}

void PercpuGrowingArray::Init() {
  for (Handle& h : slices_) h = percpu::AllocHandle();
}

void PercpuGrowingArray::Destroy() {
  const int cpus = percpu::percpu_internal::NumCpuSlots();
  for (int s = 0; s < kNumSlices; ++s) {
    if (slices_[s] == 0) continue;
    for (int cpu = 0; cpu < cpus; ++cpu) FreeSlice(s, cpu);
    percpu::FreeHandle(slices_[s]);
    slices_[s] = 0;
  }
}

long PercpuGrowingArray::EnsureSliceSlow(std::atomic<long>* slot, uint64_t slice, int cpu) {
  const size_t size = kPageSize << slice;
  void* mapping = MallocHook::UnhookedMMap(nullptr, size, PROT_READ | PROT_WRITE,
                                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) {
    RAW_LOG(FATAL, "Mapping slice %zu on %d failed: %d", static_cast<size_t>(slice), cpu, errno);
  }
  // Threads that both found 0 each map a slice, but one exchange wins; the loser gets the winner's
  // address in expected, drops its own mapping and returns that address.
  long expected = 0;
  if (slot->compare_exchange_strong(expected, reinterpret_cast<long>(mapping),
                                    std::memory_order_acq_rel, std::memory_order_acquire)) {
    return reinterpret_cast<long>(mapping);
  }
  // Another thread mapped the slice first.
  if (MallocHook::UnhookedMUnmap(mapping, size) != 0) {
    RAW_LOG(FATAL, "Unmapping %p slice %d on %d failed: %d", mapping, static_cast<int>(slice), cpu,
            errno);
  }
  return expected;
}

void PercpuGrowingArray::FreeSlice(int s, int cpu) {
  std::atomic<long>* slot = SliceSlot(s, cpu);
  const long mapping = slot->load(std::memory_order_acquire);
  if (mapping == 0) return;
  slot->store(0, std::memory_order_relaxed);
  void* p = reinterpret_cast<void*>(mapping);
  if (MallocHook::UnhookedMUnmap(p, kPageSize << s) != 0) {
    RAW_LOG(FATAL, "Unmapping %p slice %d on %d failed: %d", p, s, cpu, errno);
  }
}

namespace {
// For i = 1500, j is 5 and s is 2, so position is 5 + 1 - 4 = 2 and the entry is number 220 of the
// page at slice_base + 8192.
CallData* EntryIn(long slice_base, uint64_t i, int s) {
  const uint64_t j = i / kEntriesPerChunk;
  const uint64_t position = j + 1 - (uint64_t{1} << s);
  return reinterpret_cast<CallData*>(slice_base + position * kPageSize) + i % kEntriesPerChunk;
}
}  // namespace

CallData* PercpuGrowingArray::Entry(uint64_t i, int cpu) {
  const int s = SliceOfChunk(i / kEntriesPerChunk);
  std::atomic<long>* slot = SliceSlot(s, cpu);
  long base = slot->load(std::memory_order_acquire);
  if (__builtin_expect(base == 0, 0)) base = EnsureSliceSlow(slot, static_cast<uint64_t>(s), cpu);
  return EntryIn(base, i, s);
}

// A slot of 0 is not caught here, so i must lie below a count whose Adds have finished.
CallData* PercpuGrowingArray::MappedEntry(uint64_t i, int cpu) const {
  const int s = SliceOfChunk(i / kEntriesPerChunk);
  return EntryIn(SliceSlot(s, cpu)->load(std::memory_order_acquire), i, s);
}

void Pile::Init() {
  count_ = percpu::AllocHandle();
  level_ = percpu::AllocHandle();
  const int cpus = percpu::percpu_internal::NumCpuSlots();
  // With the level at 20 the first RunCpu frees no slice, whatever it ran.
  for (int cpu = 0; cpu < cpus; ++cpu) Store(level_, cpu, kNumSlices);
  array_.Init();
}

void Pile::Destroy() {
  if (count_ == 0) return;
  percpu::FreeHandle(count_);
  percpu::FreeHandle(level_);
  count_ = level_ = 0;
  array_.Destroy();
}

void Pile::Add(CallData data) {
  int cpu;
  int64_t i;
  // A failed exchange, from a migration or a competing Add, starts over with a fresh CPU and
  // count; success makes index i this thread's alone.
  for (;;) {
    // IsFast first: it may register the thread and decide the process's mode, which can change
    // the area in use.
    const bool fast = percpu::IsFast();
    percpu::RseqArea* area = percpu::CurrentRseqArea();
    cpu = fast ? percpu::RseqCpuId(area) : sched_getcpu();
    int64_t* slot = percpu::Slot(count_, cpu);
    i = __atomic_load_n(slot, __ATOMIC_RELAXED);
    const int r =
        fast ? RseqFunction_PerCpuCmpxchg64(area, cpu, slot, i, i + 1)
             : percpu::CompareAndSwapCheckSlow(cpu, reinterpret_cast<std::atomic<long>*>(slot), i,
                                               i + 1, nullptr, 0);
    if (r == cpu) break;
  }
  // The last valid index, 268435199, is in chunk 1048574 of slice 19; one chunk more would need
  // slice 20, past the end of slices_.
  RAW_CHECK(i < max_items_per_cpu(),
            "used too many items in a Pile. I am truly impressed this triggered.");
  *array_.Entry(static_cast<uint64_t>(i), cpu) = data;
}

bool Pile::AnyQueued() const {
  const int cpus = percpu::percpu_internal::NumCpuSlots();
  for (int cpu = 0; cpu < cpus; ++cpu) {
    if (Load(count_, cpu) != 0) return true;
  }
  return false;
}

void Pile::RunCpu(int cpu) {
  const int64_t n = Load(count_, cpu);
  int64_t remaining = n;
  // For n = 600 the passes take 256, 256 and 88 entries; for n = 512 the third takes none and
  // touches no memory.
  const int64_t chunks = n / static_cast<int64_t>(kEntriesPerChunk);
  for (int64_t j = 0; j <= chunks; ++j) {
    const int64_t k = std::min<int64_t>(remaining, kEntriesPerChunk);
    for (int64_t e = 0; e < k; ++e) {
      const CallData* d =
          array_.MappedEntry(static_cast<uint64_t>(j) * kEntriesPerChunk + e, cpu);
      d->fn(d->arg);
    }
    remaining -= k;
  }
  if (remaining != 0) {
    RAW_LOG(ERROR, "Unexpected remainder of %zd found: %zd %zd %zd",
            static_cast<ssize_t>(remaining), static_cast<ssize_t>(n),
            static_cast<ssize_t>(chunks + 1), static_cast<ssize_t>(kEntriesPerChunk));
  }
  // The bit width of n + 1 bounds the slices of n entries from above.
  const int64_t need = std::bit_width(static_cast<uint64_t>(n) + 1);
  // A slice stays if it is below the bound of this run or of the one before. For n = 600 need is
  // 10, so with a level of 10 or less slices 10 to 19 go.
  for (int64_t s = std::max(Load(level_, cpu), need); s < kNumSlices; ++s) {
    array_.FreeSlice(static_cast<int>(s), cpu);
  }
  Store(level_, cpu, need);
  Store(count_, cpu, 0);
}

}  // namespace internal
}  // namespace rcu
}  // namespace base
}  // namespace api
}  // namespace dunmerrick
