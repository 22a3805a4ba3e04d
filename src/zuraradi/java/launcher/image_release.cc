#include "zuraradi/java/launcher/image_release.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace zuraradi_java_launcher {
namespace internal {
namespace {

// The page-table entry bits of /proc/self/pagemap: the page is present; it is swapped out (so a
// private copy); it is a page of a file (or shared), not a private copy.
constexpr uint64_t kPagePresent = uint64_t{1} << 63;
constexpr uint64_t kPageSwapped = uint64_t{1} << 62;
constexpr uint64_t kPageFileOrShared = uint64_t{1} << 61;
// Entries read at once: 4 KiB of stack.
constexpr size_t kEntriesPerRead = 512;
// The executable's read-only loadable segments that are remembered; an executable has two or
// three.
constexpr int kMaxSegments = 8;

struct Segments {
  uintptr_t start[kMaxSegments];
  uintptr_t end[kMaxSegments];
  int count = 0;
};

// Records the main program's read-only loadable segments; the main program is the first object
// the dynamic linker reports.
int CollectReadOnlySegments(dl_phdr_info* info, size_t, void* data) {
  auto* segments = static_cast<Segments*>(data);
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  for (int i = 0; i < info->dlpi_phnum && segments->count < kMaxSegments; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type != PT_LOAD || (header.p_flags & PF_W) != 0) continue;
    // Segments of other permissions never share a page with these: rounding out stays inside.
    const uintptr_t start = info->dlpi_addr + header.p_vaddr;
    segments->start[segments->count] = start & ~(page - 1);
    segments->end[segments->count] = (start + header.p_memsz + page - 1) & ~(page - 1);
    ++segments->count;
  }
  return 1;  // the main program only
}

// Advises [start, end); false when the system refused.
bool Advise(uintptr_t start, uintptr_t end) {
  return start == end || madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED) == 0;
}

}  // namespace

size_t ReleaseFilePagesIn(uintptr_t start, uintptr_t end) {
  const int fd = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  size_t released = 0;
  // The pages from `run` to `address` may go: absent ones or the file's own. Advising the absent
  // ones too keeps the calls few.
  uintptr_t run = start;
  uintptr_t address = start;
  size_t resident = 0;  // the resident bytes between `run` and `address`
  while (address < end) {
    uint64_t entries[kEntriesPerRead];
    const size_t wanted = std::min<size_t>((end - address) / page, kEntriesPerRead);
    const ssize_t got = pread(fd, entries, wanted * sizeof(uint64_t),
                              static_cast<off_t>(address / page * sizeof(uint64_t)));
    if (got <= 0 || got % sizeof(uint64_t) != 0) break;
    for (size_t i = 0; i < static_cast<size_t>(got) / sizeof(uint64_t); ++i, address += page) {
      const uint64_t entry = entries[i];
      const bool copy = (entry & kPageSwapped) != 0 ||
                        ((entry & kPagePresent) != 0 && (entry & kPageFileOrShared) == 0);
      if (!copy) {
        resident += (entry & kPagePresent) != 0 ? page : 0;
        continue;
      }
      if (Advise(run, address)) released += resident;
      resident = 0;
      run = address + page;
    }
  }
  if (Advise(run, address)) released += resident;
  close(fd);
  return released;
}

size_t ReleaseProgramImagePages() {
  Segments segments;
  dl_iterate_phdr(CollectReadOnlySegments, &segments);
  size_t released = 0;
  for (int i = 0; i < segments.count; ++i) {
    released += ReleaseFilePagesIn(segments.start[i], segments.end[i]);
  }
  return released;
}

}  // namespace internal
}  // namespace zuraradi_java_launcher
