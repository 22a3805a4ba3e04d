/*
 * Checks the address arithmetic that decides which parts of a program image can move to huge
 * pages, and the sorting of its sections into importance classes. Two notations meet here: a
 * Section is written as start, end and alignment, an AddressRange as start and length. The first
 * tests use invented addresses in tables; the later ones also look up this test's own executable,
 * both from its file and as loaded, and so depend on how it was linked and on the lock_buildid
 * flag.
 */
#include "base/program_image_remapper/internal/range_arithmetic.h"

#include <vector>

#include "base/program_image_remapper/classified_sections.h"
#include "base/program_image_remapper/hugepage_text.h"
#include "testing/test.h"

namespace {

namespace pi = program_image_remapper_internal;
using pi::AddressRange;
using program_image_remapper::classification::ClassifySection;
using program_image_remapper::classification::GetSections;
using program_image_remapper::classification::MemoryImportance;
using program_image_remapper::classification::Section;
using program_image_remapper::classification::SortAndCoalesce;

constexpr size_t kMiB = 1 << 20;
constexpr size_t kHuge = 2 * kMiB;

TEST_CASE("SubtractSegment cuts out only the whole huge pages inside the sections") {
  struct Case {
    std::string what;
    uintptr_t start;
    size_t length;
    std::vector<Section> sections;
    std::vector<AddressRange> expected;
  };
  // A section is shrunk to huge-page boundaries before it is cut out. For the section from 1 to 7
  // MiB only 2 to 6 MiB goes, which leaves 2 MiB at 0 and 2 MiB at 6 MiB. The section from 1 to 3
  // MiB holds no whole huge page, so the segment stays in one piece.
  const Case cases[] = {
      {"no sections", 0, 8 * kMiB, {}, {{0, 8 * kMiB}}},
      {"a section smaller than a huge page", 0, 8 * kMiB, {{kMiB, 3 * kMiB, 0}}, {{0, 8 * kMiB}}},
      {"the interior of a section", 0, 8 * kMiB, {{kMiB, 7 * kMiB, 0}},
       {{0, 2 * kMiB}, {6 * kMiB, 2 * kMiB}}},
      {"a section covering the start", 0, 8 * kMiB, {{0, 4 * kMiB, 0}}, {{4 * kMiB, 4 * kMiB}}},
      {"a section covering everything", 0, 8 * kMiB, {{0, 8 * kMiB, 0}}, {}},
      {"a section running past the end", 0, 8 * kMiB, {{6 * kMiB, 12 * kMiB, 0}},
       {{0, 6 * kMiB}}},
      {"a section before the segment", 8 * kMiB, 4 * kMiB, {{0, 4 * kMiB, 0}},
       {{8 * kMiB, 4 * kMiB}}},
      {"a section after the segment", 0, 4 * kMiB, {{4 * kMiB, 8 * kMiB, 0}}, {{0, 4 * kMiB}}},
      {"two sections", 0, 10 * kMiB, {{2 * kMiB, 4 * kMiB, 0}, {6 * kMiB, 8 * kMiB, 0}},
       {{0, 2 * kMiB}, {4 * kMiB, 2 * kMiB}, {8 * kMiB, 2 * kMiB}}},
  };
  for (const Case& c : cases) {
    CAPTURE(c.what);
    EXPECT_EQ(pi::SubtractSegment(c.start, c.length, c.sections, kHuge), c.expected);
  }
}

TEST_CASE("FindOverlaps splits ranges at the sections") {
  // Section ends are exclusive: 2 to 4 gives the overlap {2, 2}, and the next uncovered piece
  // starts at 4.
  const pi::Overlaps split = pi::FindOverlaps({{0, 10}}, {{2, 4, 0}, {6, 8, 0}});
  EXPECT_EQ(split.overlaps, (std::vector<AddressRange>{{2, 2}, {6, 2}}));
  EXPECT_EQ(split.non_overlaps, (std::vector<AddressRange>{{0, 2}, {4, 2}, {8, 2}}));

  // A section straddling two ranges contributes to both; one past every range to neither.
  const pi::Overlaps straddle =
      pi::FindOverlaps({{0, 10}, {20, 10}}, {{8, 22, 0}, {40, 50, 0}});
  // The section from 8 to 22 is clipped to each range, giving 2 bytes at 8 and 2 bytes at 20.
  // Addresses 10 to 19 lie in neither range and appear in neither list.
  EXPECT_EQ(straddle.overlaps, (std::vector<AddressRange>{{8, 2}, {20, 2}}));
  EXPECT_EQ(straddle.non_overlaps, (std::vector<AddressRange>{{0, 8}, {22, 8}}));
}

TEST_CASE("SortAndCoalesce merges by alignment, adjacency and overlap") {
  struct Case {
    std::string what;
    std::vector<Section> input;
    std::vector<Section> expected;
  };
  // Padding that alignment explains does not keep sections apart. Between 0x1010 and 0x1040 the
  // gap is 0x30: it is bridged when the later section is aligned to 0x40, but stays when that
  // alignment is 0x20. With alignment 0 even a one-byte gap separates. The inputs are partly out
  // of order to exercise the sorting, and the results carry alignment 0.
  const Case cases[] = {
      {"gap within the alignment", {{0x1040, 0x1100, 0x40}, {0x1000, 0x1010, 0x10}},
       {{0x1000, 0x1100, 0}}},
      {"gap as large as the alignment", {{0x1000, 0x1010, 0x10}, {0x1040, 0x1100, 0x20}},
       {{0x1000, 0x1010, 0}, {0x1040, 0x1100, 0}}},
      {"adjacent without alignment", {{0x2000, 0x3000, 0}, {0x1000, 0x2000, 0}},
       {{0x1000, 0x3000, 0}}},
      {"a gap without alignment", {{0x1000, 0x2000, 0}, {0x2001, 0x3000, 0}},
       {{0x1000, 0x2000, 0}, {0x2001, 0x3000, 0}}},
      {"a section inside the previous one", {{0x1000, 0x5000, 0}, {0x2000, 0x3000, 0}},
       {{0x1000, 0x5000, 0}}},
      {"empty", {}, {}},
  };
  for (const Case& c : cases) {
    CAPTURE(c.what);
    EXPECT_EQ(SortAndCoalesce(c.input), c.expected);
  }
}

TEST_CASE("ClassifySection by name") {
  struct Case {
    const char* name;
    MemoryImportance expected;
  };
  // The _cold suffix outweighs a hot prefix, as .text.hot_cold shows, and .text as a prefix is not
  // enough to be hot: .text.startup.x is normal.
  const Case cases[] = {
      {"foo_cold", MemoryImportance::kUnneeded},
      {".text.unlikely", MemoryImportance::kUnneeded},
      {"__libc_atexit", MemoryImportance::kUnneeded},
      {".eh_frame", MemoryImportance::kUnneeded},
      {".text", MemoryImportance::kHot},
      {".text.hot", MemoryImportance::kHot},
      {"vornel_malloc", MemoryImportance::kHot},
      {".text.hot_cold", MemoryImportance::kUnneeded},
      {".data", MemoryImportance::kNormal},
      {".text.startup.x", MemoryImportance::kNormal},
      {"_cold", MemoryImportance::kUnneeded},
      {"", MemoryImportance::kNormal},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    EXPECT_EQ(ClassifySection(c.name), c.expected);
  }
  EXPECT_EQ(ClassifySection(".note.gnu.build-id"), MemoryImportance::kLocked);
  // The flag is shared by the whole process. It has to be set back to true below, since the tests
  // that ask for kLocked sections expect the build-ID parts there.
  core::SetFlag(&FLAGS_lock_buildid, false);
  EXPECT_EQ(ClassifySection(".note.gnu.build-id"), MemoryImportance::kUnneeded);
  core::SetFlag(&FLAGS_lock_buildid, true);
}

int ProbeFunction() { return 7; }
int g_probe_data = 1;

TEST_CASE("GetSections finds this executable's text, data and build-ID parts") {
  // The end address is exclusive, so an address on the border of two adjacent sections belongs to
  // the later one only.
  const auto contains = [](const std::vector<Section>& list, const void* p) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(p);
    for (const Section& s : list) {
      if (s.start <= a && a < s.end) return true;
    }
    return false;
  };
  REQUIRE(ProbeFunction() == 7);
  EXPECT(contains(GetSections(MemoryImportance::kHot),
                       reinterpret_cast<const void*>(&ProbeFunction)));
  EXPECT(contains(GetSections(MemoryImportance::kNormal), &g_probe_data));
  // The data must also be absent from the hot list; a lookup that returned every section would
  // pass the two checks above.
  EXPECT_FALSE(contains(GetSections(MemoryImportance::kHot), &g_probe_data));
  // With lock_buildid at its default: the ELF header, the program headers and the note.
  EXPECT_GE(GetSections(MemoryImportance::kLocked).size(), 3u);
}

TEST_CASE("The loaded image shows the same build-ID parts as the executable's file") {
  // The list starts with a made-up entry to show that the call replaces the contents: if it
  // appended, the sizes compared below would differ.
  std::vector<Section> loaded = {{1, 2, 3}};
  REQUIRE(program_image_remapper::classification::LoadedBuildIdParts(&loaded));
  const std::vector<Section> from_file = GetSections(MemoryImportance::kLocked);
  REQUIRE_EQ(loaded.size(), from_file.size());
  // The parts are compared by index, so both sources must deliver them in the same order as well
  // as with the same addresses.
  for (size_t i = 0; i < loaded.size(); ++i) {
    CAPTURE(i);
    EXPECT_EQ(loaded[i].start, from_file[i].start);
    EXPECT_EQ(loaded[i].end, from_file[i].end);
    EXPECT_EQ(loaded[i].alignment, from_file[i].alignment);
  }
}

TEST_CASE("AlignToHugePages keeps the whole huge pages of a range") {
  struct Case {
    uintptr_t addr;
    size_t length;
    bool ok;
    uintptr_t addr_after;
    size_t length_after;
    uint64_t offset_after;  // from offset 0x10000
  };
  // The start is rounded up and the end down, and the file offset moves as far as the start. From
  // 1 MiB with length 5 MiB, the end is 6 MiB, the start becomes 2 MiB, the length 4 MiB and the
  // offset grows by 1 MiB. From 1 MiB with length 2 MiB, both ends round to 2 MiB, nothing is left
  // and the call returns false.
  const Case cases[] = {
      {kMiB, 5 * kMiB, true, 2 * kMiB, 4 * kMiB, 0x10000 + kMiB},
      {0, 5 * kMiB, true, 0, 4 * kMiB, 0x10000},
      {2 * kMiB, 4 * kMiB, true, 2 * kMiB, 4 * kMiB, 0x10000},
      {kMiB, kMiB / 2, false, 0, 0, 0},
      {kMiB, 2 * kMiB, false, 0, 0, 0},
      {kMiB, 3 * kMiB, true, 2 * kMiB, 2 * kMiB, 0x10000 + kMiB},
  };
  for (const Case& c : cases) {
    CAPTURE(c.addr);
    CAPTURE(c.length);
    uintptr_t addr = c.addr;
    size_t length = c.length;
    uint64_t offset = 0x10000;
    REQUIRE(pi::AlignToHugePages(&addr, &length, &offset, kHuge) == c.ok);
    // After a refusal the three values are not checked, so the zeros in those rows say nothing
    // about them.
    if (!c.ok) continue;
    EXPECT_EQ(addr, c.addr_after);
    EXPECT_EQ(length, c.length_after);
    EXPECT_EQ(offset, c.offset_after);
  }
}

}  // namespace
