/*
 * Runs CentralFreeList over a page heap and page map of its own, so that span traffic can be
 * counted, made to fail and recorded. CflTestEnv puts the heap and map into static members of
 * CflTestForwarder, which the list reaches through its template argument; as these are shared,
 * only one env may be alive at a time. A test takes objects out, sets how full the spans are by
 * what it puts back, and reads list numbers and counters. Objects must go back before the env
 * ends, because its destructor expects no live span and then unmaps the page map.
 */
#include "pcmalloc/central_freelist.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "core/base/internal/spinlock.h"
#include "pcmalloc/internal/log_capture.h"
#include "pcmalloc/page_heap.h"
#include "pcmalloc/static_vars.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace {

using pcmalloc::pcmalloc_internal::CentralFreeList;
using pcmalloc::pcmalloc_internal::Length;
using pcmalloc::pcmalloc_internal::PageReleaseReason;
using pcmalloc::pcmalloc_internal::LogCapture;
using pcmalloc::pcmalloc_internal::MemoryTag;
using pcmalloc::pcmalloc_internal::PageHeap;
using pcmalloc::pcmalloc_internal::pageheap_lock;
using pcmalloc::pcmalloc_internal::PageHeapLockHolder;
using pcmalloc::pcmalloc_internal::PageIdContaining;
using pcmalloc::pcmalloc_internal::PageMap;
using pcmalloc::pcmalloc_internal::Printer;
using pcmalloc::pcmalloc_internal::Span;
using pcmalloc::pcmalloc_internal::Static;

// The central free list's view of the allocator, over a page heap and page map of the test's own.
struct CflTestForwarder {
  static inline PageHeap* heap = nullptr;
  static inline PageMap* map = nullptr;
  // While true, AllocateSpan returns null before it touches the heap, which drives the list into
  // the failure path of Populate.
  static inline bool fail = false;
  // Spans handed out and not yet given back, counted apart from the list's own counters so that
  // the two can be compared.
  static inline int live_spans = 0;

  static size_t class_to_size(int c) {
    return Static::sizemap().class_to_size(static_cast<size_t>(c));
  }
  static Length class_to_pages(int c) {
    return Length(Static::sizemap().class_to_pages(static_cast<size_t>(c)));
  }
  static Span* MapObjectToSpan(const void* object) {
    return map->GetDescriptor(PageIdContaining(object));
  }
  static Span* AllocateSpan(int c, size_t objects_per_span, Length pages) {
    if (fail) return nullptr;
    Span* span = heap->New(pages, objects_per_span);
    if (span == nullptr) return nullptr;
    map->RegisterSizeClass(span, static_cast<uint8_t>(c));
    ++live_spans;
    return span;
  }
  static void DeallocateSpans(int, size_t objects_per_span, core::Span<Span*> spans) {
    // InsertRange calls this after dropping the list's own lock, so the two locks do not nest; one
    // hold covers the whole batch.
    PageHeapLockHolder h(&pageheap_lock);
    for (Span* span : spans) {
      // Unregistering needs the span, so it comes before Delete, after which the span belongs to
      // the heap again.
      map->UnregisterSizeClass(span);
      heap->Delete(span, objects_per_span);
      --live_spans;
    }
  }
  // Records the ranges given back instead of releasing them.
  static inline std::vector<std::pair<void*, size_t>> released;
  // Reports the full length without rounding to system pages, so the expected total is simply
  // objects times size: a run of 10 objects of 128 bytes counts as 1280, though it covers no whole
  // 4096-byte page.
  static size_t ReleaseRange(void* start, size_t length) {
    released.emplace_back(start, length);
    return length;
  }
};

using TestCentralFreeList = CentralFreeList<CflTestForwarder>;

// A central free list of the class serving `size` bytes, over a private page heap. At the end the
// test must have given every object back; the heap's memory then goes back to the system.
class CflTestEnv {
 public:
  explicit CflTestEnv(size_t size) {
    // SizeClass below and the list's Init both read the static size map, so it has to be set up
    // first.
    Static::SlowInitIfNecessary();
    // Anonymous memory comes zeroed and page-aligned, and takes up physical memory only where it
    // is touched, however large the map is.
    map_storage_ =
        mmap(nullptr, sizeof(PageMap), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    REQUIRE(map_storage_ != MAP_FAILED);
    CflTestForwarder::map = new (map_storage_) PageMap();
    // Built in place inside the env. No destructor is run for it, so ~CflTestEnv hands its pages
    // back explicitly.
    CflTestForwarder::heap =
        new (heap_storage_) PageHeap(CflTestForwarder::map, MemoryTag::kNormal);
    // Static members outlive an env, and the case loops build several in turn, so each env starts
    // them afresh.
    CflTestForwarder::fail = false;
    CflTestForwarder::live_spans = 0;
    size_class_ = static_cast<int>(Static::sizemap().SizeClass(size));
    list_.Init(size_class_);
  }
  ~CflTestEnv() {
    EXPECT_EQ(CflTestForwarder::live_spans, 0);
    {
      PageHeapLockHolder h(&pageheap_lock);
      // The shift gives 2^44 - 1 pages on a 64-bit system, far more than a test leaves free, so
      // the request covers every free page.
      CflTestForwarder::heap->ReleaseAtLeastNPages(Length(~uintptr_t{0} >> 20),
                                                    PageReleaseReason::kRequested);
    }
    // The heap was built over this map, so the map goes only after the heap's last use.
    munmap(map_storage_, sizeof(PageMap));
    CflTestForwarder::heap = nullptr;
    CflTestForwarder::map = nullptr;
  }

  TestCentralFreeList& list() { return list_; }
  int size_class() const { return size_class_; }

  // Takes `n` objects, in batches of at most kMaxObjectsToMove.
  std::vector<void*> Remove(size_t n) {
    std::vector<void*> out(n);
    size_t got = 0;
    while (got < n) {
      const int want = static_cast<int>(std::min<size_t>(n - got, 128));
      const int r = list_.RemoveRange(out.data() + got, want);
      // A short batch is normal, since one RemoveRange call adds at most one new span: asking an
      // empty list for 128 objects of 128 bytes yields 64, and the loop asks again. A result of 0
      // would keep the loop running forever, so it ends the test.
      REQUIRE(r > 0);
      got += static_cast<size_t>(r);
    }
    return out;
  }
  // An empty vector makes no call at all, which matters because InsertRange ends the process on an
  // empty batch.
  void Insert(std::vector<void*> objects) {
    for (size_t i = 0; i < objects.size(); i += 128) {
      const size_t n = std::min<size_t>(objects.size() - i, 128);
      list_.InsertRange(core::Span<void*>(objects.data() + i, n));
    }
  }

 private:
  void* map_storage_;
  alignas(PageHeap) unsigned char heap_storage_[sizeof(PageHeap)];
  int size_class_;
  TestCentralFreeList list_;
};

// The index is 8 minus the bit width of the objects per span, but not below 0: 1024 has width 11
// and gives 0, 64 has width 7 and gives 1, 60 has width 6 and gives 2, and 1 gives 7.
TEST_CASE("Central free list: the first list index follows the objects per span") {
  struct {
    size_t size;
    size_t objects_per_span;
    size_t first_list_index;
  } const cases[] = {{8, 1024, 0}, {128, 64, 1}, {136, 60, 2}, {20480, 2, 6}, {262144, 1, 7}};
  for (const auto& c : cases) {
    CAPTURE(c.size);
    CflTestEnv env(c.size);
    EXPECT_EQ(env.list().objects_per_span(), c.objects_per_span);
    EXPECT_EQ(env.list().first_list_index(), c.first_list_index);
  }
  // With object size 0, Init divides by 1 instead and sets the index one past the last list, so
  // RemoveRange finds no list to take from.
  TestCentralFreeList empty;
  empty.Init(0);
  EXPECT_EQ(empty.first_list_index(), TestCentralFreeList::kNumLists);
}

// A full span is in no list, so ReleaseToSpans first pushes it onto the first list and then moves
// it if the bit width of its count changed. With 128-byte objects the count falls from 64 to 63,
// the width from 7 to 6, and the span moves from list 1 to 2. With 136-byte objects 60 falls to
// 59, the width stays 6 and the span stays in list 2.
FRESH_PROCESS_TEST_CASE(
    CflTestFullSpanEntersFirstList,
    "Central free list: a full span that gets one object back enters the first list") {
  struct {
    size_t size;
    size_t list_after_return;
  } const cases[] = {{64, 1}, {128, 2}, {136, 2}, {20480, 7}};
  for (const auto& c : cases) {
    CAPTURE(c.size);
    CflTestEnv env(c.size);
    const size_t per_span = env.list().objects_per_span();
    std::vector<void*> objects = env.Remove(per_span);
    Span* span = CflTestForwarder::MapObjectToSpan(objects[0]);
    REQUIRE(span != nullptr);
    EXPECT_EQ(span->Allocated(), per_span);
    EXPECT_EQ(env.list().length(), 0u);

    void* back = objects.back();
    objects.pop_back();
    env.list().InsertRange(core::Span<void*>(&back, 1));
    EXPECT_EQ(span->nonempty_index(), c.list_after_return);
    EXPECT_EQ(env.list().length(), 1u);
    // The span is counted once, under the width of its allocated count.
    const size_t width = 64 - static_cast<size_t>(__builtin_clzll(per_span - 1));
    // Bucket i stands for width i + 1: with 63 objects out the width is 6, so bucket 5 alone holds
    // the span.
    for (size_t i = 0; i < TestCentralFreeList::kSpanUtilBucketCapacity; ++i) {
      CAPTURE(i);
      EXPECT_EQ(env.list().NumSpansWith(i), i + 1 == width ? 1u : 0u);
    }
    env.Insert(objects);
  }
}

FRESH_PROCESS_TEST_CASE(CflTestLastObjectReturnsSpan,
                        "Central free list: the last object back returns the span") {
  CflTestEnv env(128);
  std::vector<void*> objects = env.Remove(10);
  EXPECT_EQ(CflTestForwarder::live_spans, 1);
  EXPECT_EQ(env.list().live_spans(), 1u);
  // The new span has 64 objects and 10 are out, which leaves 54. They fill its 8192 bytes exactly,
  // so there is no overhead.
  EXPECT_EQ(env.list().length(), 54u);
  EXPECT_EQ(env.list().OverheadBytes(), 0u);

  void* last = objects.back();
  objects.pop_back();
  env.Insert(objects);
  EXPECT_EQ(env.list().length(), 63u);
  EXPECT_EQ(CflTestForwarder::live_spans, 1);

  env.list().InsertRange(core::Span<void*>(&last, 1));
  // The returned object is added and the whole span taken off: 63 + 1 - 64 = 0.
  EXPECT_EQ(env.list().length(), 0u);
  EXPECT_EQ(env.list().live_spans(), 0u);
  EXPECT_EQ(env.list().spans_requested(), 1u);
  EXPECT_EQ(env.list().spans_returned(), 1u);
  EXPECT_EQ(CflTestForwarder::live_spans, 0);
  // Moving the count to width 0 takes the span out of its bucket without entering it in another.
  for (size_t i = 0; i < TestCentralFreeList::kSpanUtilBucketCapacity; ++i) {
    EXPECT_EQ(env.list().NumSpansWith(i), 0u);
  }
}

FRESH_PROCESS_TEST_CASE(CflTestFullestSpanFirst,
                        "Central free list: objects come from the fullest span first") {
  CflTestEnv env(128);
  // Taking exactly 64 objects fills the first span and leaves no list occupied, so the second call
  // has to get a new span.
  std::vector<void*> a = env.Remove(64);
  std::vector<void*> b = env.Remove(64);
  Span* span_a = CflTestForwarder::MapObjectToSpan(a[0]);
  Span* span_b = CflTestForwarder::MapObjectToSpan(b[0]);
  REQUIRE(span_a != span_b);
  // b keeps 5 objects out (list 5), a keeps 60 (list 2).
  env.Insert(std::vector<void*>(b.begin() + 5, b.end()));
  b.resize(5);
  env.Insert(std::vector<void*>(a.begin() + 60, a.end()));
  a.resize(60);
  // 60 has bit width 6 and 8 - 6 = 2; 5 has bit width 3 and 8 - 3 = 5.
  EXPECT_EQ(span_a->nonempty_index(), 2);
  EXPECT_EQ(span_b->nonempty_index(), 5);

  void* got[4];
  // RemoveRange takes the lowest set bit of the non-empty mask, here 2 out of 2 and 5. The four
  // objects fill span_a exactly.
  REQUIRE(env.list().RemoveRange(got, 4) == 4);
  for (void* p : got) EXPECT_EQ(CflTestForwarder::MapObjectToSpan(p), span_a);
  EXPECT_EQ(span_a->Allocated(), 64u);
  // The full span left the lists: the next object comes from b.
  void* next;
  REQUIRE(env.list().RemoveRange(&next, 1) == 1);
  EXPECT_EQ(CflTestForwarder::MapObjectToSpan(next), span_b);

  a.insert(a.end(), got, got + 4);
  b.push_back(next);
  env.Insert(a);
  env.Insert(b);
}

FRESH_PROCESS_TEST_CASE(
    CflTestFailingPageAllocator,
    "Central free list: a failing page allocator gives a short batch and a log line") {
  CflTestEnv env(128);
  std::vector<void*> objects = env.Remove(60);
  CflTestForwarder::fail = true;
  void* batch[32];
  {
    LogCapture capture;
    // The 64 - 60 = 4 objects left in the span are taken before Populate is tried, so the failure
    // shortens the batch but loses none of them.
    EXPECT_EQ(env.list().RemoveRange(batch, 32), 4);
    EXPECT(LogCapture::Text().find("pcmalloc: allocation failed 8192") != std::string::npos);
  }
  objects.insert(objects.end(), batch, batch + 4);
  {
    LogCapture capture;
    // The only span is now full and unlisted, so this call goes straight to Populate.
    EXPECT_EQ(env.list().RemoveRange(batch, 32), 0);
    EXPECT(LogCapture::Text().find("pcmalloc: allocation failed") != std::string::npos);
  }
  EXPECT_EQ(env.list().length(), 0u);
  CflTestForwarder::fail = false;
  env.Insert(objects);
}

FRESH_PROCESS_TEST_CASE(
    CflTestReleaseFreeObjectPages,
    "Central free list: the free objects' runs go back to the system, the live ones stay") {
  // Per class: the runs [first, end) of one span's objects given back to the list, and the runs
  // expected to go back to the system.
  using Runs = std::vector<std::pair<size_t, size_t>>;
  struct {
    size_t size;
    Runs given;
    Runs released;
  } const cases[] = {
      // The last run ends at the span's last object.
      {128, {{0, 10}, {20, 21}, {30, 64}}, {{0, 10}, {20, 21}, {30, 64}}},
      {14336, {{0, 2}, {3, 4}}, {{0, 2}, {3, 4}}},
      {20480, {{1, 2}}, {{1, 2}}},
      // Its free objects hold the span's free list: nothing goes back.
      {64, {{0, 8}}, {}},
  };
  for (const auto& c : cases) {
    CAPTURE(c.size);
    CflTestEnv env(c.size);
    std::vector<void*> objects = env.Remove(env.list().objects_per_span());
    // A fresh list serves all of these from one span. Sorted by address, objects[i] is the span's
    // object i, the same index its bitmap uses.
    std::sort(objects.begin(), objects.end());
    std::vector<bool> given(objects.size(), false);
    std::vector<void*> back;
    for (const auto& [first, end] : c.given) {
      for (size_t i = first; i < end; ++i) {
        given[i] = true;
        back.push_back(objects[i]);
      }
    }
    env.Insert(back);
    // ReleaseRange appends to a vector shared by all cases, so the runs of the case before must
    // go.
    CflTestForwarder::released.clear();
    const size_t bytes = env.list().ReleaseFreeObjectPages();
    std::vector<std::pair<void*, size_t>> expected;
    size_t expected_bytes = 0;
    for (const auto& [first, end] : c.released) {
      expected.emplace_back(objects[first], (end - first) * c.size);
      expected_bytes += (end - first) * c.size;
    }
    // The order counts too: the bitmap is scanned from bit 0, so runs arrive lowest first. For
    // 128-byte objects they hold 10 + 1 + 34 = 45 objects, or 5760 bytes.
    EXPECT(CflTestForwarder::released == expected);
    EXPECT_EQ(bytes, expected_bytes);
    // The objects stay free in their span: the list still hands them out.
    EXPECT_EQ(env.list().length(), back.size());
    std::vector<void*> rest;
    for (size_t i = 0; i < objects.size(); ++i) {
      if (!given[i]) rest.push_back(objects[i]);
    }
    // These are the span's last live objects, so the span goes back to the heap before the env
    // checks for live ones.
    env.Insert(rest);
  }
}

// InsertRange checks the length before it looks at any object, so null pointers will do and no
// heap or map is needed. The upper limit guards its fixed array of kMaxObjectsToMove span
// pointers.
TEST_CASE("Central free list: a batch of 0 or 129 objects ends the process (child)") {
  for (size_t n : {size_t{0}, size_t{129}}) {
    CAPTURE(n);
    const testing::ChildResult r = testing::RunInChild([n] {
      TestCentralFreeList list;
      list.Init(1);
      // The spare entry gives the zero-length batch a real data pointer too, so only its length is
      // at fault.
      std::vector<void*> batch(n + 1, nullptr);
      list.InsertRange(core::Span<void*>(batch.data(), n));
    });
    EXPECT(r.Aborted());
    EXPECT(r.output.find("!batch.empty() && batch.size() <= kMaxObjectsToMove") !=
           std::string::npos);
  }
}

// A count of 64 has width 7 and lands in bucket 6, printed as < 128; 3 has width 2 and lands in
// bucket 1, printed as < 4. The full span is in no list, yet the histogram still counts it.
FRESH_PROCESS_TEST_CASE(CflTestSpanUtilisationLine,
                        "Central free list: the span utilisation line") {
  CflTestEnv env(128);
  std::vector<void*> a = env.Remove(64);
  std::vector<void*> b = env.Remove(3);
  std::vector<char> buf(4096);
  Printer out(buf.data(), buf.size());
  env.list().PrintSpanUtilStats(&out);
  // One span with 64 objects out (< 128), one with 3 (< 4).
  const std::string expected =
      "class  12 [      128 bytes ] :      0 < 2,     1 < 4,     0 < 8,"
      "     0 < 16,     0 < 32,     0 < 64,     1 < 128,     0 < 256,"
      "     0 < 512,     0 < 1024,     0 < 2048,     0 < 4096,     0 < 8192,"
      "     0 < 16384,     0 < 32768,     0 < 65536\n";
  EXPECT_EQ(env.size_class(), 12);
  EXPECT_EQ(std::string(buf.data()), expected);
  env.Insert(a);
  env.Insert(b);
}

}  // namespace
