/*
 * Checks how memory blocks lock, unlock and release their areas by swapping the system calls for
 * fakes and comparing the exact sequence of calls. A ScriptedSystem maps a real area, points the
 * global script at its own Script and installs the fakes, which record each request there and take
 * their failures from it. A block whose calls are to be recorded must be locked and destroyed
 * while its ScriptedSystem lives. Cases that must end in a fatal check run in a child process, and
 * one test uses the real system calls to see that the area is unmapped.
 */
#include "strings/memblock.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "strings/internal/memblock_system_calls.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace strings {
namespace {

using Calls = std::vector<std::string>;

// The scripted system: every call is recorded as "<name> <first page> <pages>" relative to the
// block's base; mlock fails as the script says, madvise fails on the pages the script names.
struct Script {
  const char* base = nullptr;
  size_t page = 4096;
  Calls calls;
  size_t mlock_fail_above_pages = SIZE_MAX;  // calls longer than this fail...
  int mlock_errno = ENOMEM;                   // ...with this error
  int mlock_fail_at_call = -1;                // or the call with this index fails
  int mlock_count = 0;
  // With 4, a range must start and end on a multiple of four system pages, as if the mapping were
  // built from larger pages; 1 accepts any whole-page range.
  size_t madvise_unit_pages = 1;  // madvise refuses ranges not aligned to this many pages
  bool madvise_last_fails = false;
  size_t madvise_fail_from_page = SIZE_MAX;  // ranges ending past this page fail with EINVAL
  bool munlock_fails = false;
};
// The fakes are plain functions without a context argument, so they reach their state through this
// pointer. It is null outside a ScriptedSystem's lifetime, and a fake called then would
// dereference null.
Script* script = nullptr;

// The subtraction is done on integers because a heap block's address lies outside the scripted
// area; the page number is then meaningless, though still well defined. Both divisions round down,
// so the text does not show a part of a page.
std::string Describe(const char* name, const void* address, size_t length) {
  const size_t first =
      reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(script->base);
  return std::string(name) + " " + std::to_string(first / script->page) + " " +
         std::to_string(length / script->page);
}

// The call is recorded before its outcome is decided, so expected lists contain failed attempts
// too. Failed calls also advance the index, which starts at 0; a script value of -1 therefore
// matches no call.
int FakeMlock(const void* address, size_t length) {
  script->calls.push_back(Describe("mlock", address, length));
  const int index = script->mlock_count++;
  if (length / script->page > script->mlock_fail_above_pages ||
      index == script->mlock_fail_at_call) {
    errno = script->mlock_errno;
    return -1;
  }
  return 0;
}
int FakeMunlock(const void* address, size_t length) {
  script->calls.push_back(Describe("munlock", address, length));
  if (script->munlock_fails) {
    errno = EPERM;
    return -1;
  }
  return 0;
}
// With a unit of 4 pages, a request for page 1 alone and one for pages 2 and 3 are refused because
// they start off a multiple of 4, while pages 4 to 7 are accepted. Other advice fails without
// being recorded.
int FakeMadvise(void* address, size_t length, int advice) {
  if (advice != MADV_DONTNEED) return -1;
  script->calls.push_back(Describe("madvise", address, length));
  const size_t first =
      reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(script->base);
  const size_t unit = script->madvise_unit_pages * script->page;
  if (first % unit != 0 || length % unit != 0 ||
      (first + length) / script->page > script->madvise_fail_from_page) {
    errno = EINVAL;
    return -1;
  }
  return 0;
}
// Nothing is really unmapped, so the area stays usable after a block has "unmapped" it, and the
// ScriptedSystem can unmap it once at its end.
int FakeMunmap(void* address, size_t length) {
  script->calls.push_back(Describe("munmap", address, length));
  return 0;
}
int FakeSchedYield() {
  script->calls.push_back("yield");
  return 0;
}

// Installs the scripted system for the fixture's lifetime; the area is real but never touched
// by the fakes.
class ScriptedSystem {
 public:
  // The real page size must be stored before bytes() is used, since bytes() multiplies by it. The
  // script is in place before the fakes are installed, so no fake can run without it.
  explicit ScriptedSystem(size_t pages) : pages_(pages) {
    script_.page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    area_ = static_cast<char*>(mmap(nullptr, bytes(), PROT_READ | PROT_WRITE,
                                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    REQUIRE(area_ != MAP_FAILED);
    script_.base = area_;
    script = &script_;
    previous_ = memblock_internal::SetSystemCalls(
        {&FakeMlock, &FakeMunlock, &FakeMadvise, &FakeMunmap, &FakeSchedYield});
  }
  // The previous calls are restored before the script pointer is cleared. The munmap here is the
  // real one, called directly, and so leaves no record.
  ~ScriptedSystem() {
    memblock_internal::SetSystemCalls(previous_);
    script = nullptr;
    munmap(area_, bytes());
  }
  size_t bytes() const { return pages_ * script_.page; }
  char* area() { return area_; }
  Script& script_state() { return script_; }

 private:
  size_t pages_;
  char* area_;
  Script script_;
  memblock_internal::SystemCalls previous_;
};

TEST_CASE("DiscardPrefix shrinks the window from the front and refuses to pass its end") {
  char bytes[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
  NoCleanupMemBlock block(bytes, sizeof(bytes));
  block.DiscardPrefix(3);
  EXPECT_EQ(block.data(), bytes + 3);
  EXPECT_EQ(block.length(), 5u);
  EXPECT_EQ(block.base(), bytes);
  EXPECT_EQ(block.size(), 8u);
  // Discarding exactly the remaining five bytes is allowed: the window becomes empty and data()
  // points one past the last byte.
  block.DiscardPrefix(5);
  EXPECT_EQ(block.length(), 0u);
  EXPECT_EQ(block.data(), bytes + 8);

  // The failing check ends the process, hence the child. The first call empties the four-byte
  // window, so the second asks for 1 byte of 0.
  const testing::ChildResult child = testing::RunInChild([] {
    char more[4] = {};
    NoCleanupMemBlock b(more, sizeof(more));
    b.DiscardPrefix(4);
    b.DiscardPrefix(1);
  });
  EXPECT(child.Aborted());
  EXPECT_NE(child.output.find("Check failed: n <= length()"), std::string::npos);
}

// Each row gives the area, the request and the scripted failure, then the calls, result and locked
// size they must lead to.
TEST_CASE("MLockGeneral locks in chunks and backs off on ENOMEM in best-effort mode") {
  struct Case {
    const char* name;
    size_t pages;
    bool best_effort;
    size_t chunk_pages;
    size_t chunk_extra_bytes;
    int64_t max_pages;   // -1: the whole area; -2: one byte short of a page
    size_t fail_above_pages;
    int fail_errno;
    int fail_at_call;
    Calls expected;
    bool result;
    size_t locked_pages;
  };
  // Back-off takes 90 % of the last attempt and rounds up to whole pages: 81 gives 72.9, so 73,
  // and 73 gives 65.7, so 66. With a limit of 50 pages, 54 still fails and 49 succeeds; that size
  // is kept for the next chunk, and 49 + 49 leaves 2 pages for the last call.
  const Case cases[] = {
      {"below one page", 100, false, 0, 0, -2, SIZE_MAX, 0, -1, {}, true, 0},
      {"whole area in one call", 100, false, 0, 0, -1, SIZE_MAX, 0, -1, {"mlock 0 100"}, true, 100},
      {"chunks of ten pages, then the rest",
       25, false, 10, 0, -1, SIZE_MAX, 0, -1, {"mlock 0 10", "mlock 10 10", "mlock 20 5"}, true,
       25},
      {"a one-byte chunk is one page",
       3, false, 0, 1, -1, SIZE_MAX, 0, -1, {"mlock 0 1", "mlock 1 1", "mlock 2 1"}, true, 3},
      {"maximum below the size", 100, false, 0, 0, 40, SIZE_MAX, 0, -1, {"mlock 0 40"}, true, 40},
      {"ENOMEM outside best effort", 100, false, 0, 0, -1, 0, ENOMEM, -1, {"mlock 0 100"}, false,
       0},
      {"ENOMEM every time: nine reductions",
       100, true, 0, 0, -1, 0, ENOMEM, -1,
       {"mlock 0 100", "mlock 0 90", "mlock 0 81", "mlock 0 73", "mlock 0 66", "mlock 0 60",
        "mlock 0 54", "mlock 0 49", "mlock 0 45", "mlock 0 41"},
       false, 0},
      {"ENOMEM every time: stops below ten pages",
       12, true, 0, 0, -1, 0, ENOMEM, -1, {"mlock 0 12", "mlock 0 11", "mlock 0 10", "mlock 0 9"},
       false, 0},
      {"ENOMEM above 50 pages: partial chunks lock it all",
       100, true, 0, 0, -1, 50, ENOMEM, -1,
       {"mlock 0 100", "mlock 0 90", "mlock 0 81", "mlock 0 73", "mlock 0 66", "mlock 0 60",
        "mlock 0 54", "mlock 0 49", "mlock 49 49", "mlock 98 2"},
       true, 100},
      {"another error unlocks what was locked",
       30, true, 10, 0, -1, SIZE_MAX, EPERM, 1, {"mlock 0 10", "mlock 10 10", "munlock 0 10"},
       false, 0},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    ScriptedSystem system(c.pages);
    Script& s = system.script_state();
    s.mlock_fail_above_pages = c.fail_above_pages;
    s.mlock_errno = c.fail_errno;
    s.mlock_fail_at_call = c.fail_at_call;
    const size_t chunk = c.chunk_pages * s.page + c.chunk_extra_bytes;
    // The one-byte-short maximum, 4095 with 4096-byte pages, holds no whole page: no call is made,
    // yet the result is true with nothing locked.
    const int64_t max_bytes = c.max_pages == -1   ? INT64_MAX
                              : c.max_pages == -2 ? static_cast<int64_t>(s.page) - 1
                                                  : c.max_pages * static_cast<int64_t>(s.page);
    bool result;
    size_t locked;
    {
      // The block is destroyed before the calls are compared, so the lists also show that a locked
      // block of this kind issues no munlock when it goes away. Its locked size has to be read
      // inside this scope.
      NoCleanupMemBlock block(system.area(), system.bytes());
      result = block.MLockGeneral(c.best_effort, chunk, max_bytes);
      locked = block.locked();
    }
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(locked, c.locked_pages * s.page);
    EXPECT_EQ(s.calls, c.expected);
  }
}

TEST_CASE("A failed munlock ends the process naming the area") {
  const testing::ChildResult child = testing::RunInChild([] {
    ScriptedSystem system(4);
    system.script_state().munlock_fails = true;
    NoCleanupMemBlock block(system.area(), system.bytes());
    REQUIRE(block.MLockGeneral(false, 0, INT64_MAX));
    block.MUnlock();
  });
  EXPECT(child.Aborted());
  EXPECT_NE(child.output.find("Check failed: r == 0  Could not unlock memory "),
            std::string::npos);
  // The message carries the size in bytes: 4 pages of 4096 bytes are 16384.
  EXPECT_NE(child.output.find(" 16384 "), std::string::npos);
}

TEST_CASE("Destroying an MMappedMemBlock releases and unmaps as the per-call flags ask") {
  struct Case {
    const char* name;
    uint64_t madvise_pages;
    uint64_t munmap_pages;
    size_t madvise_unit_pages;
    // 0 makes every madvise fail, since any range ends past page 0; SIZE_MAX lets the alignment
    // rule alone decide.
    size_t madvise_fail_from_page;
    Calls expected;
  };
  // Page 1 is tried first to learn the mapping's page size; it succeeds, page 0 follows, and the
  // steps start at page 2. Six steps of 16 pages reach page 98, each followed by a yield, and the
  // last 2 pages go without one. With four-page units the probe succeeds at pages 4 to 7, and a
  // step of 16 mapping pages becomes 64 system pages.
  Calls sixteen_page_chunks = {"madvise 1 1", "madvise 0 1"};
  for (int i = 0; i < 6; ++i) {
    sixteen_page_chunks.push_back("madvise " + std::to_string(2 + 16 * i) + " 16");
    sixteen_page_chunks.push_back("yield");
  }
  sixteen_page_chunks.push_back("madvise 98 2");
  sixteen_page_chunks.push_back("munmap 0 100");
  // The failed release is followed by unmapping in steps: pages 1 and 0, then nine steps of 10
  // pages from page 2 to page 92, and the remaining 8. No yields are expected between them.
  Calls chunked_unmap = {"madvise 0 100", "munmap 1 1", "munmap 0 1"};
  for (int i = 0; i < 9; ++i) {
    chunked_unmap.push_back("munmap " + std::to_string(2 + 10 * i) + " 10");
  }
  chunked_unmap.push_back("munmap 92 8");
  const Case cases[] = {
      {"both flags 0", 0, 0, 1, SIZE_MAX, {"madvise 0 100", "munmap 0 100"}},
      {"16 pages per madvise", 16, 0, 1, SIZE_MAX, sixteen_page_chunks},
      {"four-page mapping pages found by probing",
       16, 0, 4, SIZE_MAX,
       {"madvise 1 1", "madvise 2 2", "madvise 4 4", "madvise 0 4", "madvise 8 64", "yield",
        "madvise 72 28", "munmap 0 100"}},
      {"incomplete release, unmap flag 0", 0, 0, 1, 0, {"madvise 0 100", "munmap 0 100"}},
      {"incomplete release, 10 pages per munmap", 0, 10, 1, 0, chunked_unmap},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    core::SetFlag(&FLAGS_mmappedmemblock_madvdontneed_pages_per_call, c.madvise_pages);
    core::SetFlag(&FLAGS_mmappedmemblock_munmap_pages_per_call, c.munmap_pages);
    ScriptedSystem system(100);
    system.script_state().madvise_unit_pages = c.madvise_unit_pages;
    system.script_state().madvise_fail_from_page = c.madvise_fail_from_page;
    // The destructor is what is being tested, so the block is deleted at once and its calls are
    // read while the system still exists.
    delete new MMappedMemBlock(system.area(), system.bytes());
    EXPECT_EQ(system.script_state().calls, c.expected);
  }
  // The flags are process-wide; left at the last row's values, they would change the calls that
  // later tests in this process expect.
  core::SetFlag(&FLAGS_mmappedmemblock_madvdontneed_pages_per_call, uint64_t{0});
  core::SetFlag(&FLAGS_mmappedmemblock_munmap_pages_per_call, uint64_t{0});
}

TEST_CASE("Destroying an MMappedMemBlock with the real system calls unmaps the area") {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t bytes = 100 * page;
  for (uint64_t pages_per_call : {uint64_t{0}, uint64_t{16}}) {
    CAPTURE(pages_per_call);
    core::SetFlag(&FLAGS_mmappedmemblock_madvdontneed_pages_per_call, pages_per_call);
    core::SetFlag(&FLAGS_mmappedmemblock_munmap_pages_per_call, pages_per_call);
    void* area = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    REQUIRE(area != MAP_FAILED);
    // Writing to every page makes the kernel back it with memory, so there is something to
    // release.
    memset(area, 7, bytes);
    delete new MMappedMemBlock(area, bytes);
    unsigned char resident[100];
    errno = 0;
    // mincore fails with ENOMEM when the range contains unmapped memory. errno is cleared first so
    // that an older value cannot satisfy the check below.
    EXPECT_EQ(mincore(area, bytes, resident), -1);
    EXPECT_EQ(errno, ENOMEM);  // no longer mapped
  }
  core::SetFlag(&FLAGS_mmappedmemblock_madvdontneed_pages_per_call, uint64_t{0});
  core::SetFlag(&FLAGS_mmappedmemblock_munmap_pages_per_call, uint64_t{0});
}

// The mapped and the no-clean-up block share one area, which works because the fake munmap leaves
// it in place.
TEST_CASE("Each kind of memory block gives back its memory its own way") {
  ScriptedSystem system(4);
  const size_t page = system.script_state().page;
  struct Kind {
    const char* name;
    MemBlock* block;
    Calls expected;
  };
  char* newed = new char[2 * page];
  auto* text = new std::string(3 * page, 'x');
  // The string block's base is inside the string; its calls are described against the area.
  const Kind kinds[] = {
      {"newed", new NewedMemBlock(newed, 2 * page), {}},
      {"string", new StringDataMemBlock(text), {}},
      {"mapped", new MMappedMemBlock(system.area(), system.bytes()),
       {"mlock 0 4", "madvise 0 4", "munmap 0 4"}},
      {"no clean-up", new NoCleanupMemBlock(system.area(), system.bytes()), {"mlock 0 4"}},
  };
  for (const Kind& k : kinds) {
    CAPTURE(k.name);
    system.script_state().calls.clear();
    // Lock only blocks whose base the script can describe; the others check the unlock count.
    const bool in_area = k.block->base() == system.area();
    // The cost is the area plus 48 bytes for every kind; a two-page buffer with 4096-byte pages
    // reports 8192 + 48 = 8240.
    const std::pair<uint32_t, size_t> stats = k.block->GetStats();
    EXPECT_EQ(stats.first, 0xffffffffu);
    EXPECT_EQ(stats.second, k.block->size() + 48);
    REQUIRE(k.block->MLockGeneral(false, 0, INT64_MAX));
    EXPECT_EQ(k.block->locked(), k.block->size());
    // This counts all calls recorded so far for this block, which come from locking it; deletion
    // must add exactly one more.
    const size_t munlocks_before = system.script_state().calls.size();
    delete k.block;
    if (in_area) {
      EXPECT_EQ(system.script_state().calls, k.expected);
    } else {
      // Owned heap memory is unlocked once, then freed (the sanitizer sees a wrong free or a leak).
      REQUIRE_EQ(system.script_state().calls.size(), munlocks_before + 1);
      // Only the name is compared, because the page number of a heap address differs from run to
      // run.
      EXPECT_EQ(system.script_state().calls.back().rfind("munlock ", 0), 0u);
    }
  }
  // The area behind the no-clean-up block is still there.
  system.area()[0] = 'z';
  EXPECT_EQ(system.area()[0], 'z');
}

}  // namespace
}  // namespace strings
