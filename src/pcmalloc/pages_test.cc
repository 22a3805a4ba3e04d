/*
 * Checks how addresses map to memory tags, pages and huge pages, using integers cast to pointers.
 * The tag case compares both the tag and the cold test for each address in a table. The last case
 * takes one address down to its page and its huge page, then builds ranges from the result, so
 * each step depends on the one before it.
 */
#include "pcmalloc/pages.h"

#include <cstdint>

#include "testing/test.h"

namespace {

using pcmalloc::pcmalloc_internal::BytesToLengthCeil;
using pcmalloc::pcmalloc_internal::BytesToLengthFloor;
using pcmalloc::pcmalloc_internal::GetMemoryTag;
using pcmalloc::pcmalloc_internal::HugeLength;
using pcmalloc::pcmalloc_internal::HugePage;
using pcmalloc::pcmalloc_internal::HugePageContaining;
using pcmalloc::pcmalloc_internal::HugeRange;
using pcmalloc::pcmalloc_internal::Length;
using pcmalloc::pcmalloc_internal::MemoryTag;
using pcmalloc::pcmalloc_internal::MemoryTagToLabel;
using pcmalloc::pcmalloc_internal::PageId;
using pcmalloc::pcmalloc_internal::PageIdContaining;

const void* Address(uintptr_t a) { return reinterpret_cast<const void*>(a); }

TEST_CASE("The tag is read from address bits 42 and 43 alone") {
  constexpr uintptr_t kTiB = uintptr_t{1} << 40;
  struct Case {
    uintptr_t address;
    MemoryTag tag;
    bool possibly_cold;
  };
  // 4 * kTiB is bit 42 alone and 8 * kTiB is bit 43 alone. The row 8 * kTiB - 1 sets bit 42 and
  // every bit below it, the last address before the tag changes.
  const Case cases[] = {
      {0, MemoryTag::kSampled, false},
      {4 * kTiB, MemoryTag::kNormal, false},
      {8 * kTiB - 1, MemoryTag::kNormal, false},
      {4 * kTiB + 0x1234567, MemoryTag::kNormal, false},
      {8 * kTiB + 0x1234567, MemoryTag::kCold, true},
      // Bits 44 and 45 do not take part.
      {(uintptr_t{3} << 44) | (4 * kTiB) | 0x10, MemoryTag::kNormal, false},
      {(uintptr_t{1} << 45) | (8 * kTiB), MemoryTag::kCold, true},
      {(uintptr_t{1} << 44) | 0x10, MemoryTag::kSampled, false},
  };
  for (const Case& c : cases) {
    CAPTURE(c.address);
    EXPECT_EQ(GetMemoryTag(Address(c.address)), c.tag);
    EXPECT_EQ(PCMalloc_Internal_PossiblyCold(Address(c.address)), c.possibly_cold);
  }
  // Both tag bits set is no tag, and not cold either.
  EXPECT_FALSE(PCMalloc_Internal_PossiblyCold(Address(12 * kTiB)));
}

TEST_CASE("Every tag has its label") {
  EXPECT_EQ(MemoryTagToLabel(MemoryTag::kSampled), "SAMPLED");
  EXPECT_EQ(MemoryTagToLabel(MemoryTag::kNormal), "NORMAL");
  EXPECT_EQ(MemoryTagToLabel(MemoryTag::kCold), "COLD");
  EXPECT_EQ(MemoryTagToLabel(MemoryTag::kNormalP1), "NORMAL_P1");
}

TEST_CASE("Pages and huge pages convert to bytes and back") {
  EXPECT_EQ(Length(1).in_bytes(), 8192u);
  EXPECT_EQ(Length(128).in_mib(), 1.0);
  EXPECT_EQ(HugeLength(1).in_pages(), Length(256));
  EXPECT_EQ(HugeLength(3).in_bytes(), 3u << 21);
  // 8193 is one byte more than a page, so it tells rounding up (2) from rounding down (1); 8192
  // and 0 show that exact multiples gain no extra page.
  EXPECT_EQ(BytesToLengthCeil(8193), Length(2));
  EXPECT_EQ(BytesToLengthFloor(8193), Length(1));
  EXPECT_EQ(BytesToLengthCeil(8192), Length(1));
  EXPECT_EQ(BytesToLengthCeil(0), Length(0));

  // Huge page 5, page 3 within it, byte 17 within that page. With 256 pages to a huge page, this
  // is page 5 * 256 + 3 = 1283.
  const uintptr_t address = (uintptr_t{5} << 21) + 3 * 8192 + 17;
  const PageId page = PageIdContaining(Address(address));
  EXPECT_EQ(page.start_uintptr(), address - 17);
  EXPECT_EQ((page + Length(2)) - page, Length(2));
  const HugePage huge = HugePageContaining(Address(address));
  EXPECT_EQ(huge.index(), 5u);
  EXPECT_EQ(huge.first_page(), page - Length(3));
  EXPECT_EQ(HugePageContaining(page), huge);
  const HugeRange range(huge, HugeLength(2));
  // The end is exclusive: 5 plus 2 huge pages gives 7.
  EXPECT_EQ(range.end(), HugePage(7));
  EXPECT(range.valid());
  EXPECT_FALSE(HugeRange(huge, HugeLength(0)).valid());
}

}  // namespace
