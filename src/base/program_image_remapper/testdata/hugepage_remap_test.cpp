// A program whose own text and data are big enough to move onto huge pages: a block of more than
// 4 MiB of tiny functions (one every 64 KiB, each returning its index) and a writable array of
// more than 4 MiB. Each test remaps the image in a forked child; where the kernel refuses a way
// the fallback is what runs, so neither root nor configured huge pages are needed.
//
// Kept out of the subsystem's test binary (this file's suffix) because of its size.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "base/program_image_remapper/hugepage_data.h"
#include "base/program_image_remapper/hugepage_text.h"
#include "base/program_image_remapper/remap_test_util.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace {

// Both numbers are repeated as literals in the assembly below (80 and 65536) and must change
// together with it. The block takes 80 * 64 KiB = 5 MiB.
constexpr int kFunctions = 80;
constexpr size_t kFunctionStride = 64 << 10;
constexpr size_t kDataWords = (5 << 20) / sizeof(uint64_t);

}  // namespace

// kFunctions functions, kFunctionStride bytes apart: function i returns i.
extern "C" char remap_test_block[];
// The .skip pads each function to exactly 64 KiB, counted from its label 1, so that function i can
// be found by multiplication. The filler byte 0xcc is the x86 breakpoint instruction: a jump that
// lands between functions traps instead of running on into the next one.
asm(R"(
  .pushsection .text
  .p2align 4
  .globl remap_test_block
remap_test_block:
  .set remap_test_index, 0
  .rept 80
1:
  movl $remap_test_index, %eax
  ret
  .skip 65536 - (. - 1b), 0xcc
  .set remap_test_index, remap_test_index + 1
  .endr
  .popsection
)");

// Initialised, so that it lives in the file-backed data segment.
alignas(4096) uint64_t g_remap_test_data[kDataWords] = {1};

namespace {

using remap_test::ChildCheck;
using remap_test::MappingAt;

int CallBlockFunction(int i) {
  auto* fn = reinterpret_cast<int (*)()>(remap_test_block + i * kFunctionStride);
  return fn();
}

std::string ExecutablePath() {
  char path[4096];
  // readlink adds no terminating zero, so one byte is held back for it.
  const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  ChildCheck(n > 0, "readlink");
  path[n] = '\0';
  return path;
}

// The first address inside [p, p + length) on a huge-page boundary.
const void* FirstHugePageIn(const void* p) {
  // Rounding up moves the address by less than 2 MiB. The callers pass places with more than 4 MiB
  // of block or array behind them, so the whole huge page starting at the result still lies
  // inside.
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  return reinterpret_cast<const void*>((a + remap_test::kHugePage - 1) / remap_test::kHugePage *
                                       remap_test::kHugePage);
}

// Writes the AnonHugePages line of the mapping holding `addr` to standard error.
void PrintAnonHugePages(const void* addr) {
  FILE* f = fopen("/proc/self/smaps", "r");
  if (f == nullptr) return;
  const uintptr_t a = reinterpret_cast<uintptr_t>(addr);
  char line[1024];
  bool inside = false;
  while (fgets(line, sizeof(line), f) != nullptr) {
    unsigned long start, end;
    // Only the header line of a mapping starts with two hexadecimal numbers joined by a hyphen.
    // Each header sets inside anew, so the attribute lines that follow count for that mapping
    // alone.
    if (sscanf(line, "%lx-%lx ", &start, &end) == 2 && strchr(line, '-') < strchr(line, ' ')) {
      inside = a >= start && a < end;
    } else if (inside && strncmp(line, "AnonHugePages:", 14) == 0) {
      fprintf(stderr, "mapping at %p: %s", addr, line);
    }
  }
  fclose(f);
}

TEST_CASE("The text moves onto anonymous huge pages while another thread runs it (child)") {
  for (int i = 0; i < kFunctions; ++i) REQUIRE_EQ(CallBlockFunction(i), i);
  // The remapping changes the process for good, so it happens in a child; the checks there report
  // through its output and exit status.
  const testing::ChildResult result = testing::RunInChild([] {
    const std::string exe = ExecutablePath();
    const void* probe = FirstHugePageIn(remap_test_block + kFunctionStride);
    // Without this check the one after the remapping, that the name is no longer the executable's,
    // could pass although nothing had moved.
    ChildCheck(MappingAt(probe).name == exe, "text not file-backed before: " + MappingAt(probe).name);

    std::atomic<bool> stop{false};
    std::atomic<long> rounds{0};
    // Stays at -1 while all calls return their own index; otherwise it holds the latest index that
    // went wrong.
    std::atomic<int> wrong{-1};
    std::thread runner([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        for (int i = 0; i < kFunctions; ++i) {
          if (CallBlockFunction(i) != i) wrong.store(i);
        }
        rounds.fetch_add(1, std::memory_order_relaxed);
      }
    });
    while (rounds.load() == 0) std::this_thread::yield();

    // The wait above makes sure that the other thread is already running inside the block when its
    // pages are exchanged.
    program_image_remapper::HugePageOptions options;
    options.enabled = true;
    program_image_remapper::ReloadElfTextInHugePages(options);

    // Two more rounds are needed to get one that ran entirely after the move. If the count is 10
    // here, round 11 may have begun before the call returned, but round 12 starts only after it.
    const long after = rounds.load();
    while (rounds.load() < after + 2) std::this_thread::yield();
    stop.store(true);
    runner.join();
    ChildCheck(wrong.load() < 0, "a function returned a wrong index: " + std::to_string(wrong.load()));
    for (int i = 0; i < kFunctions; ++i) {
      ChildCheck(CallBlockFunction(i) == i, "function " + std::to_string(i));
    }
    ChildCheck(MappingAt(probe).found && MappingAt(probe).name != exe,
               "text still file-backed: " + MappingAt(probe).name);
    // The new pages must be executable again and must not have been left writable.
    ChildCheck(MappingAt(probe).perms == "r-xp", "permissions " + MappingAt(probe).perms);
    PrintAnonHugePages(probe);
  });
  CAPTURE(result.output);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_NE(result.output.find("to hugepages via approach 2"), std::string::npos);
  MESSAGE(result.output);
}

void FillData() {
  // The multiplier is odd, so all words differ modulo 2^64 and a page copied to the wrong place is
  // noticed. Writing the array also makes its contents differ from the executable's file, so
  // reloading the data from there would be noticed too.
  for (size_t i = 0; i < kDataWords; ++i) g_remap_test_data[i] = i * 0x9e3779b97f4a7c15ull;
}

// The expected words are computed again from the index, so no second copy of the array is needed.
bool DataIntact() {
  for (size_t i = 0; i < kDataWords; ++i) {
    if (g_remap_test_data[i] != i * 0x9e3779b97f4a7c15ull) return false;
  }
  return true;
}

program_image_remapper::HugePageDataOptions DataOptions() {
  program_image_remapper::HugePageDataOptions options;
  options.enabled = true;
  return options;
}

TEST_CASE("A single-threaded process moves its writable data intact (child)") {
  // With such a thread present the data would be left in place, and the checks below would fail
  // for a reason that has nothing to do with the remapping.
  if (remap_test::kRuntimeHasOwnThread) {
    MESSAGE("the runtime's own thread makes every process multi-threaded");
    return;
  }
  const testing::ChildResult result = testing::RunInChild([] {
    const std::string exe = ExecutablePath();
    FillData();
    const void* probe = FirstHugePageIn(g_remap_test_data);
    ChildCheck(MappingAt(probe).name == exe, "data not file-backed before");
    program_image_remapper::RemapDataInHugePages(DataOptions());
    ChildCheck(DataIntact(), "data changed");
    ChildCheck(MappingAt(probe).name != exe, "data still file-backed");
    ChildCheck(MappingAt(probe).perms == "rw-p", "permissions " + MappingAt(probe).perms);
    // If the page had become read-only, this store would kill the child with a signal and the exit
    // status would not be 0.
    g_remap_test_data[kDataWords / 2] = 0;  // still writable
    PrintAnonHugePages(probe);
  });
  CAPTURE(result.output);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_NE(result.output.find("Trying to reload program data into hugepages."), std::string::npos);
  EXPECT_NE(result.output.find("succeeded."), std::string::npos);
  EXPECT_NE(result.output.find("Done reloading program data into hugepages."), std::string::npos);
  MESSAGE(result.output);
}

TEST_CASE("With a second thread the data stays where it is and one warning is logged (child)") {
  const testing::ChildResult result = testing::RunInChild([] {
    const std::string exe = ExecutablePath();
    FillData();
    std::atomic<bool> stop{false};
    // The thread only has to exist during the call. It is stopped and joined afterwards, because
    // destroying a joinable std::thread ends the process.
    std::thread second([&] {
      while (!stop.load()) std::this_thread::yield();
    });
    program_image_remapper::RemapDataInHugePages(DataOptions());
    stop.store(true);
    second.join();
    ChildCheck(DataIntact(), "data changed");
    ChildCheck(MappingAt(FirstHugePageIn(g_remap_test_data)).name == exe, "data moved");
  });
  CAPTURE(result.output);
  EXPECT_EQ(result.exit_status, 0);
  const std::string warning =
      "Not remapping .data into huge pages; there is more than one thread running.";
  const size_t first = result.output.find(warning);
  EXPECT_NE(first, std::string::npos);
  // Searching again from just behind the first match shows that the warning appears only once.
  EXPECT_EQ(result.output.find(warning, first + 1), std::string::npos);
  // No segment may even be tried: the refusal has to come before the first attempt.
  EXPECT_EQ(result.output.find("Segment reload attempt"), std::string::npos);
}

}  // namespace
