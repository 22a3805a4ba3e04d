/*
 * Checks the text the dump functions produce: CollectLine is passed as the writer with a vector of
 * strings as its argument, and the vector is then compared with expected lines. Plain numbers
 * serve as addresses where only the format or the namer's range matters, and real functions where
 * the symbolizer has to find a name. The debug hook and the generated-code namer are process-wide,
 * so a test that registers one sets it back to null afterwards. The large-trace test also records
 * mapping calls, to match the dump's mapping with its release.
 */
#include "core/debugging/internal/examine_stack.h"

#include <sys/types.h>
#include <ucontext.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/base/attributes.h"
#include "core/base/internal/malloc_hook.h"
#include "core/debugging/symbolize.h"
#include "testing/files.h"
#include "testing/test.h"

namespace core {
namespace debugging_internal {
namespace {

using Lines = std::vector<std::string>;

// Copies the text into a string of its own, because a dump formats its lines in a stack buffer
// that does not outlive the call.
void CollectLine(const char* line, void* arg) { static_cast<Lines*>(arg)->emplace_back(line); }

// The expected address column: the address right-aligned in 18 characters.
std::string Column(const void* p) {
  // Large enough for the longest result: "0x", 16 digits and the NUL take 19 bytes.
  char hex[32];
  std::snprintf(hex, sizeof(hex), "0x%lx",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)));
  const std::string text = hex;
  // The text has at most 18 characters, so the subtraction cannot wrap. 0xabc gives "0xabc", 5
  // characters, behind 13 spaces.
  return std::string(18 - text.size(), ' ') + text;
}

void* At(uintptr_t address) { return reinterpret_cast<void*>(address); }

// Only the address is used; no test calls it. The body must be longer than one byte, because one
// test looks up the address one past its start.
CORE_ATTRIBUTE_NOINLINE int NamedFunction() {
  asm volatile("");
  return 3;
}
const char kNamedFunction[] = "core::debugging_internal::(anonymous namespace)::NamedFunction()";

TEST_CASE("Unsymbolized dumps of a collected trace match the line formats") {
  void* const stack[] = {At(0xabc), At(0x7f0000001000)};
  const int sizes[] = {0, 48};
  Lines lines;
  // The size column is 11 characters wide either way: two spaces and "(unknown)" for the size 0,
  // nine spaces and two digits for 48.
  DumpPCAndFrameSizesAndStackTrace(At(0x1234), stack, sizes, 2, 5, false, CollectLine, &lines);
  const Lines expected = {
      "PC: @             0x1234  (unknown)\n",
      "    @              0xabc  (unknown)\n",
      "    @     0x7f0000001000         48\n",
      "    @ ... and at least 5 more frames\n",
  };
  EXPECT_EQ(lines, expected);

  // No program counter and no dropped frames: frame lines only.
  lines.clear();
  DumpPCAndFrameSizesAndStackTrace(nullptr, stack, sizes, 2, 0, false, CollectLine, &lines);
  // Dropping the first and the last expected line leaves just the two frame lines.
  EXPECT_EQ(lines, Lines(expected.begin() + 1, expected.end() - 1));
}

TEST_CASE("Symbolized dumps name the PC itself and return addresses one byte before") {
  InitializeSymbolizer(nullptr);
  char* const fn = reinterpret_cast<char*>(&NamedFunction);
  // fn + 1 as a return address names fn; fn itself as a return address names whatever lies
  // before fn; an address in no file is unknown.
  void* const stack[] = {fn + 1, fn, At(0x20)};
  const int sizes[] = {32, 0, 0};
  Lines lines;
  // The PC is looked up as it stands, while each frame is looked up one byte lower, so the same fn
  // is named in the PC line and not in the second frame line.
  DumpPCAndFrameSizesAndStackTrace(fn, stack, sizes, 3, 0, true, CollectLine, &lines);
  REQUIRE_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "PC: @ " + Column(fn) + "  (unknown)  " + kNamedFunction + "\n");
  EXPECT_EQ(lines[1], "    @ " + Column(fn + 1) + "         32  " + kNamedFunction + "\n");
  // Which code lies before fn depends on how the program was linked, so only the absence of fn's
  // name is checked.
  EXPECT_EQ(lines[2].find(kNamedFunction), std::string::npos);
  // The first "(unknown)" is the size 0, the second the missing name.
  EXPECT_EQ(lines[3], "    @ " + Column(At(0x20)) + "  (unknown)  (unknown)\n");
}

// Names [0x5000, 0x5100) "generated stub" and nothing else.
bool NameTestCode(const void* pc, char* out, int out_size) {
  const auto address = reinterpret_cast<uintptr_t>(pc);
  // The range is half-open: 0x50ff is named, 0x5100 is not. The test below asks for both.
  if (address < 0x5000 || address >= 0x5100) return false;
  std::snprintf(out, static_cast<size_t>(out_size), "generated stub");
  return true;
}

TEST_CASE("Frames in no file are named by the registered generated-code namer, files first") {
  InitializeSymbolizer(nullptr);
  char* const fn = reinterpret_cast<char*>(&NamedFunction);
  // 0x5000 as a return address is named after 0x4fff, which the namer does not know.
  void* const stack[] = {At(0x5010), At(0x5000), At(0x5001), fn + 1};
  const int sizes[] = {16, 0, 0, 0};
  RegisterGeneratedCodeNamer(&NameTestCode);
  Lines lines;
  // 0x5000 appears twice with different results: as the PC it is looked up unchanged and named, as
  // a frame it becomes 0x4fff and is unknown. 0x5001 becomes 0x5000 and is named again.
  DumpPCAndFrameSizesAndStackTrace(At(0x5000), stack, sizes, 4, 0, true, CollectLine, &lines);
  char name[64];
  const bool named = SymbolizeOrNameGeneratedCode(At(0x50ff), name, sizeof name);
  const bool outside = SymbolizeOrNameGeneratedCode(At(0x5100), name, sizeof name);
  // The results are kept in variables so that the namer is gone before anything is checked. The
  // look-up after this line shows that null really removes it.
  RegisterGeneratedCodeNamer(nullptr);
  const bool unregistered = SymbolizeOrNameGeneratedCode(At(0x5010), name, sizeof name);
  const Lines expected = {
      "PC: @ " + Column(At(0x5000)) + "  (unknown)  generated stub\n",
      "    @ " + Column(At(0x5010)) + "         16  generated stub\n",
      "    @ " + Column(At(0x5000)) + "  (unknown)  (unknown)\n",
      "    @ " + Column(At(0x5001)) + "  (unknown)  generated stub\n",
      "    @ " + Column(fn + 1) + "  (unknown)  " + kNamedFunction + "\n",
  };
  EXPECT_EQ(lines, expected);
  EXPECT(named);
  EXPECT_FALSE(outside);
  EXPECT_FALSE(unregistered);
}

TEST_CASE("Code the namer knows is named without the mappings read again") {
  InitializeSymbolizer(nullptr);
  char name[64];
  // The first look-up reads the mappings.
  REQUIRE(SymbolizeOrNameGeneratedCode(reinterpret_cast<char*>(&NamedFunction) + 1, name,
                                       sizeof name));
  RegisterGeneratedCodeNamer(&NameTestCode);
  constexpr int kLookups = 200;
  // Taken after the first look-up, so the reads which that one needed are not counted.
  const long before = testing::ReadSystemCalls();
  int named = 0;
  for (int i = 0; i < kLookups; ++i) {
    // With 200 look-ups the addresses run from 0x5000 to 0x50c7. The remainder keeps them inside
    // the named range if kLookups grows past 256.
    named += SymbolizeOrNameGeneratedCode(At(0x5000 + i % 0x100), name, sizeof name) ? 1 : 0;
  }
  const long reads = testing::ReadSystemCalls() - before;
  RegisterGeneratedCodeNamer(nullptr);
  EXPECT_EQ(named, kLookups);
  EXPECT_EQ(std::string(name), "generated stub");
  // Every look-up read the maps file (some read calls each) when a miss in the files came first.
  CAPTURE(reads);
  // The limit is 50 reads for 200 look-ups: room for a few unrelated ones, but exceeded as soon as
  // each look-up costs even one.
  EXPECT_LT(reads, kLookups / 4);
}

DebugStackTraceHook const kNoHook = nullptr;
int hook_calls = 0;

// Writes through the writer it is given, so its line lands in the same vector, behind the frame
// lines.
void TestHook(void* const[], int depth, OutputWriter* writer, void* writer_arg) {
  ++hook_calls;
  const std::string line = "hook depth " + std::to_string(depth) + "\n";
  writer(line.c_str(), writer_arg);
}

// Must keep a frame of its own while DumpStackTrace runs, since the tests expect it as the first
// frame. The attributes prevent inlining and a tail call, and the asm leaves something to do after
// the call.
CORE_ATTRIBUTE_NOINLINE CORE_ATTRIBUTE_NO_TAIL_CALL void DumpCaller(int skip, int max_frames,
                                                                    bool symbolize,
                                                                    Lines* lines) {
  DumpStackTrace(skip, max_frames, symbolize, CollectLine, lines);
  asm volatile("");
}
// The symbolizer's names carry no parameter types, hence "()" for a function with four parameters.
const char kDumpCaller[] =
    "core::debugging_internal::(anonymous namespace)::DumpCaller()";

TEST_CASE("DumpStackTrace starts at its caller, then runs the debug hook") {
  InitializeSymbolizer(nullptr);
  Lines lines;
  DumpCaller(0, 1, true, &lines);
  REQUIRE_EQ(lines.size(), 1u);
  const std::string suffix = std::string("  ") + kDumpCaller + "\n";
  EXPECT_EQ(lines[0].substr(0, 6), "    @ ");
  // Lines of DumpStackTrace have no size column: the name follows the 6 characters of "    @ " and
  // the 18 of the address directly.
  EXPECT_EQ(lines[0].size(), 6 + 18 + suffix.size());
  EXPECT_EQ(lines[0].substr(6 + 18), suffix);

  lines.clear();
  DumpCaller(0, 1, false, &lines);
  REQUIRE_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].size(), 6u + 18u + 1u);  // "    @ ", address, "\n"

  RegisterDebugStackTraceHook(TestHook);
  EXPECT((GetDebugStackTraceHook() == TestHook));
  lines.clear();
  DumpCaller(0, 3, false, &lines);
  // Three frame lines, the maximum asked for, and the hook's line.
  REQUIRE_EQ(lines.size(), 4u);
  EXPECT_EQ(lines.back(), "hook depth 3\n");
  // Even with no frame at all.
  lines.clear();
  // Skipping far more frames than the stack holds leaves none to print, yet the hook still runs,
  // with depth 0.
  DumpCaller(100000, 3, false, &lines);
  EXPECT_EQ(lines, Lines{"hook depth 0\n"});
  // The dump of a collected trace leaves the hook to its caller.
  hook_calls = 0;
  void* const stack[] = {At(0x10)};
  // TestHook is still registered here, so a count of 0 shows that this function does not call it.
  // The null sizes are allowed and mean unknown.
  DumpPCAndFrameSizesAndStackTrace(nullptr, stack, nullptr, 1, 0, false, CollectLine, &lines);
  EXPECT_EQ(hook_calls, 0);
  RegisterDebugStackTraceHook(kNoHook);
  EXPECT((GetDebugStackTraceHook() == nullptr));
}

// Every mapping and unmapping while the hooks are installed: the allocator may map memory of its
// own meanwhile (for the collected lines, or on another thread).
struct MappingRecord {
  const void* start = nullptr;
  size_t size = 0;
};
constexpr int kMaxMappingRecords = 64;
MappingRecord mapped_records[kMaxMappingRecords];
MappingRecord unmapped_records[kMaxMappingRecords];
// Counts every call, also those beyond the arrays. Atomic because another thread may map memory at
// the same time; fetch_add gives each call its own slot.
std::atomic<int> mapped_count{0};
std::atomic<int> unmapped_count{0};

// Runs inside a mapping call, possibly one made by the allocator, so it stores into a fixed array
// and allocates nothing.
void RecordMmap(const void* result, const void*, size_t size, int, int, int, off_t) {
  const int i = mapped_count.fetch_add(1);
  if (i < kMaxMappingRecords) mapped_records[i] = {result, size};
}
void RecordMunmap(const void* start, size_t size, int) {
  const int i = unmapped_count.fetch_add(1);
  if (i < kMaxMappingRecords) unmapped_records[i] = {start, size};
}

// The asm after the recursive call keeps every level on the stack as a separate frame instead of
// letting the recursion become a loop.
CORE_ATTRIBUTE_NOINLINE CORE_ATTRIBUTE_NO_TAIL_CALL void Recurse(int levels, Lines* lines) {
  if (levels == 0) {
    DumpStackTrace(0, 200, false, CollectLine, lines);
  } else {
    Recurse(levels - 1, lines);
  }
  asm volatile("");
}

TEST_CASE("DumpStackTrace of more than 64 frames uses a mapping it releases") {
  using base_internal::MallocHook;
  mapped_count = 0;
  unmapped_count = 0;
  REQUIRE(MallocHook::AddMmapHook(RecordMmap));
  REQUIRE(MallocHook::AddMunmapHook(RecordMunmap));
  Lines lines;
  // Levels 100 down to 0 make 101 frames, well past 64 and still below the limit of 200 that
  // Recurse passes.
  Recurse(100, &lines);
  MallocHook::RemoveMmapHook(RecordMmap);
  MallocHook::RemoveMunmapHook(RecordMunmap);

  EXPECT_GT(lines.size(), 100u);
  EXPECT_LE(lines.size(), 200u);
  // The dump mapped room for 200 frames and released exactly that mapping.
  const int mapped = std::min(mapped_count.load(), kMaxMappingRecords);
  const int unmapped = std::min(unmapped_count.load(), kMaxMappingRecords);
  const MappingRecord* frames_mapping = nullptr;
  for (int i = 0; i < mapped; ++i) {
    // The size identifies the dump's mapping among others: 200 pointers of 8 bytes are 1600 bytes,
    // not a whole number of pages.
    if (mapped_records[i].size == 200 * sizeof(void*)) frames_mapping = &mapped_records[i];
  }
  REQUIRE(frames_mapping != nullptr);
  EXPECT(frames_mapping->start != nullptr);
  int released = 0;
  for (int i = 0; i < unmapped; ++i) {
    // Start and size must both match, so that a partial release, or the release of another
    // mapping, does not count.
    if (unmapped_records[i].start == frames_mapping->start &&
        unmapped_records[i].size == frames_mapping->size) {
      ++released;
    }
  }
  EXPECT_EQ(released, 1);
}

TEST_CASE("GetProgramCounter reads the interrupted instruction pointer") {
  EXPECT((GetProgramCounter(nullptr) == nullptr));
  ucontext_t context = {};
  // REG_RIP is the index of the instruction pointer among the saved registers on x86-64.
  context.uc_mcontext.gregs[REG_RIP] = 0x1234;
  EXPECT((GetProgramCounter(&context) == At(0x1234)));
}

}  // namespace
}  // namespace debugging_internal
}  // namespace core
