/*
 * Implements the slow paths of the per-thread caches: making and dropping a cache, trading objects
 * with the transfer cache, and sharing out the byte budget. A miss on an empty list leads to
 * FetchFromCentralCache, which also raises the list's limit. An overfull list or a spent budget
 * leads to DeallocateSlow, which sends objects back and may end in Scavenge and a larger budget.
 * Live caches form a doubly linked list, and a cursor in it picks the next cache to steal from.
 */
#include "pcmalloc/thread_cache.h"

#include <algorithm>
#include <new>

#include "pcmalloc/transfer_cache.h"

namespace pcmalloc {
namespace pcmalloc_internal {

constinit thread_local ThreadCache* ThreadCache::thread_local_data_ = nullptr;
constinit ThreadCache* ThreadCache::thread_heaps_ = nullptr;
constinit int ThreadCache::thread_heap_count_ = 0;
constinit ThreadCache* ThreadCache::next_memory_steal_ = nullptr;
constinit size_t ThreadCache::overall_thread_cache_size_ = kDefaultOverallThreadCacheSize;
constinit size_t ThreadCache::per_thread_cache_size_ = kMaxThreadCacheSize;
constinit int64_t ThreadCache::unclaimed_cache_space_ = kDefaultOverallThreadCacheSize;
constinit pthread_key_t ThreadCache::heap_key_ = 0;
constinit bool ThreadCache::tsd_inited_ = false;

namespace {

using ThreadCacheSetspecificFn = int (*)(pthread_key_t, const void*);
constinit ThreadCacheSetspecificFn thread_cache_setspecific = pthread_setspecific;

}  // namespace

void ThreadCache::SetSetspecificForTesting(int (*setspecific)(pthread_key_t, const void*)) {
  thread_cache_setspecific = setspecific != nullptr ? setspecific : pthread_setspecific;
}

int ThreadCache::SetSpecific(const void* value) {
  return thread_cache_setspecific(heap_key_, value);
}

void ThreadCache::InitTSD() {
  PCMALLOC_CHECK(pthread_key_create(&heap_key_, DestroyThreadCache) == 0);
  tsd_inited_ = true;
}

void ThreadCache::Init(pthread_t tid) {
  size_ = 0;
  // Zero first, so that the check below can tell whether any budget was found. A cache that finds
  // some starts with one kStealAmount, 64 KiB.
  max_size_ = 0;
  IncreaseCacheLimitLocked();
  if (max_size_ == 0) {
    // Nothing to take or steal: the minimum, on credit.
    max_size_ = kMinThreadCacheSize;
    unclaimed_cache_space_ -= static_cast<int64_t>(kMinThreadCacheSize);
  }
  tid_ = tid;
  in_setspecific_ = false;
  for (FreeList& list : list_) list.Init();
}

ThreadCache* ThreadCache::NewHeap(pthread_t tid) {
  ThreadCache* heap = new (Static::threadcache_allocator().New()) ThreadCache();
  heap->next_ = nullptr;
  heap->prev_ = nullptr;
  // Must come before the linking, so that the search for budget cannot meet the new cache itself.
  heap->Init(tid);
  heap->next_ = thread_heaps_;
  if (thread_heaps_ != nullptr) {
    thread_heaps_->prev_ = heap;
  } else {
    next_memory_steal_ = heap;
  }
  thread_heaps_ = heap;
  ++thread_heap_count_;
  return heap;
}

ThreadCache* ThreadCache::CreateCacheIfNecessary() {
  if (!Static::IsInited()) Static::SlowInitIfNecessary();
  if (tsd_inited_ && thread_local_data_ != nullptr) return thread_local_data_;

  ThreadCache* heap = nullptr;
  {
    PageHeapLockHolder h(&pageheap_lock);
    const pthread_t me = pthread_self();
    // Before the key exists, a thread finds its cache by its id.
    if (!tsd_inited_) {
      for (ThreadCache* h = thread_heaps_; h != nullptr; h = h->next_) {
        if (pthread_equal(h->tid_, me)) {
          heap = h;
          break;
        }
      }
    }
    if (heap == nullptr) heap = NewHeap(me);
  }
  // pthread_setspecific may allocate; the mark and thread_local_data_ make that allocation use
  // this cache instead of making another.
  if (!heap->in_setspecific_ && tsd_inited_) {
    // Done after pageheap_lock is released: an allocation inside SetSpecific may scavenge, which
    // takes that lock.
    heap->in_setspecific_ = true;
    thread_local_data_ = heap;
    SetSpecific(heap);
    heap->in_setspecific_ = false;
  }
  return heap;
}

void ThreadCache::BecomeIdle() {
  if (!tsd_inited_) return;
  ThreadCache* heap = thread_local_data_;
  if (heap == nullptr || heap->in_setspecific_) return;
  heap->in_setspecific_ = true;
  // thread_local_data_ still points at the cache here, so an allocation inside SetSpecific uses
  // it. The null value keeps the key's destructor from getting the deleted cache at thread exit.
  SetSpecific(nullptr);
  thread_local_data_ = nullptr;
  heap->in_setspecific_ = false;
  DeleteCache(heap);
}

void ThreadCache::DestroyThreadCache(void* ptr) {
  if (ptr == nullptr) return;
  // pthreads has already set the key to null. Without this line, an allocation by a later
  // destructor would use the deleted cache.
  thread_local_data_ = nullptr;
  DeleteCache(static_cast<ThreadCache*>(ptr));
}

void ThreadCache::DeleteCache(ThreadCache* heap) {
  heap->Cleanup();
  PageHeapLockHolder h(&pageheap_lock);
  if (heap->next_ != nullptr) heap->next_->prev_ = heap->prev_;
  if (heap->prev_ != nullptr) {
    heap->prev_->next_ = heap->next_;
  } else {
    thread_heaps_ = heap->next_;
  }
  --thread_heap_count_;
  // The cursor must not stay on a deleted cache: it moves to the next one or wraps to the head,
  // and is null only when no cache is left.
  if (next_memory_steal_ == heap) next_memory_steal_ = heap->next_;
  if (next_memory_steal_ == nullptr) next_memory_steal_ = thread_heaps_;
  unclaimed_cache_space_ += static_cast<int64_t>(heap->max_size_);
  Static::threadcache_allocator().Delete(heap);
}

void ThreadCache::Cleanup() {
  for (size_t cl = 0; cl < kNumClasses; ++cl) {
    if (list_[cl].length() > 0) {
      ReleaseToCentralCache(&list_[cl], cl, static_cast<int>(list_[cl].length()));
    }
  }
}

void* ThreadCache::FetchFromCentralCache(size_t cl, size_t byte_size) {
  FreeList* list = &list_[cl];
  const uint32_t batch_size = static_cast<uint32_t>(Static::sizemap().num_objects_to_move(cl));
  // A new list has limit 1: its first miss fetches one object, hands it out and leaves the list
  // empty. The second fetches up to two and keeps the other.
  const int num_to_move = static_cast<int>(std::min(list->max_length(), batch_size));
  void* batch[kMaxObjectsToMove];
  const int fetched =
      Static::transfer_cache().RemoveRange(static_cast<int>(cl), batch, num_to_move);
  if (fetched == 0) return nullptr;

  if (fetched > 1) {
    list->PushBatch(fetched - 1, batch + 1);
    size_ += byte_size * static_cast<size_t>(fetched - 1);
  }

  if (list->max_length() < batch_size) {
    // Slow start: one more object per miss until a whole batch.
    list->max_length_ += 1;
  } else {
    // The limit is kept a whole number of batches: with batches of 6, 8190 + 6 is capped at 8192
    // and rounded down to 8190, where growth ends.
    uint32_t new_length = std::min(list->max_length() + batch_size, kMaxDynamicFreeListLength);
    new_length -= new_length % batch_size;
    list->max_length_ = new_length;
  }
  return batch[0];
}

void ThreadCache::DeallocateSlow(void* ptr, FreeList* list, size_t cl) {
  (void)ptr;
  // The list goes first, since the batch it gives back may bring size_ under the budget and spare
  // the scavenge.
  if (list->length() > list->max_length()) ListTooLong(list, cl);
  if (size_ >= max_size_) Scavenge();
}

void ThreadCache::ListTooLong(FreeList* list, size_t cl) {
  const uint32_t batch_size = static_cast<uint32_t>(Static::sizemap().num_objects_to_move(cl));
  // With a limit of 64 and batches of 32, the 65th object sends 32 back and leaves 33. A limit
  // equal to one batch neither grows nor shrinks here.
  ReleaseToCentralCache(list, cl, static_cast<int>(batch_size));

  if (list->max_length() < batch_size) {
    list->max_length_ += 1;
  } else if (list->max_length() > batch_size) {
    // Shrink only after several overflows: a list that overflows once in a while keeps its room.
    list->length_overages_ += 1;
    if (list->length_overages_ >= kMaxOverages) {
      list->max_length_ -= batch_size;
      list->length_overages_ = 0;
    }
  }
}

void ThreadCache::ReleaseToCentralCache(FreeList* list, size_t cl, int N) {
  N = std::min(N, static_cast<int>(list->length()));
  if (N <= 0) return;
  const int batch_size = static_cast<int>(Static::sizemap().num_objects_to_move(cl));
  const int released = N;
  void* batch[kMaxObjectsToMove];
  // Leaves 1 to batch_size objects for the last call below: 70 objects in batches of 32 go as 32,
  // 32 and 6. No piece may exceed a batch, or it would not fit the array.
  while (N > batch_size) {
    list->PopBatch(batch_size, batch);
    Static::transfer_cache().InsertRange(static_cast<int>(cl),
                                         core::Span<void*>(batch, static_cast<size_t>(batch_size)));
    N -= batch_size;
  }
  list->PopBatch(N, batch);
  Static::transfer_cache().InsertRange(static_cast<int>(cl),
                                       core::Span<void*>(batch, static_cast<size_t>(N)));
  size_ -= Static::sizemap().class_to_size(cl) * static_cast<size_t>(released);
}

void ThreadCache::Scavenge() {
  for (size_t cl = 0; cl < kNumClasses; ++cl) {
    FreeList* list = &list_[cl];
    // The mark is the shortest the list has been since the last scavenge, so that many objects lay
    // unused. A mark of 7 releases 3; a mark of 1 still releases 1, so an idle list drains in the
    // end.
    const uint32_t lowmark = list->lowwatermark();
    if (lowmark > 0) {
      const int drop = lowmark > 1 ? static_cast<int>(lowmark / 2) : 1;
      ReleaseToCentralCache(list, cl, drop);
      const uint32_t batch_size = static_cast<uint32_t>(Static::sizemap().num_objects_to_move(cl));
      if (list->max_length() > batch_size) {
        list->max_length_ = std::max(list->max_length() - batch_size, batch_size);
      }
    }
    list->lowater_ = list->length();
  }
  IncreaseCacheLimit();
}

void ThreadCache::IncreaseCacheLimit() {
  PageHeapLockHolder h(&pageheap_lock);
  IncreaseCacheLimitLocked();
}

void ThreadCache::IncreaseCacheLimitLocked() {
  if (unclaimed_cache_space_ > 0) {
    // Takes the full amount even when less is left, so the pool may drop below zero while the
    // total stays balanced.
    unclaimed_cache_space_ -= static_cast<int64_t>(kStealAmount);
    max_size_ += kStealAmount;
    return;
  }
  for (int i = 0; i < kMaxCachesToExamine; ++i) {
    if (next_memory_steal_ == nullptr) next_memory_steal_ = thread_heaps_;
    // Only this cache is being made and not yet linked: nothing to steal from.
    if (next_memory_steal_ == nullptr) return;
    ThreadCache* victim = next_memory_steal_;
    // Moves on before the victim is judged, so the next call resumes after the last cache
    // examined. Skipped caches count towards the limit too.
    next_memory_steal_ = victim->next_;
    if (victim == this || victim->max_size_ <= kMinThreadCacheSize) continue;
    victim->max_size_ -= kStealAmount;
    max_size_ += kStealAmount;
    return;
  }
}

void ThreadCache::set_overall_thread_cache_size(size_t new_size) {
  overall_thread_cache_size_ = std::max(new_size, kMinThreadCacheSize);
  RecomputePerThreadCacheSize();
}

void ThreadCache::RecomputePerThreadCacheSize() {
  const int n = std::max(thread_heap_count_, 1);
  // From 32 MiB, 100 caches would get 335544 bytes each, raised to 512 KiB; a single cache is held
  // to 4 MiB. Budgets are scaled by the change in this share, not set to it: a fall from 4 MiB to
  // 512 KiB turns a budget of 64 KiB into 8 KiB.
  const size_t share = std::clamp(overall_thread_cache_size_ / static_cast<size_t>(n),
                                  kMinThreadCacheSize, kMaxThreadCacheSize);
  const double ratio =
      static_cast<double>(share) / static_cast<double>(std::max<size_t>(per_thread_cache_size_, 1));
  size_t claimed = 0;
  for (ThreadCache* h = thread_heaps_; h != nullptr; h = h->next_) {
    // Growing the budget only adds to the pool; shrinking it scales every cache at once.
    if (ratio < 1.0) h->max_size_ = static_cast<size_t>(static_cast<double>(h->max_size_) * ratio);
    // Summed after the scaling, so bytes lost to truncation go to the pool and the balance stays
    // exact.
    claimed += h->max_size_;
  }
  unclaimed_cache_space_ = static_cast<int64_t>(overall_thread_cache_size_) -
                           static_cast<int64_t>(claimed);
  per_thread_cache_size_ = share;
}

void ThreadCache::GetThreadStats(uint64_t* total_bytes, uint64_t* class_count) {
  for (ThreadCache* h = thread_heaps_; h != nullptr; h = h->next_) {
    *total_bytes += h->size_;
    if (class_count == nullptr) continue;
    for (size_t cl = 0; cl < kNumClasses; ++cl) class_count[cl] += h->list_[cl].length();
  }
}

}  // namespace pcmalloc_internal
}  // namespace pcmalloc
