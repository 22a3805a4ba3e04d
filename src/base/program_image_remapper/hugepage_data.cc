/*
 * Moves the main executable's readable, non-executable segments onto huge pages while the process
 * still has one thread. RemapDataInHugePages checks the preconditions, CollectDataSegments splits
 * the segments into read-only and writable lists, and RemapDataIntervals takes one list at a time:
 * it removes ranges whose current permissions differ, optionally pads the rest to huge-page
 * bounds, and gives the aligned part to ReloadInHugePages with its file offset and the build ID.
 * The thread count is checked again around each reload. UseAutomaticHugepageData stands apart and
 * reports whether an environment hint turns the feature on.
 */
#include "base/program_image_remapper/hugepage_data.h"

#include <elf.h>
#include <errno.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "base/commandlineflags.h"
#include "base/proc_maps.h"
#include "dunmerrick/api/base/signal_safe_io.h"
#include "core/base/internal/raw_logging.h"
#include "core/debugging/leak_check.h"
#include "core/flags/marshalling.h"

CORE_FLAG(bool, hugepage_data, false,
          "If true, reload the .data and .bss into hugepages when RemapDataInHugePages is "
          "called.");
CORE_FLAG(bool, hugepage_remap_pad_sections, false,
          "If true, try to pad sections to fit them into hugepages. This can result in wasted "
          "memory usage though--see hugepage-alignment-wastage in varz or "
          "/hugepages/remap/alignment-wastage in pylonex.");

// Keeps the huge-page data flags in every program that links the runtime.
extern const char VornelRuntimeHugepageDataLinked;
const char VornelRuntimeHugepageDataLinked = 0;

namespace program_image_remapper {
namespace internal {
namespace {

// The permission text of the maps file for a private mapping of protection `prot`.
void ExpectedPermissions(int prot, char out[5]) {
  out[0] = (prot & PROT_READ) ? 'r' : '-';
  out[1] = (prot & PROT_WRITE) ? 'w' : '-';
  out[2] = (prot & PROT_EXEC) ? 'x' : '-';
  // A read-write request gives "rw-p". Shared mappings end in 's', so they do not match.
  out[3] = 'p';
  out[4] = '\0';
}

// Maps [start, end) only where nothing is mapped now.
bool MapHole(uint64_t start, uint64_t end, int prot) {
  void* want = reinterpret_cast<void*>(start);
  // Plain MAP_FIXED would silently replace a mapping already in the range; this flag makes the
  // call fail instead.
  void* got = mmap(want, end - start, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE,
                   -1, 0);
  if (got == want) return true;
  if (got != MAP_FAILED) munmap(got, end - start);  // a kernel that took the address as a hint
  RAW_LOG(ERROR, "Failed to create map at (0x%lx, 0x%zx).", static_cast<unsigned long>(start),
          static_cast<size_t>(end - start));
  return false;
}

}  // namespace

bool IsSingleThreaded() {
  struct stat st;
  // When the directory cannot be examined the answer is false, so the process is treated as if it
  // had more threads.
  if (stat("/proc/self/task", &st) != 0) {
    RAW_LOG(ERROR, "Failed to read /proc/self/task (errno: %d)", errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    RAW_LOG(ERROR, "/proc/self/task is not a directory.");
    return false;
  }
  // A directory's link count is 2 plus its subdirectories, and this one has a subdirectory for
  // each thread, so 3 means exactly one thread.
  return st.st_nlink == 3;
}

std::vector<DataInterval> SubtractSections(const std::vector<DataInterval>& intervals,
                                           const std::map<uint64_t, uint64_t>& mapped) {
  std::vector<DataInterval> result;
  for (const DataInterval& interval : intervals) {
    // Cuts the mapped ranges out from left to right, relying on the map's order by start. Take
    // [100, 200) at offset 0 with [120, 140) mapped: {100, 120, 0} is pushed, `a` becomes 140 and
    // `o` becomes 40, and the rest is pushed as {140, 200, 40}.
    uint64_t a = interval.start;
    const uint64_t b = interval.end;
    uint64_t o = interval.offset;
    for (const auto& [map_start, map_end] : mapped) {
      if (a >= b || map_start >= b) break;
      if (map_end <= a) continue;
      if (map_start > a) result.push_back({a, map_start, o});
      // `o` moves by the same amount as `a`, so it stays the file offset of address `a`; it must
      // be updated first, while `a` still has its old value.
      o += map_end - a;
      a = map_end;
    }
    if (a < b) result.push_back({a, b, o});
  }
  return result;
}

bool MapUnmappedMemory(uint64_t start, uint64_t end, int prot) {
  // An empty range succeeds, which is the case when an interval already begins or ends on a
  // huge-page bound.
  if (start >= end) return true;
  char expected[5];
  ExpectedPermissions(prot, expected);
  ProcMapsIterator::Buffer buffer;
  ProcMapsIterator it(0, &buffer);
  if (!it.Valid()) return false;
  uint64_t cursor = start;
  uint64_t map_start, map_end;
  char* flags;
  while (cursor < end && it.Next(&map_start, &map_end, &flags, nullptr, nullptr, nullptr)) {
    if (map_end <= cursor || map_start >= end) continue;
    // Memory already in the range is acceptable only with exactly the wanted permissions; the
    // check comes before the hole in front of it is filled.
    if (strcmp(flags, expected) != 0) return false;
    if (cursor < map_start && !MapHole(cursor, map_start, prot)) return false;
    cursor = map_end;
  }
  // The last mapping seen may end before `end`, or there may have been none; what remains is one
  // hole.
  return cursor >= end || MapHole(cursor, end, prot);
}

}  // namespace internal

namespace {

struct Lists {
  std::vector<internal::DataInterval> read_only;
  std::vector<internal::DataInterval> writable;
  std::string build_id;
};

void RemapDataIntervals(const std::vector<internal::DataInterval>& list, int prot,
                        const std::string& build_id, const HugePageDataOptions& options) {
  RAW_CHECK(HugePageSize() != 0, "HugePageSize cannot be 0");
  const uint64_t page = HugePageSize();
  char expected[5];
  internal::ExpectedPermissions(prot, expected);
  std::map<uint64_t, uint64_t> other;
  {
    ProcMapsIterator::Buffer buffer;
    ProcMapsIterator it(0, &buffer);
    uint64_t start, end;
    char* flags;
    while (it.Next(&start, &end, &flags, nullptr, nullptr, nullptr)) {
      // Ranges with other permissions are collected to be cut out. This sorts out the RELRO part,
      // which lies inside a writable load segment: once the loader has made it read-only, it drops
      // out of the writable list and stays in the read-only one.
      if (strcmp(flags, expected) != 0) other[start] = end;
    }
  }
  for (const internal::DataInterval& interval : internal::SubtractSections(list, other)) {
    const uint64_t s = interval.start;
    const uint64_t e = interval.end;
    uint64_t padded_start = s;
    uint64_t padded_end = e;
    if (options.pad_sections) {
      padded_start = s / page * page;
      // If the space in front cannot be filled, the interval keeps its own start, and the end is
      // still tried separately.
      if (!internal::MapUnmappedMemory(padded_start, s, prot)) padded_start = s;
      // The padding would need file bytes from before the start of the file, and the offset below
      // would wrap, so the interval is skipped.
      if (interval.offset < s - padded_start) continue;
      padded_end = (e + page - 1) / page * page;
      if (!internal::MapUnmappedMemory(e, padded_end, prot)) padded_end = e;
    }
    // Rounds up to a huge page. After successful padding this changes nothing; otherwise, with 2
    // MiB pages, a start of 0x3f0000 gives 0x400000 and the bytes before it stay where they are.
    const uint64_t first_page = (padded_start + page - 1) / page * page;
    if (first_page >= padded_end) {
      RAW_LOG(INFO,
              "Segment reload attempt at (%p, %p) will not be attempted; segment does not fit "
              "in a hugepage.",
              reinterpret_cast<void*>(padded_start), reinterpret_cast<void*>(padded_end));
      continue;
    }
    // Repeated for each interval because a thread may have started since the caller's check.
    if (!internal::IsSingleThreaded()) {
      RAW_LOG(ERROR,
              "Segment reload attempt at (%p, %p) will not be attempted; binary is no longer "
              "single-threaded.",
              reinterpret_cast<void*>(padded_start),
              reinterpret_cast<void*>(padded_start + (padded_end - first_page)));
      continue;
    }
    RAW_LOG(INFO, "Segment reload attempt at (%p, %p) starting.",
            reinterpret_cast<void*>(first_page), reinterpret_cast<void*>(padded_end));
    // Steps back from `s` to the padded start, then forward to the first page. With `s` 0x3f0000
    // at offset 0x1f0000, no padding gives 0x1f0000 - 0 + 0x10000 = 0x200000, and padding down to
    // 0x200000 gives 0.
    const uint64_t offset = interval.offset - (s - padded_start) + (first_page - padded_start);
    const bool ok = ReloadInHugePages(reinterpret_cast<void*>(first_page), prot,
                                      padded_end - first_page, offset, build_id,
                                      options.hugepage_options);
    RAW_LOG(INFO, "Segment reload attempt at (%p, %p) %s.", reinterpret_cast<void*>(first_page),
            reinterpret_cast<void*>(padded_end), ok ? "succeeded." : "failed; couldn't remap.");
    RAW_CHECK(internal::IsSingleThreaded(),
              "Process became multi-threaded during hugepage data reload; crashing to prevent "
              "further corruption.");
  }
}

int CollectDataSegments(dl_phdr_info* info, size_t, void* data) {
  // Shared libraries have a name and are passed over; the main program's is empty.
  if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') return 0;
  auto* lists = static_cast<Lists*>(data);
  lists->build_id = GetBuildId(info);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& phdr = info->dlpi_phdr[i];
    if (phdr.p_type != PT_LOAD && phdr.p_type != PT_GNU_RELRO) continue;
    // Leaves out code and unreadable segments.
    if ((phdr.p_flags & PF_R) == 0 || (phdr.p_flags & PF_X) != 0) continue;
    const uint64_t start = info->dlpi_addr + phdr.p_vaddr;
    // The memory size is used rather than the file size, so the interval includes .bss, which has
    // no bytes in the file.
    const internal::DataInterval interval{start, start + phdr.p_memsz, phdr.p_offset};
    ((phdr.p_flags & PF_W) ? lists->writable : lists->read_only).push_back(interval);
  }
  return 0;
}

}  // namespace

void RemapDataInHugePages() {
  HugePageDataOptions options;
  options.enabled = core::GetFlag(FLAGS_hugepage_data);
  options.hugepage_options = PopulateHugePageOptions();
  options.pad_sections = core::GetFlag(FLAGS_hugepage_remap_pad_sections);
  RemapDataInHugePages(options);
}

void RemapDataInHugePages(const HugePageDataOptions& options) {
  if (!options.enabled) return;
  // Rejected here because the rounding in RemapDataIntervals divides by this size, and its check
  // would abort the process.
  if (HugePageSize() == 0) {
    RAW_LOG(INFO, "Not remapping .data; machine does not seem to have huge page support.");
    return;
  }
  if (!internal::IsSingleThreaded()) {
    RAW_LOG(WARNING, "Not remapping .data into huge pages; there is more than one thread running.");
    return;
  }
  RAW_LOG(INFO, "Trying to reload program data into hugepages.");
  Lists lists;
  dl_iterate_phdr(CollectDataSegments, &lists);
  RemapDataIntervals(lists.read_only, PROT_READ, lists.build_id, options);
  RemapDataIntervals(lists.writable, PROT_READ | PROT_WRITE, lists.build_id, options);
  RAW_LOG(INFO, "Done reloading program data into hugepages.");
}

}  // namespace program_image_remapper

namespace base {

bool UseAutomaticHugepageData() {
  // The hint is not consulted when the flag was given on the command line, so an explicit choice
  // of either value wins over the environment.
  if (core::LeakCheckerIsActive() || base::WasPresentOnCommandLine("hugepage_data")) return false;
  const char* hint =
      dunmerrick::api::base::internal::thread_safe_getenv("VORNEL_HUGEPAGE_DATA_HINT");
  if (hint == nullptr) return false;
  bool value = false;
  std::string error;
  // The hint has to parse as a boolean and be true; text that does not parse counts as false.
  return core::flags_internal::CoreParseFlag(hint, &value, &error) && value;
}

}  // namespace base
