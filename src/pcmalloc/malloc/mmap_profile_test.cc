/*
 * Checks that mappings made by the allocator and by direct mmap calls are recorded with call
 * stacks, and that the mmap profile reports their size, protection, flags and resident bytes.
 * Profiles are flattened into plain rows, and a mapping is found by counting the rows that match
 * its values. Region map lookups go by address instead, under the map's own lock. The tests share
 * the process-wide profiler flag: the resident-bytes test needs it on already, and the last test
 * turns it off and leaves it on.
 */
#include "pcmalloc/mmap_profile.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "base/memory_region_map.h"
#include "core/base/internal/malloc_hook.h"
#include "core/flags/flag.h"
#include "pcmalloc/pages.h"
#include "pcmalloc/static_vars.h"
#include "pcmalloc/system_alloc.h"
#include "testing/test.h"

CORE_DECLARE_FLAG(bool, enable_mmap_profiler);

namespace {

using core::base_internal::MallocHook;
using pcmalloc::pcmalloc_internal::PageHeapLockHolder;

const size_t kMmapTestPage = static_cast<size_t>(getpagesize());

// Allocations made on any thread while that thread holds the region map's lock.
std::atomic<int> allocations_under_region_lock{0};

// Runs inside the allocation it observes, so it does no more than read the lock state and bump an
// atomic; allocating here would re-enter the hook.
void CountAllocationUnderRegionLock(const MallocHook::NewInfo&) {
  if (MemoryRegionMap::LockIsHeld()) allocations_under_region_lock.fetch_add(1);
}

struct ProfileRow {
  int64_t sum;
  int64_t count;
  int depth;
  std::vector<int64_t> extra;
};

std::vector<ProfileRow> ProfileRows(const base::Profile& profile) {
  std::vector<ProfileRow> rows;
  profile.Iterate(&rows, [](void* arg, const base::Profile::Entry& e) {
    // The vector travels through arg, and the extra values are copied so that a row holds no
    // pointer into the profile.
    static_cast<std::vector<ProfileRow>*>(arg)->push_back(
        {e.sum, e.count, e.depth, std::vector<int64_t>(e.extra, e.extra + e.nextra)});
  });
  return rows;
}

// Rows of regions of `size` bytes with the given protection and flags.
int CountRows(const std::vector<ProfileRow>& rows, size_t size, int prot, int flags,
              int64_t resident) {
  int n = 0;
  for (const ProfileRow& r : rows) {
    // The length test must come first because extra is indexed up to 4; a row of another length is
    // skipped.
    if (r.extra.size() == 7 && r.extra[1] == static_cast<int64_t>(size) && r.extra[3] == prot &&
        r.extra[4] == flags && r.sum == resident) {
      ++n;
    }
  }
  return n;
}

// Writes *frames only on a hit, so callers set it to 0 first. The lock stays held until the frame
// count is read, because the iterator points into the shared map.
bool RegionMapHasRegionAt(uintptr_t addr, int* frames) {
  MemoryRegionMap::Lock();
  bool found = false;
  if (MemoryRegionMap::NumRegionsLocked() > 0) {
    auto it = MemoryRegionMap::FindRegionIteratorLocked(addr);
    // The start check rejects a region that begins above addr: for addr 0x5000, one starting at
    // 0x6000 is no hit.
    if (it != MemoryRegionMap::EndRegionLocked() && it->start_addr <= addr) {
      found = true;
      *frames = it->frame_count;
    }
  }
  MemoryRegionMap::Unlock();
  return found;
}

TEST_CASE("The region map records the allocator's reservations with stacks and never allocates") {
  REQUIRE(MallocHook::AddNewHook(&CountAllocationUnderRegionLock));
  // Drops whatever was counted since the hook went in, so the total covers the reservations below.
  allocations_under_region_lock.store(0);
  constexpr int kReservations = 24;
  std::vector<void*> reservations;
  // Room taken before the lock: an allocation under it that needs a new span waits for the lock
  // this thread holds.
  reservations.reserve(kReservations);
  {
    // More reservations than the hook keeps pending, so that some are applied inside the hook.
    PageHeapLockHolder h(&pcmalloc::pcmalloc_internal::pageheap_lock);
    for (int i = 0; i < kReservations; ++i) {
      reservations.push_back(pcmalloc::pcmalloc_internal::MmapAligned(
          pcmalloc::pcmalloc_internal::kMinSystemAlloc, pcmalloc::pcmalloc_internal::kMinSystemAlloc,
          pcmalloc::pcmalloc_internal::MemoryTag::kNormal));
    }
  }
  REQUIRE(MallocHook::RemoveNewHook(&CountAllocationUnderRegionLock));
  EXPECT(allocations_under_region_lock.load() == 0);
  for (void* p : reservations) {
    REQUIRE(p != nullptr);
    int frames = 0;
    EXPECT(RegionMapHasRegionAt(reinterpret_cast<uintptr_t>(p), &frames));
    EXPECT(frames > 0);
  }
  for (void* p : reservations) munmap(p, pcmalloc::pcmalloc_internal::kMinSystemAlloc);
  int frames = 0;
  // The same lookup must now miss, which shows that munmap takes the region out of the map.
  EXPECT_FALSE(RegionMapHasRegionAt(reinterpret_cast<uintptr_t>(reservations[0]), &frames));
}

TEST_CASE("A touched one-page mapping shows its resident bytes in the mmap profile") {
  constexpr int kProt = PROT_READ | PROT_WRITE;
  constexpr int kFlags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
  void* p = mmap(nullptr, kMmapTestPage, kProt, kFlags, -1, 0);
  REQUIRE(p != MAP_FAILED);
  std::unique_ptr<const base::Profile> before = pcmalloc::GetMmapProfile();
  REQUIRE(before != nullptr);
  EXPECT(std::strcmp(before->old_format_title(), "mmapz") == 0);
  const std::vector<ProfileRow> before_rows = ProfileRows(*before);
  // Other mappings in the process may match too, so the check after the touch is relative to this
  // baseline.
  const int touched_before = CountRows(before_rows, kMmapTestPage, kProt, kFlags, kMmapTestPage);
  EXPECT(CountRows(before_rows, kMmapTestPage, kProt, kFlags, 0) >= 1);
  // One byte faults in the whole page; volatile keeps the compiler from dropping the store. With
  // 4096-byte pages the row's sum goes from 0 to 4096.
  static_cast<volatile char*>(p)[0] = 1;

  std::unique_ptr<const base::Profile> after = pcmalloc::GetMmapProfile();
  REQUIRE(after != nullptr);
  const std::vector<ProfileRow> rows = ProfileRows(*after);
  EXPECT(CountRows(rows, kMmapTestPage, kProt, kFlags, kMmapTestPage) == touched_before + 1);
  for (const ProfileRow& r : rows) {
    REQUIRE(r.extra.size() == 7);
    EXPECT(r.count == 1);
    EXPECT(r.extra[0] == r.sum);
    EXPECT(r.extra[2] == 0);
    EXPECT(r.sum <= r.extra[1]);
    EXPECT(r.extra[6] == 0);  // no page-flags file on this kernel
  }
  munmap(p, kMmapTestPage);
}

TEST_CASE("The mmap profile is null while switched off and records afresh when on again") {
  constexpr int kProt = PROT_READ;
  constexpr int kFlags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
  // Two unusual, different sizes let the rows be told apart by size alone: 28672 and 45056 bytes
  // with 4096-byte pages.
  const size_t while_off = 7 * kMmapTestPage;
  const size_t after_on = 11 * kMmapTestPage;

  core::SetFlag(&FLAGS_enable_mmap_profiler, false);
  EXPECT(pcmalloc::GetMmapProfile() == nullptr);
  void* a = mmap(nullptr, while_off, kProt, kFlags, -1, 0);
  REQUIRE(a != MAP_FAILED);
  core::SetFlag(&FLAGS_enable_mmap_profiler, true);
  void* b = mmap(nullptr, after_on, kProt, kFlags, -1, 0);
  REQUIRE(b != MAP_FAILED);

  std::unique_ptr<const base::Profile> profile = pcmalloc::GetMmapProfile();
  REQUIRE(profile != nullptr);
  const std::vector<ProfileRow> rows = ProfileRows(*profile);
  // The first mapping still exists here, so its missing row shows that switching on does not pick
  // up earlier mappings.
  EXPECT(CountRows(rows, while_off, kProt, kFlags, 0) == 0);
  EXPECT(CountRows(rows, after_on, kProt, kFlags, 0) == 1);
  int frames = 0;
  EXPECT(RegionMapHasRegionAt(reinterpret_cast<uintptr_t>(b), &frames));
  EXPECT(frames > 0);
  munmap(a, while_off);
  munmap(b, after_on);
}

}  // namespace
