/*
 * Exercises a huge-page-aware page allocator by allocating and freeing spans of chosen page
 * counts, then checking where they landed and what the counters say. Most tests go through
 * PrivateHpaa, which joins a real allocator to its own page map, a fake address space, a fake
 * clock and a recording release function. The clock and release-log scopes are declared before
 * that fixture, so they outlive the frees in its destructor. Process-wide parameters are saved and
 * put back by the tests that change them. Tests that need the global allocator, real memory or
 * start-up settings run in a child or fresh process, so their state stays out of the other tests.
 */
#include "pcmalloc/huge_page_aware_allocator.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "core/base/internal/spinlock.h"
#include "pcmalloc/huge_test_util.h"
#include "pcmalloc/malloc_extension.h"
#include "pcmalloc/page_allocator.h"
#include "pcmalloc/parameters.h"
#include "pcmalloc/static_vars.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace {

using pcmalloc::pcmalloc_internal::HugeLength;
using pcmalloc::pcmalloc_internal::HugePage;
using pcmalloc::pcmalloc_internal::HugePageContaining;
using pcmalloc::pcmalloc_internal::kPagesPerHugePage;
using pcmalloc::pcmalloc_internal::Length;
using pcmalloc::pcmalloc_internal::MemoryModifyFunction;
using pcmalloc::pcmalloc_internal::NHugePages;
using pcmalloc::pcmalloc_internal::LifetimePredictionOptions;
using pcmalloc::pcmalloc_internal::PageMap;
using pcmalloc::pcmalloc_internal::PageReleaseReason;
using pcmalloc::pcmalloc_internal::pageheap_lock;
using pcmalloc::pcmalloc_internal::PageHeapLockHolder;
using pcmalloc::pcmalloc_internal::PageTracker;
using pcmalloc::pcmalloc_internal::Parameters;
using pcmalloc::pcmalloc_internal::Printer;
using pcmalloc::pcmalloc_internal::Span;
using pcmalloc::pcmalloc_internal::Static;
using pcmalloc::pcmalloc_internal::huge_page_allocator_internal::HugePageAwareAllocator;
using pcmalloc::pcmalloc_internal::huge_page_allocator_internal::HugePageAwareAllocatorOptions;
using pcmalloc::pcmalloc_internal::huge_page_allocator_internal::HugePageAwareEnvironment;
using pcmalloc::pcmalloc_internal::huge_testing::FakeClockScope;
using pcmalloc::pcmalloc_internal::huge_testing::FakeVirtualAllocator;
using pcmalloc::pcmalloc_internal::huge_testing::kFakeClock;
using pcmalloc::pcmalloc_internal::huge_testing::kRecordingRelease;
using pcmalloc::pcmalloc_internal::huge_testing::release_log;
using pcmalloc::pcmalloc_internal::huge_testing::ReleaseLogScope;

// Ignores the requested size and returns null, so a page map built on it can never obtain a leaf.
// That makes recording a span fail even though address space was found for it.
void* FailingLeafAllocator(size_t) { return nullptr; }

// An allocator over a page map of its own and address space that is never mapped: nothing here
// touches the memory it hands out. Allocators are never destroyed; the spans still live go back
// and the map is unmapped at the end.
class PrivateHpaa {
 public:
  // The first argument counts huge pages, not bytes: 1 << 20 huge pages of 2 MiB put the fake
  // address space at 2^41. The default is also a multiple of four huge pages, so the space starts
  // on a 1024-page boundary.
  explicit PrivateHpaa(uintptr_t first_huge_page = uintptr_t{1} << 20,
                       PageMap::LeafAllocator leaves = nullptr,
                       const HugePageAwareAllocatorOptions& options = {})
      : vm_(first_huge_page) {
    Static::SlowInitIfNecessary();
    // An anonymous mapping starts zero-filled and takes physical memory only for pages that are
    // touched, so a large PageMap costs little per test.
    map_storage_ = mmap(nullptr, sizeof(PageMap), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    REQUIRE(map_storage_ != MAP_FAILED);
    // A null leaf allocator selects PageMap's default constructor, and with it the map's own way
    // of getting leaves.
    map_ = leaves != nullptr ? new (map_storage_) PageMap(leaves) : new (map_storage_) PageMap();
    // The environment carries pointers to the map and to vm_, so both must be ready before the
    // allocator is built and stay valid while it is used. Both function slots get the recording
    // release, whose calls tests read from release_log.
    const HugePageAwareEnvironment env{map_, &vm_, kRecordingRelease, kRecordingRelease,
                                       kFakeClock, nullptr};
    // Built in raw member storage, so no destructor runs for it when the fixture goes away.
    hpaa_ = new (storage_) HugePageAwareAllocator(options, env);
  }
  ~PrivateHpaa() {
    {
      // Delete is called with pageheap_lock held, whereas New and NewAligned are called without it
      // throughout these tests.
      PageHeapLockHolder h(&pageheap_lock);
      for (Span* s : live_) hpaa_->Delete(s, 1);
    }
    // Comes after the deletes because the allocator still holds a pointer into this mapping while
    // it frees spans.
    munmap(map_storage_, sizeof(PageMap));
  }

  HugePageAwareAllocator& a() { return *hpaa_; }
  PageMap& map() { return *map_; }
  FakeVirtualAllocator& vm() { return vm_; }

  Span* New(size_t n, size_t objects = 1) { return Keep(hpaa_->New(Length(n), objects)); }
  // Both n and align are counted in pages, so an align of 256 means one huge page.
  Span* NewAligned(size_t n, size_t align) {
    return Keep(hpaa_->NewAligned(Length(n), Length(align), 1));
  }
  // Forgets the span before freeing it; otherwise the destructor would free it a second time.
  void Delete(Span* s) {
    std::erase(live_, s);
    PageHeapLockHolder h(&pageheap_lock);
    hpaa_->Delete(s, 1);
  }
  // The lock covers the lookup alone. The returned pointer stays meaningful only while the huge
  // page keeps its record, so tests look it up again after a free that may drop it. Null means the
  // huge page has no record.
  PageTracker* tracker(HugePage hp) {
    PageHeapLockHolder h(&pageheap_lock);
    return hpaa_->tracker(hp);
  }

 private:
  // Null passes through unrecorded, so callers can test for failure and the destructor never hands
  // a null span to Delete.
  Span* Keep(Span* s) {
    if (s != nullptr) live_.push_back(s);
    return s;
  }

  FakeVirtualAllocator vm_;
  void* map_storage_;
  PageMap* map_;
  // Raw bytes with the allocator's size and alignment; hpaa_ points here once the constructor has
  // run.
  alignas(HugePageAwareAllocator) unsigned char storage_[sizeof(HugePageAwareAllocator)];
  HugePageAwareAllocator* hpaa_;
  // Spans handed out and not yet freed through this fixture; the destructor gives them back.
  std::vector<Span*> live_;
};

HugePage FirstHugePage(const Span* s) { return HugePageContaining(s->first_page()); }
// Subtracting one page keeps the result inside the span. A 256-page span starting at page 0 ends
// at page 255, in huge page 0; without the subtraction, page 256 would name the next huge page.
HugePage LastHugePage(const Span* s) {
  return HugePageContaining(s->first_page() + s->num_pages() - Length(1));
}

// Pins the boundary at half of a 256-page huge page. The first span leaves exactly 128 pages free,
// so a 129-page request could not share that huge page even if the filler were tried.
TEST_CASE("HugePageAwareAllocator routes 128 pages to the filler and 129 to whole huge pages") {
  FakeClockScope clock;
  ReleaseLogScope log;
  PrivateHpaa h;
  Span* small = h.New(128);
  REQUIRE(small != nullptr);
  EXPECT(h.tracker(FirstHugePage(small)) != nullptr);
  EXPECT(h.a().filler().size() == NHugePages(1));
  EXPECT(h.a().donated_huge_pages() == NHugePages(0));

  // 129 pages do not fit the 128 left: a huge page of its own, its rest lent to the filler.
  Span* large = h.New(129);
  REQUIRE(large != nullptr);
  EXPECT(FirstHugePage(large) != FirstHugePage(small));
  PageTracker* t = h.tracker(FirstHugePage(large));
  REQUIRE(t != nullptr);
  EXPECT(t->was_donated());
  // The count is already 129 while the span is alive: it records how many pages the donor holds in
  // the donated huge page, not pages that have been abandoned so far.
  EXPECT(t->abandoned_count() == Length(129));
  EXPECT(h.a().donated_huge_pages() == NHugePages(1));
  EXPECT(h.a().filler().size() == NHugePages(2));
  EXPECT(large->donated());
  // The page map must lead from the span's first page back to its descriptor.
  EXPECT(h.map().GetDescriptor(large->first_page()) == large);
}

// An exact multiple of the huge page size leaves no tail to donate, so no tracker is made and the
// filler stays empty.
TEST_CASE("HugePageAwareAllocator serves 256 pages as one huge page without a record") {
  FakeClockScope clock;
  ReleaseLogScope log;
  PrivateHpaa h;
  Span* s = h.New(256);
  REQUIRE(s != nullptr);
  EXPECT(s->first_page().index() % kPagesPerHugePage == 0);
  EXPECT(h.tracker(FirstHugePage(s)) == nullptr);
  EXPECT(h.a().filler().size() == NHugePages(0));
  EXPECT(h.a().donated_huge_pages() == NHugePages(0));
  EXPECT(!s->donated());
  // Measured as a difference, so the check does not depend on what the cache already held after
  // the allocation.
  const HugeLength cached = h.a().cache().size();
  h.Delete(s);
  EXPECT(h.a().cache().size() == cached + NHugePages(1));
}

// Follows one donation to its end. The span covers 256 pages of the first huge page and 44 of the
// second, whose other 212 pages go to the filler. Freeing the span while a small one still sits in
// the tail returns the first huge page and leaves the second with the filler.
TEST_CASE("HugePageAwareAllocator donation and abandonment of a 300-page span") {
  FakeClockScope clock;
  ReleaseLogScope log;
  PrivateHpaa h;
  Span* big = h.New(300);
  REQUIRE(big != nullptr);
  EXPECT(LastHugePage(big) == FirstHugePage(big) + NHugePages(1));
  // The fully used first huge page has no record; only the partly used last one does.
  EXPECT(h.tracker(FirstHugePage(big)) == nullptr);
  PageTracker* t = h.tracker(LastHugePage(big));
  REQUIRE(t != nullptr);
  EXPECT(t->abandoned_count() == Length(44));
  EXPECT(t->used_pages() == Length(44));
  EXPECT(h.a().donated_huge_pages() == NHugePages(1));
  EXPECT(h.a().filler().free_pages() == Length(212));

  // A small span lands in the donated huge page, the only one with room.
  Span* small = h.New(10);
  REQUIRE(small != nullptr);
  EXPECT(FirstHugePage(small) == LastHugePage(big));

  // Taken before the Delete, after which the span must not be read.
  const HugePage first = FirstHugePage(big);
  const HugeLength cached = h.a().cache().size();
  h.Delete(big);
  // The donor's 44 pages in the tail count as abandoned for as long as the small span keeps that
  // huge page from going back.
  EXPECT(h.a().abandoned_pages() == Length(44));
  EXPECT(h.a().donated_huge_pages() == NHugePages(1));
  EXPECT(h.a().cache().size() == cached + NHugePages(1));
  EXPECT(h.tracker(first) == nullptr);
  // The tail keeps the same tracker, now marked abandoned, rather than getting a new one.
  EXPECT(h.tracker(FirstHugePage(small)) == t);
  EXPECT(t->abandoned());

  const HugePage second = FirstHugePage(small);
  // The last user leaves, so the tail's record goes, its 44 pages leave the abandoned count, and
  // the second huge page joins the first in the cache.
  h.Delete(small);
  EXPECT(h.a().abandoned_pages() == Length(0));
  EXPECT(h.a().donated_huge_pages() == NHugePages(0));
  EXPECT(h.a().filler().size() == NHugePages(0));
  EXPECT(h.tracker(second) == nullptr);
  EXPECT(h.a().cache().size() == cached + NHugePages(2));
}

// The counterpart of the previous test: with no small span in the tail, a single Delete returns
// both huge pages to the cache and nothing is ever counted as abandoned.
TEST_CASE("HugePageAwareAllocator takes back a donating span whole when nothing else uses it") {
  FakeClockScope clock;
  ReleaseLogScope log;
  PrivateHpaa h;
  Span* big = h.New(300);
  REQUIRE(big != nullptr);
  const HugePage last = LastHugePage(big);
  const HugeLength cached = h.a().cache().size();
  h.Delete(big);
  EXPECT(h.a().donated_huge_pages() == NHugePages(0));
  EXPECT(h.a().abandoned_pages() == Length(0));
  EXPECT(h.a().filler().size() == NHugePages(0));
  EXPECT(h.tracker(last) == nullptr);
  EXPECT(h.a().cache().size() == cached + NHugePages(2));
}

TEST_CASE("HugePageAwareAllocator donates 56 pages of a 200-page span when the filler is full") {
  FakeClockScope clock;
  ReleaseLogScope log;
  PrivateHpaa h;
  Span* a = h.New(128);
  Span* b = h.New(128);
  REQUIRE(a != nullptr);
  REQUIRE(b != nullptr);
  // Two 128-page spans fill one huge page exactly. With no free filler page left, the 200-page
  // request has to bring in a huge page of its own, leaving 256 - 200 = 56 pages to donate.
  REQUIRE(FirstHugePage(a) == FirstHugePage(b));
  REQUIRE(h.a().filler().free_pages() == Length(0));

  Span* s = h.New(200);
  REQUIRE(s != nullptr);
  EXPECT(FirstHugePage(s) != FirstHugePage(a));
  EXPECT(s->first_page().index() % kPagesPerHugePage == 0);
  PageTracker* t = h.tracker(FirstHugePage(s));
  REQUIRE(t != nullptr);
  EXPECT(t->was_donated());
  EXPECT(t->used_pages() == Length(200));
  EXPECT(h.a().filler().free_pages() == Length(56));
  EXPECT(h.a().donated_huge_pages() == NHugePages(1));
}

// With 8 KiB pages, 131072 pages are 1 GiB, or exactly 512 huge pages, so nothing is donated. One
// page more takes a 513th huge page, of which 255 pages go to the filler.
TEST_CASE("HugePageAwareAllocator serves a gibibyte and one page as 513 huge pages") {
  FakeClockScope clock;
  ReleaseLogScope log;
  PrivateHpaa h;
  Span* whole = h.New(131072);
  REQUIRE(whole != nullptr);
  // The difference between the first and last huge page is one less than their count, hence 511
  // for 512 huge pages.
  EXPECT(LastHugePage(whole) - FirstHugePage(whole) == NHugePages(511));
  EXPECT(h.tracker(LastHugePage(whole)) == nullptr);
  EXPECT(h.a().donated_huge_pages() == NHugePages(0));

  Span* s = h.New(131073);
  REQUIRE(s != nullptr);
  EXPECT(LastHugePage(s) - FirstHugePage(s) == NHugePages(512));
  PageTracker* t = h.tracker(LastHugePage(s));
  REQUIRE(t != nullptr);
  EXPECT(t->used_pages() == Length(1));
  EXPECT(h.a().filler().free_pages() == Length(255));
  EXPECT(h.a().donated_huge_pages() == NHugePages(1));
  // The two live spans need 512 + 513 = 1025 huge pages; the bound is a minimum, so extra huge
  // pages taken from the system would not fail it.
  EXPECT(h.a().huge_allocator().used() >= NHugePages(1025));
}

// The threshold is compared with the slack present before a request. The 39th span sees 38 * 212 =
// 8056 pages, under 8192, and is still donated; it raises the slack to 8268, so the 40th goes to a
// region.
TEST_CASE("HugePageAwareAllocator opens a huge region only once 64 MiB of slack is outstanding") {
  FakeClockScope clock;
  ReleaseLogScope log;
  PrivateHpaa h;
  // Each 300-page span leaves 212 pages of slack: 38 spans stay under 8192 pages, 39 pass it.
  for (int i = 0; i < 39; ++i) {
    Span* s = h.New(300);
    REQUIRE(s != nullptr);
    EXPECT(h.tracker(LastHugePage(s)) != nullptr);
  }
  EXPECT(h.a().regions().ActiveRegions() == 0);
  EXPECT(h.a().info().slack() == Length(39 * 212));

  Span* s = h.New(300);
  REQUIRE(s != nullptr);
  EXPECT(h.a().regions().ActiveRegions() == 1);
  EXPECT(h.a().regions().first()->contains(s->first_page()));
  // A span in a region has no tracker and donates nothing, so the donation count stays at 39.
  EXPECT(h.tracker(LastHugePage(s)) == nullptr);
  EXPECT(h.a().donated_huge_pages() == NHugePages(39));
  const Length used = h.a().regions().first()->used_pages();
  EXPECT(used == Length(300));
  h.Delete(s);
  // Freeing returns the pages to the region, which stays in the list with nothing in use.
  EXPECT(h.a().regions().first()->used_pages() == Length(0));
}

// A one-page span pins its huge page, so the 255 free pages around it can be released only by
// breaking that huge page up. The parameter decides whether this is allowed.
TEST_CASE("HugePageAwareAllocator ReleaseAtLeastNPages asks the filler only with subrelease") {
  FakeClockScope clock;
  const bool saved = Parameters::hpaa_subrelease();
  for (const bool subrelease : {true, false}) {
    CAPTURE(subrelease);
    // Opened inside the loop so each pass starts with an empty log; the second pass checks that
    // nothing was recorded.
    ReleaseLogScope log;
    Parameters::set_hpaa_subrelease(subrelease);
    PrivateHpaa h;
    // One filler huge page with 255 free pages and nothing cached.
    Span* s = h.New(1);
    REQUIRE(s != nullptr);
    REQUIRE(h.a().cache().size() == NHugePages(0));
    Length released;
    {
      // ReleaseAtLeastNPages is called under pageheap_lock, like Delete.
      PageHeapLockHolder l(&pageheap_lock);
      released = h.a().ReleaseAtLeastNPages(Length(1), PageReleaseReason::kBackground);
    }
    if (subrelease) {
      // A lower bound, since more than the one requested page may be released; the next check ties
      // the exact amount to the filler's own count.
      EXPECT(released >= Length(1));
      EXPECT(h.a().filler().unmapped_pages() == released);
      EXPECT(!release_log.empty());
    } else {
      EXPECT(released == Length(0));
      EXPECT(h.a().filler().unmapped_pages() == Length(0));
      EXPECT(release_log.empty());
    }
  }
  // The parameter is shared by the whole process, so later tests need the old value back.
  Parameters::set_hpaa_subrelease(saved);
}

TEST_CASE("HugePageAwareAllocator NewAligned") {
  FakeClockScope clock;
  ReleaseLogScope log;
  SUBCASE("up to a huge page: whole huge pages") {
    PrivateHpaa h;
    // Doubles from 2 to 256 pages on one allocator, with earlier spans still live. Even an
    // alignment of 2 puts the span at the start of a huge page, and a 3-page span, normally small
    // enough for the filler, becomes a donor.
    for (size_t align = 2; align <= kPagesPerHugePage; align *= 2) {
      for (size_t n : {size_t{3}, size_t{300}}) {
        CAPTURE(align);
        CAPTURE(n);
        Span* s = h.NewAligned(n, align);
        REQUIRE(s != nullptr);
        EXPECT(s->num_pages() == Length(n));
        EXPECT(s->first_page().index() % kPagesPerHugePage == 0);
        PageTracker* t = h.tracker(LastHugePage(s));
        REQUIRE(t != nullptr);
        EXPECT(t->was_donated());
        // The donor's share of its last huge page: 3 pages for n = 3, and 300 - 256 = 44 for n =
        // 300.
        EXPECT(t->abandoned_count() == Length(n % kPagesPerHugePage));
      }
    }
  }
  SUBCASE("beyond a huge page: the aligned run, head and tail back in the cache") {
    for (size_t align : {size_t{512}, size_t{1024}}) {
      for (size_t n : {size_t{1}, size_t{512}, size_t{700}}) {
        CAPTURE(align);
        CAPTURE(n);
        // Address space starting one huge page past a 1024-page boundary, so that the aligned
        // run never starts where the huge pages taken do.
        PrivateHpaa h((uintptr_t{1} << 20) + 1);
        Span* s = h.NewAligned(n, align);
        REQUIRE(s != nullptr);
        EXPECT(s->num_pages() == Length(n));
        EXPECT(s->first_page().index() % align == 0);
        EXPECT(h.map().GetDescriptor(s->first_page()) == s);
        // Rounds up to whole huge pages: 1 page needs 1, 512 pages need 2, and 700 pages need 3.
        const HugeLength need = NHugePages((n + kPagesPerHugePage - 1) / kPagesPerHugePage);
        EXPECT(h.a().cache().usage() == need);
        // Reaching the alignment takes align / 256 - 1 spare huge pages: 1 for 512 and 3 for 1024.
        // They end up in the cache, however they split between head and tail.
        EXPECT(h.a().cache().size() == NHugePages(align / kPagesPerHugePage - 1));
        // Freeing must return the trimmed run's tail as well, leaving neither usage nor a donation
        // behind.
        h.Delete(s);
        EXPECT(h.a().cache().usage() == NHugePages(0));
        EXPECT(h.a().donated_huge_pages() == NHugePages(0));
      }
    }
  }
}

// Tries both routes, a small filler request and a 300-page one, against a page map that cannot
// grow. Each must return null instead of a span the map does not know.
TEST_CASE("HugePageAwareAllocator fails an allocation whose address space the page map cannot "
          "describe") {
  FakeClockScope clock;
  ReleaseLogScope log;
  PrivateHpaa h(uintptr_t{1} << 20, FailingLeafAllocator);
  EXPECT(h.New(1) == nullptr);
  EXPECT(h.New(300) == nullptr);
  // Address space that could not be recorded must not be counted as obtained from the system.
  EXPECT(h.a().huge_allocator().system() == NHugePages(0));
  // Shows that the failure came after the address space was requested, not from an earlier
  // refusal.
  EXPECT(h.vm().calls >= 1);
}

TEST_CASE("HugePageAwareAllocator reports its components") {
  FakeClockScope clock;
  ReleaseLogScope log;
  PrivateHpaa h;
  Span* s = h.New(300);
  REQUIRE(s != nullptr);
  // One MiB of zeros gives the printer ample room; cutting at the first NUL leaves just the text.
  std::string buf(1 << 20, '\0');
  Printer out(buf.data(), buf.size());
  h.a().Print(&out, false);
  buf.resize(std::strlen(buf.c_str()));
  EXPECT(buf.find("HugePageAware: breakdown of used / free / unmapped space:\n") != std::string::npos);
  EXPECT(buf.find("HugePageAware: filler donations 1 (0 pages from abandoned donations)\n") !=
        std::string::npos);
  // The filler owns the donated tail: 44 pages of 8 KiB are 0.34 MiB used, and 212 pages are 1.66
  // MiB free.
  EXPECT(buf.find("HugePageAware: filler      0.3 MiB used,    1.7 MiB free,    0.0 MiB unmapped") !=
        std::string::npos);
  // The span's first huge page, used in full, is counted under the cache as 2.0 MiB.
  EXPECT(buf.find("HugePageAware: cache       2.0 MiB used,    0.0 MiB free,") != std::string::npos);
  EXPECT(buf.find("PARAMETER use_huge_region_more_often 0\n") != std::string::npos);
}

using pcmalloc::pcmalloc_internal::HugeRegion;
using pcmalloc::pcmalloc_internal::kHugePageSize;
using pcmalloc::pcmalloc_internal::LifetimeBasedAllocator;
using pcmalloc::pcmalloc_internal::MemoryTag;
using pcmalloc::pcmalloc_internal::PageAllocator;
using pcmalloc::pcmalloc_internal::PbtxtRegion;
using LifetimeMode = LifetimePredictionOptions::Mode;
using LifetimeStrategy = LifetimePredictionOptions::Strategy;

// The 500 ms threshold is the one that appears as "0.50s" in the report test below.
HugePageAwareAllocatorOptions WithLifetimes(LifetimeMode mode, LifetimeStrategy strategy) {
  HugePageAwareAllocatorOptions o;
  o.lifetime_options = LifetimePredictionOptions(mode, strategy, core::Milliseconds(500));
  return o;
}

// A half-open range ending at 2^40. The fixture's default address space starts at 2^41, so an
// ordinary span never falls inside it.
bool InShadowRegions(const void* p) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  return a >= LifetimeBasedAllocator::kFirstCounterfactualAddress && a < (uintptr_t{1} << 40);
}

std::string HpaaReport(HugePageAwareAllocator& a) {
  std::string buf(1 << 20, '\0');
  Printer out(buf.data(), buf.size());
  a.Print(&out, true);
  buf.resize(std::strlen(buf.c_str()));
  return buf;
}

std::string HpaaPbtxt(HugePageAwareAllocator& a) {
  std::string buf(1 << 20, '\0');
  Printer out(buf.data(), buf.size());
  {
    // The inner scope destroys the region before the length is measured, so anything its
    // destructor prints is part of the result.
    PbtxtRegion region(&out, pcmalloc::pcmalloc_internal::kTopRegion);
    a.PrintInPbtxt(&region);
  }
  buf.resize(std::strlen(buf.c_str()));
  return buf;
}

// The loop allocates from a single call site, so the twelve spans share one database entry. The
// clock is not moved between New and Delete, so each lifetime is far below the 500 ms threshold,
// and the history shifts the prediction on the twelfth.
TEST_CASE("HugePageAwareAllocator places a site predicted short-lived in a lifetime region") {
  FakeClockScope clock;
  ReleaseLogScope log;
  PrivateHpaa h(uintptr_t{1} << 20, nullptr,
                WithLifetimes(LifetimeMode::kEnabled, LifetimeStrategy::kPredictRegion));
  const LifetimeBasedAllocator& lifetimes = h.a().lifetime_allocator();
  // Eleven spans of one site freed at once: timed in whole huge pages, all short-lived.
  for (int i = 0; i < 12; ++i) {
    CAPTURE(i);
    Span* s = h.New(300);
    REQUIRE(s != nullptr);
    if (i < 11) {
      // No region exists while the site is still predicted long-lived; spans go to whole huge
      // pages and donate their tails, whose trackers carry the lifetime.
      EXPECT(lifetimes.lifetime_region().regions().first() == nullptr);
      PageTracker* t = h.tracker(LastHugePage(s));
      REQUIRE(t != nullptr);
      EXPECT(t->lifetime.is_tracked());
      EXPECT(!t->lifetime.predicted_short_lived_);
      h.Delete(s);
      continue;
    }
    // The twelfth is predicted short-lived and goes to a lifetime region, without a record.
    const HugeRegion* region = lifetimes.lifetime_region().regions().first();
    REQUIRE(region != nullptr);
    EXPECT(region->contains(s->first_page()));
    EXPECT(h.tracker(FirstHugePage(s)) == nullptr);
    EXPECT(!s->donated());
    // The region's backed pages beyond the 300 in use count as free, together with whatever the
    // cache holds.
    EXPECT_EQ(h.a().stats().free_bytes,
              region->backed().in_bytes() - Length(300).in_bytes() +
                  h.a().cache().size().in_bytes());
    h.Delete(s);
  }
  const LifetimeBasedAllocator::Stats st = lifetimes.GetStats();
  EXPECT_EQ(st.long_lived_predictions, 11u);
  EXPECT_EQ(st.short_lived_predictions, 1u);
  // Each of the eleven long-lived predictions proved wrong, as its span was freed at once.
  EXPECT_EQ(st.overestimated_lifetimes, 11u);
  // Counts region placements only, so just the twelfth span appears in allocated and freed.
  EXPECT_EQ(st.allocated, 1u);
  EXPECT_EQ(st.freed, 1u);
  EXPECT_EQ(st.database_size, 1u);
}

// Counterfactual mode serves the span the ordinary way and separately books it in a shadow region,
// which is an address range with bookkeeping but no memory behind it.
TEST_CASE("HugePageAwareAllocator in counterfactual mode leaves shadow regions untouched") {
  FakeClockScope clock;
  ReleaseLogScope log;
  PrivateHpaa h(uintptr_t{1} << 20, nullptr,
                WithLifetimes(LifetimeMode::kCounterfactual, LifetimeStrategy::kAlwaysRegion));
  const LifetimeBasedAllocator& lifetimes = h.a().lifetime_allocator();
  Span* s = h.New(300);
  REQUIRE(s != nullptr);
  // Served as without lifetimes: whole huge pages, the tail donated.
  EXPECT(!InShadowRegions(s->start_address()));
  EXPECT(s->donated());
  PageTracker* t = h.tracker(LastHugePage(s));
  REQUIRE(t != nullptr);
  EXPECT(t->lifetime.is_tracked());
  // The tracker remembers the span's place in the shadow region; the first shadow starts at 1 GiB.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(t->lifetime.counterfactual_ptr), uintptr_t{1} << 30);
  const HugeRegion* shadow = lifetimes.lifetime_region().regions().first();
  REQUIRE(shadow != nullptr);
  EXPECT(shadow->used_pages() == Length(300));
  // Shadow regions count in no statistics.
  EXPECT_EQ(h.a().stats().free_bytes, Length(212).in_bytes() + h.a().cache().size().in_bytes());

  // The real free must also free the shadow copy, or the shadow's use would grow without end.
  h.Delete(s);
  EXPECT(shadow->used_pages() == Length(0));
  EXPECT_EQ(lifetimes.GetStats().freed_pages, 300u);
  // The shadow's emptied huge pages were never handed to the release function.
  for (const auto& call : release_log) EXPECT(!InShadowRegions(call.start));
}

// The lifetime belongs to the donor, not to the huge page it is recorded on. It must therefore end
// at the donor's free, even when a small span keeps the huge page and its tracker alive.
TEST_CASE("HugePageAwareAllocator ends a donor's lifetime at its own free while small spans stay") {
  FakeClockScope clock;
  ReleaseLogScope log;
  PrivateHpaa h(uintptr_t{1} << 20, nullptr,
                WithLifetimes(LifetimeMode::kCounterfactual, LifetimeStrategy::kAlwaysRegion));
  const LifetimeBasedAllocator& lifetimes = h.a().lifetime_allocator();
  // 200 pages with an empty filler: one huge page whose last 56 pages are donated.
  Span* donor = h.New(200);
  REQUIRE(donor != nullptr);
  PageTracker* t = h.tracker(FirstHugePage(donor));
  REQUIRE(t != nullptr);
  REQUIRE(t->lifetime.counterfactual_ptr != nullptr);
  Span* small = h.New(10);
  REQUIRE(small != nullptr);
  REQUIRE(FirstHugePage(small) == FirstHugePage(donor));

  h.Delete(donor);
  // Clearing the tracker's lifetime here is what stops the later free of the small span from
  // ending it again.
  EXPECT(!t->lifetime.is_tracked());
  EXPECT(t->lifetime.counterfactual_ptr == nullptr);
  EXPECT_EQ(lifetimes.GetStats().freed_pages, 200u);
  EXPECT(lifetimes.lifetime_region().regions().first()->used_pages() == Length(0));
  EXPECT(h.a().abandoned_pages() == Length(200));
  h.Delete(small);
  // Still 200: the huge page's final release adds nothing to the lifetime statistics.
  EXPECT_EQ(lifetimes.GetStats().freed_pages, 200u);
  EXPECT(h.a().abandoned_pages() == Length(0));
  EXPECT(h.a().donated_huge_pages() == NHugePages(0));
}

TEST_CASE("HugePageAwareAllocator reports lifetime regions only when they hold memory") {
  struct Case {
    LifetimeMode mode;
    // Whether the memory breakdown should have a lifetime row; only the enabled mode places spans
    // in real regions.
    bool row;
    const char* banner;
  } const cases[] = {
      {LifetimeMode::kDisabled, false, "HugePageAware: Lifetime-based allocations disabled.\n"},
      {LifetimeMode::kCounterfactual, false,
       "HugePageAware: Lifetime-based allocations (counterfactual / always region): Threshold = "
       "0.50s, 1 stack traces (0 evicted)\n"},
      {LifetimeMode::kEnabled, true,
       "LifetimeBasedRegion: 1 allocated (300 pages), 0 freed (0 pages) in lifetime region.\n"},
  };
  for (const Case& c : cases) {
    CAPTURE(static_cast<int>(c.mode));
    FakeClockScope clock;
    ReleaseLogScope log;
    PrivateHpaa h(uintptr_t{1} << 20, nullptr, WithLifetimes(c.mode, LifetimeStrategy::kAlwaysRegion));
    // The span stays live while the reports are made, so the enabled case has memory to show.
    REQUIRE(h.New(300) != nullptr);
    const std::string text = HpaaReport(h.a());
    CAPTURE(text);
    EXPECT_NE(text.find(c.banner), std::string::npos);
    // The row accounts for a 1 GiB region: 300 pages are 2.3 MiB used, the rest of two backed huge
    // pages is 1.7 MiB free, and the remaining 1020 MiB is unbacked. The outer comparison also
    // demands its absence in the other modes.
    EXPECT_EQ(text.find("HugePageAware: lifetime    2.3 MiB used,    1.7 MiB free, 1020.0 MiB "
                        "unmapped\n") != std::string::npos,
              c.row);
    const std::string pbtxt = HpaaPbtxt(h.a());
    EXPECT_EQ(pbtxt.find("lifetime_region_usage") != std::string::npos, c.row);
    // Unlike the region usage, this section is expected in all three modes, disabled included.
    EXPECT_NE(pbtxt.find("lifetime_based_allocator_stats"), std::string::npos);
  }
}

// Contrasts two release reasons on the same state. A background release respects the 60 s window
// after a drop in demand, while a requested one goes past it.
TEST_CASE("HugePageAwareAllocator releases on request what the skip-subrelease window keeps") {
  FakeClockScope clock;
  ReleaseLogScope log;
  const core::Duration saved = Parameters::filler_skip_subrelease_interval();
  const bool saved_subrelease = Parameters::hpaa_subrelease();
  PCMalloc_Internal_SetHugePageFillerSkipSubreleaseInterval(core::Seconds(60));
  Parameters::set_hpaa_subrelease(true);
  PrivateHpaa h;
  // Four huge pages of one-page spans, nine in ten freed: demand just dropped.
  std::vector<Span*> spans;
  for (size_t i = 0; i < 4 * kPagesPerHugePage; ++i) spans.push_back(h.New(1));
  for (size_t i = 0; i < spans.size(); ++i) {
    REQUIRE(spans[i] != nullptr);
    if (i % 10 != 0) h.Delete(spans[i]);
  }
  // Each huge page keeps about 25 live spans, so none empties into the cache and any release has
  // to come from the filler.
  REQUIRE(h.a().cache().size() == NHugePages(0));
  const Length free_pages = h.a().filler().free_pages();
  // Of 1024 spans, the 103 whose index is a multiple of ten stay, leaving 921 pages free.
  REQUIRE(free_pages > Length(900));
  {
    PageHeapLockHolder l(&pageheap_lock);
    // The background call must come first: the requested one leaves nothing to release.
    EXPECT(h.a().ReleaseAtLeastNPages(free_pages, PageReleaseReason::kBackground) == Length(0));
    EXPECT(h.a().ReleaseAtLeastNPages(free_pages, PageReleaseReason::kRequested) == free_pages);
  }
  EXPECT(h.a().filler().unmapped_pages() == free_pages);
  PCMalloc_Internal_SetHugePageFillerSkipSubreleaseInterval(saved);
  Parameters::set_hpaa_subrelease(saved_subrelease);
}

TEST_CASE("Releasing everything to the system right after a drop in demand releases (child)") {
  // Runs on the process's global allocator, so a child keeps its leftover spans and released
  // memory away from other tests. Each failure has its own exit code, which the parent reports.
  const testing::ChildResult r = testing::RunInChild([] {
    Static::SlowInitIfNecessary();
    PageAllocator* pages = Static::page_allocator();
    std::vector<Span*> spans;
    for (int i = 0; i < 4096; ++i) {
      Span* s = pages->New(Length(1), 1, MemoryTag::kNormal);
      if (s == nullptr) _exit(10);
      spans.push_back(s);
    }
    {
      PageHeapLockHolder l(&pageheap_lock);
      for (size_t i = 0; i < spans.size(); ++i) {
        if (i % 10 != 0) pages->Delete(spans[i], 1, MemoryTag::kNormal);
      }
    }
    // "Everything": a request that rounds up past SIZE_MAX.
    const size_t released = MallocExtension_Internal_ReleaseMemoryToSystem(SIZE_MAX);
    // 410 of the 4096 pages stay live and 3686 are freed; the bound of 3600 pages leaves a little
    // room below that.
    if (released < size_t{3600} * 8192) _exit(11);
    _exit(0);
  });
  CAPTURE(r.output);
  // A child killed by a signal fails here, before its exit status is read.
  REQUIRE(r.exited);
  EXPECT_EQ(r.exit_status, 0);
}

// The sanitizers' shadow memory takes the addresses of the shadow regions.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST_CASE("Counterfactual lifetimes never touch the memory under their shadow regions (child)") {
  // Occupies the shadow address range with a patterned mapping, runs 3000 allocations in
  // counterfactual mode, and checks that the pattern survived. A stray write or release on a
  // shadow address would change it.
  const testing::ChildResult r = testing::RunInChild(
      [] {
        // A sentinel mapping over 1 GiB to 4 GiB, where shadow regions lie, with a pattern on the
        // first page of each huge page.
        constexpr uintptr_t kLow = uintptr_t{1} << 30;
        constexpr size_t kBytes = size_t{3} << 30;
        // MAP_NORESERVE avoids committing 3 GiB up front. MAP_FIXED_NOREPLACE refuses to displace
        // an existing mapping; kernels that do not know the flag treat the address as a hint, so
        // the result is compared with kLow.
        void* m = mmap(reinterpret_cast<void*>(kLow), kBytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
        if (m != reinterpret_cast<void*>(kLow)) _exit(10);
        // Adding the offset gives each huge page its own nonzero value, so dropped pages, which
        // read back as zero, show up, and so does data copied from another huge page.
        constexpr uint64_t kPattern = 0x5e47119e15e47119;
        for (size_t off = 0; off < kBytes; off += kHugePageSize) {
          *reinterpret_cast<uint64_t*>(kLow + off) = kPattern + off;
        }

        // Set before the initialisation below and confirmed by exit code 11; if the mode had not
        // taken effect, the pattern check would pass without testing anything.
        PCMalloc_Internal_SetLifetimeAllocatorOptions("counterfactual;always_region;500");
        Static::SlowInitIfNecessary();
        PageAllocator* pages = Static::page_allocator();
        auto* hpaa = static_cast<HugePageAwareAllocator*>(pages->impl(MemoryTag::kNormal));
        if (!hpaa->lifetime_allocator().options().counterfactual()) _exit(11);

        // A fixed seed gives the same sequence of sizes on each run.
        std::mt19937 rng(5);
        Span* live[8] = {};
        for (int i = 0; i < 3000; ++i) {
          // Eight slots used in rotation: a span is freed when its slot comes round again, eight
          // allocations later, so lifetimes overlap.
          Span*& slot = live[i % 8];
          if (slot != nullptr) {
            PageHeapLockHolder l(&pageheap_lock);
            pages->Delete(slot, 1, MemoryTag::kNormal);
          }
          // 2 to 8 MiB, never a whole number of huge pages.
          size_t n = kPagesPerHugePage + 1 + rng() % (3 * kPagesPerHugePage - 1);
          // The draw gives 257 to 1023 pages; 512 and 768 become 513 and 769. A whole number of
          // huge pages would have no tail tracker to carry a lifetime, and the count of 3000 below
          // would fall short.
          if (n % kPagesPerHugePage == 0) ++n;
          slot = pages->New(Length(n), 1, MemoryTag::kNormal);
          if (slot == nullptr) _exit(12);
          *static_cast<char*>(slot->start_address()) = 1;
        }
        // With 3000 rounds, all eight slots hold a span by now, so none of these is null.
        for (Span* s : live) {
          PageHeapLockHolder l(&pageheap_lock);
          pages->Delete(s, 1, MemoryTag::kNormal);
        }
        const LifetimeBasedAllocator::Stats st = hpaa->lifetime_allocator().GetStats();
        // Proves that each allocation went through the shadow bookkeeping and was ended exactly
        // once.
        if (st.allocated != 3000 || st.freed != 3000) _exit(13);
        for (size_t off = 0; off < kBytes; off += kHugePageSize) {
          if (*reinterpret_cast<uint64_t*>(kLow + off) != kPattern + off) _exit(14);
        }
        _exit(0);
      },
      60);
  CAPTURE(r.output);
  REQUIRE(r.exited);
  EXPECT_EQ(r.exit_status, 0);
}
#endif

// A bare mode without strategy or threshold is accepted. An unknown part makes the whole value an
// error and leaves lifetimes disabled, even though its mode was valid.
TEST_CASE("PCMALLOC_LIFETIMES_CONTROL names the lifetime options") {
  struct Case {
    const char* value;  // null: unset
    LifetimeMode mode;
    bool error;
  } const cases[] = {{nullptr, LifetimeMode::kDisabled, false},
                     {"disabled", LifetimeMode::kDisabled, false},
                     {"counterfactual", LifetimeMode::kCounterfactual, false},
                     {"enabled;sometimes", LifetimeMode::kDisabled, true}};
  for (const Case& c : cases) {
    CAPTURE(c.value != nullptr ? c.value : "(unset)");
    if (c.value != nullptr) REQUIRE_EQ(setenv("PCMALLOC_LIFETIMES_CONTROL", c.value, 1), 0);
    const LifetimePredictionOptions o =
        pcmalloc::pcmalloc_internal::huge_page_allocator_internal::decide_lifetime_predictions();
    // Cleared before the checks so that neither the next case nor a later test inherits the value.
    unsetenv("PCMALLOC_LIFETIMES_CONTROL");
    EXPECT(o.mode() == c.mode);
    EXPECT_EQ(o.error(), c.error);
  }
}

// Plays two roles. The ordinary run sets the variable and starts this same test in a new process;
// there the first branch runs and examines an allocator that was configured during start-up.
TEST_CASE("The lifetime options at start-up reach every memory tag (fresh process)") {
  if (testing::InFreshProcess()) {
    // Started with PCMALLOC_LIFETIMES_CONTROL=enabled;always_region;250; the flag's default,
    // applied at its registration, could not switch it off.
    PageAllocator* pages = Static::page_allocator();
    REQUIRE(pages != nullptr);
    for (MemoryTag tag : {MemoryTag::kNormal, MemoryTag::kSampled, MemoryTag::kCold}) {
      auto* hpaa = static_cast<HugePageAwareAllocator*>(pages->impl(tag));
      const LifetimePredictionOptions& o = hpaa->lifetime_allocator().options();
      EXPECT(o.mode() == LifetimeMode::kEnabled);
      EXPECT(o.strategy() == LifetimeStrategy::kAlwaysRegion);
      EXPECT(o.threshold() == core::Milliseconds(250));
    }
    auto* normal = static_cast<HugePageAwareAllocator*>(pages->impl(MemoryTag::kNormal));
    // A new threshold is refused; a change of mode with the same one is taken.
    PCMalloc_Internal_SetLifetimeAllocatorOptions("counterfactual;always_region;300");
    // 300 differs from the 250 set at start-up, so the whole request is dropped and the mode stays
    // enabled.
    EXPECT(normal->lifetime_allocator().options().mode() == LifetimeMode::kEnabled);
    PCMalloc_Internal_SetLifetimeAllocatorOptions("counterfactual;always_region;250");
    EXPECT(normal->lifetime_allocator().options().mode() == LifetimeMode::kCounterfactual);
    // Keeps the fresh process from going on to launch another one.
    return;
  }
  // Must precede the launch, since the new process gets the variable from this one's environment.
  REQUIRE_EQ(setenv("PCMALLOC_LIFETIMES_CONTROL", "enabled;always_region;250", 1), 0);
  // The name has to match this test's own title exactly, as it selects what the fresh process
  // runs.
  const testing::ChildResult r = testing::RunTestCaseInFreshProcess(
      "The lifetime options at start-up reach every memory tag (fresh process)");
  unsetenv("PCMALLOC_LIFETIMES_CONTROL");
  CAPTURE(r.output);
  EXPECT(testing::PassedInFreshProcess(r));
}

}  // namespace
