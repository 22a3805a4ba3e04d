// Moving the executable's read-only, relocation-read-only and writable data onto huge pages at
// start-up.
//
// Writable data is copied and switched under the running program, so the work is done only while
// the process has exactly one thread: with more it logs a warning and moves nothing, and a second
// thread appearing during the work ends the process. Each range fails alone and stays on small
// pages. Logs through the raw logger.
#ifndef BASE_PROGRAM_IMAGE_REMAPPER_HUGEPAGE_DATA_H_
#define BASE_PROGRAM_IMAGE_REMAPPER_HUGEPAGE_DATA_H_

#include <cstdint>
#include <map>
#include <vector>

#include "base/program_image_remapper/hugepage_text.h"
#include "core/flags/flag.h"

CORE_DECLARE_FLAG(bool, hugepage_data);
CORE_DECLARE_FLAG(bool, hugepage_remap_pad_sections);

namespace program_image_remapper {

struct HugePageDataOptions {
  bool enabled = false;
  HugePageOptions hugepage_options;
  bool pad_sections = false;
};

// Fills the options from the flags and remaps.
void RemapDataInHugePages();
void RemapDataInHugePages(const HugePageDataOptions& options);

namespace internal {

// [start, end) of the image, and the file offset of start.
struct DataInterval {
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t offset = 0;

  bool operator==(const DataInterval& other) const {
    return start == other.start && end == other.end && offset == other.offset;
  }
};

// The intervals less the ranges [key, value) of `mapped` (sorted by start), offsets following.
std::vector<DataInterval> SubtractSections(const std::vector<DataInterval>& intervals,
                                           const std::map<uint64_t, uint64_t>& mapped);

// Fills the holes of [start, end) with private anonymous memory of protection `prot`. False when
// a mapping in the range has other permissions, or a hole cannot be mapped; a range that the
// mapping list showed as a hole but that is mapped by now is left alone and counts as a failure.
bool MapUnmappedMemory(uint64_t start, uint64_t end, int prot);

// Whether the process has exactly one thread.
bool IsSingleThreaded();

}  // namespace internal
}  // namespace program_image_remapper

namespace base {

// Whether start-up should turn hugepage_data on: never with the leak checker active or when the
// flag was given on the command line; else the hint VORNEL_HUGEPAGE_DATA_HINT as a boolean (false
// when unset or unparsable).
bool UseAutomaticHugepageData();

}  // namespace base

#endif  // BASE_PROGRAM_IMAGE_REMAPPER_HUGEPAGE_DATA_H_
