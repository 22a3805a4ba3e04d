/*
 * Chooses which parts of the running program's code move onto huge pages, and with what options.
 * Flags are gathered into one HugePageOptions, which ReloadElfTextInHugePages hands through
 * dl_iterate_phdr to a callback for the first image. The callback finds the code segment, drops or
 * splits ranges by classified importance, and passes each range with the build ID to
 * ReloadInHugePagesWithBuildID. The huge-page size, parsed from meminfo and cached in atomics,
 * drives the rounding, and a size of zero stops the work before that. UseAutomaticHugepageText
 * only answers whether start-up should enable the feature.
 */
#include "base/program_image_remapper/hugepage_text.h"

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/commandlineflags.h"
#include "pcmalloc/experiments.h"
#include "base/mlock_flags.h"
#include "base/program_image_remapper/classified_sections.h"
#include "base/program_image_remapper/internal/line_reader.h"
#include "base/program_image_remapper/internal/range_arithmetic.h"
#include "base/program_image_remapper/internal/system_paths.h"
#include "dunmerrick/api/base/signal_safe_io.h"
#include "core/base/internal/raw_logging.h"
#include "core/debugging/internal/symbolize.h"
#include "core/flags/marshalling.h"

CORE_FLAG(bool, hugepage_text, false, "use hugepage for executable text segment");
CORE_FLAG(bool, hugepage_text_allow_remap_on_small_pages, false,
          "If true, allow mapping on (small) tmpfs");
CORE_FLAG(bool, hugepage_text_allow_remap_on_tmpfs, false,
          "If true, allow mapping of binaries already on tmpfs.");
CORE_FLAG(bool, hugepage_text_madvise_hugepage, true,
          "If text segment is remapped by transparent hugepages, do madvise(MADV_HUGEPAGE) so "
          "the OS works hard to make hugepages available.");
CORE_FLAG(bool, hugepage_text_madvise_collapse,
          pcmalloc::IsExperimentActive(pcmalloc::Experiment::HUGEPAGE_MADV_COLLAPSE_2),
          "If true, allow using madvise(MADV_COLLAPSE) instead of remapping onto anonymous pages "
          "(so the OS works very hard to make hugepages available). Remapping will still be "
          "done if madvise fails due to lack of support. Note that this will essentially imply "
          "allow_file_backed_thp if the madvise call succeeds.");
CORE_FLAG(bool, hugepage_text_mlock_after_reload, false,
          "mlock sections after placing data onto hugepages");
CORE_FLAG(bool, hugepage_text_allow_file_backed_thp, true,
          "allow the file-backed THP approach to huge page text");
// RemapTextOfFirstImage consults this only while hugepage_text_allow_file_backed_thp is on;
// otherwise hot text is not split off.
CORE_FLAG(bool, hugepage_text_allow_file_backed_thp_for_hot_text, false,
          "If true, treat .text/.text.hot/vornel_malloc like ordinary executable segments.  If "
          "false, separately remap the huge pages for these sections and do not use file-backed "
          "thp.  This can help prioritize getting these onto huge pages with the kernel.");
CORE_FLAG(std::string, memfs_malloc_path, "",
          "Dummy filename on a hugetlbfs or tmpfs mounted filesystem. The directory of this "
          "dummy filename must be writeable.");
CORE_RETIRED_FLAG(bool, hugepage_text_apply_to_aligned_mappings_only);

// Keeps the huge-page flags in every program that links the runtime.
extern const char VornelRuntimeHugepageTextLinked;
// A namespace-scope const has internal linkage by default; the extern declaration above gives this
// one a symbol that other objects can reference.
const char VornelRuntimeHugepageTextLinked = 0;

namespace program_image_remapper_internal {

SystemPaths& MutableSystemPaths() {
  static SystemPaths paths;
  return paths;
}

// Leading zeros are kept, so byte 0x0f becomes "0f" and the text is always twice as long as the
// input.
void ParseBuildId(const uint8_t* bytes, size_t length, std::string* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < length; ++i) {
    out->push_back(kHex[bytes[i] >> 4]);
    out->push_back(kHex[bytes[i] & 0xf]);
  }
}

// "Hugepagesize:    2048 kB" yields 2048 * 1024 = 2097152. A read error ends the loop like the end
// of the file and gives 0.
size_t ReadHugePageSize(int fd) {
  static constexpr char kKey[] = "Hugepagesize:";
  static constexpr size_t kMinLineBytes = 13;
  char buffer[256];
  LineReader reader(fd, buffer, sizeof(buffer));
  int error = 0;
  while (char* line = reader.Next(&error)) {
    if (strlen(line) < kMinLineBytes || strncmp(line, kKey, sizeof(kKey) - 1) != 0) continue;
    const char* begin = line + sizeof(kKey) - 1;
    const char* end = begin + strlen(begin);
    auto trim = [&] {
      while (begin < end && isspace(static_cast<unsigned char>(*begin))) ++begin;
      while (end > begin && isspace(static_cast<unsigned char>(end[-1]))) --end;
    };
    // The reader keeps the newline, so it has to go before the "kB" test can see the suffix; the
    // second trim drops the space left before the suffix.
    trim();
    // The suffix is optional: a bare number is taken as kibibytes too.
    if (end - begin >= 2 && end[-2] == 'k' && end[-1] == 'B') end -= 2;
    trim();
    size_t kib = 0;
    bool ok = begin < end;
    for (const char* p = begin; ok && p < end; ++p) {
      if (*p < '0' || *p > '9' || kib > (SIZE_MAX >> 10) / 10) {
        ok = false;
      } else {
        kib = kib * 10 + (*p - '0');
      }
    }
    // A malformed value does not end the search; a later matching line can still supply the size.
    if (!ok) {
      RAW_LOG(ERROR, "Failed to parse '%s'", line);
      continue;
    }
    return kib * 1024;
  }
  return 0;
}

}  // namespace program_image_remapper_internal

namespace program_image_remapper {
namespace {

namespace pi = program_image_remapper_internal;
using classification::GetSections;
using classification::MemoryImportance;
using classification::Section;
using classification::SortAndCoalesce;

// An unopenable file gives 0, the same answer as a file without a usable line, so callers test for
// one value.
size_t ComputeHugePageSize() {
  const char* path = pi::MutableSystemPaths().meminfo;
  int fd;
  do {
    fd = open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    RAW_LOG(INFO, "Unable to open %s", path);
    return 0;
  }
  const size_t size = pi::ReadHugePageSize(fd);
  close(fd);
  return size;
}

bool IsMlockStyle(std::initializer_list<const char*> styles) {
  const std::string style = core::GetFlag(FLAGS_mlock_style);
  for (const char* s : styles) {
    if (style == s) return true;
  }
  return false;
}

// dl_iterate_phdr passes a single untyped pointer. The options are borrowed and must outlive the
// walk.
struct TextRemapArgs {
  const HugePageOptions* options;
};

// The path of the running executable; "/proc/self/exe" when it cannot be resolved.
const char* ExecutablePath() {
  // Static, so the returned pointer stays valid after the call; a later call rewrites the same
  // buffer.
  static char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof(path));
  // readlink truncates silently and adds no NUL. A result that fills the buffer may be cut short
  // and leaves no room for the terminator.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof(path)) return "/proc/self/exe";
  path[n] = '\0';
  return path;
}

// Each return value is nonzero, which stops dl_iterate_phdr after the first image, so shared
// libraries are not touched.
int RemapTextOfFirstImage(dl_phdr_info* info, size_t, void* data) {
  const HugePageOptions& options = *static_cast<TextRemapArgs*>(data)->options;
  const std::string build_id = GetBuildId(info);
  const size_t page = HugePageSize();
  // The dynamic linker reports the main program first, with an empty name.
  if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') {
    RAW_LOG(ERROR, "Expected main executable first from dl_iterate_phdr: %s", info->dlpi_name);
    return 1;
  }
  const char* path = ExecutablePath();
  const ElfW(Phdr)* code = nullptr;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& phdr = info->dlpi_phdr[i];
    // The flags are compared for equality, so a segment that is also writable does not match. The
    // first match wins.
    if (phdr.p_type == PT_LOAD && phdr.p_flags == (PF_R | PF_X)) {
      code = &phdr;
      break;
    }
  }
  if (code == nullptr) {
    RAW_LOG(ERROR, "No executable segment found in %s", path);
    return 1;
  }
  // A segment shorter than one huge page cannot contain a whole one.
  if (code->p_memsz < page) {
    RAW_LOG(ERROR, "Executable segment of %s too small for huge page reloading", path);
    return 1;
  }
  // p_vaddr is relative to the load bias in dlpi_addr, which is zero for an executable linked at a
  // fixed address.
  const uintptr_t segment_start = info->dlpi_addr + code->p_vaddr;
  // Registered before any range moves, because a replaced mapping may no longer name the
  // executable as its file.
  core::debugging_internal::RegisterFileMappingHint(
      reinterpret_cast<const void*>(segment_start),
      reinterpret_cast<const void*>(segment_start + code->p_memsz), code->p_offset, path);

  std::vector<pi::AddressRange> ranges;
  // With everything locked, cold sections stay resident as well, so the segment is moved whole.
  if (options.mlock_all) {
    ranges.push_back({segment_start, code->p_memsz});
  } else {
    const std::vector<Section> unneeded =
        SortAndCoalesce(GetSections(MemoryImportance::kUnneeded));
    ranges = pi::SubtractSegment(segment_start, code->p_memsz, unneeded);
  }

  // The file offset advances with the address: a range 0x200000 past the segment start, with
  // p_offset 0x1000, gets offset 0x201000.
  auto reload = [&](const pi::AddressRange& range, const HugePageOptions& with) {
    ReloadInHugePagesWithBuildID(path, reinterpret_cast<void*>(range.start),
                                 PROT_READ | PROT_EXEC, range.length,
                                 code->p_offset + (range.start - segment_start), build_id, with);
  };
  if (options.allow_file_backed_thp && !options.allow_file_backed_thp_for_hot_text) {
    std::vector<Section> hot = GetSections(MemoryImportance::kHot);
    // Rounds outward to whole huge pages: with 2 MiB pages, 0x250000-0x410000 becomes
    // 0x200000-0x600000. Neighbours can overlap after this, so sorting and coalescing must come
    // afterwards.
    for (Section& s : hot) {
      s.start = s.start / page * page;
      s.end = (s.end + page - 1) / page * page;
    }
    const pi::Overlaps split = pi::FindOverlaps(ranges, SortAndCoalesce(std::move(hot)));
    HugePageOptions anonymous = options;
    anonymous.allow_file_backed_thp = false;
    // Hot ranges go first, so they draw on the available huge pages before the rest of the text.
    for (const pi::AddressRange& range : split.overlaps) reload(range, anonymous);
    for (const pi::AddressRange& range : split.non_overlaps) reload(range, options);
  } else {
    for (const pi::AddressRange& range : ranges) reload(range, options);
  }
  return 1;
}

}  // namespace

HugePageOptions PopulateHugePageOptions() {
  HugePageOptions options;
  options.enabled = core::GetFlag(FLAGS_hugepage_text);
  options.mlock_all = IsMlockStyle({"all", "executable-all"});
  options.memfs_malloc_path = core::GetFlag(FLAGS_memfs_malloc_path);
  options.madvise_hugepage = core::GetFlag(FLAGS_hugepage_text_madvise_hugepage);
  options.madvise_collapse = core::GetFlag(FLAGS_hugepage_text_madvise_collapse);
  // Needs both the flag and a locking style that covers executable pages; either one alone leaves
  // it off.
  options.mlock_after_reload =
      core::GetFlag(FLAGS_hugepage_text_mlock_after_reload) &&
      IsMlockStyle({"all", "executable-all", "executable-hot", "executable"});
  options.allow_file_backed_thp = core::GetFlag(FLAGS_hugepage_text_allow_file_backed_thp);
  options.allow_remap_on_small_pages =
      core::GetFlag(FLAGS_hugepage_text_allow_remap_on_small_pages);
  options.allow_remap_on_tmpfs = core::GetFlag(FLAGS_hugepage_text_allow_remap_on_tmpfs);
  options.allow_file_backed_thp_for_hot_text =
      core::GetFlag(FLAGS_hugepage_text_allow_file_backed_thp_for_hot_text);
  return options;
}

size_t HugePageSize() {
  // Read once per meminfo path: tests point the path at fixtures; the process reads one file.
  static std::atomic<const char*> read_from{nullptr};
  static std::atomic<size_t> size{0};
  const char* path = pi::MutableSystemPaths().meminfo;
  // Compares pointers, not path text or file contents, so changing a file behind the same pointer
  // does not cause a new read. A failed read is cached as 0 in the same way.
  if (read_from.load(std::memory_order_acquire) != path) {
    size.store(ComputeHugePageSize(), std::memory_order_relaxed);
    // Stored last with release order: a thread that sees the new path through the acquire load
    // also sees its size. Threads racing here merely repeat the read.
    read_from.store(path, std::memory_order_release);
  }
  return size.load(std::memory_order_relaxed);
}

std::string GetBuildId(const dl_phdr_info* info) {
  // Every note segment is walked: linkers put the build ID in the first one or, when a property
  // note needs another alignment, in a later one.
  std::string result;
  int found = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& phdr = info->dlpi_phdr[i];
    if (phdr.p_type != PT_NOTE) continue;
    const char* p = reinterpret_cast<const char*>(info->dlpi_addr + phdr.p_vaddr);
    const char* const end = p + phdr.p_memsz;
    // Names and descriptors are padded to four bytes: a 5-byte name occupies 8, a 20-byte ID
    // exactly 20.
    auto pad4 = [](size_t n) { return (n + 3) & ~size_t{3}; };
    while (end - p >= static_cast<ptrdiff_t>(sizeof(ElfW(Nhdr)))) {
      ElfW(Nhdr) note;
      memcpy(&note, p, sizeof(note));
      const char* name = p + sizeof(note);
      const char* desc = name + pad4(note.n_namesz);
      const char* next = desc + pad4(note.n_descsz);
      // The sizes come from the note itself, so the bounds are checked before name or descriptor
      // is read. A bad note ends this segment only; later segments are still walked.
      if (next > end || next < p) break;
      if (note.n_namesz == 4 && note.n_type == NT_GNU_BUILD_ID && memcmp(name, "GNU", 4) == 0) {
        if (found++ > 0) result += ", ";
        pi::ParseBuildId(reinterpret_cast<const uint8_t*>(desc), note.n_descsz, &result);
      }
      p = next;
    }
  }
  // Several IDs cannot identify the image, so the joined list serves only the log message.
  if (found > 1) {
    RAW_LOG(ERROR, "Ignoring multiple GNU_BUILD_ID notes in %s: %s", info->dlpi_name,
            result.c_str());
    result.clear();
  }
  return result;
}

void ReloadElfTextInHugePages() { ReloadElfTextInHugePages(PopulateHugePageOptions()); }

void ReloadElfTextInHugePages(const HugePageOptions& options) {
  // The zero test also protects the callback, which divides by the huge-page size when rounding.
  if (!options.enabled || HugePageSize() == 0) return;
  TextRemapArgs args{&options};
  dl_iterate_phdr(RemapTextOfFirstImage, &args);
}

}  // namespace program_image_remapper

namespace base {

bool UseAutomaticHugepageText() {
  // An explicit flag wins whatever its value, so the automatic choice cannot override it.
  if (base::WasPresentOnCommandLine("hugepage_text")) return false;
  const char* hint =
      dunmerrick::api::base::internal::thread_safe_getenv("VORNEL_HUGEPAGE_TEXT_HINT");
  if (hint != nullptr) {
    bool value = false;
    std::string error;
    // A hint that does not parse counts as false and does not fall through to mlock_style.
    return core::flags_internal::CoreParseFlag(hint, &value, &error) && value;
  }
  const std::string style = core::GetFlag(FLAGS_mlock_style);
  return style == "executable-all" || style == "executable" || style == "executable-hot" ||
         style == "all";
}

}  // namespace base
