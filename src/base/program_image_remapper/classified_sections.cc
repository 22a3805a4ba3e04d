/*
 * Rates the main executable's ELF sections by importance and hands out those of one importance, or
 * finds the build-ID parts straight from the loaded image. GetSections reads a list that BuildList
 * makes once from /proc/self/exe: FindMainImage supplies the load bias, the ELF header and program
 * header table go in first, then the allocated sections as ClassifySection rates them.
 * LoadedBuildIdParts takes another route, through dl_iterate_phdr and mapped memory, and uses
 * neither the file nor the list. SortAndCoalesce works on whatever sections it is given.
 */
#include "base/program_image_remapper/classified_sections.h"

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "core/debugging/internal/symbolize.h"

CORE_FLAG(bool, lock_buildid, true, "mlock() parts of the binary needed to access its BuildID");

namespace program_image_remapper {
namespace classification {
namespace {

constexpr core::string_view kHotNames[] = {".text", ".text.hot", "vornel_malloc"};
constexpr core::string_view kBuildIdNote = ".note.gnu.build-id";
constexpr core::string_view kColdSuffix = "_cold";

constexpr core::string_view kUnneededNames[] = {
    ".fini",           ".init",
    ".iplt",           ".dynstr",
    ".dynsym",         ".interp",
    ".eh_frame",       ".gnu.hash",
    ".rela.dyn",       ".rela.plt",
    ".fini_array",     "malloc_hook",
    ".gnu.version",    ".eh_frame_hdr",
    ".note.ABI-tag",   ".text.startup",
    ".text.unknown",   "__libc_atexit",
    ".gnu.version_r",  ".text.unlikely",
    ".gcc_except_table", "__libc_IO_vtables",
    "__libc_thread_subfreeres", "__libc_thread_freeres_fn",
};

// The parts that reading the build ID needs are marked rather than classified, so that
// lock_buildid counts as it is when the list is asked for, not when it was built.
struct ClassifiedSection {
  Section section;
  MemoryImportance importance;
  // When set, GetSections ignores `importance` and asks BuildIdPartImportance instead.
  bool build_id_part = false;
};

MemoryImportance BuildIdPartImportance() {
  return core::GetFlag(FLAGS_lock_buildid) ? MemoryImportance::kLocked
                                           : MemoryImportance::kUnneeded;
}

// The main executable's load bias and the address at which its ELF header is mapped.
struct ImageBase {
  uintptr_t bias = 0;
  uintptr_t header = 0;
  bool found = false;
};

int FindMainImage(dl_phdr_info* info, size_t, void* data) {
  auto* base = static_cast<ImageBase*>(data);
  if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') return 0;
  // The first loadable segment need not start at address 0. A fixed-address program with bias 0
  // and lowest segment 0x400000 has its header at 0x400000; a position-independent one usually has
  // lowest address 0, so its header lies at the bias itself.
  uintptr_t lowest = UINTPTR_MAX;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    if (info->dlpi_phdr[i].p_type == PT_LOAD) lowest = std::min<uintptr_t>(lowest, info->dlpi_phdr[i].p_vaddr);
  }
  if (lowest == UINTPTR_MAX) lowest = 0;
  base->bias = info->dlpi_addr;
  base->header = info->dlpi_addr + lowest;
  base->found = true;
  return 1;
}

bool ReadFully(int fd, void* buf, size_t size) {
  size_t done = 0;
  while (done < size) {
    // `done` is both the place in the buffer and the file offset, so a short read resumes where it
    // stopped and the file position is left alone.
    const ssize_t n = pread(fd, static_cast<char*>(buf) + done, size - done, done);
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 is the end of the file: a file shorter than `size` counts as a failure.
    if (n <= 0) return false;
    done += n;
  }
  return true;
}

std::vector<ClassifiedSection>* BuildList() {
  auto* list = new std::vector<ClassifiedSection>;
  ImageBase base;
  dl_iterate_phdr(FindMainImage, &base);
  int fd;
  do {
    fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return list;

  Elf64_Ehdr header;
  if (ReadFully(fd, &header, sizeof(header)) && memcmp(header.e_ident, ELFMAG, SELFMAG) == 0) {
    // These two ranges belong to no section, so the section walk below would not supply them. The
    // table's length is count times entry size: 13 entries of 56 bytes make 728.
    list->push_back({{base.header, base.header + header.e_ehsize, 0}, MemoryImportance::kLocked,
                     true});
    const uintptr_t table = base.header + header.e_phoff;
    list->push_back({{table, table + uintptr_t{header.e_phnum} * header.e_phentsize, 0},
                     MemoryImportance::kLocked, true});
  }
  const bool walked = core::debugging_internal::ForEachSection(
      fd, [&](core::string_view name, const Elf64_Shdr& shdr) {
        // Sections without SHF_ALLOC, such as debug information, are not loaded and have no
        // address to report.
        if (shdr.sh_flags & SHF_ALLOC) {
          const uintptr_t start = base.bias + shdr.sh_addr;
          list->push_back({{start, start + shdr.sh_size, shdr.sh_addralign},
                           ClassifySection(name), name == kBuildIdNote});
        }
        return true;
      });
  // A failed walk also drops the two header ranges added above, so callers get an empty list
  // rather than a partial one.
  if (!walked) list->clear();
  close(fd);
  return list;
}

const std::vector<ClassifiedSection>& ClassifiedList() {
  // The static's initialization runs once even when several threads arrive together, and the list
  // is not freed, so references to it stay valid during process exit.
  static const std::vector<ClassifiedSection>* const list = BuildList();
  return *list;
}

// The build-ID note among the notes of [start, start + size), padded to `align`; the whole note.
bool FindBuildIdNote(uintptr_t start, uint64_t size, uint64_t align, Section* found) {
  const auto padded = [align](uint64_t n) { return (n + align - 1) / align * align; };
  uint64_t offset = 0;
  while (size - offset >= sizeof(Elf64_Nhdr)) {
    Elf64_Nhdr note;
    memcpy(&note, reinterpret_cast<const void*>(start + offset), sizeof(note));
    const uint64_t name_at = offset + sizeof(note);
    const uint64_t length = sizeof(note) + padded(note.n_namesz) + padded(note.n_descsz);
    // The sum is made in 64 bits from 32-bit sizes, so it cannot wrap. A note that would pass the
    // end stops the search, which keeps `offset` at or below `size` and the unsigned subtraction
    // in the loop condition from wrapping.
    if (length > size - offset) return false;
    // ELF_NOTE_GNU is "GNU", 4 bytes with its NUL. Comparing the size first ensures that the
    // memcmp stays within this note's name.
    if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == sizeof(ELF_NOTE_GNU) &&
        memcmp(reinterpret_cast<const void*>(start + name_at), ELF_NOTE_GNU,
               sizeof(ELF_NOTE_GNU)) == 0) {
      *found = {start + offset, start + offset + length, align};
      return true;
    }
    offset += length;
  }
  return false;
}

struct LoadedParts {
  std::vector<Section>* parts;
  bool found = false;
};

int FindLoadedBuildIdParts(dl_phdr_info* info, size_t, void* data) {
  auto* out = static_cast<LoadedParts*>(data);
  if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') return 0;
  ImageBase base;
  FindMainImage(info, 0, &base);
  // The header is read where it is mapped: only when the lowest segment loads the file's start.
  const ElfW(Phdr)* lowest = nullptr;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& phdr = info->dlpi_phdr[i];
    if (phdr.p_type == PT_LOAD && (lowest == nullptr || phdr.p_vaddr < lowest->p_vaddr)) {
      lowest = &phdr;
    }
  }
  if (lowest == nullptr || lowest->p_offset != 0 || lowest->p_filesz < sizeof(Elf64_Ehdr)) {
    // Returning 1 ends the walk at the main program whether or not the parts were found; `found`
    // alone carries the result.
    return 1;
  }
  Elf64_Ehdr header;
  memcpy(&header, reinterpret_cast<const void*>(base.header), sizeof(header));
  if (memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) return 1;
  Section note;
  bool have_note = false;
  for (int i = 0; i < info->dlpi_phnum && !have_note; ++i) {
    const ElfW(Phdr)& phdr = info->dlpi_phdr[i];
    if (phdr.p_type != PT_NOTE) continue;
    // Notes are padded to 4 bytes, or to 8 in a segment aligned to 8.
    const uint64_t align = phdr.p_align == 8 ? 8 : 4;
    have_note = FindBuildIdNote(base.bias + phdr.p_vaddr, phdr.p_memsz, align, &note);
  }
  if (!have_note) return 1;
  const uintptr_t table = base.header + header.e_phoff;
  // Nothing is added until the note is known to exist, which keeps the promise that `parts` is
  // empty on failure.
  out->parts->push_back({base.header, base.header + header.e_ehsize, 0});
  out->parts->push_back({table, table + uintptr_t{header.e_phnum} * header.e_phentsize, 0});
  out->parts->push_back(note);
  out->found = true;
  return 1;
}

}  // namespace

MemoryImportance ClassifySection(core::string_view name) {
  // The suffix is tested before the exact names, so "vornel_malloc_cold" is unneeded although
  // "vornel_malloc" is hot.
  if (name.size() >= kColdSuffix.size() &&
      name.substr(name.size() - kColdSuffix.size()) == kColdSuffix) {
    return MemoryImportance::kUnneeded;
  }
  // Hot names match in full: ".text.hot.x" is not hot and ends up as kNormal.
  for (core::string_view hot : kHotNames) {
    if (name == hot) return MemoryImportance::kHot;
  }
  if (name == kBuildIdNote) return BuildIdPartImportance();
  for (core::string_view unneeded : kUnneededNames) {
    if (name == unneeded) return MemoryImportance::kUnneeded;
  }
  return MemoryImportance::kNormal;
}

std::vector<Section> GetSections(MemoryImportance importance) {
  std::vector<Section> result;
  for (const ClassifiedSection& entry : ClassifiedList()) {
    const MemoryImportance actual =
        entry.build_id_part ? BuildIdPartImportance() : entry.importance;
    if (actual == importance) result.push_back(entry.section);
  }
  return result;
}

bool LoadedBuildIdParts(std::vector<Section>* parts) {
  parts->clear();
  LoadedParts out{parts};
  dl_iterate_phdr(FindLoadedBuildIdParts, &out);
  return out.found;
}

std::vector<Section> SortAndCoalesce(std::vector<Section> sections) {
  // Ordering by start lets one pass merge everything, since a section can then join just the
  // latest output.
  std::sort(sections.begin(), sections.end(), [](const Section& a, const Section& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  std::vector<Section> result;
  for (const Section& s : sections) {
    if (!result.empty()) {
      // With a last end of 200, a section starting at 210 with alignment 16 joins, because the gap
      // of 10 could be mere padding; one starting at 220 does not. The test for overlap comes
      // first because the unsigned difference would wrap for a start below the last end.
      Section& last = result.back();
      // Sorted input: a start at or before the last end overlaps or touches it.
      const bool joins = s.start <= last.end ||
                         (s.alignment != 0 && s.start - last.end < s.alignment);
      if (joins) {
        // A section lying inside the previous one ends earlier, so the end must not move back.
        last.end = std::max(last.end, s.end);
        continue;
      }
    }
    result.push_back({s.start, s.end, 0});
  }
  return result;
}

}  // namespace classification
}  // namespace program_image_remapper
