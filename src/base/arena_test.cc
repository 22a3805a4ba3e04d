#include "base/arena.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/test.h"

class ArenaTestPeer {
 public:
  static int TableBlocks(const BaseArena& arena) { return arena.blocks_alloced_; }
  static size_t OverflowBlocks(const BaseArena& arena) {
    return arena.overflow_blocks_ == nullptr ? 0 : arena.overflow_blocks_->size();
  }
  static bool HasOverflowVector(const BaseArena& arena) {
    return arena.overflow_blocks_ != nullptr;
  }
};

namespace {

bool AlignedTo(const void* p, size_t alignment) {
  return reinterpret_cast<uintptr_t>(p) % alignment == 0;
}

TEST_CASE("Arena misuse ends the process with its check text") {
  struct Case {
    const char* name;
    size_t block_size;
    bool page_aligned;
    size_t size;
    int alignment;
    const char* expected;
  };
  const Case cases[] = {
      {"block size 1 rounds to 8", 1, false, 0, 1,
       "Check failed: block_size_ > static_cast<size_t>(kDefaultAlignment) orig_block_size = 1"},
      {"block size 8", 8, false, 0, 1,
       "Check failed: block_size_ > static_cast<size_t>(kDefaultAlignment) orig_block_size = 8"},
      {"page-aligned block size not in whole pages", 5000, true, 0, 1,
       "block_size is not amultiple of kPageSize"},
      {"alignment 3", 65536, false, 16, 3,
       "Check failed: alignment > 0 && 0 == (alignment & (alignment - 1))"},
      {"alignment 2 MiB for a block of its own", 65536, false, 20000, 2 << 20,
       "Check failed: adjusted_alignment <= 1U << 20 Alignment on boundaries greater than 1MB not "
       "supported."},
      {"alignment 2 MiB for a new ordinary block", 65536, false, 16, 2 << 20,
       "Alignment on boundaries greater than 1MB not supported."},
  };
  for (const Case& c : cases) {
    CAPTURE(std::string(c.name));
    const testing::ChildResult child = testing::RunInChild([&c] {
      UnsafeArena arena(nullptr, c.block_size, c.page_aligned);
      // Use the whole first block, so that an alignment the block could happen to meet (a 2 MiB
      // boundary falls inside a 64 KiB block once in 32) still needs a new block.
      arena.Alloc(arena.block_size());
      arena.GetMemoryFallback(c.size, c.alignment);
    });
    CAPTURE(child.output);
    CAPTURE(child.signal_number);
    EXPECT(child.Aborted());
    EXPECT_NE(child.output.find(c.expected), std::string::npos);
  }
}

TEST_CASE("Arena allocations meet their alignment; size 0 gives null") {
  struct Case {
    size_t block_size;
    bool page_aligned;
    size_t size;
    int alignment;
  };
  const Case cases[] = {
      {65536, false, 24, 64},        {65536, false, 20000, 1 << 20},
      {65536, false, 20000, 4096},   {4 << 20, false, 16, 2 << 20},  // fits in the first block
      {8192, true, 1, 1},            {8192, true, 5000, 16},
  };
  for (const Case& c : cases) {
    CAPTURE(c.block_size);
    CAPTURE(c.alignment);
    UnsafeArena arena(nullptr, c.block_size, c.page_aligned);
    EXPECT_EQ(arena.GetMemoryFallback(0, c.alignment), nullptr);
    EXPECT_EQ(arena.Alloc(0), nullptr);
    char* p = arena.GetMemoryFallback(c.size, c.alignment);
    REQUIRE(p != nullptr);
    EXPECT(AlignedTo(p, static_cast<size_t>(c.alignment)));
    if (c.page_aligned) EXPECT(AlignedTo(p, BaseArena::PageSize()));
    memset(p, 0x5a, c.size);  // the sanitizer sees a block too small
  }
}

TEST_CASE("Requests above a quarter of the block size get a block of their own") {
  UnsafeArena arena(65536);
  REQUIRE_EQ(arena.block_size(), 65536u);
  char* a = arena.Alloc(60000);  // leaves less than a quarter in the first block
  char* big = arena.Alloc(16385);
  EXPECT_EQ(arena.bytes_allocated(), 65536u + 16385u);
  EXPECT_EQ(arena.Alloc(8), a + 60000);  // the current block was not disturbed
  memset(big, 1, 16385);
  char* quarter = arena.Alloc(16384);  // an ordinary block, the first one lacking room
  EXPECT_EQ(arena.bytes_allocated(), 2 * 65536u + 16385u);
  EXPECT_EQ(arena.Alloc(8), quarter + 16384);
  memset(quarter, 2, 16384);
}

TEST_CASE("The seventeenth block goes to the overflow vector; Reset keeps only the first") {
  UnsafeArena arena(1024);
  REQUIRE_EQ(arena.block_size(), 1024u);
  char* first_piece = arena.Alloc(256);
  for (int i = 1; i < 16 * 4; ++i) arena.Alloc(256);  // four pieces fill a block
  EXPECT_EQ(ArenaTestPeer::TableBlocks(arena), 16);
  EXPECT_FALSE(ArenaTestPeer::HasOverflowVector(arena));
  arena.Alloc(256);
  EXPECT_EQ(ArenaTestPeer::TableBlocks(arena), 16);
  EXPECT_EQ(ArenaTestPeer::OverflowBlocks(arena), 1u);
  EXPECT_EQ(arena.bytes_allocated(), 17 * 1024u);

  arena.Reset();
  EXPECT_EQ(ArenaTestPeer::TableBlocks(arena), 1);
  EXPECT_FALSE(ArenaTestPeer::HasOverflowVector(arena));
  EXPECT_EQ(arena.bytes_allocated(), 1024u);
  EXPECT_EQ(arena.Alloc(256), first_piece);
}

TEST_CASE("SlowFree gives back only the last allocation") {
  UnsafeArena arena(4096);
  char* a = arena.Alloc(40);
  char* b = arena.Alloc(40);
  arena.SlowFree(a, 40);  // not the last: nothing happens
  char* c = arena.Alloc(40);
  EXPECT_EQ(c, b + 40);
  arena.SlowFree(c, 40);
  EXPECT_EQ(arena.Alloc(40), c);
}

TEST_CASE("Realloc grows the last allocation in place, then moves it with its bytes") {
  UnsafeArena arena(4096);
  char* p = arena.Alloc(100);
  for (int i = 0; i < 100; ++i) p[i] = static_cast<char>(i);
  EXPECT_EQ(arena.Realloc(p, 100, 1000), p);
  EXPECT_EQ(arena.Alloc(8), p + 1000);  // the free start followed the resize
  // No longer the last allocation and larger: it moves, keeping its bytes.
  char* moved = arena.Realloc(p, 1000, 2000);
  REQUIRE_NE(moved, p);
  for (int i = 0; i < 100; ++i) REQUIRE_EQ(moved[i], static_cast<char>(i));
  // Shrinking an allocation that is not the last returns it unchanged.
  EXPECT_EQ(arena.Realloc(p, 1000, 10), p);
  // The last allocation outgrowing its block moves into another.
  char* q = arena.Alloc(16);
  memcpy(q, "0123456789abcdef", 16);
  char* r = arena.SlowRealloc(q, 16, 4000);
  REQUIRE_NE(r, q);
  EXPECT_EQ(std::string(r, 16), "0123456789abcdef");
}

TEST_CASE("A caller's first block is used first and survives the arena") {
  alignas(16) char first[512];
  memset(first, 0, sizeof(first));
  {
    UnsafeArena arena(first, sizeof(first));
    char* p = arena.Alloc(5);
    EXPECT_EQ(p, first);
    memcpy(p, "kept", 5);
    arena.Alloc(200);  // a block of its own
    arena.Reset();
    EXPECT_EQ(arena.Alloc(5), first);
  }
  // Destruction freed neither the stack buffer (the allocator would abort) nor its contents.
  EXPECT_EQ(std::string(first), "kept");
}

}  // namespace
