#include "pcmalloc/huge_page_aware_allocator.h"

#include <sys/mman.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/base/internal/spinlock.h"
#include "pcmalloc/huge_test_util.h"
#include "pcmalloc/parameters.h"
#include "pcmalloc/static_vars.h"
#include "testing/test.h"

namespace {

using core::base_internal::SpinLockHolder;
using pcmalloc::pcmalloc_internal::HugeLength;
using pcmalloc::pcmalloc_internal::HugePage;
using pcmalloc::pcmalloc_internal::HugePageContaining;
using pcmalloc::pcmalloc_internal::kPagesPerHugePage;
using pcmalloc::pcmalloc_internal::Length;
using pcmalloc::pcmalloc_internal::MemoryModifyFunction;
using pcmalloc::pcmalloc_internal::NHugePages;
using pcmalloc::pcmalloc_internal::PageMap;
using pcmalloc::pcmalloc_internal::pageheap_lock;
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

void* FailingLeafAllocator(size_t) { return nullptr; }

// An allocator over a page map of its own and address space that is never mapped: nothing here
// touches the memory it hands out. Allocators are never destroyed; the spans still live go back
// and the map is unmapped at the end.
class PrivateHpaa {
 public:
  explicit PrivateHpaa(uintptr_t first_huge_page = uintptr_t{1} << 20,
                       PageMap::LeafAllocator leaves = nullptr)
      : vm_(first_huge_page) {
    Static::SlowInitIfNecessary();
    map_storage_ = mmap(nullptr, sizeof(PageMap), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    REQUIRE(map_storage_ != MAP_FAILED);
    map_ = leaves != nullptr ? new (map_storage_) PageMap(leaves) : new (map_storage_) PageMap();
    const HugePageAwareEnvironment env{map_, &vm_, kRecordingRelease, kRecordingRelease,
                                       kFakeClock, nullptr};
    hpaa_ = new (storage_) HugePageAwareAllocator(HugePageAwareAllocatorOptions{}, env);
  }
  ~PrivateHpaa() {
    {
      SpinLockHolder h(&pageheap_lock);
      for (Span* s : live_) hpaa_->Delete(s, 1);
    }
    munmap(map_storage_, sizeof(PageMap));
  }

  HugePageAwareAllocator& a() { return *hpaa_; }
  PageMap& map() { return *map_; }
  FakeVirtualAllocator& vm() { return vm_; }

  Span* New(size_t n, size_t objects = 1) { return Keep(hpaa_->New(Length(n), objects)); }
  Span* NewAligned(size_t n, size_t align) {
    return Keep(hpaa_->NewAligned(Length(n), Length(align), 1));
  }
  void Delete(Span* s) {
    std::erase(live_, s);
    SpinLockHolder h(&pageheap_lock);
    hpaa_->Delete(s, 1);
  }
  PageTracker* tracker(HugePage hp) {
    SpinLockHolder h(&pageheap_lock);
    return hpaa_->tracker(hp);
  }

 private:
  Span* Keep(Span* s) {
    if (s != nullptr) live_.push_back(s);
    return s;
  }

  FakeVirtualAllocator vm_;
  void* map_storage_;
  PageMap* map_;
  alignas(HugePageAwareAllocator) unsigned char storage_[sizeof(HugePageAwareAllocator)];
  HugePageAwareAllocator* hpaa_;
  std::vector<Span*> live_;
};

HugePage FirstHugePage(const Span* s) { return HugePageContaining(s->first_page()); }
HugePage LastHugePage(const Span* s) {
  return HugePageContaining(s->first_page() + s->num_pages() - Length(1));
}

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
  EXPECT(t->abandoned_count() == Length(129));
  EXPECT(h.a().donated_huge_pages() == NHugePages(1));
  EXPECT(h.a().filler().size() == NHugePages(2));
  EXPECT(large->donated());
  EXPECT(h.map().GetDescriptor(large->first_page()) == large);
}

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
  const HugeLength cached = h.a().cache().size();
  h.Delete(s);
  EXPECT(h.a().cache().size() == cached + NHugePages(1));
}

TEST_CASE("HugePageAwareAllocator donation and abandonment of a 300-page span") {
  FakeClockScope clock;
  ReleaseLogScope log;
  PrivateHpaa h;
  Span* big = h.New(300);
  REQUIRE(big != nullptr);
  EXPECT(LastHugePage(big) == FirstHugePage(big) + NHugePages(1));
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

  const HugePage first = FirstHugePage(big);
  const HugeLength cached = h.a().cache().size();
  h.Delete(big);
  EXPECT(h.a().abandoned_pages() == Length(44));
  EXPECT(h.a().donated_huge_pages() == NHugePages(1));
  EXPECT(h.a().cache().size() == cached + NHugePages(1));
  EXPECT(h.tracker(first) == nullptr);
  EXPECT(h.tracker(FirstHugePage(small)) == t);
  EXPECT(t->abandoned());

  const HugePage second = FirstHugePage(small);
  h.Delete(small);
  EXPECT(h.a().abandoned_pages() == Length(0));
  EXPECT(h.a().donated_huge_pages() == NHugePages(0));
  EXPECT(h.a().filler().size() == NHugePages(0));
  EXPECT(h.tracker(second) == nullptr);
  EXPECT(h.a().cache().size() == cached + NHugePages(2));
}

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

TEST_CASE("HugePageAwareAllocator serves a gibibyte and one page as 513 huge pages") {
  FakeClockScope clock;
  ReleaseLogScope log;
  PrivateHpaa h;
  Span* whole = h.New(131072);
  REQUIRE(whole != nullptr);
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
  EXPECT(h.a().huge_allocator().used() >= NHugePages(1025));
}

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
  EXPECT(h.tracker(LastHugePage(s)) == nullptr);
  EXPECT(h.a().donated_huge_pages() == NHugePages(39));
  const Length used = h.a().regions().first()->used_pages();
  EXPECT(used == Length(300));
  h.Delete(s);
  EXPECT(h.a().regions().first()->used_pages() == Length(0));
}

TEST_CASE("HugePageAwareAllocator ReleaseAtLeastNPages asks the filler only with subrelease") {
  FakeClockScope clock;
  const bool saved = Parameters::hpaa_subrelease();
  for (const bool subrelease : {true, false}) {
    CAPTURE(subrelease);
    ReleaseLogScope log;
    Parameters::set_hpaa_subrelease(subrelease);
    PrivateHpaa h;
    // One filler huge page with 255 free pages and nothing cached.
    Span* s = h.New(1);
    REQUIRE(s != nullptr);
    REQUIRE(h.a().cache().size() == NHugePages(0));
    Length released;
    {
      SpinLockHolder l(&pageheap_lock);
      released = h.a().ReleaseAtLeastNPages(Length(1));
    }
    if (subrelease) {
      EXPECT(released >= Length(1));
      EXPECT(h.a().filler().unmapped_pages() == released);
      EXPECT(!release_log.empty());
    } else {
      EXPECT(released == Length(0));
      EXPECT(h.a().filler().unmapped_pages() == Length(0));
      EXPECT(release_log.empty());
    }
  }
  Parameters::set_hpaa_subrelease(saved);
}

TEST_CASE("HugePageAwareAllocator NewAligned") {
  FakeClockScope clock;
  ReleaseLogScope log;
  SUBCASE("up to a huge page: whole huge pages") {
    PrivateHpaa h;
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
        const HugeLength need = NHugePages((n + kPagesPerHugePage - 1) / kPagesPerHugePage);
        EXPECT(h.a().cache().usage() == need);
        EXPECT(h.a().cache().size() == NHugePages(align / kPagesPerHugePage - 1));
        h.Delete(s);
        EXPECT(h.a().cache().usage() == NHugePages(0));
        EXPECT(h.a().donated_huge_pages() == NHugePages(0));
      }
    }
  }
}

TEST_CASE("HugePageAwareAllocator fails an allocation whose address space the page map cannot "
          "describe") {
  FakeClockScope clock;
  ReleaseLogScope log;
  PrivateHpaa h(uintptr_t{1} << 20, FailingLeafAllocator);
  EXPECT(h.New(1) == nullptr);
  EXPECT(h.New(300) == nullptr);
  EXPECT(h.a().huge_allocator().system() == NHugePages(0));
  EXPECT(h.vm().calls >= 1);
}

TEST_CASE("HugePageAwareAllocator reports its components") {
  FakeClockScope clock;
  ReleaseLogScope log;
  PrivateHpaa h;
  Span* s = h.New(300);
  REQUIRE(s != nullptr);
  std::string buf(1 << 20, '\0');
  Printer out(buf.data(), buf.size());
  h.a().Print(&out, false);
  buf.resize(std::strlen(buf.c_str()));
  EXPECT(buf.find("HugePageAware: breakdown of used / free / unmapped space:\n") != std::string::npos);
  EXPECT(buf.find("HugePageAware: filler donations 1 (0 pages from abandoned donations)\n") !=
        std::string::npos);
  EXPECT(buf.find("HugePageAware: filler      0.3 MiB used,    1.7 MiB free,    0.0 MiB unmapped") !=
        std::string::npos);
  EXPECT(buf.find("HugePageAware: cache       2.0 MiB used,    0.0 MiB free,") != std::string::npos);
  EXPECT(buf.find("PARAMETER use_huge_region_more_often 0\n") != std::string::npos);
}

}  // namespace
