// Address-range arithmetic of the huge-page remapping: cutting the whole huge pages of given
// sections out of a segment, and splitting ranges by the sections they overlap. Pure functions;
// they allocate only their results.
#ifndef BASE_PROGRAM_IMAGE_REMAPPER_INTERNAL_RANGE_ARITHMETIC_H_
#define BASE_PROGRAM_IMAGE_REMAPPER_INTERNAL_RANGE_ARITHMETIC_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/program_image_remapper/classified_sections.h"
#include "core/types/span.h"

namespace program_image_remapper_internal {

struct AddressRange {
  uintptr_t start = 0;
  size_t length = 0;

  uintptr_t end() const { return start + length; }
  bool operator==(const AddressRange& other) const {
    return start == other.start && length == other.length;
  }
};

using program_image_remapper::classification::Section;

// [start, start + length) without the whole pages of `page_size` bytes that lie inside the
// sorted, coalesced `sections`, as ascending chunks.
std::vector<AddressRange> SubtractSegment(uintptr_t start, size_t length,
                                          core::Span<const Section> sections, size_t page_size);
// The same with the machine's huge-page size.
std::vector<AddressRange> SubtractSegment(uintptr_t start, size_t length,
                                          core::Span<const Section> sections);

struct Overlaps {
  std::vector<AddressRange> overlaps;      // the parts of the ranges inside a section
  std::vector<AddressRange> non_overlaps;  // the rest
};

// Splits each range by the sorted sections.
Overlaps FindOverlaps(const std::vector<AddressRange>& ranges,
                      const std::vector<Section>& sections);

}  // namespace program_image_remapper_internal

#endif  // BASE_PROGRAM_IMAGE_REMAPPER_INTERNAL_RANGE_ARITHMETIC_H_
