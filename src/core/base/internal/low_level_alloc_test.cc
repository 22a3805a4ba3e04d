/*
 * Checks block layout, splitting, merging, hook reporting, signal masks, locking and fatal checks
 * of the arena allocator through its public calls alone. A fresh arena starts with an empty free
 * list, so its first request maps pages and the addresses that follow can be predicted.
 * DeleteArena succeeds only at an allocation count of zero, which makes its result the closing
 * test that each block was given back. The hook recorders write to globals, so a case resets these
 * before it measures and unregisters its hooks at the end. Misuse runs in child processes, since a
 * failed check ends the process.
 */
#include "core/base/internal/low_level_alloc.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/base/internal/malloc_hook.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace core {
namespace base_internal {
namespace {

using Arena = LowLevelAlloc::Arena;

// Must equal the allocator's own mapping unit, 16 pages, or the split and merge cases below lose
// their meaning. With 4096-byte pages it is 65536.
const size_t kMappingBytes = 16 * static_cast<size_t>(sysconf(_SC_PAGESIZE));

uintptr_t Address(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// A request of 32 gives 32 + 32 = 64 exactly, while 33 gives 65, which rounds up to 96.
TEST_CASE("Blocks are 32-byte aligned and sized as the request plus header, rounded to 32") {
  const struct {
    size_t request;
    uintptr_t block;
  } cases[] = {{1, 64}, {31, 64}, {32, 64}, {33, 96}, {100, 160}, {1000, 1056}};
  for (const auto& c : cases) {
    CAPTURE(c.request);
    Arena* arena = LowLevelAlloc::NewArena(0);
    // In a fresh arena the second block follows the first directly.
    void* first = LowLevelAlloc::AllocWithArena(c.request, arena);
    void* second = LowLevelAlloc::AllocWithArena(c.request, arena);
    EXPECT_EQ(Address(first) % 32, 0u);
    EXPECT_EQ(Address(second) - Address(first), c.block);
    // Fills the request to its last byte. For 32 bytes that ends right at the second block's
    // header, so a block too short would damage the magic word that the second Free checks.
    memset(first, 0xab, c.request);
    LowLevelAlloc::Free(first);
    LowLevelAlloc::Free(second);
    EXPECT(LowLevelAlloc::DeleteArena(arena));
  }
}

struct HookEvent {
  const void* ptr;
  size_t size;
  // Lets the vectors of events be compared. Pointers compare by address only, so a block already
  // freed can still be matched.
  bool operator==(const HookEvent&) const = default;
};
// Every allocation of the process runs the hooks: they record into fixed storage, and only what
// the watching thread does.
thread_local bool arena_hooks_watched = false;
HookEvent new_events[8];
int new_event_count = 0;
const void* delete_events[8];
int delete_event_count = 0;
// Events past the eighth are dropped, which keeps the array in bounds. A full array still fails
// the comparison, as fewer events are expected.
void RecordNew(const MallocHook::NewInfo& info) {
  if (arena_hooks_watched && new_event_count < 8) {
    new_events[new_event_count++] = {info.ptr, info.requested_size};
  }
}
void RecordDelete(const MallocHook::DeleteInfo& info) {
  if (arena_hooks_watched && delete_event_count < 8) delete_events[delete_event_count++] = info.ptr;
}

TEST_CASE("Hooked arenas report allocations and frees; Alloc(0) reports a null block") {
  REQUIRE(MallocHook::AddNewHook(RecordNew));
  REQUIRE(MallocHook::AddDeleteHook(RecordDelete));
  new_event_count = 0;
  delete_event_count = 0;

  // Results are kept in variables and checked only after watching stops, because an allocation
  // made by the checks themselves would be recorded too.
  arena_hooks_watched = true;
  void* const zero = LowLevelAlloc::Alloc(0);
  void* p = LowLevelAlloc::Alloc(24);
  LowLevelAlloc::Free(p);
  // Free returns on null before it reaches the delete hooks, so this adds no event.
  LowLevelAlloc::Free(nullptr);
  Arena* unhooked = LowLevelAlloc::NewArena(0);
  void* const unhooked_zero = LowLevelAlloc::AllocWithArena(0, unhooked);
  LowLevelAlloc::Free(LowLevelAlloc::AllocWithArena(24, unhooked));
  const bool deleted = LowLevelAlloc::DeleteArena(unhooked);
  arena_hooks_watched = false;
  EXPECT_EQ(zero, nullptr);
  EXPECT_EQ(unhooked_zero, nullptr);
  EXPECT(deleted);

  MallocHook::RemoveNewHook(RecordNew);
  MallocHook::RemoveDeleteHook(RecordDelete);
  // The unhooked arena's own record comes from the unhooked arena too, so nothing of it shows.
  EXPECT_EQ(std::vector<HookEvent>(new_events, new_events + new_event_count),
            (std::vector<HookEvent>{{nullptr, 0}, {p, 24}}));
  EXPECT_EQ(std::vector<const void*>(delete_events, delete_events + delete_event_count),
            (std::vector<const void*>{p}));
}

TEST_CASE("DeleteArena refuses an arena with a live block, and the arena stays usable") {
  Arena* arena = LowLevelAlloc::NewArena(LowLevelAlloc::kCallHooks);
  void* live = LowLevelAlloc::AllocWithArena(100, arena);
  EXPECT_FALSE(LowLevelAlloc::DeleteArena(arena));
  // Rounds to a 5056-byte block, cut from the free rest of the mapping that the refused deletion
  // had to leave in place.
  void* more = LowLevelAlloc::AllocWithArena(5000, arena);
  REQUIRE(more != nullptr);
  memset(more, 1, 5000);
  memset(live, 2, 100);
  LowLevelAlloc::Free(live);
  EXPECT_FALSE(LowLevelAlloc::DeleteArena(arena));
  LowLevelAlloc::Free(more);
  EXPECT(LowLevelAlloc::DeleteArena(arena));
}

// The orders reach different merges: forward joins a block to its free predecessor, reverse to its
// free successor, and odd then even leaves gaps that are later closed from both sides. Block 19
// also borders the unused tail of the mapping.
TEST_CASE("Freed neighbours merge in any order back into whole mappings") {
  constexpr int kBlocks = 20;  // 20 blocks of 1056 bytes: all from the first mapping
  std::vector<int> forward(kBlocks);
  std::iota(forward.begin(), forward.end(), 0);
  std::vector<int> odd_then_even = forward;
  std::stable_partition(odd_then_even.begin(), odd_then_even.end(), [](int i) { return i % 2; });
  const struct {
    const char* name;
    std::vector<int> order;
  } cases[] = {
      {"forward", forward},
      {"reverse", std::vector<int>(forward.rbegin(), forward.rend())},
      {"odd then even", odd_then_even},
  };
  for (const auto& c : cases) {
    CAPTURE(c.name);
    Arena* arena = LowLevelAlloc::NewArena(0);
    std::vector<void*> blocks;
    for (int i = 0; i < kBlocks; ++i) blocks.push_back(LowLevelAlloc::AllocWithArena(1000, arena));
    for (int i : c.order) LowLevelAlloc::Free(blocks[i]);
    // Only a fully merged mapping holds a block of the whole mapping's size at its start.
    void* whole = LowLevelAlloc::AllocWithArena(kMappingBytes - 32, arena);
    EXPECT_EQ(whole, blocks[0]);
    LowLevelAlloc::Free(whole);
    EXPECT(LowLevelAlloc::DeleteArena(arena));
  }
}

// With a 65536-byte mapping, a request of 65472 takes a 65504-byte block, and 65504 + 64 exceeds
// the mapping, so it stays whole. A request of 65440 takes 65472, and 65472 + 64 just equals the
// mapping, so it is split.
TEST_CASE("A block is split only when the rest makes a block of at least 64 bytes") {
  const struct {
    size_t request;
    bool split;
  } cases[] = {
      {kMappingBytes - 64, false},  // block of mapping - 32: a 32-byte rest stays with it
      {kMappingBytes - 96, true},   // block of mapping - 64: the 64-byte rest stands alone
  };
  for (const auto& c : cases) {
    CAPTURE(c.request);
    Arena* arena = LowLevelAlloc::NewArena(0);
    char* big = static_cast<char*>(LowLevelAlloc::AllocWithArena(c.request, arena));
    // Needs a 64-byte block, the very size of the rest in the split case. Without a split the
    // arena has nothing free and maps again.
    char* small = static_cast<char*>(LowLevelAlloc::AllocWithArena(1, arena));
    // The first block of a fresh arena starts its mapping, so stepping back over the 32-byte
    // header gives the mapping's address.
    char* mapping = big - 32;
    const bool small_in_first_mapping = small > mapping && small < mapping + kMappingBytes;
    EXPECT_EQ(small_in_first_mapping, c.split);
    if (c.split) EXPECT_EQ(small, mapping + (kMappingBytes - 64) + 32);
    memset(big, 3, c.request);
    LowLevelAlloc::Free(small);
    LowLevelAlloc::Free(big);
    EXPECT(LowLevelAlloc::DeleteArena(arena));
  }
}

int mmap_hook_calls = 0;
void CountMmap(const void*, const void*, size_t, int, int, int, off_t) { mmap_hook_calls++; }

// Compares signal by signal, since sigset_t has no equality operator and its raw bytes need not be
// comparable.
bool SameMask(const sigset_t& a, const sigset_t& b) {
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&a, sig) != sigismember(&b, sig)) return false;
  }
  return true;
}

TEST_CASE("A signal-safe arena maps unhooked and leaves the signal mask as it found it") {
  REQUIRE(MallocHook::AddMmapHook(CountMmap));
  const struct {
    uint32_t flags;
    int expected_hook_calls;
  } cases[] = {{LowLevelAlloc::kSignalSafe, 0}, {0, 1}};
  for (const auto& c : cases) {
    CAPTURE(c.flags);
    sigset_t before, after;
    pthread_sigmask(SIG_SETMASK, nullptr, &before);
    Arena* arena = LowLevelAlloc::NewArena(c.flags);
    // Reset after NewArena, which may itself map pages for the arena's record, so that just the
    // next allocation is counted.
    mmap_hook_calls = 0;
    // With the header this exceeds one mapping and is rounded up to two, still taken in a single
    // call, hence one hook call for the plain arena.
    void* p = LowLevelAlloc::AllocWithArena(kMappingBytes, arena);  // needs a new mapping
    EXPECT_EQ(mmap_hook_calls, c.expected_hook_calls);
    pthread_sigmask(SIG_SETMASK, nullptr, &after);
    EXPECT(SameMask(before, after));
    LowLevelAlloc::Free(p);
    EXPECT(LowLevelAlloc::DeleteArena(arena));
  }
  MallocHook::RemoveMmapHook(CountMmap);
}

// Each thread fills its blocks with a random byte and verifies them before freeing. A block handed
// out twice shows up as foreign bytes, unless both fills happen to be equal.
TEST_CASE("Threads allocating and freeing in one arena never get overlapping blocks") {
  Arena* arena = LowLevelAlloc::NewArena(LowLevelAlloc::kSignalSafe);
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  // Sized before the threads start and never resized. A thread writes only its own element, and
  // the results are read after the joins, so no lock is needed.
  std::vector<int> corrupted(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([arena, t, &corrupted] {
      // The offset keeps the seeds distinct: this generator treats seed 0 as 1, which would give
      // two threads the same sequence.
      std::minstd_rand rng(t + 1);
      struct Live {
        unsigned char* p;
        size_t size;
        unsigned char fill;
      };
      std::vector<Live> live;
      for (int round = 0; round < kRounds; ++round) {
        // Below 32 live blocks about two rounds in three allocate; at 32 the round must free. This
        // keeps blocks of mixed sizes and ages in the arena, so splits and merges continue
        // throughout.
        if (live.size() < 32 && rng() % 3 != 0) {
          const size_t size = 1 + rng() % 3000;
          const auto fill = static_cast<unsigned char>(rng());
          auto* p = static_cast<unsigned char*>(LowLevelAlloc::AllocWithArena(size, arena));
          memset(p, fill, size);
          live.push_back({p, size, fill});
        } else if (!live.empty()) {
          const size_t i = rng() % live.size();
          for (size_t k = 0; k < live[i].size; ++k) {
            if (live[i].p[k] != live[i].fill) {
              corrupted[t]++;
              break;
            }
          }
          LowLevelAlloc::Free(live[i].p);
          // The last entry fills the gap, so removal moves one element; order does not matter as
          // victims are picked at random.
          live[i] = live.back();
          live.pop_back();
        }
      }
      for (const Live& l : live) LowLevelAlloc::Free(l.p);
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(corrupted, std::vector<int>(kThreads, 0));
  EXPECT(LowLevelAlloc::DeleteArena(arena));
}

TEST_CASE("Misuse of the allocator ends the process with the check's text (child process)") {
  const struct {
    const char* name;
    void (*body)();
    const char* expected;
  } cases[] = {
      {"null arena", [] { LowLevelAlloc::AllocWithArena(16, nullptr); },
       "Check arena != nullptr failed: must pass a valid arena"},
      {"default arena deleted", [] { LowLevelAlloc::DeleteArena(LowLevelAlloc::DefaultArena()); },
       "Check arena != nullptr && arena != DefaultArena() && arena != UnhookedArena() failed: "
       "may not delete default arena"},
      {"double free",
       [] {
         Arena* arena = LowLevelAlloc::NewArena(0);
         void* p = LowLevelAlloc::AllocWithArena(16, arena);
         LowLevelAlloc::Free(p);
         // The first Free merged the block with the free rest behind it and left the unallocated
         // magic in its header, so the second finds the wrong state.
         LowLevelAlloc::Free(p);
       },
       "failed: bad magic number in Free()"},
      {"overflowing request",
       [] { LowLevelAlloc::AllocWithArena(SIZE_MAX - 8, LowLevelAlloc::UnhookedArena()); },
       "Check sum >= a failed: LowLevelAlloc arithmetic overflow"},
  };
  for (const auto& c : cases) {
    CAPTURE(c.name);
    testing::ChildResult result = testing::RunInChild(c.body);
    EXPECT(result.Aborted());
    // The text is compared as well, so that an abort for some other reason does not pass.
    EXPECT_NE(result.output.find(c.expected), std::string::npos);
  }
}

}  // namespace
}  // namespace base_internal
}  // namespace core
