// Moving the executable's code, and other ranges of the program image, from the small pages of
// its file mapping onto huge pages.
//
// Three approaches are tried in order: 0, transparent huge pages on the file mapping itself; 1, a
// copy in an unlinked file on a huge-page file system mapped over the range; 2, a copy in
// anonymous transparent huge pages moved over the range by one mremap. Every failure falls back
// to the next approach or leaves the range on small pages; only a failed restore of the signal
// mask is fatal.
//
// Runs at start-up. Read-only text is switched onto identical bytes by a single mremap or
// mmap(MAP_FIXED), which threads executing it do not notice; writable ranges are copied with all
// signals blocked and need the caller to be single-threaded. Logs through the raw logger, since
// the process's own pages are being replaced. HugePageSize and GetBuildId allocate nothing after
// the first call; the reload functions allocate little (file names on the stack).
#ifndef BASE_PROGRAM_IMAGE_REMAPPER_HUGEPAGE_TEXT_H_
#define BASE_PROGRAM_IMAGE_REMAPPER_HUGEPAGE_TEXT_H_

#include <link.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/flags/flag.h"

CORE_DECLARE_FLAG(bool, hugepage_text);
CORE_DECLARE_FLAG(bool, hugepage_text_allow_remap_on_small_pages);
CORE_DECLARE_FLAG(bool, hugepage_text_allow_remap_on_tmpfs);
CORE_DECLARE_FLAG(bool, hugepage_text_madvise_hugepage);
CORE_DECLARE_FLAG(bool, hugepage_text_madvise_collapse);
CORE_DECLARE_FLAG(bool, hugepage_text_mlock_after_reload);
CORE_DECLARE_FLAG(bool, hugepage_text_allow_file_backed_thp);
CORE_DECLARE_FLAG(bool, hugepage_text_allow_file_backed_thp_for_hot_text);
CORE_DECLARE_FLAG(std::string, memfs_malloc_path);

namespace program_image_remapper {

struct HugePageOptions {
  bool enabled = false;
  bool mlock_all = false;
  std::string memfs_malloc_path;
  bool madvise_hugepage = true;
  bool madvise_collapse = false;
  bool mlock_after_reload = false;
  bool allow_file_backed_thp = true;
  bool allow_remap_on_small_pages = false;
  bool allow_remap_on_tmpfs = false;
  bool allow_file_backed_thp_for_hot_text = false;
};

enum HugePageApproach : int {
  kFileBackedThp = 0,
  kMemfs = 1,
  kAnonymousThp = 2,
};
inline constexpr HugePageApproach kAllHugePageApproaches[] = {kFileBackedThp, kMemfs,
                                                              kAnonymousThp};

// The options as the flags (and mlock_style) set them.
HugePageOptions PopulateHugePageOptions();

// The huge-page size in bytes from the meminfo file, read once; 0 when unknown.
size_t HugePageSize();

// The image's GNU build ID in lower-case hexadecimal; empty without one, or with several.
std::string GetBuildId(const dl_phdr_info* info);

// Remaps the main executable's code segment (less its cold sections) when the options enable it
// and the huge-page size is known.
void ReloadElfTextInHugePages();
void ReloadElfTextInHugePages(const HugePageOptions& options);

// Moves the whole huge pages of [addr, addr + length) onto huge pages with protection `prot`,
// keeping the contents; `offset` is the range's offset in its file. True when the range now lies
// on huge pages. The first form is for ranges with no file path (data).
bool ReloadInHugePages(void* addr, int prot, size_t length, uint64_t offset,
                       const std::string& build_id, const HugePageOptions& options);
bool ReloadInHugePagesWithBuildID(const char* path, void* addr, int prot, size_t length,
                                  uint64_t offset, const std::string& build_id,
                                  const HugePageOptions& options);

}  // namespace program_image_remapper

namespace program_image_remapper_internal {

// Appends each byte as two lower-case hexadecimal digits.
void ParseBuildId(const uint8_t* bytes, size_t length, std::string* out);

// Shrinks [*addr, *addr + *length) to the whole pages of `page_size` bytes inside it, advancing
// *offset with the start; false when no whole page is left.
bool AlignToHugePages(uintptr_t* addr, size_t* length, uint64_t* offset, size_t page_size);

// The Hugepagesize line of a meminfo file open on `fd`, in bytes; 0 when there is none.
size_t ReadHugePageSize(int fd);

}  // namespace program_image_remapper_internal

namespace base {

// Whether start-up should turn hugepage_text on: never when the flag was given on the command
// line; else the environment hint VORNEL_HUGEPAGE_TEXT_HINT as a boolean when set; else whether
// mlock_style asks for locked executable pages.
bool UseAutomaticHugepageText();

}  // namespace base

#endif  // BASE_PROGRAM_IMAGE_REMAPPER_HUGEPAGE_TEXT_H_
