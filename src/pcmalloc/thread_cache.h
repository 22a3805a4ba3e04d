// Per-thread caches: where the per-CPU caches are not in use, each thread keeps, for every size
// class, a singly linked list of free objects threaded through the objects themselves, and trades
// whole batches with the plain transfer caches. A list's length limit adapts to the thread's use
// of the class (slow start, growth a batch at a time up to kMaxDynamicFreeListLength, shrinking
// after repeated overflows and on scavenging). The byte budget of all caches together
// (overall_thread_cache_size) is shared: a cache that needs more takes kStealAmount at a time from
// the unclaimed pool, or else steals it from another cache above kMinThreadCacheSize.
//
// Invariant, under pageheap_lock: unclaimed_cache_space + the max sizes of all caches ==
// overall_thread_cache_size (the pool may go negative when every cache holds its minimum).
//
// Thread safety: a cache is used only by its own thread, without locks. The list of caches, the
// budgets and the steal cursor change only under pageheap_lock; a steal lowers another thread's
// max size while that thread runs, which only makes it scavenge sooner. The in-setspecific mark
// keeps a cache usable when pthread_setspecific itself allocates; a thread's cache is released by
// the key's destructor at exit, and an allocation by a later destructor makes a new one, which
// the next destructor round releases.
#ifndef PCMALLOC_THREAD_CACHE_H_
#define PCMALLOC_THREAD_CACHE_H_

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "pcmalloc/size_class_info.h"
#include "pcmalloc/static_vars.h"

namespace pcmalloc {
namespace pcmalloc_internal {

class ThreadCache {
 public:
  // A cache's budget never goes below this by stealing, and a new cache that finds nothing gets it.
  static constexpr size_t kMinThreadCacheSize = 512 << 10;
  static constexpr size_t kMaxThreadCacheSize = 4 << 20;
  static constexpr size_t kStealAmount = 64 << 10;
  static constexpr int kMaxCachesToExamine = 10;
  static constexpr uint32_t kMaxDynamicFreeListLength = 8192;
  // A list longer than its limit this many times loses a batch of limit.
  static constexpr uint32_t kMaxOverages = 4;
  static constexpr size_t kDefaultOverallThreadCacheSize = 32 << 20;

  // The free objects of one class: each object's first word points to the next.
  class FreeList {
   public:
    void Init() {
      list_ = nullptr;
      length_ = 0;
      lowater_ = 0;
      max_length_ = 1;
      length_overages_ = 0;
    }
    bool empty() const { return list_ == nullptr; }
    uint32_t length() const { return length_; }
    uint32_t lowwatermark() const { return lowater_; }
    uint32_t max_length() const { return max_length_; }
    uint32_t length_overages() const { return length_overages_; }

   private:
    friend class ThreadCache;

    void Push(void* ptr) {
      *static_cast<void**>(ptr) = list_;
      list_ = ptr;
      ++length_;
    }
    void* Pop() {
      void* result = list_;
      list_ = *static_cast<void**>(result);
      --length_;
      if (length_ < lowater_) lowater_ = length_;
      return result;
    }
    // Takes the first N objects into `batch` (N <= length).
    void PopBatch(int N, void** batch) {
      void* p = list_;
      for (int i = 0; i < N; ++i) {
        batch[i] = p;
        p = *static_cast<void**>(p);
      }
      list_ = p;
      length_ -= static_cast<uint32_t>(N);
      if (length_ < lowater_) lowater_ = length_;
    }
    // Puts `batch` in front of the list, batch[0] first.
    void PushBatch(int N, void** batch) {
      for (int i = N - 1; i >= 0; --i) {
        *static_cast<void**>(batch[i]) = list_;
        list_ = batch[i];
      }
      length_ += static_cast<uint32_t>(N);
    }

    void* list_;
    uint32_t length_;
    uint32_t lowater_;
    uint32_t max_length_;
    uint32_t length_overages_;
  };

  // Creates the thread-specific key whose destructor releases a thread's cache; once per process.
  static void InitTSD();
  static bool tsd_inited() { return tsd_inited_; }

  // The calling thread's cache, or null.
  static ThreadCache* GetCacheIfPresent() { return thread_local_data_; }
  // The calling thread's cache, made when it has none.
  static ThreadCache* CreateCacheIfNecessary();
  // Drops the calling thread's cache (the per-CPU caches took over).
  static void BecomeIdle();
  // The key's destructor.
  static void DestroyThreadCache(void* ptr);

  // The rest of the statics: caller holds pageheap_lock.
  static ThreadCache* NewHeap(pthread_t tid);
  static void set_overall_thread_cache_size(size_t new_size);
  static void RecomputePerThreadCacheSize();
  // Adds every cache's bytes to *total_bytes and, when class_count is given, every list's length
  // to class_count[class] (kNumClasses entries).
  static void GetThreadStats(uint64_t* total_bytes, uint64_t* class_count);
  static size_t overall_thread_cache_size() { return overall_thread_cache_size_; }
  static size_t per_thread_cache_size() { return per_thread_cache_size_; }
  static int64_t unclaimed_cache_space() { return unclaimed_cache_space_; }
  static int thread_heap_count() { return thread_heap_count_; }
  static ThreadCache* thread_heaps() { return thread_heaps_; }
  static ThreadCache* next_memory_steal() { return next_memory_steal_; }

  // Releases every list and unlinks the cache; takes pageheap_lock.
  static void DeleteCache(ThreadCache* heap);

  // An object of class `cl` (null when none could be had).
  void* Allocate(size_t cl) {
    FreeList* list = &list_[cl];
    const size_t size = Static::sizemap().class_to_size(cl);
    if (list->empty()) return FetchFromCentralCache(cl, size);
    size_ -= size;
    void* result = list->Pop();
    if (!list->empty()) __builtin_prefetch(list->list_, 0, 0);
    return result;
  }
  // Takes back an object of class `cl`.
  void Deallocate(void* ptr, size_t cl) {
    FreeList* list = &list_[cl];
    size_ += Static::sizemap().class_to_size(cl);
    list->Push(ptr);
    if (list->length() > list->max_length() || size_ >= max_size_) DeallocateSlow(ptr, list, cl);
  }

  void* FetchFromCentralCache(size_t cl, size_t byte_size);
  void DeallocateSlow(void* ptr, FreeList* list, size_t cl);
  void ListTooLong(FreeList* list, size_t cl);
  void ReleaseToCentralCache(FreeList* list, size_t cl, int N);
  // Releases half of what each list did not touch since the previous scavenge.
  void Scavenge();
  // Releases every list in full.
  void Cleanup();
  // Grows this cache's budget by kStealAmount from the pool or another cache, if it can.
  void IncreaseCacheLimit();
  void IncreaseCacheLimitLocked();

  const FreeList& freelist(size_t cl) const { return list_[cl]; }
  size_t Size() const { return size_; }
  size_t max_size() const { return max_size_; }
  pthread_t tid() const { return tid_; }
  ThreadCache* next() const { return next_; }

  // Replaces pthread_setspecific (null restores it), so that tests can allocate inside it.
  static void SetSetspecificForTesting(int (*setspecific)(pthread_key_t, const void*));

 private:
  void Init(pthread_t tid);
  static int SetSpecific(const void* value);

  FreeList list_[kNumClasses];
  size_t size_;
  size_t max_size_;
  pthread_t tid_;
  bool in_setspecific_;
  ThreadCache* next_;
  ThreadCache* prev_;

  static thread_local ThreadCache* thread_local_data_;
  static ThreadCache* thread_heaps_;
  static int thread_heap_count_;
  static ThreadCache* next_memory_steal_;
  static size_t overall_thread_cache_size_;
  static size_t per_thread_cache_size_;
  static int64_t unclaimed_cache_space_;
  static pthread_key_t heap_key_;
  static bool tsd_inited_;
};

}  // namespace pcmalloc_internal
}  // namespace pcmalloc

#endif  // PCMALLOC_THREAD_CACHE_H_
