// The ELF images loaded into the process: their file paths, GNU build ids and loadable segments
// (GetImageInfo), the address range and file offset a profile mapping of one segment needs
// (GetSegmentMapping), and symbolization links: a text carrying a stack trace's program counters
// and, for each image of the start-up list that holds one of them, its build id and address
// range, from which a symbolization service names the frames later.
//
// A link reads "/r/?trace=<pc>,<pc-1>,...&map=<build id>:<start>-<end>[@<offset>],..." (numbers
// in lower-case hexadecimal). It opens with no scheme or host: the service that reads it resolves
// it against its own address.
//
// At start-up the module initialiser "util_os_core_image_info_initializer" records the images
// loaded at that time in the start-up list (heap records, made once, never freed or changed) and,
// outside tests of stamped builds, makes every debug stack dump end with the link. Images loaded
// later are not in that list and are not named in links; GetImageInfo always lists the current
// images.
//
// GetImageInfo, GetSegmentMapping and GetSymbolizeURL allocate and may run on any thread.
// DumpSymbolizeURL and SignalSafeInitialLinkerBuildIDs allocate nothing and take no lock: signal
// handlers call them.
#ifndef UTIL_OS_CORE_IMAGE_INFO_H_
#define UTIL_OS_CORE_IMAGE_INFO_H_

#include <link.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/commandlineflags.h"

VORNEL_DECLARE_bool(util_os_core_image_info_use_realpath);

namespace util_os_core {
namespace internal {

// One PT_LOAD program header.
struct ElfSegmentInfo {
  uint64_t vaddr = 0;   // p_vaddr
  uint64_t memsz = 0;   // p_memsz
  uint64_t offset = 0;  // p_offset
  uint64_t align = 0;   // p_align
};

}  // namespace internal

struct ImageInfo {
  std::string path;
  std::string build_id;  // lower-case hexadecimal, two digits a byte; empty when none
  // Of the first loadable segment (the first PT_LOAD header whose flags are not 0): load bias +
  // p_vaddr, p_memsz and p_offset.
  uint64_t load_address = 0;
  uint64_t load_size = 0;
  uint64_t load_offset = 0;
  internal::ElfSegmentInfo first_load_segment;
  // The first PT_LOAD header with the execute flag; all zero when there is none.
  internal::ElfSegmentInfo executable_segment;
};

// Where one segment is mapped: from `start` for `size` bytes (whole pages), from `file_offset`.
struct SegmentMapping {
  uint64_t start = 0;
  uint64_t size = 0;
  uint64_t file_offset = 0;
};

// One image of the start-up list: where its code is mapped (GetSegmentMapping of its executable
// segment, or of its first loadable segment when it has none).
struct InitialLinkerBuildId {
  const char* path;
  const char* build_id;
  uint64_t start;
  uint64_t size;
  uint64_t offset;  // file offset of start
};

// Appends one entry per loaded image, in the dynamic loader's order (the executable first); does
// not clear `images`. Returns true.
bool GetImageInfo(std::vector<ImageInfo>* images);

// The run-time mapping of `segment` of `image`.
SegmentMapping GetSegmentMapping(const ImageInfo& image,
                                 const internal::ElfSegmentInfo& segment);

// The link for `depth` program counters; "empty stack trace requested" for none.
std::string GetSymbolizeURL(const void* const* pcs, int32_t depth);

// Writes the link through `writer` in pieces (a count of 0 or below gives the opening and
// "&map=" only). Allocates nothing, takes no lock.
using UrlWriter = void(const char* text, void* arg);
void DumpSymbolizeURL(const void* const* pcs, int32_t depth, UrlWriter* writer, void* arg);

// The start-up list, ending with a null pointer; null before the module initialiser ran.
const InitialLinkerBuildId* const* SignalSafeInitialLinkerBuildIDs();

namespace internal {

// The GNU build id of an image, from its PT_NOTE segments with non-zero flags (a property note
// often has a segment of its own before the one holding the build id); empty when there is none
// or several (logged as an error naming `image_name`). A segment whose file and memory sizes
// differ is skipped, and a corrupt note ends the walk of its segment, each with an error. Reads
// nothing outside the note segments.
std::string GetBuildId(const char* image_name, ElfW(Addr) load_bias, const ElfW(Phdr)* phdrs,
                       int phnum);

// DumpSymbolizeURL over a given start-up list (null-terminated; null for none).
void DumpSymbolizeURLForList(const InitialLinkerBuildId* const* list, const void* const* pcs,
                             int32_t depth, UrlWriter* writer, void* arg);

}  // namespace internal
}  // namespace util_os_core

#endif  // UTIL_OS_CORE_IMAGE_INFO_H_
