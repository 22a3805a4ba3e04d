/*
 * Pins program pages in RAM through mlock. The public functions create the real wrapper and pass
 * it to the internal ones, which gather address ranges, call the wrapper once per range and stop
 * at the first failure. Ranges come from the process's mapping list for the hot and full sets, and
 * from section lists for the build ID. A failure message goes to the caller's string or, when that
 * is null, to the error log.
 */
#include "base/mlock.h"

#include <errno.h>
#include <sys/mman.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "base/init_vornel_flags.h"
#include "base/proc_maps.h"
#include "base/program_image_remapper/classified_sections.h"
#include "base/program_image_remapper/hugepage_text.h"
#include "base/program_image_remapper/internal/range_arithmetic.h"
#include "core/log/log.h"
#include "core/strings/str_format.h"

namespace base {
namespace {

using program_image_remapper::classification::GetSections;
using program_image_remapper::classification::MemoryImportance;
using program_image_remapper::classification::Section;
using program_image_remapper::classification::SortAndCoalesce;
namespace pi = program_image_remapper_internal;

constexpr long kTmpfsMagic = 0x01021994;
constexpr long kHugetlbfsMagic = 0x958458F6;

void Report(std::string message, std::string* error) {
  if (error != nullptr) {
    *error = std::move(message);
  } else {
    LOG(ERROR) << message;
  }
}

// Whether the file lives on a memory file system, where locking gains nothing.
bool OnMemoryFileSystem(const char* path) {
  struct statfs fs;
  // A path that cannot be examined, such as that of a deleted file, counts as not in memory, so
  // its mapping is still locked.
  if (statfs(path, &fs) != 0) return false;
  return fs.f_type == kTmpfsMagic || static_cast<unsigned long>(fs.f_type) == kHugetlbfsMagic;
}

}  // namespace

MLockWrapper::~MLockWrapper() = default;
void MLockWrapper::UnusedKeyMethod() {}

// The system call itself: the sanitizers turn the C library's mlock into a no-op.
int MLockWrapperImpl::MLock(const void* addr, size_t length) {
  // The raw call returns -1 and sets errno on failure, which the internal functions read for their
  // messages.
  return static_cast<int>(syscall(SYS_mlock, addr, length));
}

bool LockHotExecutablePages(std::string* error) {
  MLockWrapperImpl wrapper;
  return internal::LockPages(internal::kHotMappings, &wrapper, error);
}

bool LockAllExecutablePages(std::string* error) {
  MLockWrapperImpl wrapper;
  return internal::LockPages(internal::kAllMappings, &wrapper, error);
}

void LockBuildID() {
  MLockWrapperImpl wrapper;
  internal::LockBuildIDPages(&wrapper, nullptr);
}

namespace internal {

// Reads the whole mapping list before the first lock, so changes that locking makes to the
// mappings cannot disturb the iteration. With a huge page size of 0 nothing is subtracted, and the
// hot set equals the full one.
bool LockPages(MappingType type, MLockWrapper* wrapper, std::string* error) {
  ProcMapsIterator it(0);
  if (!it.Valid()) {
    Report("Invalid ProcMapsIterator; can't mlock anything", error);
    return false;
  }
  const uintptr_t page = sysconf(_SC_PAGESIZE);
  const size_t huge_page = program_image_remapper::HugePageSize();
  const std::vector<Section> unneeded = SortAndCoalesce(GetSections(MemoryImportance::kUnneeded));

  std::vector<pi::AddressRange> ranges;
  uint64_t start, end;
  char* flags;
  char* filename;
  while (it.Next(&start, &end, &flags, nullptr, nullptr, &filename)) {
    // Heap, stack and anonymous mappings have no name starting with a slash. Pages without any
    // access cannot be faulted in, so mlock would fail on them and end the locking loop early.
    if (filename[0] != '/' || strcmp(flags, "---p") == 0) continue;
    if (OnMemoryFileSystem(filename)) continue;
    if (type == kAllMappings || huge_page == 0) {
      ranges.push_back({start, end - start});
    } else {
      for (const pi::AddressRange& chunk :
           pi::SubtractSegment(start, end - start, unneeded, huge_page)) {
        ranges.push_back(chunk);
      }
    }
  }

  size_t bytes = 0;
  int calls = 0;
  for (const pi::AddressRange& range : ranges) {
    // Only the start is rounded, and the length grows to keep the end: with 0x1000-byte pages,
    // 0x401200 to 0x403000 becomes 0x401000 with length 0x2000.
    const uintptr_t from = range.start / page * page;
    const size_t length = range.end() - from;
    ++calls;
    if (wrapper->MLock(reinterpret_cast<const void*>(from), length) != 0) {
      // Saved first, since formatting and reporting may change errno.
      const int err = errno;
      Report(core::StrFormat("Could not lock page starting at %p: %s [%d]",
                             reinterpret_cast<const void*>(from), strerror(err), err),
             error);
      return false;
    }
    bytes += length;
  }
  if (!core::GetFlag(FLAGS_silent_init)) {
    LOG(INFO) << "mlock()-ed " << bytes << " bytes using " << calls << " syscalls.";
  }
  return true;
}

// Needs `sections` in ascending order of start, because each one is compared with the last range
// only. An empty list makes no call and succeeds.
bool LockSectionPages(const std::vector<Section>& sections, size_t page_size,
                      MLockWrapper* wrapper, std::string* error) {
  std::vector<pi::AddressRange> ranges;
  for (const Section& section : sections) {
    const uintptr_t from = section.start / page_size * page_size;
    const uintptr_t to = (section.end + page_size - 1) / page_size * page_size;
    // Equality joins neighbours: 0x400000-0x400010 and 0x401000-0x401010 round to pages that meet
    // at 0x401000 and become one range of 0x2000 bytes. The inner test keeps a section that ends
    // earlier from shortening the range.
    if (!ranges.empty() && from <= ranges.back().end()) {
      if (to > ranges.back().end()) ranges.back().length = to - ranges.back().start;
    } else {
      ranges.push_back({from, to - from});
    }
  }
  size_t bytes = 0;
  int calls = 0;
  for (const pi::AddressRange& range : ranges) {
    ++calls;
    if (wrapper->MLock(reinterpret_cast<const void*>(range.start), range.length) != 0) {
      const int err = errno;
      Report(core::StrFormat("Could not lock 0x%lx bytes starting at %p: %s [%d]",
                             static_cast<unsigned long>(range.length),
                             reinterpret_cast<const void*>(range.start), strerror(err), err),
             error);
      return false;
    }
    bytes += range.length;
  }
  if (!core::GetFlag(FLAGS_silent_init)) {
    LOG(INFO) << "mlock()-ed " << bytes << " bytes for BuildID, using " << calls << " syscalls.";
  }
  return true;
}

bool LockBuildIDPages(MLockWrapper* wrapper, std::string* error) {
  // Without lock_buildid no part is locked; with it, the loaded image usually shows the parts, and
  // the executable's file is read only when it does not.
  std::vector<Section> parts;
  // With the flag off the loaded image is not searched and `parts` stays empty, so the call
  // succeeds with nothing locked.
  if (core::GetFlag(FLAGS_lock_buildid) &&
      !program_image_remapper::classification::LoadedBuildIdParts(&parts)) {
    parts = GetSections(MemoryImportance::kLocked);
  }
  return LockSectionPages(SortAndCoalesce(std::move(parts)), sysconf(_SC_PAGESIZE), wrapper,
                          error);
}

}  // namespace internal
}  // namespace base
