// SampledTotals: the process's sampled totals (bytes the live samples stand for, their count, the
// part with and without a norvik context, the internal fragmentation they stand for) and the
// sample handles, kept per CPU. Every sample and every free of one changes only the shard of the
// CPU it runs on: with one process-wide counter, threads that sample at once pulled its cache
// line back and forth several times a sample and ran no faster together than one alone.
//
// The sampled heap size is also kept as one process-wide figure, process_size(), which the
// peak-heap tracker reads on every sample: a shard moves its change of that size there once it
// reaches kFlushSamples sampling periods either way, so the figure is within max_unflushed() of
// the exact sum, and threads that take and free samples of about the period's weight touch it
// seldom. objects_size() is the exact sum, over the shards used so far.
//
// When that bound is too loose (a heap of a few periods a CPU), the tracker asks a CPU's view,
// LocalView(): the process-wide figure, the CPU's own share and the other shards' shares as this
// CPU last summed them, summed again every views_per_sum() views. Summing them on every sample
// read every CPU's shard line while its owner wrote it, and cost threads that sample together
// more than all the rest of sampling.
//
// Thread safety: any thread; every field changes with atomic adds, and a sum read while others
// change it is a snapshot of no single moment (as the single counters' reads were).
#ifndef PCMALLOC_SAMPLED_TOTALS_H_
#define PCMALLOC_SAMPLED_TOTALS_H_

#include <cstddef>
#include <cstdint>

#include "pcmalloc/internal/cache_topology.h"

namespace pcmalloc {
namespace pcmalloc_internal {

class SampledTotals {
 public:
  // Sampling periods of change a shard keeps before it moves them to the process-wide size.
  static constexpr int64_t kFlushSamples = 4;
  // Views a CPU answers from its remembered sum of the other shards before it sums them again,
  // for each shard used: each sum reads every other shard's line once, so a shard's owner finds
  // its line taken away about once in this many of its own views, however many CPUs sample.
  static constexpr int64_t kViewsPerShardSum = 8;
  // The bits of a handle that name the shard it was drawn from.
  static constexpr int kHandleShardBits = 10;
  static_assert(kMaxCpus <= (size_t{1} << kHandleShardBits));

  constexpr SampledTotals() = default;
  SampledTotals(const SampledTotals&) = delete;
  SampledTotals& operator=(const SampledTotals&) = delete;

  // A sampled object of `bytes` (AllocatedBytes) was taken (`delta` 1) or freed (`delta` -1) on
  // `cpu`; `sampling_period` bounds the change the shard keeps.
  void Change(int cpu, int delta, int64_t bytes, bool norvik, int64_t sampling_period) {
    Shard& s = UsedShard(cpu);
    const int64_t change = delta * bytes;
    if (delta > 0) Add(&s.count, 1);
    if (norvik) Add(&s.norvik_size, change);
    const int64_t kept = Add(&s.unflushed_size, change);
    const int64_t limit = kFlushSamples * (sampling_period > 0 ? sampling_period : 0);
    if (kept >= limit || kept <= -limit) {
      const int64_t moved = __atomic_exchange_n(&s.unflushed_size, 0, __ATOMIC_RELAXED);
      if (moved != 0) Add(&process_size_, moved);
    }
  }
  void AddFragmentation(int cpu, int64_t bytes) { Add(&UsedShard(cpu).fragmentation, bytes); }
  // A handle no other sample of the process has: a count of the shard's handles and the shard.
  int64_t NextHandle(int cpu) {
    const int index = ShardIndex(cpu);
    return (Add(&UsedShard(cpu).handles, 1) << kHandleShardBits) | index;
  }

  // The process-wide sampled heap size: what the shards have moved there.
  int64_t process_size() const { return __atomic_load_n(&process_size_, __ATOMIC_RELAXED); }
  // More than process_size() can differ from objects_size() by, at `sampling_period`: each shard
  // used keeps less than kFlushSamples periods, and one more covers changes racing on a shard.
  int64_t max_unflushed(int64_t sampling_period) const {
    return (kFlushSamples + 1) * (sampling_period > 0 ? sampling_period : 0) *
           __atomic_load_n(&shards_used_, __ATOMIC_RELAXED);
  }
  // Makes the sampled heap size `bytes`, all of it moved to the process-wide figure, and every
  // CPU's next view a fresh sum (tests of its readers, with no other thread sampling).
  void SetObjectsSizeForTesting(int64_t bytes) {
    for (Shard& s : shards_) {
      __atomic_store_n(&s.unflushed_size, 0, __ATOMIC_RELAXED);
      __atomic_store_n(&s.others_seen, 0, __ATOMIC_RELAXED);
      __atomic_store_n(&s.views_left, 0, __ATOMIC_RELAXED);
    }
    __atomic_store_n(&process_size_, bytes, __ATOMIC_RELAXED);
  }

  // Views a CPU answers from its last sum of the other shards: kViewsPerShardSum for each shard
  // used at that sum.
  int64_t views_per_sum() const {
    return kViewsPerShardSum * __atomic_load_n(&shards_used_, __ATOMIC_RELAXED);
  }
  // The sampled heap size as `cpu` sees it: the process-wide figure, its own shard's share and
  // the other shards' shares as it last summed them. That sum is made again, and the size exact,
  // on the first view after views_per_sum() (`*summed` tells which). The cheap form can run
  // behind by what other CPUs took since the last sum; it never misses the CPU's own samples.
  int64_t LocalView(int cpu, bool* summed) {
    Shard& s = shards_[ShardIndex(cpu)];
    const int64_t left = __atomic_load_n(&s.views_left, __ATOMIC_RELAXED);
    if (left > 0) {
      // Plain stores: only threads on this CPU write these, and a lost count is harmless.
      __atomic_store_n(&s.views_left, left - 1, __ATOMIC_RELAXED);
      *summed = false;
      return process_size() + __atomic_load_n(&s.unflushed_size, __ATOMIC_RELAXED) +
             __atomic_load_n(&s.others_seen, __ATOMIC_RELAXED);
    }
    *summed = true;
    return SumFrom(cpu);
  }
  // objects_size(), with the other shards' part remembered as `cpu`'s view of them.
  int64_t SumFrom(int cpu) {
    const int index = ShardIndex(cpu);
    Shard& s = shards_[index];
    int64_t others = 0;
    int64_t own = 0;
    const int64_t used = __atomic_load_n(&shards_used_, __ATOMIC_RELAXED);
    for (int64_t i = 0; i < used; ++i) {
      const int64_t share = __atomic_load_n(&shards_[i].unflushed_size, __ATOMIC_RELAXED);
      (i == index ? own : others) += share;
    }
    __atomic_store_n(&s.others_seen, others, __ATOMIC_RELAXED);
    __atomic_store_n(&s.views_left, kViewsPerShardSum * used, __ATOMIC_RELAXED);
    return process_size() + own + others;
  }

  // The sums over the shards. The bytes the live samples stand for: the process-wide size and
  // what the shards have not moved there yet.
  int64_t objects_size() const { return process_size() + Sum(&Shard::unflushed_size); }
  int64_t count() const { return Sum(&Shard::count); }
  int64_t norvik_size() const { return Sum(&Shard::norvik_size); }
  int64_t no_norvik_size() const { return objects_size() - norvik_size(); }
  int64_t fragmentation() const { return Sum(&Shard::fragmentation); }

 private:
  struct alignas(64) Shard {
    int64_t unflushed_size = 0;
    int64_t count = 0;
    int64_t norvik_size = 0;
    int64_t fragmentation = 0;
    int64_t handles = 0;
    // This CPU's view of the other shards (LocalView): their unflushed sizes at its last sum, and
    // the views left before the next.
    int64_t others_seen = 0;
    int64_t views_left = 0;
  };

  // A CPU outside 0 .. kMaxCpus - 1 (none known) shares the first shard.
  static int ShardIndex(int cpu) {
    return cpu >= 0 && cpu < static_cast<int>(kMaxCpus) ? cpu : 0;
  }
  // The shard of `cpu`, counted among the used ones (which the sums read) before it changes.
  Shard& UsedShard(int cpu) {
    const int64_t index = ShardIndex(cpu);
    int64_t used = __atomic_load_n(&shards_used_, __ATOMIC_RELAXED);
    while (index >= used && !__atomic_compare_exchange_n(&shards_used_, &used, index + 1, true,
                                                         __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
    return shards_[index];
  }
  static int64_t Add(int64_t* field, int64_t v) {
    return __atomic_add_fetch(field, v, __ATOMIC_RELAXED);
  }
  int64_t Sum(int64_t Shard::*field) const {
    int64_t total = 0;
    const int64_t used = __atomic_load_n(&shards_used_, __ATOMIC_RELAXED);
    for (int64_t i = 0; i < used; ++i) {
      total += __atomic_load_n(&(shards_[i].*field), __ATOMIC_RELAXED);
    }
    return total;
  }

  alignas(64) int64_t process_size_ = 0;
  // One more than the highest shard changed so far; rarely written.
  alignas(64) int64_t shards_used_ = 0;
  Shard shards_[kMaxCpus];
};

}  // namespace pcmalloc_internal
}  // namespace pcmalloc

#endif  // PCMALLOC_SAMPLED_TOTALS_H_
