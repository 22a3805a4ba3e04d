/*
 * Exercises the region map with real mmap, mremap and munmap calls and reads the outcome back.
 * Most tests register a client, map pages through RegionTestMapPages so that the hooks record
 * them, and fetch copies of the regions with RecordedRegionsIn, which applies pending records
 * first. The batching test holds the lock throughout so that other threads cannot add records
 * between its steps. Lock misuse ends the process, so that test runs its cases in child processes.
 */
#include "base/memory_region_map.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/internal/malloc_hook.h"
#include "core/flags/commandlineflag.h"
#include "core/flags/reflection.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace {

const uintptr_t kRegionTestPage = static_cast<uintptr_t>(getpagesize());

// Registers a client for the length of a test; the last Shutdown discards all regions.
class RegionMapClient {
 public:
  explicit RegionMapClient(int depth) { MemoryRegionMap::Init(depth); }
  ~RegionMapClient() { MemoryRegionMap::Shutdown(); }
};

// A nonzero byte count overrides the page count, which lets a test map a length that is not a
// whole number of pages.
void* RegionTestMapPages(size_t pages, size_t bytes = 0) {
  void* p = mmap(nullptr, bytes != 0 ? bytes : pages * kRegionTestPage, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  REQUIRE_NE(p, MAP_FAILED);
  return p;
}

// The recorded regions that overlap [start, end), in address order.
std::vector<MemoryRegionMap::Region> RecordedRegionsIn(uintptr_t start, uintptr_t end) {
  std::vector<MemoryRegionMap::Region> out;
  MemoryRegionMap::Lock();
  // This call does two jobs: it applies pending records, and a positive result proves that a set
  // exists. FindRegionIteratorLocked does not do the first and aborts without the second.
  if (MemoryRegionMap::NumRegionsLocked() > 0) {
    for (auto it = MemoryRegionMap::FindRegionIteratorLocked(start);
         it != MemoryRegionMap::EndRegionLocked() && it->start_addr < end; ++it) {
      out.push_back(*it);
    }
  }
  MemoryRegionMap::Unlock();
  return out;
}

std::vector<const void*> RegionFrames(const MemoryRegionMap::Region& r) {
  // Slots past frame_count are not part of the stack, so only the filled ones are compared.
  return std::vector<const void*>(r.frames, r.frames + r.frame_count);
}

TEST_CASE("Mappings are recorded by page with their stack; unmapping the middle splits the region") {
  RegionMapClient client(MemoryRegionMap::kMaxStackDepth);
  char* one = static_cast<char*>(RegionTestMapPages(0, 1));
  const uintptr_t one_addr = reinterpret_cast<uintptr_t>(one);
  std::vector<MemoryRegionMap::Region> r = RecordedRegionsIn(one_addr, one_addr + 1);
  REQUIRE_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].start_addr, one_addr);
  // The one-byte request was rounded up by the hook, so the region covers the whole page the
  // kernel handed out.
  EXPECT_EQ(r[0].end_addr, one_addr + kRegionTestPage);
  EXPECT_EQ(r[0].protection, PROT_READ | PROT_WRITE);
  EXPECT_GE(r[0].frame_count, 1);
  // Length 1 is rounded up here as well, which removes the full page from the map.
  munmap(one, 1);
  EXPECT(RecordedRegionsIn(one_addr, one_addr + kRegionTestPage).empty());

  char* three = static_cast<char*>(RegionTestMapPages(3));
  const uintptr_t base = reinterpret_cast<uintptr_t>(three);
  const std::vector<MemoryRegionMap::Region> before = RecordedRegionsIn(base, base + 3 * kRegionTestPage);
  REQUIRE_EQ(before.size(), 1u);
  EXPECT_EQ(munmap(three + kRegionTestPage, kRegionTestPage), 0);
  // A failed munmap and a failed mmap record nothing.
  EXPECT_NE(munmap(three + 1, kRegionTestPage), 0);
  EXPECT_EQ(mmap(three + 1, kRegionTestPage, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
                 -1, 0),
            MAP_FAILED);
  r = RecordedRegionsIn(base, base + 3 * kRegionTestPage);
  // Pages 0 and 2 remain on either side of the unmapped page 1.
  REQUIRE_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].start_addr, base);
  EXPECT_EQ(r[0].end_addr, base + kRegionTestPage);
  EXPECT_EQ(r[1].start_addr, base + 2 * kRegionTestPage);
  EXPECT_EQ(r[1].end_addr, base + 3 * kRegionTestPage);
  // Splitting copies the whole region and changes only its bounds, so both parts keep the stack of
  // the original mapping.
  for (const auto& part : r) EXPECT_EQ(RegionFrames(part), RegionFrames(before[0]));

  // A mapping inside a recorded region cuts it.
  void* inner = mmap(three, kRegionTestPage, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
                     -1, 0);
  REQUIRE_EQ(inner, static_cast<void*>(three));
  // The first page is a region of its own by now, so it gives way entirely to the new record,
  // which has PROT_READ alone.
  r = RecordedRegionsIn(base, base + kRegionTestPage);
  REQUIRE_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].protection, PROT_READ);
  // The range includes the hole left in the middle; munmap accepts that, and the one removal
  // record clears both remaining regions.
  munmap(three, 3 * kRegionTestPage);
  EXPECT(RecordedRegionsIn(base, base + 3 * kRegionTestPage).empty());
}

TEST_CASE("A moved mremap replaces the old range by the new one without protection or flags") {
  RegionMapClient client(MemoryRegionMap::kMaxStackDepth);
  char* old_pages = static_cast<char*>(RegionTestMapPages(2));
  // Mapping the target first yields an address range that MREMAP_FIXED can overwrite without
  // hitting unrelated memory.
  char* target = static_cast<char*>(RegionTestMapPages(4));
  const uintptr_t old_addr = reinterpret_cast<uintptr_t>(old_pages);
  const uintptr_t new_addr = reinterpret_cast<uintptr_t>(target);
  void* moved = mremap(old_pages, 2 * kRegionTestPage, 4 * kRegionTestPage,
                       MREMAP_MAYMOVE | MREMAP_FIXED, target);
  REQUIRE_EQ(moved, static_cast<void*>(target));
  EXPECT(RecordedRegionsIn(old_addr, old_addr + 2 * kRegionTestPage).empty());
  const std::vector<MemoryRegionMap::Region> r = RecordedRegionsIn(new_addr, new_addr + 4 * kRegionTestPage);
  // A single region shows that the target's earlier record was displaced; its read and write
  // protection would otherwise show up below.
  REQUIRE_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].start_addr, new_addr);
  EXPECT_EQ(r[0].end_addr, new_addr + 4 * kRegionTestPage);
  EXPECT_EQ(r[0].protection, 0);
  EXPECT_EQ(r[0].map_flags, 0);
  EXPECT_GE(r[0].frame_count, 1);
  munmap(target, 4 * kRegionTestPage);
}

TEST_CASE("Hooks batch nine records and apply all at the tenth; readers apply pending records") {
  RegionMapClient client(1);
  std::vector<void*> maps;
  MemoryRegionMap::Lock();  // other threads' hooks wait; this thread's own go through
  // Called for its side effect: it empties the batch so that the count starts from 0.
  MemoryRegionMap::NumRegionsLocked();
  REQUIRE_EQ(MemoryRegionMap::PendingRecordsForTesting(), 0);
  for (int i = 1; i <= 9; ++i) {
    maps.push_back(RegionTestMapPages(1));
    // The query takes the lock a second time on this thread and applies nothing, so counting does
    // not disturb the batch.
    EXPECT_EQ(MemoryRegionMap::PendingRecordsForTesting(), i);
  }
  // The tenth record makes the hook apply the batch, which brings the count back to 0.
  maps.push_back(RegionTestMapPages(1));
  EXPECT_EQ(MemoryRegionMap::PendingRecordsForTesting(), 0);
  munmap(maps.back(), kRegionTestPage);
  EXPECT_EQ(MemoryRegionMap::PendingRecordsForTesting(), 1);
  const uintptr_t last = reinterpret_cast<uintptr_t>(maps.back());
  EXPECT_EQ(MemoryRegionMap::FindRegionIteratorLocked(last)->start_addr <= last,
            true);  // not yet applied: the region is still there
  MemoryRegionMap::NumRegionsLocked();
  EXPECT_EQ(MemoryRegionMap::PendingRecordsForTesting(), 0);
  auto it = MemoryRegionMap::FindRegionIteratorLocked(last);
  // The search returns the first region ending above the address, so after the removal it is
  // either the end or some later region that starts beyond it.
  EXPECT((it == MemoryRegionMap::EndRegionLocked() || it->start_addr > last));
  MemoryRegionMap::Unlock();
  // The last mapping is already gone. Unmapping its address again in the loop could hit memory
  // mapped there since.
  maps.pop_back();
  for (void* p : maps) munmap(p, kRegionTestPage);
}

// Maps memory from the allocator's code section through an ordinary helper.
__attribute__((noinline)) void* RegionTestMapHelper() {
  void* p = RegionTestMapPages(1);
  // The empty asm after the call keeps it from becoming a tail call, which would drop this
  // function's frame from the stack.
  asm volatile("");
  return p;
}
CORE_ATTRIBUTE_SECTION_VORNEL_MALLOC void* RegionTestAllocatorMap() {
  void* p = RegionTestMapHelper();
  asm volatile("");
  return p;
}

TEST_CASE("A mapping made by the allocator's code ends its stack with the marker frame") {
  RegionMapClient client(MemoryRegionMap::kMaxStackDepth);
  const void* marker =
      reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(&VornelMallocManagedMemory) + 1);
  void* from_allocator = RegionTestAllocatorMap();
  void* ordinary = RegionTestMapPages(1);
  const uintptr_t a = reinterpret_cast<uintptr_t>(from_allocator);
  const uintptr_t o = reinterpret_cast<uintptr_t>(ordinary);
  const std::vector<MemoryRegionMap::Region> ra = RecordedRegionsIn(a, a + 1);
  const std::vector<MemoryRegionMap::Region> ro = RecordedRegionsIn(o, o + 1);
  REQUIRE_EQ(ra.size(), 1u);
  REQUIRE_EQ(ro.size(), 1u);
  // The callers inside the allocator (the helpers that called mmap), then the marker: nothing
  // of the allocator's own callers.
  REQUIRE_GE(ra[0].frame_count, 2);
  // The helper and the marker make two frames; RegionTestMapPages adds a third when it is not
  // inlined.
  REQUIRE_LE(ra[0].frame_count, 3);
  EXPECT_EQ(ra[0].frames[ra[0].frame_count - 1], marker);
  for (const void* f : RegionFrames(ro[0])) EXPECT_NE(f, marker);
  EXPECT_GT(ro[0].frame_count, 2);
  munmap(from_allocator, kRegionTestPage);
  munmap(ordinary, kRegionTestPage);
}

// The allocator's mmap profiler, where the program links it, is a client from the first
// allocation on: switched off for a test that needs to be the only one.
class RegionTestMmapProfilerOff {
 public:
  RegionTestMmapProfilerOff() : flag_(core::FindCommandLineFlag("enable_mmap_profiler")) {
    std::string error;
    // A null flag means the program has no such profiler, and there is nothing to switch off.
    if (flag_ != nullptr) REQUIRE(flag_->ParseFrom("false", &error));
  }
  ~RegionTestMmapProfilerOff() {
    std::string error;
    // Sets the flag to true outright, without having saved the earlier value.
    if (flag_ != nullptr) flag_->ParseFrom("true", &error);
  }

 private:
  core::CommandLineFlag* flag_;
};

TEST_CASE("Clients share the map; the depth only grows; the last Shutdown discards everything") {
  // Another client would keep the count above 0 after both Shutdown calls and the regions would
  // survive. Declared first, this object is destroyed last, so the profiler returns only after the
  // checks.
  RegionTestMmapProfilerOff profiler_off;
  MemoryRegionMap::Init(1);
  MemoryRegionMap::Init(3);
  void* p = RegionTestMapPages(1);
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  std::vector<MemoryRegionMap::Region> r = RecordedRegionsIn(a, a + 1);
  REQUIRE_EQ(r.size(), 1u);
  // The larger of the two requests, 1 and 3, decides the depth.
  EXPECT_EQ(r[0].frame_count, 3);
  MemoryRegionMap::Shutdown();
  // One client is left, so the first Shutdown discards nothing.
  EXPECT_EQ(RecordedRegionsIn(a, a + 1).size(), 1u);
  MemoryRegionMap::Shutdown();
  MemoryRegionMap::Lock();
  // NumRegionsLocked accepts a missing set and returns 0, whereas BeginRegionLocked would abort.
  EXPECT_EQ(MemoryRegionMap::NumRegionsLocked(), 0);
  MemoryRegionMap::Unlock();
  munmap(p, kRegionTestPage);
}

TEST_CASE("FindAndMarkStackRegion marks the region holding an address") {
  RegionMapClient client(1);
  char* p = static_cast<char*>(RegionTestMapPages(2));
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  MemoryRegionMap::Region found{};
  // The address lies 8 bytes into the second page, so the match depends on containment and not on
  // the region's start.
  REQUIRE(MemoryRegionMap::FindAndMarkStackRegion(a + kRegionTestPage + 8, &found));
  EXPECT_EQ(found.start_addr, a);
  EXPECT(found.holds_stack);
  // A fresh read shows that the mark was stored in the set and not only in the returned copy.
  EXPECT(RecordedRegionsIn(a, a + 1)[0].holds_stack);
  munmap(p, 2 * kRegionTestPage);
  // The munmap is possibly still pending; the search applies it first and so finds nothing.
  EXPECT_FALSE(MemoryRegionMap::FindAndMarkStackRegion(a + 8, &found));
}

TEST_CASE("Lock misuse is fatal: a sixth nested Lock, an Unlock by another thread (child process)") {
  testing::ChildResult r = testing::RunInChild([] {
    for (int i = 0; i < 5; ++i) MemoryRegionMap::Lock();
    // Five holds are allowed; this one brings the nesting to 6 and fails the check.
    MemoryRegionMap::Lock();
  });
  EXPECT(r.Aborted());
  EXPECT(r.output.find("Check recursion_count_ <= 5 failed: recursive lock nesting unexpectedly deep") !=
         std::string::npos);
  // Counterpart to the case above: five nested holds, all released, let the child exit normally.
  r = testing::RunInChild([] {
    for (int i = 0; i < 5; ++i) MemoryRegionMap::Lock();
    for (int i = 0; i < 5; ++i) MemoryRegionMap::Unlock();
  });
  EXPECT(r.exited);
  EXPECT_EQ(r.exit_status, 0);
  r = testing::RunInChild([] {
    MemoryRegionMap::Lock();
    pthread_t t;
    pthread_create(&t, nullptr, [](void*) -> void* {
      // The count is 1 and the lock is held, so the first two checks in Unlock pass and only the
      // ownership check fails.
      MemoryRegionMap::Unlock();
      return nullptr;
    }, nullptr);
    pthread_join(t, nullptr);
  });
  EXPECT(r.Aborted());
  EXPECT(r.output.find("unlock by non-holder") != std::string::npos);
}

}  // namespace
