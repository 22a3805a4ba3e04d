/*
 * Cuts address ranges by sorted sections in single forward passes, where a cursor marks the first
 * address not yet assigned. SubtractSegment drops the whole pages inside sections, while
 * FindOverlaps keeps both sides of each cut.
 */
#include "base/program_image_remapper/internal/range_arithmetic.h"

#include <algorithm>

#include "base/program_image_remapper/hugepage_text.h"

namespace program_image_remapper_internal {

// With page size 100, segment 50-550 and section 120-390, the whole pages are 200-300, leaving
// 50-200 and 300-550. page_size must not be zero.
std::vector<AddressRange> SubtractSegment(uintptr_t start, size_t length,
                                          core::Span<const Section> sections, size_t page_size) {
  std::vector<AddressRange> chunks;
  const uintptr_t end = start + length;
  uintptr_t cursor = start;
  for (const Section& section : sections) {
    if (cursor >= end) break;
    const uintptr_t inner_start = (section.start + page_size - 1) / page_size * page_size;
    const uintptr_t inner_end = section.end / page_size * page_size;
    // Skips a section without a whole page, or one already behind the cursor.
    if (inner_start >= inner_end || inner_end <= cursor) continue;
    if (inner_start >= end) break;
    if (inner_start > cursor) chunks.push_back({cursor, inner_start - cursor});
    cursor = std::max(cursor, inner_end);
  }
  if (cursor < end) chunks.push_back({cursor, end - cursor});
  return chunks;
}

std::vector<AddressRange> SubtractSegment(uintptr_t start, size_t length,
                                          core::Span<const Section> sections) {
  return SubtractSegment(start, length, sections, program_image_remapper::HugePageSize());
}

// Range 0-100 with sections 20-40 and 90-130 gives overlaps 20-40 and 90-100, and non-overlaps
// 0-20 and 40-90.
Overlaps FindOverlaps(const std::vector<AddressRange>& ranges,
                      const std::vector<Section>& sections) {
  Overlaps result;
  for (const AddressRange& range : ranges) {
    uintptr_t b = range.start;
    const uintptr_t e = range.end();
    // Restarts at the first section for each range, because one section may span several ranges.
    for (const Section& section : sections) {
      if (b >= e || section.start >= e) break;
      if (section.end <= b) continue;
      if (section.start > b) result.non_overlaps.push_back({b, section.start - b});
      const uintptr_t from = std::max(b, section.start);
      const uintptr_t to = std::min(e, section.end);
      result.overlaps.push_back({from, to - from});
      b = section.end;
    }
    if (b < e) result.non_overlaps.push_back({b, e - b});
  }
  return result;
}

}  // namespace program_image_remapper_internal
