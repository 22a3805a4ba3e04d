// The size map: every request of 0 to kMaxSize bytes belongs to a size class, which fixes the
// object size handed out, the pages of each span cut into such objects and the batch moved between
// caches. Classes 86..171 are copies of 0..85 whose spans come from cold memory; requests marked
// cold are looked up in a second half of the index, which maps the larger sizes to those copies.
//
// Init builds the map once from a class list (kSizeClasses and others, size_class_info.h); after
// that the map is read without locking.
#ifndef PCMALLOC_SIZEMAP_H_
#define PCMALLOC_SIZEMAP_H_

#include <cstddef>
#include <cstdint>

#include "core/types/span.h"
#include "pcmalloc/internal/logging.h"
#include "pcmalloc/pages.h"
#include "pcmalloc/size_class_info.h"

namespace pcmalloc {
namespace pcmalloc_internal {

class SizeMap {
 public:
  // Sizes up to this are indexed in 8-byte steps, larger ones in 128-byte steps.
  static constexpr size_t kMaxSmallSize = 1024;
  // Entries of each half of the index.
  static constexpr size_t kClassArraySize = ((kMaxSize + 127 + (120 << 7)) >> 7) + 1;
  // Sizes that may get cold copies of their classes, in ascending order.
  static constexpr size_t kColdCandidates[] = {2048,  4096,  6144,  7168,  8192,   16384,
                                               20480, 32768, 40960, 65536, 131072, 262144};
  static constexpr size_t kNumColdCandidates = sizeof(kColdCandidates) / sizeof(size_t);

  // The index of `s` in one half of the index array; false for sizes above kMaxSize.
  static constexpr bool ClassIndexMaybe(size_t s, size_t* idx) {
    if (s <= kMaxSmallSize) {
      *idx = (s + 7) >> 3;
      return true;
    }
    if (s <= kMaxSize) {
      *idx = (s + 127 + (120 << 7)) >> 7;
      return true;
    }
    return false;
  }

  // Validates the list (logging the first fault) and builds the whole map; false leaves the map
  // as it was.
  bool Init(core::Span<const SizeClassInfo> size_classes);

  // Validates and fills only the per-class tables, leaving the index as it is.
  bool SetSizeClasses(core::Span<const SizeClassInfo> size_classes);

  // Whether the list is usable: row 0 all zeros, sizes increasing, each row valid, the last one
  // kMaxSize. Only the first kNumBaseClasses rows count. Faults are logged.
  static bool ValidSizeClasses(core::Span<const SizeClassInfo> size_classes);
  static bool IsValidSizeClass(size_t size, size_t pages, size_t num_objects_to_move);

  // The class serving `size` bytes aligned to `align`, in the cold half when `cold`; false when
  // the request is too large or too aligned for any class.
  bool GetSizeClass(size_t size, size_t align, bool cold, size_t* size_class) const {
    size_t idx;
    if (__builtin_expect(!ClassIndexMaybe(size, &idx), 0)) return false;
    if (__builtin_expect(align > kPageSize, 0)) return false;
    if (align == kMallocAlignment && !cold) {
      // malloc's request: its class with one load, the index already searched.
      const size_t c = malloc_class_array_[idx];
      if (__builtin_expect(c == kNoClass, 0)) return false;
      *size_class = c;
      return true;
    }
    size_t c = class_array_[idx + (cold ? kClassArraySize : 0)];
    if (align == kMallocAlignment) {
      // malloc's alignment: the search's answer from the table, without a loop whose length
      // varies with the size.
      c = malloc_class_[c];
      if (__builtin_expect(c == kNoClass, 0)) return false;
    } else if (align > 1) {
      // The mask, not the remainder: an alignment that is not a power of two (the entry points
      // round one up, other callers may not) must still stop at a class of the range that has
      // objects, never at an empty one past the last class, whose size 0 every alignment divides.
      const size_t mask = align - 1;
      while ((class_to_size_[c] & mask) != 0) {
        ++c;
        if (c % kNumBaseClasses == 0) return false;
      }
    }
    *size_class = c;
    return true;
  }

  // The class of `size` (at most kMaxSize) without alignment.
  size_t SizeClass(size_t s, bool cold = false) const {
    size_t ret = 0;
    PCMALLOC_CHECK(ClassIndexMaybe(s, &ret));
    return class_array_[ret + (cold ? kClassArraySize : 0)];
  }

  size_t class_to_size(size_t size_class) const { return class_to_size_[size_class]; }
  size_t class_to_pages(size_t size_class) const { return class_to_pages_[size_class]; }
  size_t num_objects_to_move(size_t size_class) const {
    return num_objects_to_move_[size_class];
  }

  // The cold copies that cold requests use, ascending.
  core::Span<const size_t> ColdSizeClasses() const {
    return core::Span<const size_t>(cold_sizes_, cold_sizes_count_);
  }

  // Marks in `reached` (kNumClasses entries) the classes a cold request may be served from: the
  // ordinary ones, the cold list's, and the cold copies GetSizeClass's alignment search goes on to
  // from those (20480 bytes aligned to a page take the copy of 24576). Others are left alone.
  void MarkClassesColdRequestsReach(bool* reached) const;

 private:
  // Validated already: fills and mirrors the per-class tables.
  void FillClassTables(core::Span<const SizeClassInfo> size_classes);
  // Fills malloc_class_array_ from the ordinary half of the index and malloc_class_.
  void FillMallocIndex();
  // Points the entries of `half` for the sizes from_size..to_size (multiples of 8, at most
  // kMaxSize) at class `c`; nothing when from_size > to_size. One store per entry rather than per
  // 8-byte size: above kMaxSmallSize sixteen sizes share an entry.
  static void FillIndexRange(uint8_t* half, size_t from_size, size_t to_size, size_t c);

  // The alignment of malloc's objects, whose class search the table below holds.
  static constexpr size_t kMallocAlignment = 16;
  static constexpr uint8_t kNoClass = 0xff;

  uint8_t class_array_[2 * kClassArraySize];
  // For each class, where the search for a multiple of kMallocAlignment from it ends: the class
  // found, or kNoClass when the search reaches the end of its half.
  uint8_t malloc_class_[kNumClasses];
  // The ordinary half of the index with malloc_class_ applied: malloc's hot requests.
  uint8_t malloc_class_array_[kClassArraySize];
  uint8_t num_objects_to_move_[kNumClasses];
  uint8_t class_to_pages_[kNumClasses];
  uint32_t class_to_size_[kNumClasses];
  size_t cold_sizes_[kNumColdCandidates];
  size_t cold_sizes_count_;
};

}  // namespace pcmalloc_internal
}  // namespace pcmalloc

#endif  // PCMALLOC_SIZEMAP_H_
