#include "pcmalloc/sizemap.h"

#include <algorithm>
#include <cstring>

namespace pcmalloc {
namespace pcmalloc_internal {

bool SizeMap::IsValidSizeClass(size_t size, size_t pages, size_t num_objects_to_move) {
  if (size == 0) {
    Log(kMessageOnly, __FILE__, __LINE__, "size class is 0", 0);
    return false;
  }
  if (size > kMaxSize) {
    Log(kMessageOnly, __FILE__, __LINE__, "size class too big", size, kMaxSize);
    return false;
  }
  const size_t alignment = size <= 512 ? 8 : size <= 1024 ? 64 : 128;
  if (size % alignment != 0) {
    Log(kMessageOnly, __FILE__, __LINE__, "Not aligned properly", size, alignment);
    return false;
  }
  if (size <= 512 && pages != 1) {
    Log(kMessageOnly, __FILE__, __LINE__, "Multiple pages not allowed", size, pages, 512);
    return false;
  }
  if (pages == 0) {
    Log(kMessageOnly, __FILE__, __LINE__, "pages should not be 0", 0);
    return false;
  }
  if (pages >= 256) {
    Log(kMessageOnly, __FILE__, __LINE__, "pages limited to 255", pages);
    return false;
  }
  const size_t span_bytes = pages * kPageSize;
  if (span_bytes < size) {
    Log(kMessageOnly, __FILE__, __LINE__, "each span must have at least one object");
    return false;
  }
  const uint32_t objects_per_span = static_cast<uint32_t>(span_bytes) / static_cast<uint32_t>(size);
  if (size >= 128 && objects_per_span > 64) {
    Log(kMessageOnly, __FILE__, __LINE__, "too many objects for bitmap representation", size,
        objects_per_span);
    return false;
  }
  if (num_objects_to_move < 2) {
    Log(kMessageOnly, __FILE__, __LINE__, "num objects to move too small (<2)",
        num_objects_to_move);
    return false;
  }
  if (num_objects_to_move > kMaxObjectsToMove) {
    Log(kMessageOnly, __FILE__, __LINE__, "num objects to move too large", num_objects_to_move,
        kMaxObjectsToMove);
    return false;
  }
  return true;
}

bool SizeMap::ValidSizeClasses(core::Span<const SizeClassInfo> size_classes) {
  if (size_classes.empty()) return false;
  const SizeClassInfo& first = size_classes[0];
  if (first.size != 0 || first.pages != 0 || first.num_to_move != 0) return false;
  const size_t n = std::min(size_classes.size(), kNumBaseClasses);
  for (size_t c = 1; c < n; ++c) {
    const SizeClassInfo& row = size_classes[c];
    if (row.size <= size_classes[c - 1].size) {
      Log(kMessageOnly, __FILE__, __LINE__, "Non-increasing size class", c,
          size_classes[c - 1].size, row.size);
      return false;
    }
    if (!IsValidSizeClass(row.size, row.pages, row.num_to_move)) return false;
  }
  if (size_classes[n - 1].size != kMaxSize) {
    Log(kMessageOnly, __FILE__, __LINE__, "last class doesn't cover kMaxSize", n - 1,
        size_classes[n - 1].size, kMaxSize);
    return false;
  }
  return true;
}

void SizeMap::FillClassTables(core::Span<const SizeClassInfo> size_classes) {
  const size_t n = std::min(size_classes.size(), kNumBaseClasses);
  for (size_t c = 0; c < kNumBaseClasses; ++c) {
    const bool used = c > 0 && c < n;
    class_to_size_[c] = used ? static_cast<uint32_t>(size_classes[c].size) : 0;
    class_to_pages_[c] = used ? static_cast<uint8_t>(size_classes[c].pages) : 0;
    num_objects_to_move_[c] = used ? static_cast<uint8_t>(size_classes[c].num_to_move) : 0;
  }
  for (size_t c = 0; c < kNumBaseClasses; ++c) {
    class_to_size_[kExpandedClassesStart + c] = class_to_size_[c];
    class_to_pages_[kExpandedClassesStart + c] = class_to_pages_[c];
    num_objects_to_move_[kExpandedClassesStart + c] = num_objects_to_move_[c];
  }
  static_assert(kNumClasses <= kNoClass);
  for (size_t c = 0; c < kNumClasses; ++c) {
    size_t found = c;
    while ((class_to_size_[found] & (kMallocAlignment - 1)) != 0) {
      ++found;
      if (found % kNumBaseClasses == 0) break;
    }
    const bool ended = found % kNumBaseClasses == 0 && found != c;
    malloc_class_[c] = ended ? kNoClass : static_cast<uint8_t>(found);
  }
}

void SizeMap::FillMallocIndex() {
  for (size_t i = 0; i < kClassArraySize; ++i) {
    malloc_class_array_[i] = malloc_class_[class_array_[i]];
  }
}

bool SizeMap::SetSizeClasses(core::Span<const SizeClassInfo> size_classes) {
  if (!ValidSizeClasses(size_classes)) return false;
  FillClassTables(size_classes);
  FillMallocIndex();
  return true;
}

void SizeMap::MarkClassesColdRequestsReach(bool* reached) const {
  for (size_t c = 0; c < kExpandedClassesStart; ++c) reached[c] = true;
  // A cold request's size maps to a class of the cold list; from there the alignment search goes
  // on as for that class's own size. The entry points ask for powers of two up to a page.
  for (size_t k = 0; k < cold_sizes_count_; ++k) {
    reached[cold_sizes_[k]] = true;
    const size_t size = class_to_size_[cold_sizes_[k]];
    for (size_t align = 2; align <= kPageSize; align <<= 1) {
      size_t c;
      if (GetSizeClass(size, align, true, &c)) reached[c] = true;
    }
  }
}

void SizeMap::FillIndexRange(uint8_t* half, size_t from_size, size_t to_size, size_t c) {
  if (from_size > to_size) return;
  size_t first = 0;
  size_t last = 0;
  PCMALLOC_CHECK(ClassIndexMaybe(from_size, &first));
  PCMALLOC_CHECK(ClassIndexMaybe(to_size, &last));
  // The index never skips an entry from one 8-byte step to the next: the sizes of the range cover
  // exactly the entries first..last.
  memset(half + first, static_cast<uint8_t>(c), last - first + 1);
}

bool SizeMap::Init(core::Span<const SizeClassInfo> size_classes) {
  if (!SetSizeClasses(size_classes)) return false;

  // Ordinary half: each size up to a class's size maps to the first class that holds it.
  size_t next_size = 0;
  for (size_t c = 1; c < kNumClasses; ++c) {
    const size_t max_size_in_class = class_to_size_[c];
    FillIndexRange(class_array_, next_size, max_size_in_class, c);
    next_size = max_size_in_class + 8;
    if (next_size > kMaxSize) break;
  }

  // Cold half: a copy of the ordinary half in which the sizes above the first accepted candidate
  // go to the cold copies of the candidates' classes. A candidate is accepted when its class has
  // a cold copy whose spans hold at most four objects.
  memset(cold_sizes_, 0, sizeof(cold_sizes_));
  cold_sizes_count_ = 0;
  memcpy(class_array_ + kClassArraySize, class_array_, kClassArraySize);
  for (size_t candidate : kColdCandidates) {
    size_t c = kExpandedClassesStart;
    while (c < kNumClasses && class_to_size_[c] != candidate) ++c;
    if (c == kNumClasses) continue;
    const size_t span_bytes = class_to_pages_[c] * kPageSize;
    if (span_bytes >= candidate && span_bytes / candidate > 4) continue;
    cold_sizes_[cold_sizes_count_++] = c;
    FillIndexRange(class_array_ + kClassArraySize, next_size, candidate, c);
    next_size = candidate + 8;
    if (next_size > kMaxSize) break;
  }
  FillMallocIndex();
  return true;
}

}  // namespace pcmalloc_internal
}  // namespace pcmalloc
