/*
 * Tests the size map through its public calls, with maps built from the compiled-in lists and from
 * lists altered to break a rule. Most cases build a fresh zeroed map, run Init and compare lookups
 * with the list or with a plain search written in the test, often for each size up to kMaxSize in
 * both halves of the index. Others run SetSizeClasses after Init, where the index of the first
 * list meets the class tables of the second. Refused lists are judged by the captured log and by a
 * byte comparison of the map before and after.
 */
#include "pcmalloc/sizemap.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "pcmalloc/internal/log_capture.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace {

using pcmalloc::pcmalloc_internal::kExpandedClassesStart;
using pcmalloc::pcmalloc_internal::kLegacySizeClasses;
using pcmalloc::pcmalloc_internal::kExperimentalPow2SizeClasses;
using pcmalloc::pcmalloc_internal::kMaxSize;
using pcmalloc::pcmalloc_internal::kNumBaseClasses;
using pcmalloc::pcmalloc_internal::kNumClasses;
using pcmalloc::pcmalloc_internal::kSizeClasses;
using pcmalloc::pcmalloc_internal::SizeClassInfo;
using pcmalloc::pcmalloc_internal::SizeMap;

using pcmalloc::pcmalloc_internal::LogCapture;

// A value-initialised map: all zero, as the process's map is before start-up.
std::unique_ptr<SizeMap> EmptyMap() { return std::make_unique<SizeMap>(); }

// Comparing raw bytes reaches the private tables and the index, which the accessors show only in
// part. It needs maps that began zeroed, as EmptyMap makes them, so that no byte is indeterminate.
bool SameBytes(const SizeMap& a, const SizeMap& b) { return memcmp(&a, &b, sizeof(SizeMap)) == 0; }

// An alignment of 1 skips the alignment search and gives the index entry itself. A refused request
// fails the test, so this is only for requests that must have a class.
size_t ClassOf(const SizeMap& map, size_t size, size_t align = 1, bool cold = false) {
  size_t c = 0;
  REQUIRE(map.GetSizeClass(size, align, cold, &c));
  return c;
}

TEST_CASE("Every compiled-in list builds a map whose classes cover their sizes") {
  const core::Span<const SizeClassInfo> lists[] = {kSizeClasses, kLegacySizeClasses,
                                                   kExperimentalPow2SizeClasses};
  for (const core::Span<const SizeClassInfo>& list : lists) {
    CAPTURE(list.size());
    auto map = EmptyMap();
    REQUIRE(map->Init(list));
    // A list may have fewer rows than there are base classes, and the classes past its end must
    // read as size 0; rows beyond kNumBaseClasses are ignored.
    const size_t n = std::min(list.size(), kNumBaseClasses);
    for (size_t c = 0; c < kNumBaseClasses; ++c) {
      const size_t size = c < n ? list[c].size : 0;
      EXPECT_EQ(map->class_to_size(c), size);
      EXPECT_EQ(map->class_to_size(c + kExpandedClassesStart), size);
      EXPECT_EQ(map->class_to_pages(c + kExpandedClassesStart), map->class_to_pages(c));
      EXPECT_EQ(map->num_objects_to_move(c + kExpandedClassesStart),
                map->num_objects_to_move(c));
      if (c < n) {
        EXPECT_EQ(map->class_to_pages(c), list[c].pages);
        EXPECT_EQ(map->num_objects_to_move(c), list[c].num_to_move);
      }
    }
    // Exhaustively, in both halves: the class holds the size; in the ordinary half it is the
    // smallest that does; in the cold half the sizes above the first cold class's and up to the
    // last one's go to the smallest class of the cold list that holds them, the others keep their
    // ordinary class.
    const core::Span<const size_t> cold = map->ColdSizeClasses();
    // With an empty cold list these bounds make an empty range, so each size is expected to keep
    // its ordinary class. For the default list the range starts at 4097, as its first cold class
    // holds 4096 bytes.
    const size_t cold_from = cold.empty() ? kMaxSize + 1 : map->class_to_size(cold.front()) + 1;
    const size_t cold_to = cold.empty() ? 0 : map->class_to_size(cold.back());
    // The first match is the smallest because the cold list ascends. Class 0 comes back only for
    // sizes above the last cold class, which in_cold_range keeps out.
    auto smallest_cold = [&](size_t size) {
      for (size_t c : cold) {
        if (map->class_to_size(c) >= size) return c;
      }
      return size_t{0};
    };
    size_t first_failure = 0;
    // A flag of its own is needed because size 0 can itself be the first failure.
    bool failed = false;
    for (size_t size = 0; size <= kMaxSize && !failed; ++size) {
      size_t ordinary = 0;
      size_t cold_class = 0;
      const bool in_cold_range = size >= cold_from && size <= cold_to;
      // The two lookups come first, since the later terms read the classes they fill in. The test
      // for ordinary > 1 spares size 0, which gets class 1: class 0 has size 0 and would otherwise
      // count as a smaller class that fits.
      failed = !map->GetSizeClass(size, 1, false, &ordinary) ||
               !map->GetSizeClass(size, 1, true, &cold_class) || ordinary == 0 ||
               ordinary >= kExpandedClassesStart || map->class_to_size(ordinary) < size ||
               (ordinary > 1 && map->class_to_size(ordinary - 1) >= size) ||
               map->class_to_size(cold_class) < size ||
               (cold_class >= kExpandedClassesStart &&
                std::find(cold.begin(), cold.end(), cold_class) == cold.end()) ||
               (cold_class < kExpandedClassesStart && cold_class != ordinary) ||
               (in_cold_range ? cold_class != smallest_cold(size) : cold_class != ordinary);
      if (failed) first_failure = size;
    }
    EXPECT_FALSE(failed);
    CAPTURE(first_failure);
    size_t none;
    EXPECT_FALSE(map->GetSizeClass(kMaxSize + 1, 1, false, &none));
    EXPECT_FALSE(map->GetSizeClass(kMaxSize + 1, 1, true, &none));
  }
}

TEST_CASE("The default map: index steps, cold classes and aligned requests") {
  size_t idx = 0;
  REQUIRE(SizeMap::ClassIndexMaybe(1024, &idx));
  // (1024 + 7) >> 3 is 128 and, one byte on, (1025 + 127 + 15360) >> 7 is 129: the two step widths
  // join with no gap and no shared entry.
  EXPECT_EQ(idx, 128u);
  REQUIRE(SizeMap::ClassIndexMaybe(1025, &idx));
  EXPECT_EQ(idx, 129u);
  REQUIRE(SizeMap::ClassIndexMaybe(kMaxSize, &idx));
  EXPECT_EQ(idx, SizeMap::kClassArraySize - 1);
  EXPECT_FALSE(SizeMap::ClassIndexMaybe(kMaxSize + 1, &idx));

  auto map = EmptyMap();
  REQUIRE(map->Init(kSizeClasses));
  EXPECT_EQ(map->class_to_size(ClassOf(*map, 0)), 8u);
  EXPECT_EQ(map->class_to_size(ClassOf(*map, 9)), 16u);
  EXPECT_EQ(map->class_to_size(ClassOf(*map, 1024)), 1024u);
  EXPECT_EQ(map->class_to_size(ClassOf(*map, 1025)), 1152u);
  EXPECT_EQ(ClassOf(*map, kMaxSize), 81u);

  const core::Span<const size_t> cold = map->ColdSizeClasses();
  // Taking 86 from a cold class gives the ordinary class it copies: 167 is the copy of 81, the
  // class of kMaxSize.
  EXPECT_EQ(std::vector<size_t>(cold.begin(), cold.end()),
            (std::vector<size_t>{137, 140, 142, 147, 148, 151, 152, 155, 161, 167}));
  // Cold requests up to the first accepted candidate keep their ordinary classes.
  EXPECT_EQ(ClassOf(*map, 4096, 1, true), ClassOf(*map, 4096));
  // The copy of 4096 is too small by one byte, so the next class of the cold list serves it.
  // Classes 138 and 139 lie between but are not in that list.
  EXPECT_EQ(ClassOf(*map, 4097, 1, true), 140u);
  EXPECT_EQ(map->class_to_size(140), 6144u);
  EXPECT_EQ(ClassOf(*map, kMaxSize, 1, true), 167u);
  // Without the size check of GetSizeClass, a size past the last class is a failed check.
  EXPECT_EQ(map->SizeClass(kMaxSize), 81u);
  // The failed check ends the process, so it runs in a child whose output can be searched for the
  // text of the condition.
  const testing::ChildResult past_end =
      testing::RunInChild([&map] { (void)map->SizeClass(kMaxSize + 1); });
  EXPECT(past_end.Aborted());
  EXPECT_NE(past_end.output.find("] ClassIndexMaybe(s, &ret) @ 0x"), std::string::npos);

  // An aligned request steps forward to a class whose size is a multiple of the alignment.
  EXPECT_EQ(map->class_to_size(ClassOf(*map, 72, 64)), 128u);
  // 72 is already a multiple of 8, so the search stops where it starts; for 64 above, 72 & 63 is 8
  // and it has to move on.
  EXPECT_EQ(map->class_to_size(ClassOf(*map, 72, 8)), 72u);
  // The search starts at 140, whose 6144 bytes are 2048 past a multiple of 4096, and passes 141.
  // It may end on a class outside the cold list, though here 142 is in it.
  EXPECT_EQ(ClassOf(*map, 5000, 4096, true), 142u);
  size_t none;
  // 8 bytes would fit, but the alignment is above a page, which is refused before a class is
  // looked up.
  EXPECT_FALSE(map->GetSizeClass(8, 16384, false, &none));
  // 9472, 10240, 12288 and 14336 are skipped; 204800 is 25 pages.
  EXPECT_EQ(map->class_to_size(ClassOf(*map, 9000, 8192)), 16384u);
  EXPECT_EQ(map->class_to_size(ClassOf(*map, 200000, 8192)), 204800u);
}

// Every size up to kMaxSize in both halves, malloc's 16-byte search against the reference: from
// the size's own class, step to the next multiple of 16; the end of the half is no class.
void ExpectMallocSearchAsStepByStep(const SizeMap& map) {
  size_t mismatches = 0;
  size_t first_mismatch = 0;
  size_t failures = 0;
  for (const bool cold : {false, true}) {
    for (size_t size = 0; size <= kMaxSize; ++size) {
      // Starting from alignment 1 keeps the reference off the tables for 16-byte requests that it
      // is meant to check.
      size_t c = ClassOf(map, size, 1, cold);
      bool found = true;
      while (map.class_to_size(c) % 16 != 0) {
        ++c;
        // Classes 86 and 172 are the first past each half, so a search that gets there has run out
        // of classes.
        if (c % kNumBaseClasses == 0) {
          found = false;
          break;
        }
      }
      size_t got = 0;
      // An ordinary request is answered straight from malloc_class_array_, a cold one from the
      // index and then malloc_class_, so the two passes cover both routes.
      const bool ok = map.GetSizeClass(size, 16, cold, &got);
      failures += ok ? 0 : 1;
      if (ok != found || (found && got != c)) {
        if (mismatches++ == 0) first_mismatch = size;
      }
    }
  }
  CAPTURE(first_mismatch);
  EXPECT_EQ(mismatches, 0u);
  // Every size up to the largest class has a 16-byte class: the largest class is one.
  EXPECT_EQ(failures, 0u);
}

TEST_CASE("malloc's 16-byte search gives what a step-by-step search gives, for every list") {
  const core::Span<const SizeClassInfo> lists[] = {kSizeClasses, kLegacySizeClasses,
                                                   kExperimentalPow2SizeClasses};
  for (const core::Span<const SizeClassInfo>& list : lists) {
    CAPTURE(list.size());
    auto map = EmptyMap();
    REQUIRE(map->Init(list));
    ExpectMallocSearchAsStepByStep(*map);
  }
}

TEST_CASE("After SetSizeClasses, malloc's search follows the new classes over the old index") {
  // The default index over the power-of-two list's classes: many of the default list's sizes are
  // no class of the new list, so a search kept from the default classes answers wrongly.
  auto map = EmptyMap();
  REQUIRE(map->Init(kSizeClasses));
  REQUIRE(map->SetSizeClasses(kExperimentalPow2SizeClasses));
  // The new list fills classes up to 16, while the old index still leads to higher ones of size 0.
  // As 0 is a multiple of 16, both searches stop there: the check is that they agree, not that the
  // class holds the size.
  ExpectMallocSearchAsStepByStep(*map);
}

TEST_CASE("An alignment that is not a power of two finds a class with objects, or none") {
  auto map = EmptyMap();
  REQUIRE(map->Init(kSizeClasses));
  // Alignments no class size is a multiple of, at sizes up to the largest class.
  constexpr size_t kOddAlignments[] = {3, 24, 100, 4097, 8191};
  constexpr size_t kSizes[] = {0, 1, 100, 3000, 9000, 100000, kMaxSize};
  for (const size_t align : kOddAlignments) {
    for (const size_t size : kSizes) {
      for (const bool cold : {false, true}) {
        CAPTURE(align);
        CAPTURE(size);
        size_t c = 0;
        if (!map->GetSizeClass(size, align, cold, &c)) continue;  // the pages then
        EXPECT_GE(map->class_to_size(c), size);
        // A valid row moves at least 2 objects, so a count of 0 would mean an empty class past the
        // end of the list.
        EXPECT_NE(map->num_objects_to_move(c), 0u);
        // The rule is the mask, not divisibility: 0 bytes aligned to 24 get the 8-byte class,
        // because 8 & 23 is 0.
        EXPECT_EQ(map->class_to_size(c) & (align - 1), 0u);
      }
    }
  }
}

TEST_CASE("A faulty list is refused with its message and leaves the map as it was") {
  std::vector<SizeClassInfo> bad_alignment(kSizeClasses.begin(), kSizeClasses.end());
  bad_alignment[39] = {1032, 2, 32};  // between 1024 and 1152, not a multiple of 128
  std::vector<SizeClassInfo> not_increasing(kSizeClasses.begin(), kSizeClasses.end());
  not_increasing[2].size = not_increasing[1].size;
  const std::vector<SizeClassInfo> short_list(kSizeClasses.begin(), kSizeClasses.begin() + 76);
  std::vector<SizeClassInfo> first_row_used(kSizeClasses.begin(), kSizeClasses.end());
  // Row 0 must be all zeros. This fault and the empty list are refused without a message, hence
  // the empty strings below.
  first_row_used[0].num_to_move = 2;
  struct Case {
    core::Span<const SizeClassInfo> list;
    std::string message;
  };
  const Case cases[] = {
      {bad_alignment, "] Not aligned properly 1032 128\n"},
      {not_increasing, "] Non-increasing size class 2 8 8\n"},
      {short_list, "] last class doesn't cover kMaxSize 75 131072 262144\n"},
      {first_row_used, ""},
      {core::Span<const SizeClassInfo>(), ""},
  };
  for (const Case& c : cases) {
    CAPTURE(c.message);
    LogCapture capture;
    const std::string& logged = LogCapture::Text();
    auto empty = EmptyMap();
    EXPECT_FALSE(empty->Init(c.list));
    EXPECT(SameBytes(*empty, *EmptyMap()));
    // Only the end of the log is compared, because a prefix stands before the bracket.
    EXPECT_EQ(logged.size() >= c.message.size() &&
                  logged.compare(logged.size() - c.message.size(), c.message.size(),
                                 c.message) == 0,
              true);
    EXPECT_EQ(logged.empty(), c.message.empty());
    // One newline means that checking stopped at the first fault. These log checks must come
    // before the refusals below, which log again.
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), c.message.empty() ? 0 : 1);

    auto built = EmptyMap();
    // The faulty lists derive from kSizeClasses, so starting from another list makes a partial
    // overwrite show up as changed bytes.
    REQUIRE(built->Init(kExperimentalPow2SizeClasses));
    const SizeMap before = *built;
    EXPECT_FALSE(built->Init(c.list));
    EXPECT_FALSE(built->SetSizeClasses(c.list));
    EXPECT(SameBytes(*built, before));
  }
}

TEST_CASE("Each rule of a class row has its own message") {
  struct Case {
    size_t size, pages, move;
    std::string message;
  };
  // A row breaks one rule and gives the values its message ends with. The object counts follow
  // from 8192-byte pages: 9 pages of 1024-byte objects make 72, over the 64 bits of the bitmap,
  // while one page of 128-byte objects makes exactly 64.
  const Case cases[] = {
      {0, 1, 2, "size class is 0 0"},
      {kMaxSize + 8, 40, 2, "size class too big 262152 262144"},
      {100, 1, 2, "Not aligned properly 100 8"},
      {520, 1, 2, "Not aligned properly 520 64"},
      {1088, 1, 2, "Not aligned properly 1088 128"},
      {512, 2, 2, "Multiple pages not allowed 512 2 512"},
      {1024, 0, 2, "pages should not be 0 0"},
      {1024, 256, 2, "pages limited to 255 256"},
      {16384, 1, 2, "each span must have at least one object"},
      {128, 1, 2, "too many objects for bitmap representation 128 64"},  // 64 is allowed...
      {120, 1, 1, "num objects to move too small (<2) 1"},
      {120, 1, 129, "num objects to move too large 129 128"},
      {1024, 9, 2, "too many objects for bitmap representation 1024 72"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.message);
    LogCapture capture;
    const std::string& logged = LogCapture::Text();
    const bool valid = SizeMap::IsValidSizeClass(c.size, c.pages, c.move);
    if (c.size == 128) {
      // ...so this row is valid and logs nothing.
      EXPECT(valid);
      EXPECT_EQ(logged, "");
      continue;
    }
    EXPECT_FALSE(valid);
    const size_t bracket = logged.find("] ");
    REQUIRE_NE(bracket, std::string::npos);
    EXPECT_EQ(logged.substr(bracket + 2), c.message + "\n");
  }
}

TEST_CASE("Only the first 86 rows count, and SetSizeClasses leaves the index alone") {
  std::vector<SizeClassInfo> longer(kLegacySizeClasses.begin(), kLegacySizeClasses.end());
  longer.push_back({8, 0, 0});  // row 86: invalid, but never read
  auto map = EmptyMap();
  REQUIRE(map->Init(longer));
  EXPECT_EQ(map->class_to_size(85), kMaxSize);

  auto by_default = EmptyMap();
  REQUIRE(by_default->Init(kSizeClasses));
  const SizeMap before = *by_default;
  REQUIRE(by_default->SetSizeClasses(kExperimentalPow2SizeClasses));
  EXPECT_EQ(by_default->class_to_size(5), 128u);
  EXPECT_EQ(by_default->class_to_size(5 + kExpandedClassesStart), 128u);
  // The power-of-two list ends at class 16, so class 17 must have been cleared of its size from
  // the default list.
  EXPECT_EQ(by_default->class_to_size(17), 0u);
  // One past the largest size stands for no change, and a real size found here also ends the loop.
  size_t first_changed = kMaxSize + 1;
  for (size_t size = 0; size <= kMaxSize && first_changed > kMaxSize; ++size) {
    for (bool cold : {false, true}) {
      // SizeClass reads the index alone, so it can't be affected by the new class sizes.
      if (by_default->SizeClass(size, cold) != before.SizeClass(size, cold)) first_changed = size;
    }
  }
  EXPECT_EQ(first_changed, kMaxSize + 1);
  const core::Span<const size_t> cold = by_default->ColdSizeClasses();
  // The cold list is kept along with the index, so it still has the ten classes of the default
  // map.
  EXPECT_EQ(cold.size(), 10u);
}

}  // namespace
