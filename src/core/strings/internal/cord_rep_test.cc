/*
 * Tests the cord node kinds below the B-tree: flat size classes and their tags, the
 * reference-count word, release of substrings, externals and rings, and the memory estimates.
 * Release is observed through external nodes whose releaser bumps a counter in the test, so a
 * count of 1 shows that the node was freed exactly once. Nodes are often assembled by hand, which
 * means the test sets length, tag and child itself.
 */
#include <cstring>
#include <string>

#include "core/strings/internal/cord_analysis.h"
#include "core/strings/internal/cord_internal.h"
#include "core/strings/internal/cord_rep_btree.h"
#include "core/strings/internal/cord_rep_flat.h"
#include "core/strings/internal/cord_rep_test_util.h"
#include "testing/test.h"

namespace core {
namespace cord_internal {
namespace {

// An external node over `data` that counts its releases.
struct CountingReleaser {
  // Points to a counter in the test, so the count can still be read after the node and its
  // releaser are gone.
  int* releases;
  void operator()(std::string_view) const { ++*releases; }
};
CordRepExternal* MakeExternal(std::string_view data, int* releases) {
  auto* rep = new CordRepExternalImpl<CountingReleaser>(CountingReleaser{releases});
  InitializeCordRepExternal(data, rep);
  return rep;
}

TEST_CASE("flat size classes") {
  struct Case {
    size_t length;
    uint8_t tag;
    size_t capacity;
  };
  // For 52 bytes, 52 + 13 = 65 rounds up to 72, the tag is 72 / 8 + 2 = 11 and the capacity 72 -
  // 13 = 59. For 5000, the request is cut to 4096, tag 4096 / 64 + 58 = 122.
  const Case cases[] = {
      {1, 6, 19},         // at least 32 bytes
      {19, 6, 19},        // 32 bytes exactly
      {52, 11, 59},       // 65 -> 72
      {4083, 122, 4083},  // the ordinary cap
      {5000, 122, 4083},  // capped
  };
  for (const Case& c : cases) {
    CAPTURE(c.length);
    CordRepFlat* flat = CordRepFlat::New(c.length);
    EXPECT_EQ(flat->tag, c.tag);
    EXPECT_EQ(flat->Capacity(), c.capacity);
    EXPECT(flat->refcount.IsOne());
    CordRep::Unref(flat);
  }
  // Cut to 262144, so the capacity ends up below the length asked for.
  CordRepFlat* large = CordRepFlat::NewLarge(300000);
  EXPECT_EQ(large->tag, MAX_FLAT_TAG);
  EXPECT_EQ(large->Capacity(), kMaxLargeFlatLength);
  CordRep::Unref(large);
}

TEST_CASE("every tag's allocated size encodes back to the tag") {
  // Delete takes the allocation size from the tag alone, so a tag that decoded to another size
  // would pass a wrong size to sized delete.
  for (int tag = FLAT; tag <= MAX_FLAT_TAG; ++tag) {
    CAPTURE(tag);
    REQUIRE_EQ(AllocatedSizeToTag(TagToAllocatedSize(static_cast<uint8_t>(tag))), tag);
  }
  // Both sides of the formula changes: 512 and 576 have tags 66 and 67, 8192 and 12288 have 186
  // and 187.
  for (size_t boundary : {512, 576, 8192, 12288, 262144}) {
    CAPTURE(boundary);
    EXPECT_EQ(TagToAllocatedSize(AllocatedSizeToTag(boundary)), boundary);
  }
  EXPECT_EQ(AllocatedSizeToTag(32), 6);
  EXPECT_EQ(AllocatedSizeToTag(512), 66);
  EXPECT_EQ(AllocatedSizeToTag(4096), 122);
  EXPECT_EQ(AllocatedSizeToTag(262144), 248);
}

TEST_CASE("reference-count word: reserved bit ignored, immortal never one") {
  RefcountAndFlags count;
  EXPECT(count.IsOne());
  count.SetRawForTesting(6);  // reserved bit and one reference
  EXPECT(count.IsOne());
  count.SetRawForTesting(5);  // immortal and one reference
  EXPECT_FALSE(count.IsOne());
  EXPECT(count.IsImmortal());
  EXPECT(count.Decrement());  // an immortal node never reports its last reference
  // One reference counts as 4, so this is two. Decrement returns true while references remain and
  // false when the last one goes.
  count.SetRawForTesting(8);
  EXPECT_FALSE(count.IsOne());
  EXPECT(count.Decrement());
  EXPECT(count.IsOne());
  EXPECT_FALSE(count.Decrement());
}

TEST_CASE("destroying a substring frees only the substring while its child is shared") {
  int releases = 0;
  static const char kData[] = "external bytes for a substring";
  CordRepExternal* external = MakeExternal(kData, &releases);
  // The substring takes over the reference it is given; the extra Ref keeps the test's own.
  CordRep* sub = CordRepSubstring::Create(CordRep::Ref(external), 3, 5);
  CordRep::Unref(sub);
  EXPECT_EQ(releases, 0);
  EXPECT(external->refcount.IsOne());
  // A chain of owned substrings is released down to the child.
  CordRep* sub2 = CordRepSubstring::Create(external, 1, 4);
  // This substring was given the test's own reference, so the external node goes with it.
  CordRep::Unref(sub2);
  EXPECT_EQ(releases, 1);
}

TEST_CASE("memory estimates") {
  int releases = 0;
  static const char kHundred[101] = {};
  CordRepFlat* flat = MakeFlat(std::string(4000, 'f'));
  // 4000 + 13 rounds up to 4032, which would be tag 121; tag 122 stands for the 4096-byte block
  // the allocator returns.
  EXPECT_EQ(flat->tag, 122);
  EXPECT_EQ(GetEstimatedMemoryUsage(flat), 4096u);

  CordRepExternal* external = MakeExternal(std::string_view(kHundred, 100), &releases);
  EXPECT_EQ(GetEstimatedMemoryUsage(external), 140u);
  CordRep* sub = CordRepSubstring::Create(CordRep::Ref(external), 10, 20);
  // 32 for the substring node plus the child's full 140, although only 20 bytes are used and the
  // child is shared.
  EXPECT_EQ(GetEstimatedMemoryUsage(sub), 172u);

  CordRepBtree* leaf = CordRepBtree::New(MakeFlat("tiny"));
  EXPECT_EQ(GetEstimatedMemoryUsage(leaf), 96u);

  auto* crc = new CordRepCrc;
  crc->length = leaf->length;
  crc->tag = CRC;
  crc->child = leaf;
  EXPECT_EQ(GetEstimatedMemoryUsage(crc), 32u + 96u);
  CordRep::Unref(crc);  // releases the leaf with it

  // The external node has two owners, the substring and the test, and its releaser runs only when
  // both are gone.
  CordRep::Unref(sub);
  CordRep::Unref(external);
  CordRep::Unref(flat);
  EXPECT_EQ(releases, 1);
}

TEST_CASE("a ring releases and measures its entries, wrapping at the capacity") {
  int releases = 0;
  static const char kData[] = "0123456789";
  CordRepRing* ring = CordRepRing::New(4);
  // Entries in slots 2, 3 and 0 (head 2, tail 1).
  ring->head = 2;
  // The tail is one past the last entry. Slot 1 is never filled, so a walk that failed to stop
  // there would follow an unset child.
  ring->tail = 1;
  ring->entry_child()[2] = MakeFlat("abc");
  ring->entry_child()[3] = MakeExternal(std::string_view(kData, 10), &releases);
  ring->entry_child()[0] = MakeFlat("de");
  ring->length = 15;
  // All four slots count, used or not: 120 for the ring, 32 for each small flat and 50 for the
  // external node.
  EXPECT_EQ(GetEstimatedMemoryUsage(ring), (40u + 4 * 20) + 32 + (10 + 40) + 32);
  CordRep::Unref(ring);
  EXPECT_EQ(releases, 1);
}

}  // namespace
}  // namespace cord_internal
}  // namespace core
