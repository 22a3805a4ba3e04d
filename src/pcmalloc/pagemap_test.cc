/*
 * Tests the page map on storage built for it: AlignedPageMap places a PageMap on a huge-page
 * boundary inside its own mapping and chooses where its leaves come from. One case reads the
 * kernel's view of the root in smaps, and one walks entries across a leaf boundary. Two more check
 * that a new leaf reads as empty, whether cleared by the map or left untouched from the arena. The
 * leaf list is static and destroying a holder unmaps all of it, so holders must not overlap in
 * time.
 */
#include "pcmalloc/pagemap.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "pcmalloc/static_vars.h"
#include "testing/test.h"

namespace {

using pcmalloc::pcmalloc_internal::HugePage;
using pcmalloc::pcmalloc_internal::kHugePageSize;
using pcmalloc::pcmalloc_internal::Length;
using pcmalloc::pcmalloc_internal::PageId;
using pcmalloc::pcmalloc_internal::PageMap;
using pcmalloc::pcmalloc_internal::Span;
using pcmalloc::pcmalloc_internal::pageheap_lock;
using pcmalloc::pcmalloc_internal::PageHeapLockHolder;

// Room for one page map starting on a huge-page boundary. Its leaves come from fresh mappings,
// or from mappings filled with garbage, or (with `from_arena`) from the allocator's metadata arena.
class AlignedPageMap {
 public:
  explicit AlignedPageMap(bool dirty_leaves = false, bool from_arena = false) {
    // Aligning the start uses up less than one huge page of the two added, so at least one remains
    // mapped after the map.
    bytes_ = sizeof(PageMap) + 2 * kHugePageSize;
    raw_ = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    REQUIRE(raw_ != MAP_FAILED);
    const uintptr_t start =
        (reinterpret_cast<uintptr_t>(raw_) + kHugePageSize - 1) & ~(kHugePageSize - 1);
    void* at = reinterpret_cast<void*>(start);
    map_ = from_arena ? new (at) PageMap()
                      : new (at) PageMap(dirty_leaves ? DirtyLeafFromMmap : LeafFromMmap);
  }
  ~AlignedPageMap() {
    munmap(raw_, bytes_);
    for (size_t i = 0; i < leaf_count_; ++i) munmap(leaves_[i], sizeof(PageMap::Leaf));
    leaf_count_ = 0;
  }
  PageMap& map() { return *map_; }

 private:
  // The map never gives leaves back: the test unmaps them with the map.
  static void* LeafFromMmap(size_t bytes) {
    if (leaf_count_ == kMaxLeaves) return nullptr;
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    leaves_[leaf_count_++] = p;
    return p;
  }
  static void* DirtyLeafFromMmap(size_t bytes) {
    void* p = LeafFromMmap(bytes);
    // Non-zero bytes everywhere make an entry that the map failed to clear show up.
    if (p != nullptr) memset(p, 0xAB, bytes);
    return p;
  }
  static constexpr size_t kMaxLeaves = 8;
  // Static because LeafAllocator is a plain function pointer and carries no object.
  static inline void* leaves_[kMaxLeaves];
  static inline size_t leaf_count_ = 0;

  size_t bytes_;
  void* raw_;
  PageMap* map_;
};

// Whether the mapping holding `addr` in /proc/self/smaps carries the no-huge-page flag.
bool MarkedNoHugePage(uintptr_t addr) {
  FILE* f = fopen("/proc/self/smaps", "r");
  REQUIRE(f != nullptr);
  char line[512];
  bool inside = false;
  bool marked = false;
  while (fgets(line, sizeof(line), f) != nullptr) {
    unsigned long lo, hi;
    // Only a mapping's header line gives two hex numbers joined by a dash; a field such as
    // AnonHugePages matches no further than its first letter.
    if (sscanf(line, "%lx-%lx ", &lo, &hi) == 2 && line[0] != 'V') {
      inside = addr >= lo && addr < hi;
    } else if (inside && std::string(line).rfind("VmFlags:", 0) == 0) {
      marked = std::string(line).find(" nh") != std::string::npos;
      break;
    }
  }
  fclose(f);
  return marked;
}

TEST_CASE("The root keeps huge pages only at its first one") {
  AlignedPageMap storage;
  PageMap& map = storage.map();
  const uintptr_t root = reinterpret_cast<uintptr_t>(map.RootAddress());
  REQUIRE_EQ(root % kHugePageSize, 0u);
  // With the root aligned, the advised range is [root + 2 MiB, root + 8 MiB), and the checks probe
  // both sides of its two ends.
  map.MapRootWithSmallPages();
  EXPECT_FALSE(MarkedNoHugePage(root));
  EXPECT_FALSE(MarkedNoHugePage(root + kHugePageSize - 1));
  EXPECT(MarkedNoHugePage(root + kHugePageSize));
  EXPECT(MarkedNoHugePage(root + 4 * kHugePageSize - 1));
  EXPECT_FALSE(MarkedNoHugePage(root + 4 * kHugePageSize));
}

TEST_CASE("Page map entries, leaves and size classes") {
  AlignedPageMap storage;
  PageMap& map = storage.map();
  const size_t root_bytes = map.bytes();
  // 2^20 pointers of 8 bytes, plus 8 for the byte counter.
  EXPECT_EQ(root_bytes, (size_t{8} << 20) + 8);
  // The last leaf and the first of the next root entry.
  const PageId first((uintptr_t{3} << 15) - 2);
  EXPECT_EQ(map.GetDescriptor(first), nullptr);
  REQUIRE(map.Ensure(first, Length(4)));
  // Pages 98302 and 98303 fall in leaf 2, 98304 and 98305 in leaf 3.
  EXPECT_EQ(map.bytes(), root_bytes + 2 * sizeof(PageMap::Leaf));
  // The second page, 2^35, is past the map; the leaf made for the first page stays and is counted.
  EXPECT_FALSE(map.Ensure(PageId((uintptr_t{1} << 35) - 1), Length(2)));
  EXPECT_EQ(map.GetDescriptor(PageId(uintptr_t{1} << 35)), nullptr);

  Span span;
  span.Init(first, Length(4));
  map.RecordSpan(&span);
  EXPECT_EQ(map.GetDescriptor(first), &span);
  // RecordSpan writes the end pages only, so an inner page still reads null.
  EXPECT_EQ(map.GetDescriptor(first + Length(1)), nullptr);
  EXPECT_EQ(map.GetDescriptor(first + Length(3)), &span);
  map.RegisterSizeClass(&span, 7);
  for (uintptr_t i = 0; i < 4; ++i) {
    EXPECT_EQ(map.GetDescriptor(first + Length(i)), &span);
    EXPECT_EQ(map.sizeclass(first + Length(i)), 7);
  }
  map.UnregisterSizeClass(&span);
  EXPECT_EQ(map.sizeclass(first + Length(2)), 0);
  EXPECT_EQ(map.GetDescriptor(first + Length(2)), &span);

  // Huge page 383 is the last slot of leaf 2, 384 the first of leaf 3.
  int marker = 0;
  map.SetHugepage(HugePage(383), &marker);
  EXPECT_EQ(map.GetHugepage(HugePage(383)), &marker);
  EXPECT_EQ(map.GetHugepage(HugePage(384)), nullptr);
  // The number is within the map's range, but its root entry, 1000000 / 128 = 7812, has no leaf.
  EXPECT_EQ(map.GetHugepage(HugePage(1000000)), nullptr);
}

// Every entry of the leaf holding `page` reads as empty.
void ExpectEmptyLeaf(const PageMap& map, PageId page) {
  const uintptr_t first = page.index() & ~(PageMap::kLeafLength - 1);
  size_t filled = 0;
  for (uintptr_t i = 0; i < PageMap::kLeafLength; ++i) {
    filled += map.GetDescriptor(PageId(first + i)) != nullptr;
    // sizeclass() does not check for a missing leaf, so the leaf has to exist before this helper
    // is called.
    filled += map.sizeclass(PageId(first + i)) != 0;
  }
  // 256 pages make a huge page, so first page 163840 gives huge page 640.
  const uintptr_t first_huge = first >> (PageMap::kLeafBits - PageMap::kLeafHugeBits);
  for (uintptr_t i = 0; i < PageMap::kLeafHugepages; ++i) {
    filled += map.GetHugepage(HugePage(first_huge + i)) != nullptr;
  }
  EXPECT_EQ(filled, 0u);
}

TEST_CASE("A leaf from the caller's allocator is cleared") {
  AlignedPageMap storage(/*dirty_leaves=*/true);
  const PageId page(uintptr_t{5} << 15);
  REQUIRE(storage.map().Ensure(page, Length(1)));
  ExpectEmptyLeaf(storage.map(), page);
}

TEST_CASE("A leaf from the metadata arena reads as empty and is not made resident") {
  AlignedPageMap storage(/*dirty_leaves=*/false, /*from_arena=*/true);
  PageMap& map = storage.map();
  const PageId page(uintptr_t{6} << 15);
  {
    PageHeapLockHolder h(&pageheap_lock);
    REQUIRE(map.Ensure(page, Length(1)));
  }
  // The leaf's address is the root's entry for the page.
  const auto* root = static_cast<PageMap::Leaf* const*>(map.RootAddress());
  const uintptr_t leaf = reinterpret_cast<uintptr_t>(root[page.index() >> PageMap::kLeafBits]);
  REQUIRE(leaf != 0);
  // Before anything reads it, hardly a page of the leaf is backed: nothing wrote it.
  const uintptr_t page_bytes = static_cast<uintptr_t>(getpagesize());
  const uintptr_t from = leaf & ~(page_bytes - 1);
  const uintptr_t to = leaf + sizeof(PageMap::Leaf);
  // mincore fills one byte per system page, and a leaf of 295936 bytes touches 73 or 74 of them at
  // 4 KiB.
  std::vector<unsigned char> resident((to - from + page_bytes - 1) / page_bytes);
  REQUIRE_EQ(mincore(reinterpret_cast<void*>(from), to - from, resident.data()), 0);
  size_t backed = 0;
  for (unsigned char r : resident) backed += r & 1;
  CAPTURE(resident.size());
  // The leaf is only sure to be 8-byte aligned, so its edge pages may be shared with written
  // neighbours.
  EXPECT_LE(backed, 2u);
  // This comes last, because reading the entries can itself make pages resident.
  ExpectEmptyLeaf(map, page);
}

}  // namespace
