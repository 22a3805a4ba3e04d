// Classification of the program image's ELF sections by how much their memory matters: cold code
// is not worth huge pages or locking, the hot text deserves huge pages first, and the parts that
// reading the build ID needs may be locked.
//
// The classified list of the main executable is built once, on the first GetSections, and lives
// for the rest of the process; GetSections is thread-safe after that (the first call allocates).
// ClassifySection and SortAndCoalesce are pure.
#ifndef BASE_PROGRAM_IMAGE_REMAPPER_CLASSIFIED_SECTIONS_H_
#define BASE_PROGRAM_IMAGE_REMAPPER_CLASSIFIED_SECTIONS_H_

#include <cstdint>
#include <vector>

#include "core/flags/flag.h"
#include "core/strings/string_view.h"

CORE_DECLARE_FLAG(bool, lock_buildid);

namespace program_image_remapper {
namespace classification {

enum class MemoryImportance : int {
  kUnneeded = 1,  // not worth huge pages or locking
  kNormal = 2,
  kHot = 3,
  kLocked = 4,  // must stay resident: what reading the build ID needs
};

// [start, end) in the process's address space; alignment is the section's sh_addralign, 0 for
// the output of SortAndCoalesce.
struct Section {
  uintptr_t start = 0;
  uintptr_t end = 0;
  uint64_t alignment = 0;

  bool operator==(const Section& other) const {
    return start == other.start && end == other.end && alignment == other.alignment;
  }
};

// The importance of a section by its name; ".note.gnu.build-id" depends on the flag lock_buildid.
MemoryImportance ClassifySection(core::string_view name);

// The main executable's allocated sections of the given importance, in file order, with their
// alignments. Empty when the executable's file or its section headers cannot be read. The parts
// that reading the build ID needs count as kLocked or kUnneeded by lock_buildid at the call.
std::vector<Section> GetSections(MemoryImportance importance);

// The parts that reading the build ID needs, as GetSections(kLocked) gives them with
// lock_buildid on, found in the loaded image instead of the executable's file: the ELF header, the
// program header table and the build-ID note. False, leaving `parts` empty, when the image shows no
// build-ID note. Reads no file; allocates only the result.
bool LoadedBuildIdParts(std::vector<Section>* parts);

// Sorted by start, then end; a section merges into the previous output when it begins where that
// ends (alignment 0), or within its own alignment of that end, or inside it.
std::vector<Section> SortAndCoalesce(std::vector<Section> sections);

}  // namespace classification
}  // namespace program_image_remapper

#endif  // BASE_PROGRAM_IMAGE_REMAPPER_CLASSIFIED_SECTIONS_H_
