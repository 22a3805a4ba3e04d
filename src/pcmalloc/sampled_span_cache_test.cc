/*
 * Checks the cache through its public calls, with span records that stand for no real memory. Each
 * case builds its own cache, pushes runs to chosen CPU numbers and compares the returned pointers,
 * counts and byte totals, so the order of pushes and pops within a case matters. No page allocator
 * takes part: runs that are given back are only compared.
 */
#include "pcmalloc/sampled_span_cache.h"

#include <memory>
#include <vector>

#include "testing/test.h"

namespace {

using pcmalloc::pcmalloc_internal::kMaxCpus;
using pcmalloc::pcmalloc_internal::Length;
using pcmalloc::pcmalloc_internal::PageId;
using pcmalloc::pcmalloc_internal::SampledSpanCache;
using pcmalloc::pcmalloc_internal::Span;

// Span records of the given lengths, 64 pages apart; the cache only reads their lengths.
class Runs {
 public:
  // The vector gets its full size here and does not grow later, so the pointers handed out by
  // operator[] stay valid while this object lives.
  explicit Runs(const std::vector<size_t>& pages) : spans_(pages.size()) {
    for (size_t i = 0; i < pages.size(); ++i) {
      spans_[i].Init(PageId(64 * (i + 1)), Length(pages[i]));
    }
  }
  Span* operator[](size_t i) { return &spans_[i]; }

 private:
  std::vector<Span> spans_;
};

// RunPages doubles from 1 until the run is long enough: for 5 it passes 1, 2 and 4 and stops at 8,
// while an exact power such as 8 stays as it is.
TEST_CASE("RunPages rounds a sampled object's pages up to a power of two") {
  const struct {
    size_t pages;
    size_t run;
  } kCases[] = {{1, 1}, {2, 2}, {3, 4}, {4, 4}, {5, 8}, {8, 8}, {9, 16}, {17, 32}, {32, 32}};
  for (const auto& c : kCases) {
    CAPTURE(c.pages);
    EXPECT_EQ(SampledSpanCache::RunPages(c.pages).raw_num(), c.run);
  }
}

TEST_CASE("A kept run comes back only for its own length and its own CPU, newest first") {
  auto cache = std::make_unique<SampledSpanCache>();
  Runs runs({4, 2, 4});
  Span* give_back[SampledSpanCache::kSlotsPerCpu];
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(cache->Push(3, runs[i], give_back), 0);
  EXPECT_EQ(cache->count(3), 3);
  EXPECT_EQ(cache->bytes(), Length(10).in_bytes());
  // The store holds 4 + 2 + 4 = 10 pages, yet a request for 8 fails: runs are neither joined nor
  // split.
  EXPECT(cache->Pop(3, Length(8)) == nullptr);
  EXPECT(cache->Pop(2, Length(4)) == nullptr);
  EXPECT(cache->Pop(3, Length(4)) == runs[2]);
  // The scan from the newest end now passes the 2-page run and reaches the first one pushed.
  EXPECT(cache->Pop(3, Length(4)) == runs[0]);
  EXPECT(cache->Pop(3, Length(4)) == nullptr);
  EXPECT(cache->Pop(3, Length(2)) == runs[1]);
  EXPECT_EQ(cache->count(3), 0);
  EXPECT_EQ(cache->bytes(), 0u);
}

TEST_CASE("A store keeps a sampling CPU's usual mix of runs without giving any back") {
  // Three runs of a large class's length, two or three of each shorter one: samples of one length
  // that were live together.
  auto cache = std::make_unique<SampledSpanCache>();
  // Ten runs of 24 + 8 + 6 + 2 = 40 pages in all; pushing them without eviction needs both the
  // slot limit and the page budget to hold them.
  Runs runs({8, 8, 8, 4, 4, 2, 2, 2, 1, 1});
  Span* give_back[SampledSpanCache::kSlotsPerCpu];
  for (size_t i = 0; i < 10; ++i) {
    CAPTURE(i);
    EXPECT_EQ(cache->Push(5, runs[i], give_back), 0);
  }
  EXPECT_EQ(cache->count(5), 10);
  // The newest of the three 8-page runs, found beneath seven later runs of other lengths.
  EXPECT(cache->Pop(5, Length(8)) == runs[2]);
  EXPECT(cache->Pop(5, Length(1)) == runs[9]);
}

TEST_CASE("A full store gives back its oldest runs; a run too long or a bad CPU is not kept") {
  auto cache = std::make_unique<SampledSpanCache>();
  Span* give_back[SampledSpanCache::kSlotsPerCpu];
  // Slots: the ninth one-page run evicts the first.
  std::vector<size_t> ones(SampledSpanCache::kSlotsPerCpu + 1, 1);
  Runs small(ones);
  for (int i = 0; i < SampledSpanCache::kSlotsPerCpu; ++i) {
    EXPECT_EQ(cache->Push(0, small[i], give_back), 0);
  }
  // Here count equals kSlotsPerCpu, so one eviction frees the slot for this run and the count
  // stays the same.
  EXPECT_EQ(cache->Push(0, small[SampledSpanCache::kSlotsPerCpu], give_back), 1);
  EXPECT(give_back[0] == small[0]);
  EXPECT_EQ(cache->count(0), SampledSpanCache::kSlotsPerCpu);
  // Pages: two half-budget runs fill the store, a third evicts as many old runs as it needs.
  const size_t half = SampledSpanCache::kMaxPagesPerCpu / 2;
  Runs big({half, half, half, SampledSpanCache::kMaxPagesPerCpu + 1});
  EXPECT_EQ(cache->Push(1, big[0], give_back), 0);
  EXPECT_EQ(cache->Push(1, big[1], give_back), 0);
  // Three halves exceed the budget, and dropping the oldest leaves room for exactly this one.
  EXPECT_EQ(cache->Push(1, big[2], give_back), 1);
  EXPECT(give_back[0] == big[0]);
  EXPECT_EQ(cache->count(1), 2);
  // A run one page over the budget comes straight back and evicts nothing, so the two half-budget
  // runs are still there for Take below.
  EXPECT_EQ(cache->Push(1, big[3], give_back), 1);
  EXPECT(give_back[0] == big[3]);
  EXPECT_EQ(cache->Push(static_cast<int>(kMaxCpus), small[0], give_back), 1);
  EXPECT_EQ(cache->Push(-1, small[0], give_back), 1);
  EXPECT(cache->Pop(-1, Length(1)) == nullptr);
  // Take empties one store and leaves the others.
  EXPECT_EQ(cache->Take(1, give_back), 2);
  EXPECT_EQ(cache->count(1), 0);
  EXPECT_EQ(cache->count(0), SampledSpanCache::kSlotsPerCpu);
  EXPECT_EQ(cache->bytes(), Length(SampledSpanCache::kSlotsPerCpu).in_bytes());
}

}  // namespace
