#include "pcmalloc/pagemap.h"

#include <sys/mman.h>

#include <cstdio>
#include <new>
#include <string>

#include "pcmalloc/static_vars.h"
#include "testing/test.h"

namespace {

using pcmalloc::pcmalloc_internal::HugePage;
using pcmalloc::pcmalloc_internal::kHugePageSize;
using pcmalloc::pcmalloc_internal::Length;
using pcmalloc::pcmalloc_internal::PageId;
using pcmalloc::pcmalloc_internal::PageMap;
using pcmalloc::pcmalloc_internal::Span;

// Room for one page map starting on a huge-page boundary.
class AlignedPageMap {
 public:
  AlignedPageMap() {
    bytes_ = sizeof(PageMap) + 2 * kHugePageSize;
    raw_ = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    REQUIRE(raw_ != MAP_FAILED);
    const uintptr_t start =
        (reinterpret_cast<uintptr_t>(raw_) + kHugePageSize - 1) & ~(kHugePageSize - 1);
    map_ = new (reinterpret_cast<void*>(start)) PageMap(LeafFromMmap);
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
  static constexpr size_t kMaxLeaves = 8;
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
  EXPECT_EQ(root_bytes, (size_t{8} << 20) + 8);
  // The last leaf and the first of the next root entry.
  const PageId first((uintptr_t{3} << 15) - 2);
  EXPECT_EQ(map.GetDescriptor(first), nullptr);
  REQUIRE(map.Ensure(first, Length(4)));
  EXPECT_EQ(map.bytes(), root_bytes + 2 * sizeof(PageMap::Leaf));
  EXPECT_FALSE(map.Ensure(PageId((uintptr_t{1} << 35) - 1), Length(2)));
  EXPECT_EQ(map.GetDescriptor(PageId(uintptr_t{1} << 35)), nullptr);

  Span span;
  span.Init(first, Length(4));
  map.RecordSpan(&span);
  EXPECT_EQ(map.GetDescriptor(first), &span);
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
  EXPECT_EQ(map.GetHugepage(HugePage(1000000)), nullptr);
}

}  // namespace
