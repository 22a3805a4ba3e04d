// The central free list of one size class: the last stop of the small-object path before the page
// allocator. It owns every span of its class that still has a free object, hands objects out in
// batches to the transfer cache above it, takes batches back, asks the page allocator for a new
// span when no object is left and gives a span back the moment its last object returns.
//
// Spans sit in kNumLists lists by how many objects they have handed out (the bit width of that
// count): a span with 2^k to 2^(k+1) - 1 objects out sits in list max(0, kNumLists - 1 - k), so
// fuller spans are in lower lists, and objects are always taken from the lowest non-empty list.
// A span with no free object is in no list. `nonempty_mask_` has bit i set while list i is not
// empty. The span's own list number is kept in its flag bits (Span::nonempty_index).
//
// Thread safety: one spin lock per class. The page allocator is called without it (Populate drops
// it around the span allocation, InsertRange gives freed spans back after releasing it), so this
// lock is never held while pageheap_lock is taken. The counters read by the statistics are written
// under the lock and read without it; readers accept values that are briefly out of date.
//
// The class is a template over a forwarder that reaches the rest of the allocator: the size map,
// the page map and the page allocator. The process uses central_freelist_internal::StaticForwarder;
// tests use forwarders over page allocators of their own.
#ifndef PCMALLOC_CENTRAL_FREELIST_H_
#define PCMALLOC_CENTRAL_FREELIST_H_

#include <cstddef>
#include <cstdint>

#include "core/base/internal/spinlock.h"
#include "core/types/span.h"
#include "pcmalloc/internal/logging.h"
#include "pcmalloc/page_heap_lock.h"
#include "pcmalloc/pages.h"
#include "pcmalloc/size_class_info.h"
#include "pcmalloc/span.h"

namespace pcmalloc {
namespace pcmalloc_internal {
namespace central_freelist_internal {

// The allocator's own size map, page map and page allocators (normal memory for classes below
// kExpandedClassesStart, cold memory for their copies).
class StaticForwarder {
 public:
  static size_t class_to_size(int size_class);
  static Length class_to_pages(int size_class);
  // The span holding `object`, from the page map.
  static Span* MapObjectToSpan(const void* object);
  // A span of `pages` pages with every page registered under the class, or null. Takes
  // pageheap_lock through the page allocator.
  static Span* AllocateSpan(int size_class, size_t objects_per_span, Length pages);
  // Unregisters the spans' pages and gives the spans back under one pageheap_lock hold.
  static void DeallocateSpans(int size_class, size_t objects_per_span, core::Span<Span*> spans);
  // Gives back the physical memory of the whole system pages inside [start, start + length);
  // returns the bytes of those that were resident (0 when there are none or the system refused).
  static size_t ReleaseRange(void* start, size_t length);
};

// Bit width of a 16-bit count: 0 for 0, 1 for 1, 2 for 2 and 3, 3 for 4 to 7, ...
inline size_t BitWidth(size_t n) {
  return n == 0 ? 0 : static_cast<size_t>(64 - __builtin_clzll(static_cast<uint64_t>(n)));
}

}  // namespace central_freelist_internal

template <typename Forwarder>
class CentralFreeList {
 public:
  static constexpr size_t kNumLists = 8;
  static constexpr size_t kSpanUtilBucketCapacity = 16;

  constexpr CentralFreeList() = default;
  CentralFreeList(const CentralFreeList&) = delete;
  CentralFreeList& operator=(const CentralFreeList&) = delete;

  // Sets the class and its shape from the size map, zeroes the counters, empties the lists.
  void Init(int size_class);

  // Takes back a batch of 1 to kMaxObjectsToMove objects of this class; a batch of another
  // length ends the process.
  void InsertRange(core::Span<void*> batch);
  // Fills `batch` with up to N (1 to kMaxObjectsToMove) objects and returns how many; 0 only
  // when a new span could not be had.
  int RemoveRange(void** batch, int N);

  // What the statistics read, without the lock.
  size_t size_class() const { return static_cast<size_t>(size_class_); }
  size_t object_size() const { return object_size_; }
  size_t objects_per_span() const { return objects_per_span_; }
  size_t first_list_index() const { return first_nonempty_index_; }
  size_t length() const { return Load(&free_objects_); }
  size_t live_spans() const { return Load(&num_spans_requested_) - Load(&num_spans_returned_); }
  size_t spans_requested() const { return Load(&num_spans_requested_); }
  size_t spans_returned() const { return Load(&num_spans_returned_); }
  // Bytes lost at the end of each live span because objects do not fill it exactly.
  size_t OverheadBytes() const;

  // Gives the system pages lying wholly inside free objects back to the system, one call per run
  // of adjacent free objects of a span. Only a class whose spans keep their free objects in a
  // bitmap does so, since its free objects hold nothing; they stay free in their spans and read
  // as zero where a page went back. For a release of everything the page allocator could not
  // cover: spans with a live object keep the rest of their memory until then. Returns the bytes
  // of the pages that held memory: one an earlier call gave back counts once touched again.
  size_t ReleaseFreeObjectPages();
  // Spans held (full ones included) whose allocated count has bit width i + 1.
  size_t NumSpansWith(size_t i) const { return Load(&objects_to_spans_[i]); }

  // One line of the span utilisation histogram.
  void PrintSpanUtilStats(Printer* out) const {
    PrintSpanUtilStats(out, static_cast<int>(size_class_), object_size_);
  }
  // The same line under the class and size given, for a list that may never have been set up.
  void PrintSpanUtilStats(Printer* out, int size_class, size_t object_size) const;

  // The list's lock, which fork handlers hold across a fork.
  CacheLock& lock_for_fork() { return lock_; }

 private:
  static size_t Load(const size_t* p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
  static void Store(size_t* p, size_t v) { __atomic_store_n(p, v, __ATOMIC_RELAXED); }

  size_t ListIndexFor(size_t allocated) const {
    const size_t width = central_freelist_internal::BitWidth(allocated);
    return width >= kNumLists ? 0 : kNumLists - width;
  }
  // The lists are linked through the spans' next and prev fields; the head's prev is null.
  void ListPush(size_t i, Span* span);
  void ListRemove(Span* span);
  void MoveCount(size_t old_width, size_t new_width);

  // Returns one object to its span; the span when it is now wholly free (unlisted), else null.
  Span* ReleaseToSpans(void* object, Span* span, size_t object_size);
  // Gets one new span, entered and left with the lock held.
  int Populate(void** batch, int N);

  CacheLock lock_;
  int64_t size_class_ = 0;
  size_t object_size_ = 0;
  size_t objects_per_span_ = 0;
  size_t first_nonempty_index_ = 0;
  Length pages_per_span_;
  size_t free_objects_ = 0;
  size_t num_spans_requested_ = 0;
  size_t num_spans_returned_ = 0;
  size_t objects_to_spans_[kSpanUtilBucketCapacity] = {};
  Span* lists_[kNumLists] = {};
  size_t listed_spans_ = 0;
  uint64_t nonempty_mask_ = 0;
};

template <typename Forwarder>
void CentralFreeList<Forwarder>::Init(int size_class) {
  size_class_ = size_class;
  object_size_ = Forwarder::class_to_size(size_class);
  pages_per_span_ = Forwarder::class_to_pages(size_class);
  objects_per_span_ = pages_per_span_.in_bytes() / (object_size_ == 0 ? 1 : object_size_);
  first_nonempty_index_ = object_size_ == 0 ? kNumLists : ListIndexFor(objects_per_span_);
  free_objects_ = 0;
  num_spans_requested_ = 0;
  num_spans_returned_ = 0;
  for (size_t& c : objects_to_spans_) c = 0;
  for (Span*& l : lists_) l = nullptr;
  listed_spans_ = 0;
  nonempty_mask_ = 0;
}

template <typename Forwarder>
void CentralFreeList<Forwarder>::ListPush(size_t i, Span* span) {
  span->set_prev(nullptr);
  span->set_next(lists_[i]);
  if (lists_[i] != nullptr) lists_[i]->set_prev(span);
  lists_[i] = span;
  span->set_nonempty_index(static_cast<uint8_t>(i));
  nonempty_mask_ |= uint64_t{1} << i;
}

template <typename Forwarder>
void CentralFreeList<Forwarder>::ListRemove(Span* span) {
  const size_t i = span->nonempty_index();
  if (span->prev() != nullptr) {
    span->prev()->set_next(span->next());
  } else {
    lists_[i] = span->next();
  }
  if (span->next() != nullptr) span->next()->set_prev(span->prev());
  span->set_next(nullptr);
  span->set_prev(nullptr);
  if (lists_[i] == nullptr) nonempty_mask_ &= ~(uint64_t{1} << i);
}

template <typename Forwarder>
void CentralFreeList<Forwarder>::MoveCount(size_t old_width, size_t new_width) {
  if (old_width == new_width) return;
  if (old_width > 0) Store(&objects_to_spans_[old_width - 1], objects_to_spans_[old_width - 1] - 1);
  if (new_width > 0) Store(&objects_to_spans_[new_width - 1], objects_to_spans_[new_width - 1] + 1);
}

template <typename Forwarder>
Span* CentralFreeList<Forwarder>::ReleaseToSpans(void* object, Span* span, size_t object_size) {
  using central_freelist_internal::BitWidth;
  if (span->Allocated() == objects_per_span_) {
    // It was full and in no list.
    ListPush(first_nonempty_index_, span);
    ++listed_spans_;
  }
  const size_t old_width = BitWidth(span->Allocated());
  if (!span->FreelistPush(object, object_size)) {
    MoveCount(old_width, 0);
    ListRemove(span);
    --listed_spans_;
    return span;
  }
  const size_t new_width = BitWidth(span->Allocated());
  if (new_width == old_width) return nullptr;
  MoveCount(old_width, new_width);
  const size_t list = ListIndexFor(span->Allocated());
  if (list != span->nonempty_index()) {
    ListRemove(span);
    ListPush(list, span);
  }
  return nullptr;
}

template <typename Forwarder>
void CentralFreeList<Forwarder>::InsertRange(core::Span<void*> batch) {
  if (batch.empty() || batch.size() > kMaxObjectsToMove) {
    Crash(kCrashPlain, __FILE__, __LINE__, "!batch.empty() && batch.size() <= kMaxObjectsToMove");
  }
  Span* spans[kMaxObjectsToMove];
  const size_t n = batch.size();
  for (size_t i = 0; i < n; ++i) {
    spans[i] = Forwarder::MapObjectToSpan(batch[i]);
    __builtin_prefetch(spans[i], 0, 3);
  }
  size_t freed = 0;
  {
    CacheLockHolder h(&lock_);
    for (size_t i = 0; i < n; ++i) {
      // Freed spans collect at the front; slot i has been read by then.
      Span* free_span = ReleaseToSpans(batch[i], spans[i], object_size_);
      if (free_span != nullptr) spans[freed++] = free_span;
    }
    Store(&free_objects_, free_objects_ + n - freed * objects_per_span_);
    Store(&num_spans_returned_, num_spans_returned_ + freed);
  }
  if (freed > 0) {
    Forwarder::DeallocateSpans(static_cast<int>(size_class_), objects_per_span_,
                               core::Span<Span*>(spans, freed));
  }
}

template <typename Forwarder>
int CentralFreeList<Forwarder>::RemoveRange(void** batch, int N) {
  using central_freelist_internal::BitWidth;
  CacheLockHolder h(&lock_);
  int got = 0;
  while (true) {
    const uint64_t mask = nonempty_mask_ & ~((uint64_t{1} << first_nonempty_index_) - 1);
    if (mask == 0) break;
    const size_t i = static_cast<size_t>(__builtin_ctzll(mask));
    if (i >= kNumLists || lists_[i] == nullptr) break;
    Span* span = lists_[i];
    const size_t old_width = BitWidth(span->Allocated());
    const size_t popped =
        span->FreelistPopBatch(batch + got, static_cast<size_t>(N - got), object_size_);
    const size_t new_width = BitWidth(span->Allocated());
    MoveCount(old_width, new_width);
    if (span->Allocated() == objects_per_span_) {
      ListRemove(span);
      --listed_spans_;
    } else if (new_width != old_width) {
      const size_t list = ListIndexFor(span->Allocated());
      if (list != span->nonempty_index()) {
        ListRemove(span);
        ListPush(list, span);
      }
    }
    got += static_cast<int>(popped);
    if (got >= N) break;
  }
  if (got < N) got += Populate(batch + got, N - got);
  Store(&free_objects_, free_objects_ - static_cast<size_t>(got));
  return got;
}

template <typename Forwarder>
int CentralFreeList<Forwarder>::Populate(void** batch, int N) {
  lock_.Unlock();
  Span* span =
      Forwarder::AllocateSpan(static_cast<int>(size_class_), objects_per_span_, pages_per_span_);
  if (span == nullptr) {
    Log(kMessageOnly, __FILE__, __LINE__, "pcmalloc: allocation failed",
        pages_per_span_.in_bytes());
    lock_.Lock();
    return 0;
  }
  const int got = span->BuildFreelist(object_size_, objects_per_span_, batch, N);
  lock_.Lock();
  MoveCount(0, central_freelist_internal::BitWidth(static_cast<size_t>(got)));
  if (static_cast<size_t>(got) < objects_per_span_) {
    ListPush(ListIndexFor(static_cast<size_t>(got)), span);
    ++listed_spans_;
  }
  Store(&free_objects_, free_objects_ + objects_per_span_);
  Store(&num_spans_requested_, num_spans_requested_ + 1);
  return got;
}

template <typename Forwarder>
size_t CentralFreeList<Forwarder>::ReleaseFreeObjectPages() {
  if (object_size_ < Span::kBitmapMinObjectSize) return 0;
  size_t released = 0;
  CacheLockHolder h(&lock_);
  for (Span* list : lists_) {
    for (Span* span = list; span != nullptr; span = span->next()) {
      uint64_t free_bits = span->bitmap();
      while (free_bits != 0) {
        // The run of free objects [first, end): `end` is the first allocated one above it.
        const int first = __builtin_ctzll(free_bits);
        const uint64_t allocated_above = ~free_bits & (~uint64_t{0} << first);
        const int end = allocated_above == 0 ? 64 : __builtin_ctzll(allocated_above);
        released += Forwarder::ReleaseRange(
            span->BitmapIdxToPtr(static_cast<size_t>(first), object_size_),
            static_cast<size_t>(end - first) * object_size_);
        free_bits = end == 64 ? 0 : free_bits & (~uint64_t{0} << end);
      }
    }
  }
  return released;
}

template <typename Forwarder>
size_t CentralFreeList<Forwarder>::OverheadBytes() const {
  if (object_size_ == 0) return 0;
  return (pages_per_span_.in_bytes() % object_size_) * live_spans();
}

template <typename Forwarder>
void CentralFreeList<Forwarder>::PrintSpanUtilStats(Printer* out, int size_class,
                                                    size_t object_size) const {
  out->AppendFormatted("class %3d [ %8zu bytes ] : ", size_class, object_size);
  for (size_t i = 0; i < kSpanUtilBucketCapacity; ++i) {
    out->AppendFormatted("%6zu < %zu", NumSpansWith(i), size_t{1} << (i + 1));
    if (i + 1 < kSpanUtilBucketCapacity) out->AppendFormatted(",");
  }
  out->AppendFormatted("\n");
}

}  // namespace pcmalloc_internal
}  // namespace pcmalloc

#endif  // PCMALLOC_CENTRAL_FREELIST_H_
