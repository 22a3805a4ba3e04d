// A span: one run of contiguous allocator pages, either cut into objects of one size class (owned
// by that class's central free list), holding one page-level allocation (possibly sampled), or
// lying free in the page heap.
//
// The free objects of a class span are kept without any side allocation. Objects under 128 bytes
// (always in one-page spans) use an index free list: object indices are 8-byte offsets into the
// page; up to four sit in a cache inside the record, the rest in blocks, free objects whose own
// memory holds the indices of further free objects (word 0 links the next block). Objects of 128
// bytes and more (at most 64 per span) use a bitmap, with the object size's reciprocal so that an
// address maps to its bit without a division.
//
// No locking of its own: callers hold the central free list's lock or pageheap_lock.
#ifndef PCMALLOC_SPAN_H_
#define PCMALLOC_SPAN_H_

#include <cstddef>
#include <cstdint>

#include "pcmalloc/pages.h"
#include "pcmalloc/sampled_allocation.h"

namespace pcmalloc {
namespace pcmalloc_internal {

class Span {
 public:
  // Objects of this size and more use the bitmap.
  static constexpr size_t kBitmapMinObjectSize = 128;
  // Objects up to this size live in one-page spans and are addressed in 8-byte units.
  static constexpr size_t kMaxSmallObjectSize = 512;
  static constexpr uint16_t kListEnd = 0xFFFF;
  static constexpr size_t kCacheSize = 4;

  // Where a span lies in the page heap.
  enum Location { IN_USE = 0, ON_NORMAL_FREELIST = 1, ON_RETURNED_FREELIST = 2 };

  // A record fresh from the span allocator: flags cleared, the run set.
  void Init(PageId first_page, Length num_pages) {
    next_ = prev_ = nullptr;
    allocated_ = 0;
    embed_count_ = 0;
    freelist_ = kListEnd;
    cache_size_ = 0;
    flags_ = 0;
    bitmap_ = 0;
    first_page_ = first_page;
    num_pages_ = num_pages;
  }

  PageId first_page() const { return first_page_; }
  Length num_pages() const { return num_pages_; }
  void set_first_page(PageId p) { first_page_ = p; }
  void set_num_pages(Length n) { num_pages_ = n; }
  uintptr_t start_uintptr() const { return first_page_.start_uintptr(); }
  void* start_address() const { return first_page_.start_addr(); }
  size_t bytes_in_span() const { return num_pages_.in_bytes(); }

  Span* next() const { return next_; }
  Span* prev() const { return prev_; }
  void set_next(Span* s) { next_ = s; }
  void set_prev(Span* s) { prev_ = s; }

  // Objects handed out of this span.
  size_t Allocated() const { return allocated_; }

  // The central free list's span list holding this span (0 to 15).
  uint8_t nonempty_index() const { return flags_ & 0x0F; }
  void set_nonempty_index(uint8_t i) { flags_ = static_cast<uint8_t>((flags_ & ~0x0F) | (i & 0x0F)); }
  Location location() const { return static_cast<Location>((flags_ >> 4) & 3); }
  void set_location(Location l) {
    flags_ = static_cast<uint8_t>((flags_ & ~0x30) | ((static_cast<unsigned>(l) & 3) << 4));
  }
  bool sampled() const { return (flags_ & 0x40) != 0; }
  bool donated() const { return (flags_ & 0x80) != 0; }
  void set_donated(bool d) { flags_ = static_cast<uint8_t>(d ? (flags_ | 0x80) : (flags_ & ~0x80)); }

  // Links a sampled allocation to the span (which must not be sampled yet) and counts it in the
  // process's sampled totals; crashes on a null record or a sampled span.
  void Sample(SampledAllocation* sampled_allocation);
  // Unlinks and returns the record, or null when the span is not sampled.
  SampledAllocation* Unsample();
  SampledAllocation* sampled_allocation() const { return sampled() ? sampled_allocation_ : nullptr; }

  // When the free span was put on a free list; the time of a merged neighbour is averaged in,
  // weighted by pages.
  uint64_t freelist_added_time() const { return freelist_added_time_; }
  void set_freelist_added_time(uint64_t t) { freelist_added_time_ = t; }
  void AverageFreelistAddedTime(const Span* other);

  // Free object slots per allocated object; 0 for no objects or no size.
  double Fragmentation(size_t object_size) const;

  // Makes a fresh span of `count` objects of `size` bytes a free list, handing the first objects
  // (up to `N`) to `batch` in address order; returns how many it handed out.
  int BuildFreelist(size_t size, size_t count, void** batch, int N);
  // Bitmap set-up alone: every one of `count` objects free.
  void BitmapBuildFreelist(size_t size, size_t count);
  // Hands out up to `N` free objects; returns how many.
  size_t FreelistPopBatch(void** batch, size_t N, size_t size) {
    return size < kBitmapMinObjectSize ? FreelistPopBatchSized(batch, N, size)
                                       : BitmapFreelistPopBatch(batch, N, size);
  }
  // Takes one object of this span back. False when it was the last allocated one: nothing is
  // recorded and the caller releases the span.
  bool FreelistPush(void* ptr, size_t size);

  // 65536 / (size >> shift), the shift 3 up to 512 bytes and 6 above.
  static uint16_t CalcReciprocal(size_t size);

  // Address / index conversions of the free lists.
  uint16_t PtrToIdx(void* ptr, size_t size) const;
  void* IdxToPtr(uint16_t idx, size_t size) const;
  void* BitmapIdxToPtr(size_t idx, size_t size) const {
    return reinterpret_cast<void*>(start_uintptr() + idx * size);
  }

  // The embedded cache and the head block, for checks of the layout.
  size_t cache_size() const { return cache_size_; }
  uint16_t cache_entry(size_t i) const { return cache_[i]; }
  uint16_t freelist_head() const { return freelist_; }
  size_t embed_count() const { return embed_count_; }
  uint16_t reciprocal() const { return freelist_; }
  uint64_t bitmap() const { return bitmap_; }

 private:
  static size_t BitmapShift(size_t size) { return size <= kMaxSmallObjectSize ? 3 : 6; }
  size_t FreelistPopBatchSized(void** batch, size_t N, size_t size);
  size_t BitmapFreelistPopBatch(void** batch, size_t N, size_t size);

  Span* next_;
  Span* prev_;
  uint16_t allocated_;
  uint16_t embed_count_;
  uint16_t freelist_;  // head block index, or the reciprocal for bitmap spans
  uint8_t cache_size_;
  uint8_t flags_;
  union {
    uint16_t cache_[kCacheSize];
    uint64_t bitmap_;
    SampledAllocation* sampled_allocation_;
    uint64_t freelist_added_time_;
  };
  PageId first_page_;
  Length num_pages_;
};

}  // namespace pcmalloc_internal
}  // namespace pcmalloc

#endif  // PCMALLOC_SPAN_H_
