// Sharded transfer caches: one set of transfer caches per last-level (L3) cache of the machine,
// between the per-CPU caches and the plain transfer caches, so that objects stay near the CPUs
// that share an L3 cache. A miss falls through to the plain transfer cache of the class.
//
// Init chooses the mode once (generic: every class, batches, on machines with three or more L3
// caches unless PCMALLOC_GENERIC_SHARDED_TRANSFER_CACHE_DISABLE is 1; the experiment
// TEST_ONLY_PCMALLOC_SHARDED_TRANSFER_CACHE instead: classes of 4 KiB and more, single objects)
// and maps the CPUs to L3 caches. A shard's caches are built on the first get_cache for one of its
// CPUs (under build_lock_, then pageheap_lock; concurrent first users wait on build_lock_) and
// never freed. A CPU outside the map (kMaxCpus and above, or beyond the CPUs the kernel described)
// has no shard and uses the plain caches.
//
// Thread safety: get_cache and the cache operations may be called from any thread; Init runs once,
// at allocator start-up, with pageheap_lock held. A shard's `built` flag goes from false to true
// once, under build_lock_, after its caches are in place; readers load it with acquire order.
// LockForFork holds build_lock_ and every built shard's cache locks across fork, so that a child
// never finds a shard half built or a cache locked by a thread it does not have.
#ifndef PCMALLOC_SHARDED_TRANSFER_CACHE_H_
#define PCMALLOC_SHARDED_TRANSFER_CACHE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

#include "core/base/internal/spinlock.h"
#include "core/types/span.h"
#include "pcmalloc/internal/cache_topology.h"
#include "pcmalloc/internal/logging.h"
#include "pcmalloc/page_heap_lock.h"
#include "pcmalloc/size_class_info.h"
#include "pcmalloc/transfer_cache.h"

namespace pcmalloc {
namespace pcmalloc_internal {

extern PageHeapLock pageheap_lock;

// Whether the generic sharded mode is wanted: PCMALLOC_GENERIC_SHARDED_TRANSFER_CACHE_DISABLE
// unset or starting with '0' says yes, '1' no; any other value ends the process.
bool use_generic_sharded_transfer_cache();

// Whether the experiment that restricts the sharded caches to large classes is on.
bool ShardedTransferCacheExperimentActive();

// The plain transfer cache of one class, as the backing store of a sharded cache.
class BackingTransferCache {
 public:
  constexpr BackingTransferCache() = default;
  void Init(int size_class) { size_class_ = size_class; }
  void InsertRange(core::Span<void*> batch) const;
  int RemoveRange(void** batch, int N) const;

 private:
  int32_t size_class_ = 0;
};

using ShardedStaticForwarder = internal_transfer_cache::StaticForwarder;

// `Forwarder` and `Backing` as for internal_transfer_cache::TransferCache.
template <typename Forwarder, typename Backing>
class ShardedTransferCacheManagerBase {
 public:
  using Cache = internal_transfer_cache::TransferCache<Backing, Forwarder>;
  // Classes of at least this size use the sharded caches outside the generic mode.
  static constexpr size_t kMinObjectSizeForLargeOnly = 4096;
  // Each class's cache outside the generic mode holds this many bytes of objects.
  static constexpr size_t kLargeOnlyCacheBytes = 12 << 20;

  constexpr ShardedTransferCacheManagerBase() = default;
  // For tests: the two switches as given instead of the environment and the experiment, then the
  // rest of Init. Takes pageheap_lock.
  ShardedTransferCacheManagerBase(bool use_generic_cache, bool enable_cache_for_large_classes_only)
      : use_generic_cache_(use_generic_cache),
        enable_cache_for_large_classes_only_(enable_cache_for_large_classes_only) {
    PageHeapLockHolder h(&pageheap_lock);
    Setup();
  }
  ShardedTransferCacheManagerBase(const ShardedTransferCacheManagerBase&) = delete;
  ShardedTransferCacheManagerBase& operator=(const ShardedTransferCacheManagerBase&) = delete;

  // Chooses the mode, maps the CPUs and allocates the shards (caller holds pageheap_lock).
  void Init() {
    use_generic_cache_ =
        use_generic_sharded_transfer_cache() && !ShardedTransferCacheExperimentActive();
    enable_cache_for_large_classes_only_ = ShardedTransferCacheExperimentActive();
    Setup();
  }

  bool use_generic_cache() const { return use_generic_cache_; }
  bool enable_cache_for_large_classes_only() const { return enable_cache_for_large_classes_only_; }
  int num_shards() const { return num_shards_; }
  int active_shards() const { return active_shards_.load(std::memory_order_relaxed); }
  // Whether the class may use the sharded caches at all.
  bool should_use(int size_class) const {
    return num_shards_ > 0 && active_for_class_[size_class];
  }
  // The shard of `cpu`, or -1 when it has none.
  int shard_for_cpu(int cpu) const {
    if (cpu < 0 || cpu >= cpus_found_) return -1;
    return l3_cache_index_[cpu];
  }

  // The caches (kNumClasses of them) of `cpu`'s shard, built on first use; null when the CPU has
  // no shard.
  Cache* get_cache(int cpu) {
    const int shard = shard_for_cpu(cpu);
    if (shard < 0) return nullptr;
    Shard& s = shards_[shard];
    if (!__atomic_load_n(&s.built, __ATOMIC_ACQUIRE)) BuildShard(&s);
    return s.caches;
  }

  // Fork: takes build_lock_, then the cache locks of every built shard in shard and class order
  // (after the per-CPU caches' locks, before the plain transfer caches'); UnlockAfterFork releases
  // them in the opposite order.
  void LockForFork() {
    build_lock_.Lock();
    for (int i = 0; i < num_shards_; ++i) {
      Shard& s = shards_[i];
      if (!__atomic_load_n(&s.built, __ATOMIC_ACQUIRE)) continue;
      for (int c = 0; c < static_cast<int>(kNumClasses); ++c) s.caches[c].lock_for_fork().Lock();
    }
  }
  void UnlockAfterFork() {
    for (int i = num_shards_ - 1; i >= 0; --i) {
      Shard& s = shards_[i];
      if (!__atomic_load_n(&s.built, __ATOMIC_ACQUIRE)) continue;
      for (int c = static_cast<int>(kNumClasses) - 1; c >= 0; --c) {
        s.caches[c].lock_for_fork().Unlock();
      }
    }
    build_lock_.Unlock();
  }

  // The class's cache of `cpu`'s shard, or the plain cache when the CPU has no shard.
  void InsertRange(int cpu, int size_class, core::Span<void*> batch) {
    Cache* caches = get_cache(cpu);
    if (caches == nullptr) return BackingFor(size_class).InsertRange(batch);
    caches[size_class].InsertRange(size_class, batch);
  }
  int RemoveRange(int cpu, int size_class, void** batch, int N) {
    Cache* caches = get_cache(cpu);
    if (caches == nullptr) return BackingFor(size_class).RemoveRange(batch, N);
    return caches[size_class].RemoveRange(size_class, batch, N);
  }

  void Print(Printer* out);
  void PrintInPbtxt(PbtxtRegion* region);

  // Bytes of objects held by the built shards.
  uint64_t TotalBytes() {
    uint64_t total = 0;
    for (int c = 0; c < static_cast<int>(kNumClasses); ++c) {
      const size_t size = Forwarder::class_to_size(c);
      if (size > 0) total += size * SumStats(c).used;
    }
    return total;
  }

  // Hands the objects of every built shard to the plain transfer caches.
  void FlushAll() {
    if (shards_ == nullptr || num_shards_ <= 0) return;
    for (int i = 0; i < num_shards_; ++i) {
      Shard& s = shards_[i];
      if (!__atomic_load_n(&s.built, __ATOMIC_ACQUIRE)) continue;
      for (int c = 0; c < static_cast<int>(kNumClasses); ++c) s.caches[c].Flush(c);
    }
  }

  // Returns the objects that sat unused since the previous call, in every built shard.
  void Plunder() {
    if (shards_ == nullptr || num_shards_ <= 0) return;
    for (int i = 0; i < num_shards_; ++i) {
      Shard& s = shards_[i];
      if (!__atomic_load_n(&s.built, __ATOMIC_ACQUIRE)) continue;
      for (int c = 0; c < static_cast<int>(kNumClasses); ++c) s.caches[c].TryPlunder(c);
    }
  }

 private:
  struct Shard {
    Cache* caches = nullptr;
    bool built = false;
  };

  static Backing BackingFor(int size_class) {
    Backing b;
    b.Init(size_class);
    return b;
  }

  // The rest of Init once the switches are set (caller holds pageheap_lock).
  void Setup();
  // Builds the shard unless another thread has (takes build_lock_).
  void BuildShard(Shard* shard) {
    core::base_internal::SpinLockHolder h(&build_lock_);
    if (!__atomic_load_n(&shard->built, __ATOMIC_RELAXED)) InitShard(shard);
  }
  void InitShard(Shard* shard);
  // The classes' statistics summed over the built shards.
  internal_transfer_cache::TransferCacheStats SumStats(int size_class);

  // Serialises the building of shards; taken before pageheap_lock.
  core::base_internal::SpinLock build_lock_;
  uint8_t l3_cache_index_[kMaxCpus] = {};
  Shard* shards_ = nullptr;
  int num_shards_ = 0;
  int cpus_found_ = 0;
  std::atomic<int> active_shards_{0};
  bool active_for_class_[kNumClasses] = {};
  bool use_generic_cache_ = false;
  bool enable_cache_for_large_classes_only_ = false;
};

template <typename Forwarder, typename Backing>
void ShardedTransferCacheManagerBase<Forwarder, Backing>::Setup() {
  num_shards_ = BuildCpuToL3CacheMap(l3_cache_index_, &cpus_found_);
  shards_ = nullptr;
  if (num_shards_ > 0) {
    void* raw = Forwarder::Alloc(sizeof(Shard) * static_cast<size_t>(num_shards_),
                                 std::align_val_t{64});
    shards_ = static_cast<Shard*>(raw);
    for (int i = 0; i < num_shards_; ++i) new (&shards_[i]) Shard();
  }
  const size_t threshold = use_generic_cache_ ? 0 : kMinObjectSizeForLargeOnly;
  const bool on = use_generic_cache_ && !enable_cache_for_large_classes_only_
                      ? num_shards_ >= 3
                      : enable_cache_for_large_classes_only_;
  for (int c = 0; c < static_cast<int>(kNumClasses); ++c) {
    active_for_class_[c] = on && Forwarder::class_to_size(c) >= threshold;
  }
}

template <typename Forwarder, typename Backing>
void ShardedTransferCacheManagerBase<Forwarder, Backing>::InitShard(Shard* shard) {
  PageHeapLockHolder h(&pageheap_lock);
  Cache* caches = static_cast<Cache*>(
      Forwarder::Alloc(sizeof(Cache) * kNumClasses, std::align_val_t{alignof(Cache)}));
  for (int c = 0; c < static_cast<int>(kNumClasses); ++c) {
    const size_t size = Forwarder::class_to_size(c);
    internal_transfer_cache::Capacity cap{0, 0};
    if (active_for_class_[c] && c != 0 && size != 0) {
      if (use_generic_cache_) {
        cap = internal_transfer_cache::CapacityFor(size, Forwarder::num_objects_to_move(c));
      } else {
        const int n = static_cast<int>(kLargeOnlyCacheBytes / size);
        cap = {n, n};
      }
    }
    new (&caches[c]) Cache();
    caches[c].Init(c, cap);
  }
  shard->caches = caches;
  active_shards_.fetch_add(1, std::memory_order_relaxed);
  // The reports read it without the once flag.
  __atomic_store_n(&shard->built, true, __ATOMIC_RELEASE);
}

template <typename Forwarder, typename Backing>
internal_transfer_cache::TransferCacheStats
ShardedTransferCacheManagerBase<Forwarder, Backing>::SumStats(int size_class) {
  internal_transfer_cache::TransferCacheStats sum{};
  for (int i = 0; i < num_shards_; ++i) {
    const Shard& s = shards_[i];
    if (!__atomic_load_n(&s.built, __ATOMIC_ACQUIRE)) continue;
    const internal_transfer_cache::TransferCacheStats t = s.caches[size_class].GetStats();
    sum.used += t.used;
    sum.capacity += t.capacity;
    sum.max_capacity += t.max_capacity;
    sum.insert_hits += t.insert_hits;
    sum.insert_misses += t.insert_misses;
    sum.insert_object_misses += t.insert_object_misses;
    sum.remove_hits += t.remove_hits;
    sum.remove_misses += t.remove_misses;
    sum.remove_object_misses += t.remove_object_misses;
  }
  return sum;
}

template <typename Forwarder, typename Backing>
void ShardedTransferCacheManagerBase<Forwarder, Backing>::Print(Printer* out) {
  static constexpr char kSeparator[] = "------------------------------------------------\n";
  out->AppendFormatted("%s", kSeparator);
  out->AppendFormatted("Cumulative sharded transfer cache stats.\n");
  out->AppendFormatted("Used bytes, current capacity, and maximum allowed capacity\n");
  out->AppendFormatted("of the sharded transfer cache freelists.\n");
  out->AppendFormatted("It also reports insert/remove hits/misses by size class.\n");
  out->AppendFormatted("%s", kSeparator);
  out->AppendFormatted("Sharded transfer cache state: %s\n",
                       use_generic_cache_ || enable_cache_for_large_classes_only_ ? "ACTIVE"
                                                                                  : "INACTIVE");
  out->AppendFormatted("Number of active sharded transfer caches: %3d\n", active_shards());
  out->AppendFormatted("%s", kSeparator);
  constexpr double kMiB = 1 << 20;
  double cumulative_mib = 0;
  for (int c = 1; c < static_cast<int>(kNumClasses); ++c) {
    const internal_transfer_cache::TransferCacheStats s = SumStats(c);
    const size_t size = Forwarder::class_to_size(c);
    const double mib = static_cast<double>(s.used * size) / kMiB;
    cumulative_mib += mib;
    out->AppendFormatted(
        "class %3d [ %8zu bytes ] : %8u objs; %5.1f MiB; %6.1f cum MiB; %5u capacity; %8u "
        "max_capacity; %8u insert hits; %8u insert misses; %8u remove hits; %8u remove "
        "misses;\n",
        c, size, s.used, mib, cumulative_mib, s.capacity, s.max_capacity, s.insert_hits,
        s.insert_misses, s.remove_hits, s.remove_misses);
  }
}

template <typename Forwarder, typename Backing>
void ShardedTransferCacheManagerBase<Forwarder, Backing>::PrintInPbtxt(PbtxtRegion* region) {
  for (int c = 1; c < static_cast<int>(kNumClasses); ++c) {
    const internal_transfer_cache::TransferCacheStats s = SumStats(c);
    PbtxtRegion entry = region->CreateSubRegion("sharded_transfer_cache");
    entry.PrintI64("sizeclass", static_cast<int64_t>(Forwarder::class_to_size(c)));
    entry.PrintI64("insert_hits", static_cast<int64_t>(s.insert_hits));
    entry.PrintI64("insert_misses", static_cast<int64_t>(s.insert_misses));
    entry.PrintI64("remove_hits", static_cast<int64_t>(s.remove_hits));
    entry.PrintI64("remove_misses", static_cast<int64_t>(s.remove_misses));
    entry.PrintI64("used", static_cast<int64_t>(s.used));
    entry.PrintI64("capacity", static_cast<int64_t>(s.capacity));
    entry.PrintI64("max_capacity", static_cast<int64_t>(s.max_capacity));
  }
  region->PrintI64("active_sharded_transfer_caches", active_shards());
}

// The process's sharded transfer caches (Static::sharded_transfer_cache()).
using ShardedTransferCacheManager =
    ShardedTransferCacheManagerBase<ShardedStaticForwarder, BackingTransferCache>;

}  // namespace pcmalloc_internal
}  // namespace pcmalloc

#endif  // PCMALLOC_SHARDED_TRANSFER_CACHE_H_
