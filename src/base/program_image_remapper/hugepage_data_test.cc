/*
 * Checks the pieces that moving writable data relies on: cutting mapped ranges out of intervals,
 * filling the holes around a segment, counting threads and reading the start-up hints. The
 * interval arithmetic runs in the test process; the rest runs in child processes, because it
 * changes mappings, flags or the environment. Conditions inside a child go through ChildCheck, and
 * the parent then judges the exit status and, for the stale list, the logged text too. Both
 * hole-filling tests start from the segment that MakePaddedSegment lays out.
 */
#include "base/program_image_remapper/hugepage_data.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/commandlineflags.h"
#include "base/mlock_flags.h"
#include "base/proc_maps.h"
#include "base/program_image_remapper/remap_test_util.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace {

using program_image_remapper::internal::DataInterval;
using program_image_remapper::internal::IsSingleThreaded;
using program_image_remapper::internal::MapUnmappedMemory;
using program_image_remapper::internal::SubtractSections;
using remap_test::ChildCheck;
using remap_test::kHugePage;
using remap_test::MappingAt;

TEST_CASE("SubtractSections keeps the parts outside the mappings, offsets following") {
  struct Case {
    std::string what;
    std::vector<DataInterval> intervals;
    // Start to end of each mapped range; the end is exclusive, as in DataInterval.
    std::map<uint64_t, uint64_t> mapped;
    std::vector<DataInterval> expected;
  };
  // A surviving piece keeps its distance from the old start: in the second row the piece at 0x4000
  // lies 0x3000 past 0x1000, so its offset is 0x100 + 0x3000 = 0x3100. In the "outside" row the
  // mappings only touch the interval at 0x1000 and 0x2000, which must neither trim nor split it.
  const Case cases[] = {
      {"nothing mapped", {{0x1000, 0x9000, 0x100}}, {}, {{0x1000, 0x9000, 0x100}}},
      {"a hole in the middle", {{0x1000, 0x9000, 0x100}}, {{0x3000, 0x4000}},
       {{0x1000, 0x3000, 0x100}, {0x4000, 0x9000, 0x3100}}},
      {"covering the start", {{0x1000, 0x9000, 0x100}}, {{0x0, 0x2000}},
       {{0x2000, 0x9000, 0x1100}}},
      {"covering the end", {{0x1000, 0x9000, 0x100}}, {{0x8000, 0xa000}},
       {{0x1000, 0x8000, 0x100}}},
      {"covering everything", {{0x1000, 0x9000, 0x100}}, {{0x0, 0xa000}}, {}},
      {"outside", {{0x1000, 0x2000, 0}}, {{0x0, 0x1000}, {0x2000, 0x3000}},
       {{0x1000, 0x2000, 0}}},
      {"two intervals, two mappings", {{0x1000, 0x4000, 0}, {0x6000, 0x9000, 0x5000}},
       {{0x2000, 0x3000}, {0x7000, 0x8000}},
       {{0x1000, 0x2000, 0}, {0x3000, 0x4000, 0x2000}, {0x6000, 0x7000, 0x5000},
        {0x8000, 0x9000, 0x7000}}},
  };
  for (const Case& c : cases) {
    CAPTURE(c.what);
    EXPECT_EQ(SubtractSections(c.intervals, c.mapped), c.expected);
  }
}

// Layout of a writable segment that starts and ends one small page inside a huge page, with
// holes in those pages: [B + 4 KiB, B + 2 MiB - 4 KiB) mapped read-write and filled.
struct PaddedSegment {
  char* base;
  size_t small_page;
};

// Reserves two huge pages and opens up only the first. The second keeps the reservation's own
// permissions, which the padding test later uses as the mapping that must make a call fail.
PaddedSegment MakePaddedSegment() {
  PaddedSegment s;
  s.small_page = sysconf(_SC_PAGESIZE);
  s.base = remap_test::ReserveAligned(2 * kHugePage);
  ChildCheck(munmap(s.base, kHugePage) == 0, "unmap");
  char* from = s.base + s.small_page;
  // With 4 KiB small pages and a 2 MiB huge page this is 2097152 - 8192 = 2088960 bytes, leaving
  // one unmapped page at each end.
  const size_t length = kHugePage - 2 * s.small_page;
  ChildCheck(mmap(from, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
                  -1, 0) == from,
             "map segment");
  // The pattern counts from the segment's first byte, not from base, so later checks must start at
  // base + small_page.
  for (size_t i = 0; i < length; ++i) from[i] = static_cast<char>(remap_test::PatternByte(i));
  return s;
}

TEST_CASE("MapUnmappedMemory pads a segment out to its huge page (child)") {
  const testing::ChildResult result = testing::RunInChild([] {
    const PaddedSegment s = MakePaddedSegment();
    const uint64_t b = reinterpret_cast<uint64_t>(s.base);
    const int rw = PROT_READ | PROT_WRITE;
    // An empty range has no hole to fill and counts as success.
    ChildCheck(MapUnmappedMemory(b, b, rw), "empty range");
    ChildCheck(MapUnmappedMemory(b, b + s.small_page, rw), "head");
    ChildCheck(MapUnmappedMemory(b + kHugePage - s.small_page, b + kHugePage, rw), "tail");
    // Walks the whole huge page in small steps, so the two filled holes and the original segment
    // must all show the same private read-write protection.
    for (uint64_t a = b; a < b + kHugePage; a += s.small_page) {
      ChildCheck(MappingAt(reinterpret_cast<void*>(a)).perms == "rw-p", "padded page");
    }
    // Padding may only add pages around the segment; a mapping placed over it would have replaced
    // these bytes with zeros.
    ChildCheck(remap_test::HasPattern(s.base + s.small_page, kHugePage - 2 * s.small_page),
               "segment contents");
    // Padding over a range that holds a mapping of other permissions fails.
    ChildCheck(!MapUnmappedMemory(b, b + kHugePage + s.small_page, rw), "other permissions");
  });
  CAPTURE(result.output);
  EXPECT_EQ(result.exit_status, 0);
}

TEST_CASE("MapUnmappedMemory never maps over memory that a stale mapping list shows as a hole") {
  const testing::ChildResult result = testing::RunInChild([] {
    const PaddedSegment s = MakePaddedSegment();
    const uint64_t b = reinterpret_cast<uint64_t>(s.base);
    // The head page is mapped and written after the list below was taken.
    ChildCheck(mmap(s.base, s.small_page, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == s.base,
               "map head");
    // A marker that a fresh anonymous page, which starts as zeros, could not show.
    s.base[0] = 42;
    remap_test::TempDir root;
    const std::string pid = std::to_string(getpid());
    // The main thread's task id equals the process id, hence the same number twice.
    const std::string dir = root.path() + "/proc/" + pid + "/task/" + pid;
    ChildCheck(system(("mkdir -p " + dir).c_str()) == 0, "mkdir");
    char line[128];
    // Lists only the original segment, so the page at b looks like a hole although it is mapped.
    snprintf(line, sizeof(line), "%lx-%lx rw-p 00000000 00:00 0\n",
             static_cast<unsigned long>(b + s.small_page),
             static_cast<unsigned long>(b + kHugePage - s.small_page));
    root.Write("proc/" + pid + "/task/" + pid + "/maps", line);
    core::SetFlag(&FLAGS_procfs_prefix, root.path());
    // The range stops where the listed segment ends, which leaves the head page as the only
    // apparent hole.
    const bool mapped = MapUnmappedMemory(b, b + kHugePage - s.small_page, PROT_READ | PROT_WRITE);
    core::SetFlag(&FLAGS_procfs_prefix, std::string());
    ChildCheck(!mapped, "reported success");
    ChildCheck(s.base[0] == 42, "live page replaced");
  });
  CAPTURE(result.output);
  EXPECT_EQ(result.exit_status, 0);
  // Shows that the call failed while trying to map the hole, not earlier on the list or its
  // permissions.
  EXPECT_NE(result.output.find("Failed to create map at"), std::string::npos);
}

TEST_CASE("IsSingleThreaded counts the threads of the process (child)") {
  if (remap_test::kRuntimeHasOwnThread) {
    MESSAGE("the runtime's own thread makes every process multi-threaded");
    return;
  }
  const testing::ChildResult result = testing::RunInChild([] {
    ChildCheck(IsSingleThreaded(), "one thread");
    // The main thread is still alive, waiting in join or on its way there, so two threads exist
    // during this check.
    std::thread second([] { ChildCheck(!IsSingleThreaded(), "two threads"); });
    second.join();
    // A joined thread's task can stay listed for a moment after it ended.
    for (int i = 0; i < 5000 && !IsSingleThreaded(); ++i) usleep(1000);
    // The loop above waits at most 5000 times 1 ms, about five seconds, before this check decides.
    ChildCheck(IsSingleThreaded(), "one thread again");
  });
  CAPTURE(result.output);
  EXPECT_EQ(result.exit_status, 0);
}

TEST_CASE("The automatic hints turn the huge-page flags on (child)") {
  struct Case {
    std::string what;
    const char* text_hint;  // null: unset
    const char* data_hint;
    const char* mlock_style;
    const char* argument;  // a command-line flag, or null
    bool text;
    bool data;
  };
  // The two hints act separately: giving one flag on the command line stops only that flag's hint,
  // and the mlock style "executable-hot" turns on text but not data.
  const Case cases[] = {
      {"no hints", nullptr, nullptr, "", nullptr, false, false},
      {"hints true", "true", "1", "", nullptr, true, true},
      {"hints false", "false", "no", "executable", nullptr, false, false},
      {"unparsable hints", "maybe", "maybe", "all", nullptr, false, false},
      {"mlock style without hint", nullptr, nullptr, "executable-hot", nullptr, true, false},
      {"mlock style none", nullptr, nullptr, "none", nullptr, false, false},
      {"mlock style startup", nullptr, nullptr, "startup", nullptr, false, false},
      {"text flag on the command line", "true", "true", "", "--hugepage_text=false", false, true},
      {"data flag on the command line", "true", "true", "", "--hugepage_data=false", true, false},
  };
  for (const Case& c : cases) {
    CAPTURE(c.what);
    // Each row gets its own child, so environment variables and parsed flags from one row cannot
    // reach the next.
    const testing::ChildResult result = testing::RunInChild([&] {
      // A null value must remove the variable, since the child starts with the parent's
      // environment.
      auto set = [](const char* name, const char* value) {
        if (value != nullptr) {
          setenv(name, value, 1);
        } else {
          unsetenv(name);
        }
      };
      set("VORNEL_HUGEPAGE_TEXT_HINT", c.text_hint);
      set("VORNEL_HUGEPAGE_DATA_HINT", c.data_hint);
      core::SetFlag(&FLAGS_mlock_style, std::string(c.mlock_style));
      char program[] = "test";
      // Lives until the end of the child's work because argv_storage points into its buffer.
      std::string argument = c.argument != nullptr ? c.argument : "";
      char* argv_storage[] = {program, argument.data(), nullptr};
      int argc = c.argument != nullptr ? 2 : 1;
      char** argv = argv_storage;
      // Parsing comes before the two queries, since a flag given on the command line has to be
      // known by then to overrule its hint.
      ParseCommandLineNonHelpFlags(&argc, &argv, true);
      ChildCheck(base::UseAutomaticHugepageText() == c.text, "text");
      ChildCheck(base::UseAutomaticHugepageData() == c.data, "data");
    });
    CAPTURE(result.output);
    EXPECT_EQ(result.exit_status, 0);
  }
}

}  // namespace
