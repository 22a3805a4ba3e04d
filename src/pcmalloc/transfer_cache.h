// Transfer caches: bounded stacks of object pointers of one size class between the per-CPU or
// per-thread caches above and a backing store below, filled and emptied in whole batches, so that
// a batch freed on one CPU reaches another without touching spans. The plain caches (one per
// class, TransferCacheManager) are backed by the class's central free list, which they embed; the
// sharded caches (sharded_transfer_cache.h) by the plain cache of the class.
//
// A cache serves whole requests only: an insert that does not fit goes wholly to the backing
// store, a remove of more than the cache holds takes nothing from it. Capacities are counted in
// objects and move at run time: ResizeCaches gives capacity, one batch at a time, from the
// classes that miss least to those that miss most; a cache that starts empty also grows from its
// own swings (kSwingsPerGrowth); TryPlunder returns objects that sat unused since its previous
// call.
//
// Invariant: 0 <= used <= capacity <= max capacity; slots [0, used) hold objects, the top of the
// stack is slot used - 1. Thread safety: one spin lock per cache guards the slots, the hit
// counters and the low-water mark; the slot state word is also read without it for the quick
// checks (a stale read only sends the call to the slow side); the miss counters are atomic. A
// cache's lock and a central free list's lock are never held together.
#ifndef PCMALLOC_TRANSFER_CACHE_H_
#define PCMALLOC_TRANSFER_CACHE_H_

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "core/base/internal/spinlock.h"
#include "core/types/span.h"
#include "pcmalloc/central_freelist.h"
#include "pcmalloc/internal/logging.h"
#include "pcmalloc/page_heap_lock.h"
#include "pcmalloc/size_class_info.h"

namespace pcmalloc {
namespace pcmalloc_internal {

// The kind of transfer cache this build uses; always kLifo here.
enum class TransferCacheImplementation { kLifo = 0, kNone = 1 };
const char* TransferCacheImplementationToLabel(TransferCacheImplementation type);

namespace internal_transfer_cache {

struct Capacity {
  int capacity;
  int max_capacity;
};

// Capacities of a cache for objects of `object_size` bytes moved `batch` at a time: about 1 MiB of
// objects at most (kLargeObjectTransferBytes of large objects), between one and 64 batches,
// starting at no more than 16 batches; none for large objects of which one batch is already above
// kLargeObjectTransferBytes: these go on to their spans and the page heap.
// A cache of large objects starts with no capacity: a starting program frees such blocks once
// (a JIT compiler's arenas of ever new sizes), and each one held here is a span that the page heap
// could have given to a request of any size. It grows a batch every kSwingsPerGrowth swings
// (below), and the periodic resize gives it capacity once its misses rank among the most.
constexpr Capacity CapacityFor(size_t object_size, size_t batch) {
  if (object_size == 0 || batch == 0) return {0, 0};
  const bool large = object_size > kLargeObjectSize;
  const uint64_t bytes_per_cache = large ? uint64_t{kLargeObjectTransferBytes} : uint64_t{1} << 20;
  const uint64_t per =
      object_size * batch > bytes_per_cache
          ? 0
          : static_cast<uint32_t>(bytes_per_cache) / static_cast<uint32_t>(object_size * batch);
  const int n = static_cast<int>(batch);
  if (per == 0 && large) return {0, 0};
  const int max_capacity = std::min(std::max(static_cast<int>(per) * n, n), 64 * n);
  return {large ? 0 : std::min(max_capacity, 16 * n), max_capacity};
}

// A cache that starts with no capacity grows by a batch, up to its maximum, every this many swings:
// removals that missed after an insertion missed, objects the program freed and allocated again
// that a slot would have kept. A program that frees and allocates such objects in turn gets its
// slots back within milliseconds; a start-up that does so a few dozen times per size gets a batch
// at most.
inline constexpr uint32_t kSwingsPerGrowth = 32;

// What a cache reports.
struct TransferCacheStats {
  size_t used;
  size_t capacity;
  size_t max_capacity;
  size_t insert_hits;
  size_t insert_misses;
  size_t insert_object_misses;
  size_t remove_hits;
  size_t remove_misses;
  size_t remove_object_misses;
};

// `Forwarder` (static): num_objects_to_move (class), class_to_size (class), Alloc (bytes,
// alignment) from the metadata arena, pageheap_lock held. `Backing`: Init (class), InsertRange
// (batch), RemoveRange (batch, N).
template <typename Backing, typename Forwarder>
class alignas(64) TransferCache {
 public:
  constexpr TransferCache() = default;
  TransferCache(const TransferCache&) = delete;
  TransferCache& operator=(const TransferCache&) = delete;

  // Sets the capacities and the backing class, zeroes the counters, allocates the slots (caller
  // holds pageheap_lock).
  void Init(int size_class, Capacity capacity);
  // The same over storage the caller allocated: the stack's first head_slots entries in `head`
  // (none when it is null), the others in `slots` (null when there are none). The part in
  // `slots` of a cache whose slots grow down starts at the end of the array, so that an owner can
  // put the bottoms of two caches' arrays side by side, on one page (see
  // TransferCacheManagerBase::InitCaches).
  void InitOver(int size_class, Capacity capacity, void** head, int head_slots, void** slots,
                bool slots_grow_down);

  // Stores a batch of 1 to kMaxObjectsToMove objects, or passes it to the backing store.
  void InsertRange(int size_class, core::Span<void*> batch);
  // Fills `batch` with N objects from the slots, or with what the backing store gives.
  int RemoveRange(int size_class, void** batch, int N);
  // Returns the objects that stayed in the cache since the previous call, never waiting for the
  // lock.
  void TryPlunder(int size_class);
  // Hands every cached object to the backing store, a batch at a time, taking the lock for each
  // batch (an explicit release, which must not leave memory behind in the slots).
  void Flush(int size_class);
  // Grows the capacity by one batch when the max allows.
  bool IncreaseCacheCapacity(int size_class);
  // Whether the capacity could grow by one batch (read without the lock).
  bool CanIncreaseCapacity(int size_class) const {
    return max_capacity_ > 0 && max_capacity_ - GetSlotInfo().capacity >=
                                    static_cast<int>(Forwarder::num_objects_to_move(size_class));
  }
  // Gives up one batch of capacity when the capacity exceeds a batch; objects above the new
  // capacity go to the backing store.
  bool ShrinkCache(int size_class);
  // Object misses since the previous call.
  uint64_t FetchCommitIntervalMisses();

  TransferCacheStats GetStats();
  Backing& backing() { return backing_; }
  // The lock, for tests that need it held.
  CacheLock& lock_for_testing() { return lock_; }
  // The same lock, which fork handlers hold across a fork.
  CacheLock& lock_for_fork() { return lock_; }
  int low_water_mark_for_testing() {
    CacheLockHolder h(&lock_);
    return low_water_mark_;
  }

 private:
  struct SlotInfo {
    int used;
    int capacity;
  };
  SlotInfo GetSlotInfo() const {
    const uint64_t w = slot_info_.load(std::memory_order_relaxed);
    return {static_cast<int>(static_cast<uint32_t>(w)), static_cast<int>(w >> 32)};
  }
  void SetSlotInfo(SlotInfo info) {
    slot_info_.store(static_cast<uint32_t>(info.used) |
                         (static_cast<uint64_t>(static_cast<uint32_t>(info.capacity)) << 32),
                     std::memory_order_relaxed);
  }
  // Copies n objects into the stack's entries from `first` up, and out of them. Entry i is
  // head_[i] below head_slots_; above, entry head_slots_ + j is slot j, or the j-th from the end
  // when the slots grow down: the order of the objects is the same in every layout.
  void StoreSlots(int first, void* const* from, int n) {
    const int in_head = first < head_slots_ ? std::min(n, head_slots_ - first) : 0;
    if (in_head > 0) memcpy(head_ + first, from, sizeof(void*) * static_cast<size_t>(in_head));
    if (in_head == n) return;
    const int j = first + in_head - head_slots_;
    const int k = n - in_head;
    if (slots_grow_down_) {
      std::reverse_copy(from + in_head, from + n, slots_ + (max_capacity_ - head_slots_ - j - k));
    } else {
      memcpy(slots_ + j, from + in_head, sizeof(void*) * static_cast<size_t>(k));
    }
  }
  void LoadSlots(int first, void** to, int n) const {
    const int in_head = first < head_slots_ ? std::min(n, head_slots_ - first) : 0;
    if (in_head > 0) memcpy(to, head_ + first, sizeof(void*) * static_cast<size_t>(in_head));
    if (in_head == n) return;
    const int j = first + in_head - head_slots_;
    const int k = n - in_head;
    if (slots_grow_down_) {
      void* const* const end = slots_ + (max_capacity_ - head_slots_ - j);
      std::reverse_copy(end - k, end, to + in_head);
    } else {
      memcpy(to + in_head, slots_ + j, sizeof(void*) * static_cast<size_t>(k));
    }
  }
  static uint64_t IntervalMisses(std::atomic<uint64_t>* total, std::atomic<uint64_t>* seen) {
    const uint64_t now = total->load(std::memory_order_relaxed);
    const uint64_t before = seen->exchange(now, std::memory_order_relaxed);
    return now > before ? now - before : 0;
  }

  CacheLock lock_;
  int max_capacity_ = 0;
  uint64_t insert_hits_ = 0;
  uint64_t remove_hits_ = 0;
  std::atomic<uint64_t> insert_misses_{0};
  std::atomic<uint64_t> insert_object_misses_{0};
  std::atomic<uint64_t> insert_object_misses_seen_{0};
  std::atomic<uint64_t> remove_misses_{0};
  std::atomic<uint64_t> remove_object_misses_{0};
  std::atomic<uint64_t> remove_object_misses_seen_{0};
  std::atomic<uint64_t> slot_info_{0};
  // Whether the cache started with no capacity, whether its last miss was an insertion, and the
  // swings since it last grew.
  bool grows_from_swings_ = false;
  std::atomic<bool> last_miss_inserted_{false};
  std::atomic<uint32_t> swings_{0};
  int low_water_mark_ = 0;
  bool slots_grow_down_ = false;
  int head_slots_ = 0;
  void** head_ = nullptr;
  void** slots_ = nullptr;
  Backing backing_;
};

template <typename Backing, typename Forwarder>
void TransferCache<Backing, Forwarder>::Init(int size_class, Capacity capacity) {
  InitOver(size_class, capacity, nullptr, 0,
           capacity.max_capacity > 0
               ? static_cast<void**>(Forwarder::Alloc(
                     sizeof(void*) * static_cast<size_t>(capacity.max_capacity),
                     std::align_val_t{8}))
               : nullptr,
           false);
}

template <typename Backing, typename Forwarder>
void TransferCache<Backing, Forwarder>::InitOver(int size_class, Capacity capacity, void** head,
                                                 int head_slots, void** slots,
                                                 bool slots_grow_down) {
  max_capacity_ = capacity.max_capacity;
  insert_hits_ = remove_hits_ = 0;
  for (std::atomic<uint64_t>* c :
       {&insert_misses_, &insert_object_misses_, &insert_object_misses_seen_, &remove_misses_,
        &remove_object_misses_, &remove_object_misses_seen_}) {
    c->store(0, std::memory_order_relaxed);
  }
  SetSlotInfo({0, capacity.capacity});
  grows_from_swings_ = capacity.capacity == 0 && capacity.max_capacity > 0;
  last_miss_inserted_.store(false, std::memory_order_relaxed);
  swings_.store(0, std::memory_order_relaxed);
  low_water_mark_ = 0;
  slots_grow_down_ = slots_grow_down;
  head_slots_ = head != nullptr ? std::min(head_slots, max_capacity_) : 0;
  head_ = head_slots_ > 0 ? head : nullptr;
  slots_ = max_capacity_ > head_slots_ ? slots : nullptr;
  backing_.Init(size_class);
}

template <typename Backing, typename Forwarder>
void TransferCache<Backing, Forwarder>::InsertRange(int size_class, core::Span<void*> batch) {
  (void)size_class;
  const int n = static_cast<int>(batch.size());
  if (GetSlotInfo().used + n <= max_capacity_) {
    CacheLockHolder h(&lock_);
    SlotInfo info = GetSlotInfo();
    if (info.capacity - info.used >= n) {
      StoreSlots(info.used, batch.data(), n);
      info.used += n;
      SetSlotInfo(info);
      ++insert_hits_;
      return;
    }
  }
  insert_misses_.fetch_add(1, std::memory_order_relaxed);
  if (grows_from_swings_) last_miss_inserted_.store(true, std::memory_order_relaxed);
  insert_object_misses_.fetch_add(batch.size(), std::memory_order_relaxed);
  backing_.InsertRange(batch);
}

template <typename Backing, typename Forwarder>
int TransferCache<Backing, Forwarder>::RemoveRange(int size_class, void** batch, int N) {
  (void)size_class;
  if (GetSlotInfo().used >= N) {
    CacheLockHolder h(&lock_);
    SlotInfo info = GetSlotInfo();
    if (info.used >= N) {
      info.used -= N;
      LoadSlots(info.used, batch, N);
      SetSlotInfo(info);
      ++remove_hits_;
      low_water_mark_ = std::min(low_water_mark_, info.used);
      return N;
    }
  }
  remove_misses_.fetch_add(1, std::memory_order_relaxed);
  if (grows_from_swings_ && last_miss_inserted_.exchange(false, std::memory_order_relaxed) &&
      swings_.fetch_add(1, std::memory_order_relaxed) + 1 >= kSwingsPerGrowth) {
    swings_.store(0, std::memory_order_relaxed);
    IncreaseCacheCapacity(size_class);
  }
  remove_object_misses_.fetch_add(static_cast<uint64_t>(N), std::memory_order_relaxed);
  return backing_.RemoveRange(batch, N);
}

template <typename Backing, typename Forwarder>
void TransferCache<Backing, Forwarder>::TryPlunder(int size_class) {
  if (max_capacity_ == 0) return;
  if (!lock_.TryLock()) return;
  int to_return = low_water_mark_;
  low_water_mark_ = GetSlotInfo().used;
  const int batch_size = static_cast<int>(Forwarder::num_objects_to_move(size_class));
  void* buf[kMaxObjectsToMove];
  while (true) {
    SlotInfo info = GetSlotInfo();
    const int k = std::min({batch_size, info.used, to_return});
    if (k <= 0) break;
    info.used -= k;
    LoadSlots(info.used, buf, k);
    SetSlotInfo(info);
    low_water_mark_ = info.used;
    lock_.Unlock();
    backing_.InsertRange(core::Span<void*>(buf, static_cast<size_t>(k)));
    to_return -= k;
    if (!lock_.TryLock()) return;
  }
  lock_.Unlock();
}

template <typename Backing, typename Forwarder>
void TransferCache<Backing, Forwarder>::Flush(int size_class) {
  if (max_capacity_ == 0) return;
  const int batch_size = static_cast<int>(Forwarder::num_objects_to_move(size_class));
  void* buf[kMaxObjectsToMove];
  while (true) {
    int k;
    {
      CacheLockHolder h(&lock_);
      SlotInfo info = GetSlotInfo();
      k = std::min(batch_size, info.used);
      if (k <= 0) return;
      info.used -= k;
      LoadSlots(info.used, buf, k);
      SetSlotInfo(info);
      low_water_mark_ = std::min(low_water_mark_, info.used);
    }
    backing_.InsertRange(core::Span<void*>(buf, static_cast<size_t>(k)));
  }
}

template <typename Backing, typename Forwarder>
bool TransferCache<Backing, Forwarder>::IncreaseCacheCapacity(int size_class) {
  const int batch_size = static_cast<int>(Forwarder::num_objects_to_move(size_class));
  // A cache without slots never grows, even by an empty batch.
  if (max_capacity_ == 0) return false;
  CacheLockHolder h(&lock_);
  SlotInfo info = GetSlotInfo();
  if (info.capacity + batch_size > max_capacity_) return false;
  info.capacity += batch_size;
  SetSlotInfo(info);
  return true;
}

template <typename Backing, typename Forwarder>
bool TransferCache<Backing, Forwarder>::ShrinkCache(int size_class) {
  const int batch_size = static_cast<int>(Forwarder::num_objects_to_move(size_class));
  void* evicted[kMaxObjectsToMove];
  int excess = 0;
  {
    CacheLockHolder h(&lock_);
    SlotInfo info = GetSlotInfo();
    if (info.capacity == 0 || info.capacity <= batch_size) return false;
    info.capacity -= batch_size;
    if (info.used > info.capacity) {
      excess = info.used - info.capacity;
      info.used = info.capacity;
      LoadSlots(info.used, evicted, excess);
      low_water_mark_ = std::min(low_water_mark_, info.used);
    }
    SetSlotInfo(info);
  }
  if (excess > 0) backing_.InsertRange(core::Span<void*>(evicted, static_cast<size_t>(excess)));
  return true;
}

template <typename Backing, typename Forwarder>
uint64_t TransferCache<Backing, Forwarder>::FetchCommitIntervalMisses() {
  return IntervalMisses(&insert_object_misses_, &insert_object_misses_seen_) +
         IntervalMisses(&remove_object_misses_, &remove_object_misses_seen_);
}

template <typename Backing, typename Forwarder>
TransferCacheStats TransferCache<Backing, Forwarder>::GetStats() {
  TransferCacheStats s;
  {
    CacheLockHolder h(&lock_);
    const SlotInfo info = GetSlotInfo();
    s.used = static_cast<size_t>(info.used);
    s.capacity = static_cast<size_t>(info.capacity);
    s.insert_hits = insert_hits_;
    s.remove_hits = remove_hits_;
  }
  s.max_capacity = static_cast<size_t>(max_capacity_);
  s.insert_misses = insert_misses_.load(std::memory_order_relaxed);
  s.insert_object_misses = insert_object_misses_.load(std::memory_order_relaxed);
  s.remove_misses = remove_misses_.load(std::memory_order_relaxed);
  s.remove_object_misses = remove_object_misses_.load(std::memory_order_relaxed);
  return s;
}

// Moves capacity, a batch at a time and at most kMaxMovesPerResize batches per call, from the
// classes that missed least since the previous call to those that missed most, among the
// kNumBaseClasses classes from `first_class`. The total capacity in batches stays the same.
inline constexpr int kMaxMovesPerResize = 17;

template <typename Manager>
void ResizeCaches(Manager& manager, int first_class) {
  struct MissInfo {
    int size_class;
    uint64_t misses;
  };
  constexpr int kClasses = static_cast<int>(kNumBaseClasses);
  MissInfo info[kNumBaseClasses];
  for (int i = 0; i < kClasses; ++i) {
    const int c = first_class + i;
    info[i] = {c, manager.cache(c).FetchCommitIntervalMisses()};
  }
  std::sort(info, info + kClasses, [](const MissInfo& a, const MissInfo& b) {
    return a.misses != b.misses ? a.misses > b.misses : a.size_class < b.size_class;
  });
  int left = 0;
  int right = kClasses - 1;
  int grown = 0;
  int shrunk = 0;
  while (left < right && grown < kMaxMovesPerResize) {
    if (!manager.cache(info[left].size_class).CanIncreaseCapacity(info[left].size_class)) {
      ++left;
      continue;
    }
    if (info[left].misses == 0) break;
    int donor = right;
    while (donor > left &&
           !manager.cache(info[donor].size_class).ShrinkCache(info[donor].size_class)) {
      --donor;
    }
    if (donor == left) break;
    ++shrunk;
    int receiver = left;
    while (receiver < donor && !manager.cache(info[receiver].size_class)
                                    .IncreaseCacheCapacity(info[receiver].size_class)) {
      ++receiver;
    }
    if (receiver == donor) break;
    ++grown;
    left = receiver + 1;
    right = donor - 1;
  }
  // Capacity taken but not given goes back to the first classes that can take it.
  for (int i = 0; grown < shrunk && i < kClasses; ++i) {
    while (grown < shrunk &&
           manager.cache(info[i].size_class).IncreaseCacheCapacity(info[i].size_class)) {
      ++grown;
    }
  }
}

// The caches of every class, class c at index c. `Forwarder` as for TransferCache, plus
// class_to_size.
template <typename Forwarder, typename Backing>
class TransferCacheManagerBase {
 public:
  using Cache = TransferCache<Backing, Forwarder>;

  constexpr TransferCacheManagerBase() = default;
  TransferCacheManagerBase(const TransferCacheManagerBase&) = delete;
  TransferCacheManagerBase& operator=(const TransferCacheManagerBase&) = delete;

  // Builds every cache with its initial capacity (caller holds pageheap_lock).
  // Most classes a program uses keep a few objects in their cache at a time, at the bottom of the
  // stack, and a slot array is a few KiB: each such class would make a page of its own resident.
  // So the bottom kHeadSlots entries of every class lie in one table, eight classes to a page,
  // and the rest of the classes' slots in pairs, in class order, over one allocation each: the
  // first one's part grows down from the middle of a page and the second one's up from there,
  // so that two classes that go beyond their heads share a page of those too.
  void InitCaches() { InitCaches([](int) { return true; }); }
  // The same for the classes `in_use(c)` names only. The others stay as constructed: no slots,
  // no backing class, nothing written, so that the pages of the caches of classes no request can
  // reach (most of the cold copies) are never made resident. Their statistics read 0, and flush,
  // plunder and resize pass over them; no object may ever be given to them.
  template <typename InUse>
  void InitCaches(InUse in_use) {
    void** const heads = static_cast<void**>(
        Forwarder::Alloc(sizeof(void*) * kHeadSlots * kNumClasses, std::align_val_t{64}));
    int first = -1;  // the class waiting for the second of its pair
    Capacity first_cap{0, 0};
    for (int c = 0; c < static_cast<int>(kNumClasses); ++c) {
      if (c != 0 && !in_use(c)) continue;
      const Capacity cap =
          c == 0 ? Capacity{0, 0}
                 : CapacityFor(Forwarder::class_to_size(c), Forwarder::num_objects_to_move(c));
      void** const head = heads + static_cast<size_t>(c) * kHeadSlots;
      if (cap.max_capacity <= kHeadSlots) {
        cache_[c].InitOver(c, cap, head, kHeadSlots, nullptr, false);
      } else if (first < 0) {
        first = c;
        first_cap = cap;
      } else {
        void** down;
        void** up;
        PairSlots(first_cap.max_capacity - kHeadSlots, cap.max_capacity - kHeadSlots, &down, &up);
        cache_[first].InitOver(first, first_cap, heads + static_cast<size_t>(first) * kHeadSlots,
                               kHeadSlots, down, true);
        cache_[c].InitOver(c, cap, head, kHeadSlots, up, false);
        first = -1;
      }
    }
    if (first >= 0) {
      cache_[first].InitOver(
          first, first_cap, heads + static_cast<size_t>(first) * kHeadSlots, kHeadSlots,
          static_cast<void**>(Forwarder::Alloc(
              sizeof(void*) * static_cast<size_t>(first_cap.max_capacity - kHeadSlots),
              std::align_val_t{8})),
          false);
    }
  }
  // The entries of each class's stack in the table of heads: 512 bytes.
  static constexpr int kHeadSlots = 64;

  void InsertRange(int size_class, core::Span<void*> batch) {
    cache_[size_class].InsertRange(size_class, batch);
  }
  int RemoveRange(int size_class, void** batch, int N) {
    return cache_[size_class].RemoveRange(size_class, batch, N);
  }
  void TryPlunder(int size_class) { cache_[size_class].TryPlunder(size_class); }
  // Hands the objects of every cache to its backing store.
  void FlushAll() {
    for (int c = 0; c < static_cast<int>(kNumClasses); ++c) cache_[c].Flush(c);
  }
  Cache& cache(int size_class) { return cache_[size_class]; }

  void Print(Printer* out);
  void PrintInPbtxt(PbtxtRegion* region);

  // Allocates room for `down` and `up` objects in one piece: `*down_slots` ends where `*up_slots`
  // begins, at least kPairPageBytes / 8 from either end of a page of kPairPageBytes (the system
  // page), so that 64 objects of each stack share it.
  static void PairSlots(int down, int up, void*** down_slots, void*** up_slots) {
    const size_t down_bytes = sizeof(void*) * static_cast<size_t>(down);
    const size_t up_bytes = sizeof(void*) * static_cast<size_t>(up);
    constexpr size_t kLow = kPairPageBytes / 8;
    constexpr size_t kHigh = kPairPageBytes - kLow;
    const uintptr_t start = reinterpret_cast<uintptr_t>(Forwarder::Alloc(
        down_bytes + up_bytes + (kHigh - kLow), std::align_val_t{8}));
    uintptr_t middle = start + down_bytes;
    const size_t offset = middle % kPairPageBytes;
    if (offset < kLow) {
      middle += kLow - offset;
    } else if (offset > kHigh) {
      middle += kPairPageBytes - offset + kLow;
    }
    *down_slots = reinterpret_cast<void**>(middle - down_bytes);
    *up_slots = reinterpret_cast<void**>(middle);
  }
  static constexpr size_t kPairPageBytes = 4096;

 private:
  Cache cache_[kNumClasses];
};

template <typename Forwarder, typename Backing>
void TransferCacheManagerBase<Forwarder, Backing>::Print(Printer* out) {
  static constexpr char kSeparator[] = "------------------------------------------------\n";
  out->AppendFormatted("%s", kSeparator);
  out->AppendFormatted("Transfer cache implementation: %s\n",
                       TransferCacheImplementationToLabel(TransferCacheImplementation::kLifo));
  out->AppendFormatted("%s", kSeparator);
  out->AppendFormatted("Used bytes, current capacity, and maximum allowed capacity\n");
  out->AppendFormatted("of the transfer cache freelists.\n");
  out->AppendFormatted("It also reports insert/remove hits/misses by size class.\n");
  out->AppendFormatted("%s", kSeparator);
  constexpr double kMiB = 1 << 20;
  double cumulative_mib = 0;
  for (int c = 1; c < static_cast<int>(kNumClasses); ++c) {
    const TransferCacheStats s = cache_[c].GetStats();
    const size_t size = Forwarder::class_to_size(c);
    const double mib = static_cast<double>(s.used * size) / kMiB;
    cumulative_mib += mib;
    out->AppendFormatted(
        "class %3d [ %8zu bytes ] : %8u objs; %5.1f MiB; %6.1f cum MiB; %5u capacity; %5u "
        "max_capacity; %8u insert hits; %8u insert misses (%10lu object misses); %8u remove "
        "hits; %8u remove misses (%10lu object misses);\n",
        c, size, s.used, mib, cumulative_mib, s.capacity, s.max_capacity, s.insert_hits,
        s.insert_misses, s.insert_object_misses, s.remove_hits, s.remove_misses,
        s.remove_object_misses);
  }
}

template <typename Forwarder, typename Backing>
void TransferCacheManagerBase<Forwarder, Backing>::PrintInPbtxt(PbtxtRegion* region) {
  for (int c = 1; c < static_cast<int>(kNumClasses); ++c) {
    const TransferCacheStats s = cache_[c].GetStats();
    PbtxtRegion entry = region->CreateSubRegion("transfer_cache");
    entry.PrintI64("sizeclass", static_cast<int64_t>(Forwarder::class_to_size(c)));
    entry.PrintI64("insert_hits", static_cast<int64_t>(s.insert_hits));
    entry.PrintI64("insert_misses", static_cast<int64_t>(s.insert_misses));
    entry.PrintI64("insert_object_misses", static_cast<int64_t>(s.insert_object_misses));
    entry.PrintI64("remove_hits", static_cast<int64_t>(s.remove_hits));
    entry.PrintI64("remove_misses", static_cast<int64_t>(s.remove_misses));
    entry.PrintI64("remove_object_misses", static_cast<int64_t>(s.remove_object_misses));
    entry.PrintI64("used", static_cast<int64_t>(s.used));
    entry.PrintI64("capacity", static_cast<int64_t>(s.capacity));
    entry.PrintI64("max_capacity", static_cast<int64_t>(s.max_capacity));
  }
}

// The allocator's size map and metadata arena.
class StaticForwarder {
 public:
  static size_t class_to_size(int size_class);
  static size_t num_objects_to_move(int size_class);
  static void* Alloc(size_t bytes, std::align_val_t alignment);
};

}  // namespace internal_transfer_cache

// The central free list of a class as a transfer cache's backing store.
using CentralFreeListBacking = CentralFreeList<central_freelist_internal::StaticForwarder>;

// The process's plain transfer caches (Static::transfer_cache()).
class TransferCacheManager : public internal_transfer_cache::TransferCacheManagerBase<
                                 internal_transfer_cache::StaticForwarder, CentralFreeListBacking> {
 public:
  constexpr TransferCacheManager() = default;

  CentralFreeListBacking& central_freelist(int size_class) { return cache(size_class).backing(); }
};

}  // namespace pcmalloc_internal
}  // namespace pcmalloc

#endif  // PCMALLOC_TRANSFER_CACHE_H_
