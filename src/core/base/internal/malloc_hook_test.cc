/*
 * Exercises the allocation and mapping hooks from outside and from their internal lists, using
 * recorders that store what they were called with. Strong and link-wrapped platform functions
 * count initialisation and list changes, while small hook functions write to plain globals that
 * the tests then compare. Tests of the mapping calls install those hooks through a scoped object
 * that resets the records first and removes the hooks last. The stack trace tests replace the real
 * unwinder with one that reads a vector, so each expected frame and each walk request is exact.
 * Hook lists are process-wide, so a test has to leave them as it found them.
 */
#include "core/base/internal/malloc_hook.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "core/base/internal/low_level_alloc.h"
#include "core/base/internal/malloc_hook_platform.h"
#include "testing/test.h"

// Recording versions of the platform functions for this test binary.
namespace {
// Both values are non-zero, so a sequence slot that was never written, still 0, cannot pass for
// either initialiser.
enum InitCall { kLeakCheckerInit = 1, kMmapProfilerInit = 2 };
// These globals need no run-time constructor, because an initialiser may record into them before
// static constructors have run.
std::atomic<int> init_calls{0};
std::atomic<int> init_sequence[8];
std::atomic<int> hooks_changed_calls{0};

// The atomic increment gives each call its own index, so the order survives concurrent calls.
// Calls past the eighth are still counted but not stored, which keeps a repeated initialisation
// visible in the count without writing out of bounds.
void RecordInit(InitCall call) {
  const int i = init_calls.fetch_add(1);
  if (i < 8) init_sequence[i].store(call);
}
}  // namespace

extern "C" void MallocHook_InitAtFirstAllocation_HeapLeakChecker() {
  RecordInit(kLeakCheckerInit);
}
extern "C" void MallocHook_InitAtFirstAllocation_MmapProfiler() { RecordInit(kMmapProfilerInit); }
// The allocator's own MallocHook_HooksChanged stays in place: the link wraps the calls to it.
extern "C" void __real_MallocHook_HooksChanged();
// Wrapped callers arrive here, and the __real_ name leads on to the allocator's definition.
// Forwarding matters: without it the allocator would not recompute its fast path after a hook list
// changes, and new hooks might be skipped.
extern "C" void __wrap_MallocHook_HooksChanged() {
  hooks_changed_calls.fetch_add(1);
  __real_MallocHook_HooksChanged();
}

// A function of the main allocator's section, so that the test binary has one.
CORE_ATTRIBUTE_SECTION_VORNEL_MALLOC void FakeAllocatorEntry() { asm volatile(""); }

namespace core {
namespace base_internal {
namespace {

using malloc_hook_internal::kHookListMaxValues;

const size_t kPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));

// Goes through the exported mmap, so installed hooks and replacements see the call. Failure is
// MAP_FAILED, not null.
void* MapAnonymous(size_t length) {
  return mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
}

// Makes sure the first-use initialisation has happened, so that the initial hooks are gone.
void TriggerFirstUse() { LowLevelAlloc::Free(LowLevelAlloc::Alloc(1)); }

// The counters cover the whole process, so the expected total of two holds whether this test or
// something earlier triggered the first use. Three different entry points are used to show that
// none of them starts the initialisers again.
TEST_CASE("Mapping, allocation and sbrk run the leak checker's then the profiler's initialiser once") {
  munmap(MapAnonymous(kPage), kPage);
  LowLevelAlloc::Free(LowLevelAlloc::Alloc(16));
  void* old_break = sbrk(static_cast<intptr_t>(kPage));
  REQUIRE_NE(old_break, reinterpret_cast<void*>(-1));
  // Gives the page back, so the break ends where it began.
  sbrk(-static_cast<intptr_t>(kPage));

  // Checked before the sequence, since the two slots mean something only if exactly two calls were
  // recorded.
  REQUIRE_EQ(init_calls.load(), 2);
  EXPECT_EQ(init_sequence[0].load(), kLeakCheckerInit);
  EXPECT_EQ(init_sequence[1].load(), kMmapProfilerInit);
  // The three initial hooks removed themselves.
  EXPECT(malloc_hook_internal::new_hooks_.empty());
  EXPECT(malloc_hook_internal::premmap_hooks_.empty());
  EXPECT(malloc_hook_internal::presbrk_hooks_.empty());
}

// Eight distinct new hooks, each recording its index when called while the test watches. Every
// allocation of the process runs them, so they record into fixed storage and only what the
// watching thread does.
thread_local bool indexed_hooks_watched = false;
int new_hook_calls[16];
// Neither this count nor the array is atomic. That works because the thread-local flag lets just
// the watching thread touch them.
int new_hook_call_count = 0;
template <int N>
void IndexedNewHook(const MallocHook::NewInfo&) {
  // The flag is tested first, so a thread that is not watching never reads the shared count. The
  // bound keeps surplus calls from writing past the array.
  if (indexed_hooks_watched && new_hook_call_count < 16) new_hook_calls[new_hook_call_count++] = N;
}
// Each template instance has its own address, which is what adding and removing go by. Eight is
// one more than a list holds, leaving one hook to be refused and later to fill a freed slot.
constexpr MallocHook::NewHook kIndexedNewHooks[] = {
    IndexedNewHook<0>, IndexedNewHook<1>, IndexedNewHook<2>, IndexedNewHook<3>,
    IndexedNewHook<4>, IndexedNewHook<5>, IndexedNewHook<6>, IndexedNewHook<7>};

TEST_CASE("Hook lists hold seven hooks, reuse the lowest free slot and track their used end") {
  TriggerFirstUse();
  auto& list = malloc_hook_internal::new_hooks_;
  REQUIRE(list.empty());
  // A baseline, because hook changes made before this point are counted too.
  const int changed_before = hooks_changed_calls.load();

  // Fills slots 0 to 6 in order, so hook i sits in slot i.
  for (int i = 0; i < kHookListMaxValues; ++i) REQUIRE(MallocHook::AddNewHook(kIndexedNewHooks[i]));
  EXPECT_FALSE(MallocHook::AddNewHook(kIndexedNewHooks[7]));
  EXPECT_EQ(list.used_end.load(), 7);

  // Slot 2 becomes a hole, but slots 3 to 6 above it are still in use, so the used end has to stay
  // at 7.
  REQUIRE(MallocHook::RemoveNewHook(kIndexedNewHooks[2]));
  EXPECT_EQ(list.used_end.load(), 7);
  // Hook 7 goes into the hole at slot 2 and not at the end.
  REQUIRE(MallocHook::AddNewHook(kIndexedNewHooks[7]));
  EXPECT((list.slots[2].load() == kIndexedNewHooks[7]));
  EXPECT_EQ(list.used_end.load(), 7);

  // Refusals change nothing and report no change.
  EXPECT_FALSE(MallocHook::RemoveNewHook(kIndexedNewHooks[2]));
  EXPECT_FALSE(MallocHook::AddNewHook(nullptr));
  EXPECT_FALSE(MallocHook::RemoveNewHook(nullptr));
  // Nine successes: seven adds, one removal and the add that refilled slot 2. The refused eighth
  // add, the removal of an absent hook and the two null calls add nothing.
  EXPECT_EQ(hooks_changed_calls.load() - changed_before, 9);

  // Invocation follows slot order.
  new_hook_call_count = 0;
  // The watch covers just this one allocation. The vectors compared below may allocate as well, so
  // the flag is cleared before they are built.
  indexed_hooks_watched = true;
  LowLevelAlloc::Free(LowLevelAlloc::Alloc(8));
  indexed_hooks_watched = false;
  // Hook 7 comes third because it occupies slot 2.
  EXPECT_EQ(std::vector<int>(new_hook_calls, new_hook_calls + new_hook_call_count),
            (std::vector<int>{0, 1, 7, 3, 4, 5, 6}));

  // Middle removals keep the end; removing the highest drops it past every free slot below.
  REQUIRE(MallocHook::RemoveNewHook(kIndexedNewHooks[4]));
  // Slots 4 and 5 are now free, but slot 6 still holds a hook and keeps the end at 7.
  REQUIRE(MallocHook::RemoveNewHook(kIndexedNewHooks[5]));
  EXPECT_EQ(list.used_end.load(), 7);
  REQUIRE(MallocHook::RemoveNewHook(kIndexedNewHooks[6]));
  // Freeing slot 6 moves the end down over 6, 5 and 4 to just above slot 3, the highest one still
  // used.
  EXPECT_EQ(list.used_end.load(), 4);

  for (int i : {0, 1, 7, 3}) REQUIRE(MallocHook::RemoveNewHook(kIndexedNewHooks[i]));
  EXPECT(list.empty());
}

// What the mapping hooks saw last. Each hook also clobbers errno, which callers must not see.
struct MappingEvent {
  // One layout serves all four recorders, and fields that a recorder has no value for keep their
  // defaults. The count accumulates until the structure is reset, while the other fields hold the
  // latest call.
  int calls = 0;
  const void* result = nullptr;
  const void* start = nullptr;
  size_t size = 0;
  size_t new_size = 0;
  int flags = 0;
  const void* new_addr = nullptr;
  int int_result = 0;
  ptrdiff_t increment = 0;
};
MappingEvent mmap_event, munmap_event, mremap_event, sbrk_event;

void RecordMmap(const void* result, const void* start, size_t size, int, int flags, int, off_t) {
  mmap_event.calls++;
  mmap_event.result = result;
  mmap_event.start = start;
  mmap_event.size = size;
  mmap_event.flags = flags;
  // If the caller's errno were not preserved around the hooks, this would turn the EINVAL expected
  // after a failed call into 0.
  errno = 0;
}
void RecordMunmap(const void* start, size_t size, int result) {
  munmap_event.calls++;
  munmap_event.start = start;
  munmap_event.size = size;
  munmap_event.int_result = result;
  errno = 0;
}
void RecordMremap(const void* result, const void* old_addr, size_t old_size, size_t new_size,
                  int flags, const void* new_addr) {
  mremap_event.calls++;
  mremap_event.result = result;
  // The old address and old size go into the start and size fields, and the new ones have fields
  // of their own.
  mremap_event.start = old_addr;
  mremap_event.size = old_size;
  mremap_event.new_size = new_size;
  mremap_event.flags = flags;
  mremap_event.new_addr = new_addr;
  errno = 0;
}
void RecordSbrk(const void* result, ptrdiff_t increment) {
  sbrk_event.calls++;
  sbrk_event.result = result;
  sbrk_event.increment = increment;
  errno = 0;
}

// Keeps the recording hooks installed for one scope. The exact call counts in the tests hold only
// while nothing else in the process maps through the hooked functions during that scope.
struct MappingHooksInstalled {
  MappingHooksInstalled() {
    // Cleared before the hooks are added, so counts start from zero in each test.
    mmap_event = munmap_event = mremap_event = sbrk_event = MappingEvent{};
    REQUIRE(MallocHook::AddMmapHook(RecordMmap));
    REQUIRE(MallocHook::AddMunmapHook(RecordMunmap));
    REQUIRE(MallocHook::AddMremapHook(RecordMremap));
    REQUIRE(MallocHook::AddSbrkHook(RecordSbrk));
  }
  ~MappingHooksInstalled() {
    MallocHook::RemoveMmapHook(RecordMmap);
    MallocHook::RemoveMunmapHook(RecordMunmap);
    MallocHook::RemoveMremapHook(RecordMremap);
    MallocHook::RemoveSbrkHook(RecordSbrk);
  }
};

TEST_CASE("The exported mapping functions report every call and pass result and errno through") {
  MappingHooksInstalled hooks;

  void* p = MapAnonymous(2 * kPage);
  REQUIRE_NE(p, MAP_FAILED);
  EXPECT_EQ(mmap_event.calls, 1);
  EXPECT_EQ(mmap_event.result, p);
  EXPECT_EQ(mmap_event.size, 2 * kPage);
  EXPECT_EQ(mmap_event.flags, MAP_PRIVATE | MAP_ANONYMOUS);

  void* q = mmap64(nullptr, kPage, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  REQUIRE_NE(q, MAP_FAILED);
  EXPECT_EQ(mmap_event.calls, 2);
  EXPECT_EQ(mmap_event.result, q);

  // A failing call: the hook sees the failure, the caller the kernel's errno.
  errno = 0;
  // The kernel rejects a zero length with EINVAL. Since errno was cleared just before and the hook
  // clears it again, the value can only be the one carried across the hook.
  EXPECT_EQ(mmap(nullptr, 0, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0), MAP_FAILED);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(mmap_event.result, MAP_FAILED);

  // mremap without MREMAP_FIXED reads no fifth argument and reports a null new address.
  void* grown = mremap(p, 2 * kPage, 4 * kPage, MREMAP_MAYMOVE);
  REQUIRE_NE(grown, MAP_FAILED);
  EXPECT_EQ(mremap_event.calls, 1);
  EXPECT_EQ(mremap_event.result, grown);
  EXPECT_EQ(mremap_event.start, p);
  EXPECT_EQ(mremap_event.size, 2 * kPage);
  EXPECT_EQ(mremap_event.new_size, 4 * kPage);
  EXPECT_EQ(mremap_event.new_addr, nullptr);

  // With MREMAP_FIXED the fifth argument is the target, for the system call and the hook.
  void* target = MapAnonymous(4 * kPage);
  REQUIRE_NE(target, MAP_FAILED);
  void* moved = mremap(grown, 4 * kPage, 4 * kPage, MREMAP_MAYMOVE | MREMAP_FIXED, target);
  EXPECT_EQ(moved, target);
  EXPECT_EQ(mremap_event.calls, 2);
  EXPECT_EQ(mremap_event.new_addr, target);
  EXPECT_EQ(mremap_event.result, target);

  errno = 0;
  // One call releases everything: the grown mapping now lies on the target range, and its former
  // address range is no longer mapped.
  EXPECT_EQ(munmap(moved, 4 * kPage), 0);
  EXPECT_EQ(munmap_event.calls, 1);
  EXPECT_EQ(munmap_event.start, moved);
  EXPECT_EQ(munmap_event.size, 4 * kPage);
  EXPECT_EQ(munmap_event.int_result, 0);
  EXPECT_EQ(munmap(q, kPage), 0);

  errno = 0;
  // Address 1 is not page-aligned, so the kernel fails the call without unmapping anything. The
  // hook still runs and sees -1.
  EXPECT_EQ(munmap(reinterpret_cast<void*>(1), kPage), -1);  // misaligned start
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(munmap_event.int_result, -1);

  // sbrk(0) calls no hook; a real change is reported with the old break.
  void* current = sbrk(0);
  EXPECT_EQ(sbrk_event.calls, 0);
  void* old_break = sbrk(static_cast<intptr_t>(kPage));
  sbrk(-static_cast<intptr_t>(kPage));
  EXPECT_EQ(old_break, current);
  EXPECT_EQ(sbrk_event.calls, 2);
  // The record is from the second call, which shrinks the break. Its old break is the raised one,
  // current plus one page, and its increment is negative.
  EXPECT_EQ(sbrk_event.result, static_cast<char*>(current) + kPage);
  EXPECT_EQ(sbrk_event.increment, -static_cast<ptrdiff_t>(kPage));
  EXPECT_EQ(sbrk(0), current);
}

TEST_CASE("A shared object loaded at run time maps through the exported, hooked mmap") {
  // The executable's definition is the one the dynamic linker hands out.
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "mmap"), reinterpret_cast<void*>(&mmap));
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "munmap"), reinterpret_cast<void*>(&munmap));

  // RTLD_LOCAL keeps the module's symbols out of the global scope, so its functions are looked up
  // through the handle.
  void* module = dlopen(CORE_TEST_MMAP_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) FAIL_TEST(dlerror());
  auto map_pages = reinterpret_cast<void* (*)(size_t)>(dlsym(module, "TestModuleMapPages"));
  auto unmap_pages =
      reinterpret_cast<int (*)(void*, size_t)>(dlsym(module, "TestModuleUnmapPages"));
  REQUIRE((map_pages != nullptr && unmap_pages != nullptr));

  {
    // Installed after loading and removed before dlclose, so mappings made for the module itself
    // cannot enter the counts.
    MappingHooksInstalled hooks;
    void* p = map_pages(3 * kPage);
    REQUIRE_NE(p, MAP_FAILED);
    EXPECT_EQ(mmap_event.calls, 1);
    EXPECT_EQ(mmap_event.result, p);
    EXPECT_EQ(mmap_event.size, 3 * kPage);
    EXPECT_EQ(unmap_pages(p, 3 * kPage), 0);
    EXPECT_EQ(munmap_event.calls, 1);
    EXPECT_EQ(munmap_event.start, p);
  }
  dlclose(module);
}

// A replacement that takes over mappings while `replacement_accepts` is set, returning a fixed
// result.
bool replacement_accepts = true;
// The two counters are never reset, so the expected totals are running sums over the test below.
int replacement_calls = 0;
int second_replacement_calls = 0;
// Static storage that no new kernel mapping can overlap, so its address identifies a replaced
// result. It is not a mapping and must not be passed to munmap.
char replacement_result[64];
// Returning true means that the result has been supplied and no system call is needed. Returning
// false leaves the result unset and hands the request back.
bool ReplaceMmap(const void*, size_t, int, int, int, off_t, void** result) {
  replacement_calls++;
  if (!replacement_accepts) return false;
  *result = replacement_result;
  return true;
}
bool SecondReplacement(const void*, size_t, int, int, int, off_t, void**) {
  second_replacement_calls++;
  return true;
}

TEST_CASE("Unhooked mapping calls skip the hooks; only the first replacement is consulted") {
  MappingHooksInstalled hooks;
  void* p = MallocHook::UnhookedMMap(nullptr, kPage, PROT_READ | PROT_WRITE,
                                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  REQUIRE_NE(p, MAP_FAILED);
  EXPECT_EQ(MallocHook::UnhookedMUnmap(p, kPage), 0);
  EXPECT_EQ(mmap_event.calls, 0);
  EXPECT_EQ(munmap_event.calls, 0);

  auto& replacements = malloc_hook_internal::mmap_replacement_;
  REQUIRE(replacements.Add(ReplaceMmap));
  REQUIRE(replacements.Add(SecondReplacement));
  replacement_accepts = true;
  EXPECT_EQ(MapAnonymous(kPage), replacement_result);
  EXPECT_EQ(mmap_event.result, replacement_result);  // post-hooks see the replacement's result
  // The unhooked call bypasses the observing hooks but still consults the replacement, which makes
  // this its second call.
  EXPECT_EQ(MallocHook::UnhookedMMap(nullptr, kPage, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1,
                                     0),
            replacement_result);
  EXPECT_EQ(replacement_calls, 2);

  replacement_accepts = false;  // declining falls back to the system call
  void* real = MapAnonymous(kPage);
  EXPECT_EQ(replacement_calls, 3);
  // Even when the first replacement declines, the request goes to the system call and not to the
  // second one.
  EXPECT_EQ(second_replacement_calls, 0);
  // Both are removed before the remaining checks, so later mappings in the process do not reach
  // them.
  REQUIRE(replacements.Remove(ReplaceMmap));
  REQUIRE(replacements.Remove(SecondReplacement));
  REQUIRE_NE(real, MAP_FAILED);
  EXPECT_NE(real, static_cast<void*>(replacement_result));
  munmap(real, kPage);
}

// A fake unwinder over a fixed stack: frames[skip..skip+count) of `fake_stack`.
std::vector<void*> fake_stack;
std::vector<std::pair<int, int>> unwinder_calls;  // (count, skip)
// Skip counts from frame 0, the innermost, and a result shorter than count means that the stack
// has ended. On a 60-frame stack, count 9 with skip 42 yields frames 42 to 50.
int FakeUnwinder(void** frames, int count, int skip) {
  unwinder_calls.emplace_back(count, skip);
  int n = 0;
  for (int i = skip; i < static_cast<int>(fake_stack.size()) && n < count; ++i) {
    frames[n++] = fake_stack[i];
  }
  return n;
}

// Made-up addresses outside both code sections. They are compared and classified but never
// dereferenced.
void* Outside(int i) { return reinterpret_cast<void*>(0x1000 + i); }

TEST_CASE("Hook sections classify the allocator's code") {
  // The linker supplies these bounds for the section. An empty or reversed range would make every
  // address check against it fail.
  EXPECT_LT(reinterpret_cast<uintptr_t>(__start_malloc_hook),
            reinterpret_cast<uintptr_t>(__stop_malloc_hook));
  // Entry addresses stand in for program counters. NewArena shows that belonging to the same class
  // is not enough: classification goes by where the function was placed.
  const struct {
    const void* pc;
    HookSection section;
  } cases[] = {
      {reinterpret_cast<const void*>(&mmap), kMallocHookSection},
      {reinterpret_cast<const void*>(&sbrk), kMallocHookSection},
      {reinterpret_cast<const void*>(&LowLevelAlloc::Alloc), kMallocHookSection},
      {reinterpret_cast<const void*>(&LowLevelAlloc::AllocWithArena), kMallocHookSection},
      {reinterpret_cast<const void*>(&LowLevelAlloc::Free), kMallocHookSection},
      {reinterpret_cast<const void*>(&MallocHook::InvokeMmapHookSlow), kMallocHookSection},
      {reinterpret_cast<const void*>(&FakeAllocatorEntry), kVornelMallocSection},
      {reinterpret_cast<const void*>(&LowLevelAlloc::NewArena), kNoSection},
      {Outside(0), kNoSection},
  };
  for (const auto& c : cases) {
    CAPTURE(c.pc);
    EXPECT_EQ(GetHookSection(c.pc), c.section);
  }
}

// Frame 0 is innermost, and the first frame in either section ends the part that is dropped. In
// the second case that is the allocator frame at index 1, so the hook frame after it is kept. With
// no such frame, or nothing beyond it, the trace is empty.
TEST_CASE("Caller stack traces start after the innermost allocator or hook frame") {
  void* hook = reinterpret_cast<void*>(&mmap);
  void* alloc = reinterpret_cast<void*>(&FakeAllocatorEntry);
  const struct {
    std::vector<void*> stack;
    int max_depth;
    std::vector<void*> expected;
  } cases[] = {
      {{Outside(0), hook, Outside(2), Outside(3)}, 10, {Outside(2), Outside(3)}},
      {{Outside(0), alloc, hook, Outside(3)}, 10, {hook, Outside(3)}},
      {{Outside(0), hook, Outside(2), Outside(3)}, 1, {Outside(2)}},
      {{Outside(0), Outside(1)}, 10, {}},
      {{}, 10, {}},
      {{hook}, 10, {}},
  };
  for (const auto& c : cases) {
    fake_stack = c.stack;
    unwinder_calls.clear();
    void* result[16];
    // The null sections argument selects the trimming form of the trace.
    const int n =
        MallocHook::GetCallerStackTraceAndSections(result, nullptr, c.max_depth, 0, FakeUnwinder);
    EXPECT_EQ(std::vector<void*>(result, result + n), c.expected);
    // The first walk asks for 42 frames whatever the depth limit, 1 or 10, because it cannot know
    // how many leading frames will be dropped. These stacks are shorter than that, so no second
    // walk follows.
    EXPECT_EQ(unwinder_calls, (std::vector<std::pair<int, int>>{{42, 0}}));
  }
}

// The first walk fills frames 0 to 41, and dropping mmap at frame 0 leaves 41 of the 50 wanted.
// The second walk must therefore ask for the 9 still missing, starting at frame 42.
TEST_CASE("A caller stack trace deeper than the first walk continues without a gap") {
  fake_stack.clear();
  fake_stack.push_back(reinterpret_cast<void*>(&mmap));
  for (int i = 1; i < 60; ++i) fake_stack.push_back(Outside(i));
  unwinder_calls.clear();
  void* result[50];
  const int n = MallocHook::GetCallerStackTraceAndSections(result, nullptr, 50, 0, FakeUnwinder);
  REQUIRE_EQ(n, 50);
  for (int i = 0; i < n; ++i) {
    CAPTURE(i);
    // Frame 0 was dropped, so result i is stack frame i + 1. A gap or repeat at the seam would
    // show at index 41.
    EXPECT_EQ(result[i], Outside(i + 1));
  }
  EXPECT_EQ(unwinder_calls, (std::vector<std::pair<int, int>>{{42, 0}, {9, 42}}));
}

TEST_CASE("With a sections array the trace is kept whole and each frame's section reported") {
  void* hook = reinterpret_cast<void*>(&mmap);
  void* alloc = reinterpret_cast<void*>(&FakeAllocatorEntry);
  fake_stack = {Outside(0), alloc, hook, Outside(3), Outside(4)};
  void* result[6];
  // Filled with -1, a value no section has here, so entries left untouched can be told from those
  // written.
  int sections[6] = {-1, -1, -1, -1, -1, -1};
  // The limit of 4 cuts the fifth frame, and the last two section entries must remain -1: nothing
  // is written past the limit.
  const int n = MallocHook::GetCallerStackTraceAndSections(result, sections, 4, 0, FakeUnwinder);
  REQUIRE_EQ(n, 4);
  EXPECT_EQ(std::vector<void*>(result, result + 4),
            (std::vector<void*>{Outside(0), alloc, hook, Outside(3)}));
  EXPECT_EQ(std::vector<int>(sections, sections + 6),
            (std::vector<int>{kNoSection, kVornelMallocSection, kMallocHookSection, kNoSection,
                              -1, -1}));

  fake_stack = {Outside(0)};
  int more_sections[3] = {-1, -1, -1};
  EXPECT_EQ(MallocHook::GetCallerStackTraceAndSections(result, more_sections, 3, 0, FakeUnwinder),
            1);
  // Only one frame was found, yet all three entries up to the limit are set, with 0 for those
  // beyond the returned count. A caller can read the whole array without checking the count.
  EXPECT_EQ(std::vector<int>(more_sections, more_sections + 3), (std::vector<int>{0, 0, 0}));
}

}  // namespace
}  // namespace base_internal
}  // namespace core
