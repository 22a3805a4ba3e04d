/*
 * Drives Span directly on mapped pages, with no central free list or page heap around it.
 * SpanMemory supplies an aligned run and an initialised record; a test then builds the free list,
 * and only after that pops and pushes objects. The first tests pin down the exact layout of the
 * index list and the bitmap, the random test compares both forms with sets of addresses, and the
 * last one covers the page-level fields. The cache, bitmap, sample pointer and free-list time
 * share one union, so a record can serve only one of these uses at a time.
 */
#include "pcmalloc/span.h"

#include <sys/mman.h>

#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "pcmalloc/size_class_info.h"
#include "pcmalloc/sizemap.h"
#include "pcmalloc/static_vars.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace {

using pcmalloc::pcmalloc_internal::kPageSize;
using pcmalloc::pcmalloc_internal::Length;
using pcmalloc::pcmalloc_internal::PageIdContaining;
using pcmalloc::pcmalloc_internal::SampledAllocation;
using pcmalloc::pcmalloc_internal::SampledTotals;
using pcmalloc::pcmalloc_internal::SizeMap;
using pcmalloc::pcmalloc_internal::Span;
using pcmalloc::pcmalloc_internal::Static;

// Page-aligned memory for one span, unmapped at the end of the test.
class SpanMemory {
 public:
  explicit SpanMemory(size_t pages) : bytes_(pages * kPageSize) {
    // Over-map so that the span starts on an allocator page.
    raw_ = mmap(nullptr, bytes_ + kPageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                -1, 0);
    REQUIRE(raw_ != MAP_FAILED);
    // Rounding up moves the start by at most kPageSize - 1 bytes, so the extra page mapped above
    // leaves room for all bytes_ bytes after it.
    start_ = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(raw_) + kPageSize - 1) &
                                     ~(kPageSize - 1));
    // Init sets only the record. There is no free list until a test calls BuildFreelist.
    span_.Init(PageIdContaining(start_), Length(pages));
  }
  // The unmapping must use raw_ and the enlarged length, since start_ may lie inside the mapping.
  ~SpanMemory() { munmap(raw_, bytes_ + kPageSize); }

  Span& span() { return span_; }
  char* start() const { return start_; }

 private:
  size_t bytes_;
  void* raw_;
  char* start_;
  Span span_;
};

TEST_CASE("A fresh span of 8-byte objects") {
  SpanMemory memory(1);
  Span& span = memory.span();
  void* batch[32];
  // 1024 objects of 8 bytes fill the 8192-byte page. The first 32 go to the batch and the next 4
  // to the cache, which leaves 988 for blocks.
  REQUIRE_EQ(span.BuildFreelist(8, 1024, batch, 32), 32);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(batch[i], memory.start() + 8 * i);
  EXPECT_EQ(span.Allocated(), 32u);
  REQUIRE_EQ(span.cache_size(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(span.cache_entry(i), 32 + i);
  // 988 objects left make 247 blocks of one block object and three indices.
  EXPECT_EQ(span.freelist_head(), 282u);
  EXPECT_EQ(span.embed_count(), 3u);
  size_t blocks = 0;
  // Word 0 of each block is the index of the next one in 8-byte units, so the walk reads the links
  // out of the free objects themselves. The head 282 is 36 + 247 - 1, the last block when blocks
  // are taken in address order from object 36.
  for (uint16_t b = span.freelist_head(); b != Span::kListEnd;
       b = reinterpret_cast<uint16_t*>(memory.start() + 8 * b)[0]) {
    ++blocks;
  }
  EXPECT_EQ(blocks, 247u);

  // Popping empties the cache top first, then the head block from its last word, then hands the
  // empty block object out itself.
  void* out[9];
  // Nine objects are just enough to reach the second block: 4 cached, 3 indices of the head block,
  // the block itself, and 1 index of the next.
  REQUIRE_EQ(span.FreelistPopBatch(out, 9, 8), 9u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], memory.start() + 8 * (35 - i));
  // The block has already been handed out, but its words can still be compared because nothing has
  // written to it since.
  const uint16_t* head = reinterpret_cast<const uint16_t*>(memory.start() + 8 * 282);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(out[4 + i], memory.start() + 8 * head[3 - i]);
  EXPECT_EQ(out[7], memory.start() + 8 * 282);
  // The next block is full: its last index goes out.
  const uint16_t* next = reinterpret_cast<const uint16_t*>(memory.start() + 8 * 281);
  EXPECT_EQ(out[8], memory.start() + 8 * next[3]);
  EXPECT_EQ(span.freelist_head(), 281u);
  EXPECT_EQ(span.embed_count(), 2u);
  EXPECT_EQ(span.Allocated(), 41u);
  EXPECT_EQ(span.cache_size(), 0u);
}

TEST_CASE("Bitmap spans") {
  SpanMemory memory(1);
  Span& span = memory.span();
  // Above 512 bytes the shift is 6: 576 >> 6 is 9, and 65536 / 9 is cut to 7281.
  EXPECT_EQ(Span::CalcReciprocal(576), 7281u);
  void* batch[64];
  // 64 objects of 128 bytes: every bit set, and pops go lowest first.
  span.BitmapBuildFreelist(128, 64);
  // With 64 objects the mask fills the whole word, a case that (1 << count) - 1 cannot produce, as
  // shifting a 64-bit value by 64 is undefined.
  EXPECT_EQ(span.bitmap(), ~uint64_t{0});
  REQUIRE_EQ(span.BuildFreelist(128, 64, batch, 3), 3);
  EXPECT_EQ(batch[2], memory.start() + 256);
  // Handing out objects 0 to 2 clears the three lowest bits, whose mask is 7.
  EXPECT_EQ(span.bitmap(), ~uint64_t{7});

  SpanMemory large(9);
  Span& s576 = large.span();
  REQUIRE_EQ(s576.BuildFreelist(576, 64, batch, 64), 64);
  EXPECT_EQ(s576.bitmap(), 0u);
  EXPECT_EQ(s576.reciprocal(), 7281u);
  // Offset 7488 is 117 units of 64 bytes, and 117 * 7281 = 851877 falls just short of 13 * 65536 =
  // 851968. Cutting the product to its high bits would give index 12, so the bit check below also
  // guards the rounding.
  EXPECT(s576.FreelistPush(large.start() + 13 * 576, 576));
  EXPECT_EQ(s576.bitmap(), uint64_t{1} << 13);
  void* one[1];
  EXPECT_EQ(s576.FreelistPopBatch(one, 1, 576), 1u);
  EXPECT_EQ(one[0], large.start() + 13 * 576);
}

TEST_CASE("Pushing the last allocated object changes nothing") {
  // One size for each form of free list: 16 bytes uses indices, 1024 bytes the bitmap.
  for (size_t size : {size_t{16}, size_t{1024}}) {
    CAPTURE(size);
    SpanMemory memory(1);
    Span& span = memory.span();
    void* batch[1];
    REQUIRE_EQ(span.BuildFreelist(size, kPageSize / size, batch, 1), 1);
    Span copy;
    // Comparing the raw bytes of the record also covers state that no accessor shows.
    memcpy(static_cast<void*>(&copy), &span, sizeof(Span));
    EXPECT_FALSE(span.FreelistPush(batch[0], size));
    EXPECT_EQ(memcmp(static_cast<void*>(&copy), &span, sizeof(Span)), 0);
    // The count stays at 1 after the refusal, so a caller that releases the span can't wait for it
    // to reach 0.
    EXPECT_EQ(span.Allocated(), 1u);
  }
}

TEST_CASE("A pushed object becomes a block when the cache and the head block are full") {
  SpanMemory memory(1);
  Span& span = memory.span();
  void* batch[1024];
  // 512 objects of 16 bytes are the whole page, so the list starts out empty and each later state
  // comes from the pushes alone.
  REQUIRE_EQ(span.BuildFreelist(16, 512, batch, 512), 512);
  EXPECT_EQ(span.freelist_head(), Span::kListEnd);
  for (int i = 0; i < 4; ++i) EXPECT(span.FreelistPush(batch[i], 16));
  EXPECT_EQ(span.cache_size(), 4u);
  // The cache is full and there is no head block to take the index, so the object itself becomes
  // an empty block.
  EXPECT(span.FreelistPush(batch[4], 16));
  EXPECT_EQ(span.freelist_head(), span.PtrToIdx(batch[4], 16));
  EXPECT_EQ(span.embed_count(), 0u);
  // A 16-byte block has eight 16-bit words: one link and seven indices. Objects 5 to 11 fill it
  // exactly, and the next push has to start a new block.
  for (int i = 5; i < 12; ++i) EXPECT(span.FreelistPush(batch[i], 16));
  EXPECT_EQ(span.embed_count(), 7u);
  EXPECT(span.FreelistPush(batch[12], 16));
  EXPECT_EQ(span.freelist_head(), span.PtrToIdx(batch[12], 16));
  EXPECT_EQ(span.embed_count(), 0u);
  EXPECT_EQ(span.Allocated(), 512u - 13);
}

// Random pops and pushes against a set of the free objects, for every class of the default list.
TEST_CASE("Free lists agree with a set model for every size class") {
  auto map = std::make_unique<SizeMap>();
  REQUIRE(map->Init(pcmalloc::pcmalloc_internal::kSizeClasses));
  // The fixed seed makes a failing sequence repeatable.
  std::mt19937 rng(20261215);
  for (size_t cl = 1; cl < pcmalloc::pcmalloc_internal::kSizeClasses.size(); ++cl) {
    const size_t size = map->class_to_size(cl);
    const size_t pages = map->class_to_pages(cl);
    const size_t count = pages * kPageSize / size;
    CAPTURE(size);
    SpanMemory memory(pages);
    Span& span = memory.span();
    std::vector<void*> batch(count);
    // Between 1 and count, so the span starts with at least one object allocated and sometimes
    // with none free.
    const int first = static_cast<int>(1 + rng() % count);
    REQUIRE_EQ(span.BuildFreelist(size, count, batch.data(), first), first);
    std::set<char*> allocated;
    std::set<char*> free_objects;
    for (size_t i = 0; i < count; ++i) {
      char* p = memory.start() + i * size;
      if (i < static_cast<size_t>(first)) {
        REQUIRE_EQ(batch[i], p);
        allocated.insert(p);
      } else {
        free_objects.insert(p);
      }
    }
    for (int step = 0; step < 2000; ++step) {
      if (rng() % 2 == 0) {
        const size_t want = 1 + rng() % 40;
        // When count is below 40, want can exceed the room in batch. That relies on the pop
        // writing no more entries than there are free objects, which is at most count.
        const size_t got = span.FreelistPopBatch(batch.data(), want, size);
        REQUIRE_EQ(got, std::min(want, free_objects.size()));
        for (size_t i = 0; i < got; ++i) {
          char* p = static_cast<char*>(batch[i]);
          REQUIRE_EQ(free_objects.erase(p), 1u);
          allocated.insert(p);
          // Filling the object destroys any link or index left in it, so a list that still read
          // from it would go astray and fail the checks.
          memset(p, 0x5A, size);  // the caller owns the object now
        }
      } else if (!allocated.empty()) {
        auto it = allocated.begin();
        std::advance(it, static_cast<long>(rng() % allocated.size()));
        char* p = *it;
        const bool kept = span.FreelistPush(p, size);
        REQUIRE_EQ(kept, allocated.size() > 1);
        // A refused push records nothing, so the object stays in the allocated set and the final
        // pop must return all the others.
        if (!kept) break;
        allocated.erase(it);
        free_objects.insert(p);
      }
      REQUIRE_EQ(span.Allocated(), allocated.size());
    }
    // Whatever is left comes out exactly once.
    const size_t got = span.FreelistPopBatch(batch.data(), count, size);
    REQUIRE_EQ(got, free_objects.size());
    // An erase count of 1 rules out duplicates and addresses that were not free; with the matching
    // total, nothing is lost either.
    for (size_t i = 0; i < got; ++i) REQUIRE_EQ(free_objects.erase(static_cast<char*>(batch[i])), 1u);
  }
}

TEST_CASE("Fragmentation, free-list times and samples") {
  SpanMemory memory(2);
  Span& span = memory.span();
  EXPECT_EQ(span.Fragmentation(1024), 0.0);
  void* batch[4];
  REQUIRE_EQ(span.BuildFreelist(1024, 16, batch, 4), 4);
  // 16 objects with 4 handed out leave 12 free, and 12 / 4 = 3.
  EXPECT_EQ(span.Fragmentation(1024), 3.0);
  EXPECT_EQ(span.Fragmentation(0), 0.0);

  Span other;
  other.Init(PageIdContaining(memory.start()), Length(6));
  // This overwrites the bitmap through the union, so the span can't hand out objects from here on.
  span.set_freelist_added_time(100);
  other.set_freelist_added_time(500);
  span.AverageFreelistAddedTime(&other);
  // (100 * 2 + 500 * 6) / 8 = 400, nearer to the time of the larger span.
  EXPECT_EQ(span.freelist_added_time(), (100u * 2 + 500u * 6) / 8);

  Span sampled;
  sampled.Init(PageIdContaining(memory.start()), Length(1));
  EXPECT(sampled.Unsample() == nullptr);
  SampledAllocation record{};
  record.trace.weight = 1000;
  record.trace.asked_size = 99;
  record.trace.occupied_size = 128;
  record.trace.has_norvik_context = true;
  // The totals belong to the whole process, so the checks compare differences and not absolute
  // values.
  SampledTotals& totals = Static::sampled_totals();
  const int64_t size_before = totals.objects_size();
  const int64_t count_before = totals.count();
  const int64_t norvik_before = totals.norvik_size();
  const int64_t no_norvik_before = totals.no_norvik_size();
  sampled.Sample(&record);
  EXPECT(sampled.sampled());
  // The sample stands for 1000 * 128 / (99 + 1) = 1280 bytes.
  EXPECT_EQ(totals.objects_size() - size_before, 1280);
  EXPECT_EQ(totals.norvik_size() - norvik_before, 1280);
  EXPECT_EQ(totals.no_norvik_size(), no_norvik_before);
  EXPECT_EQ(totals.count() - count_before, 1);
  // The crash happens in a child process, so this process's record and totals stay as they were
  // for the checks below.
  const testing::ChildResult twice = testing::RunInChild([&] { sampled.Sample(&record); });
  EXPECT(twice.Aborted());
  EXPECT_NE(twice.output.find("] !sampled_ && sampled_allocation @ "), std::string::npos);
  // A record not yet sampled leaves the null pointer as the sole reason for the crash.
  Span unsampled;
  unsampled.Init(PageIdContaining(memory.start()), Length(1));
  const testing::ChildResult null_record = testing::RunInChild([&] { unsampled.Sample(nullptr); });
  EXPECT(null_record.Aborted());
  EXPECT_NE(null_record.output.find("] !sampled_ && sampled_allocation @ "), std::string::npos);
  EXPECT(sampled.Unsample() == &record);
  EXPECT_FALSE(sampled.sampled());
  EXPECT_EQ(totals.objects_size(), size_before);
  EXPECT_EQ(totals.norvik_size(), norvik_before);
  // Unsample takes the bytes back but not the count, which keeps the sample it has counted.
  EXPECT_EQ(totals.count() - count_before, 1);
}

}  // namespace
