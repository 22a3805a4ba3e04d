/*
 * Checks the page allocator's limits, reports, lazy construction and start-up choice, mostly in
 * child processes, because several cases end in a crash and others need state that no earlier test
 * has touched. A child reports a failed check through its own _exit code, and the parent captures
 * its output and compares the exit status or looks for an abort. Most children use a private
 * allocator over a fresh page map, yet it still shares pageheap_lock and the metadata totals with
 * the process.
 */
#include "pcmalloc/page_allocator.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <new>
#include <string>

#include "core/base/internal/spinlock.h"
#include "pcmalloc/huge_test_util.h"
#include "pcmalloc/parameters.h"
#include "pcmalloc/static_vars.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace {

using pcmalloc::pcmalloc_internal::Length;
using pcmalloc::pcmalloc_internal::MemoryTag;
using pcmalloc::pcmalloc_internal::PageAllocator;
using pcmalloc::pcmalloc_internal::PageMap;
using pcmalloc::pcmalloc_internal::pageheap_lock;
using pcmalloc::pcmalloc_internal::PageHeapLockHolder;
using pcmalloc::pcmalloc_internal::Printer;
using pcmalloc::pcmalloc_internal::Static;
using pcmalloc::pcmalloc_internal::huge_testing::UntouchedPages;

// A page allocator over a page map of its own, for use in a child process (its span records and
// memory are never given back).
PageAllocator* NewPrivatePageAllocator() {
  // The limit code reads process-wide totals, so the static state must be ready before the
  // allocator is used.
  Static::SlowInitIfNecessary();
  void* map = mmap(nullptr, sizeof(PageMap), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                   -1, 0);
  if (map == MAP_FAILED) _exit(90);
  // One fixed buffer: a second call in the same process would construct over the first allocator,
  // so each child calls this once.
  static unsigned char storage alignas(PageAllocator)[sizeof(PageAllocator)];
  return new (storage) PageAllocator(new (map) PageMap(), nullptr, nullptr);
}

size_t CountOccurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search resumes one character after each match, so overlapping matches count too: "aa"
  // occurs twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_CASE("A soft limit below usage is counted on every call, warned about once, and allowed") {
  const testing::ChildResult r = testing::RunInChild([] {
    PageAllocator* pages = NewPrivatePageAllocator();
    {
      PageHeapLockHolder h(&pageheap_lock);
      pages->set_limit(1, false);
    }
    // The hit comes from set_limit itself: no span exists yet, but metadata alone is more than 1
    // byte.
    if (pages->limit_hits() != 1) _exit(10);
    for (int i = 0; i < 3; ++i) {
      if (pages->New(Length(2), 1, MemoryTag::kNormal) == nullptr) _exit(11);
    }
    // The first takes a fresh huge page, which is checked against the limit before it is split
    // and once more for the span; the others come from that huge page.
    if (pages->limit_hits() != 5) _exit(12);
    // Hits add up as 1 from set_limit, 2 from the first span and 1 from each of the other two.
    // None counts as a successful shrink, since usage cannot fall to 1 byte.
    if (pages->successful_shrinks_after_limit_hit() != 0) _exit(13);
    if (pages->limit() != std::pair<size_t, bool>{1, false}) _exit(14);
    // Three live spans of 2 pages each are 6 pages of 8192 bytes, or 49152 bytes, before metadata.
    if (pages->peak_stats().backed_bytes < 6 * 8192) _exit(15);
  });
  CAPTURE(r.output);
  REQUIRE(r.exited);
  EXPECT_EQ(r.exit_status, 0);
  // Five hits, one warning.
  EXPECT_EQ(CountOccurrences(r.output, "Couldn't respect usage limit of"), 1u);
}

TEST_CASE("A hard limit below usage with nothing to release ends the process") {
  const testing::ChildResult r = testing::RunInChild(
      [] {
        PageAllocator* pages = NewPrivatePageAllocator();
        if (pages->New(Length(3), 1, MemoryTag::kNormal) == nullptr) _exit(11);
        PageHeapLockHolder h(&pageheap_lock);
        // The live span alone backs 3 pages, 24576 bytes, so usage is at least 16384 bytes over
        // this limit and the call should not return.
        pages->set_limit(8192, true);
        _exit(12);
      },
      10);
  CAPTURE(r.output);
  // The crash happens with pageheap_lock held; a crash path that waited for that lock would hang
  // and show up here as a timeout.
  EXPECT_FALSE(r.timed_out);
  EXPECT(r.Aborted());
  EXPECT_NE(r.output.find("Hit hard pcmalloc heap limit (e.g. --pcmalloc_heap_size_hard_limit). "
                          "Aborting.\nIt was most likely set to catch allocations that would "
                          "crash the process anyway."),
            std::string::npos);
}

TEST_CASE("Freed memory released under a limit counts as a successful shrink") {
  const testing::ChildResult r = testing::RunInChild([] {
    PageAllocator* pages = NewPrivatePageAllocator();
    pcmalloc::pcmalloc_internal::Span* s = pages->New(Length(64), 1, MemoryTag::kNormal);
    if (s == nullptr) _exit(11);
    PageHeapLockHolder h(&pageheap_lock);
    pages->Delete(s, 1, MemoryTag::kNormal);
    const auto st = pages->stats();
    // The same sum ShrinkToUsageLimit forms, so the excess over the limit set below is exactly
    // 81920 bytes, or 10 pages.
    const size_t backed = st.system_bytes - st.unmapped_bytes + Static::metadata_bytes();
    // 64 pages are backed and free: a limit 10 pages below usage is met by releasing them.
    pages->set_limit(backed - 10 * 8192, true);
    // The limit getters lock for themselves, so the lock is dropped around them. It is taken again
    // because stats() needs it and the holder releases it at the end of the scope.
    pageheap_lock.Unlock();
    const int64_t hits = pages->limit_hits();
    const int64_t shrinks = pages->successful_shrinks_after_limit_hit();
    pageheap_lock.Lock();
    if (hits != 1 || shrinks != 1) _exit(12);
    // Although 10 pages would satisfy the limit, the whole free range is expected to go back.
    if (pages->stats().free_bytes != 0) _exit(13);
  });
  CAPTURE(r.output);
  REQUIRE(r.exited);
  EXPECT_EQ(r.exit_status, 0);
}

TEST_CASE("The sampled allocator's report sits between banners, the normal one's does not") {
  const testing::ChildResult r = testing::RunInChild([] {
    PageAllocator* pages = NewPrivatePageAllocator();
    static char buf[1 << 16];
    Printer normal(buf, sizeof(buf));
    pages->Print(&normal, MemoryTag::kNormal);
    // Copied out before the second report overwrites the shared buffer.
    const std::string normal_text(buf);
    Printer sampled(buf, sizeof(buf));
    pages->Print(&sampled, MemoryTag::kSampled);
    const std::string sampled_text(buf);
    if (normal_text.find(">>>>>>>") != std::string::npos) _exit(10);
    // rfind with position 0 can match at the very start alone, which makes it a prefix test.
    if (normal_text.rfind("------", 0) != 0) _exit(11);
    const std::string begin = "\n>>>>>>> Begin SAMPLED page allocator <<<<<<<\n";
    const std::string end = ">>>>>>> End SAMPLED page allocator <<<<<<<\n";
    if (sampled_text.rfind(begin, 0) != 0) _exit(12);
    if (sampled_text.size() < end.size() ||
        sampled_text.compare(sampled_text.size() - end.size(), end.size(), end) != 0) {
      _exit(13);
    }
    // No sampled span was ever requested: Print builds the allocator through impl(), and it
    // reports itself as empty.
    if (sampled_text.find("HugePageAware: 0 sizes") == std::string::npos) _exit(14);
  });
  CAPTURE(r.output);
  REQUIRE(r.exited);
  EXPECT_EQ(r.exit_status, 0);
}

TEST_CASE("The sampled and cold allocators are built by their first span, each alone") {
  struct Case {
    MemoryTag first;   // the tag of the first span asked for
    MemoryTag other;   // the lazily built tag left alone
  };
  const Case cases[] = {{MemoryTag::kSampled, MemoryTag::kCold},
                        {MemoryTag::kCold, MemoryTag::kSampled}};
  // Each order gets its own child, since an allocator once built stays built.
  for (const Case& c : cases) {
    CAPTURE(static_cast<int>(c.first));
    const testing::ChildResult r = testing::RunInChild([c] {
      Static::SlowInitIfNecessary();
      void* map = mmap(nullptr, sizeof(PageMap), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (map == MAP_FAILED) _exit(90);
      // Fresh pages: what the allocators' construction writes becomes resident.
      static UntouchedPages storage(sizeof(PageAllocator));
      if (storage.get() == nullptr) _exit(91);
      PageAllocator* pages =
          new (storage.get()) PageAllocator(new (map) PageMap(), nullptr, nullptr);
      // The baseline already includes what the constructor wrote for the normal allocator, so
      // later growth comes from the lazily built one.
      const size_t resident_unbuilt = storage.resident_pages();
      if (pages->built(MemoryTag::kNormal) == nullptr) _exit(10);
      if (pages->built(c.first) != nullptr || pages->built(c.other) != nullptr) _exit(11);
      {
        // Every walk over the allocators passes the unbuilt ones by.
        PageHeapLockHolder h(&pageheap_lock);
        const auto before = pages->stats();
        // Constructing the normal allocator takes no memory from the system for spans.
        if (before.system_bytes != 0) _exit(12);
        pcmalloc::pcmalloc_internal::SmallSpanStats small;
        pages->GetSmallSpanStats(&small);
        pcmalloc::pcmalloc_internal::LargeSpanStats large;
        pages->GetLargeSpanStats(&large);
        (void)pages->ReleaseAtLeastNPages(Length(1),
                                          pcmalloc::pcmalloc_internal::PageReleaseReason::kLimit);
        // With two allocators unbuilt, both walks must skip the same ones, or a lock would stay
        // held or be released untaken.
        pages->LockLifetimeDatabasesForFork();
        pages->UnlockLifetimeDatabasesForFork();
      }
      if (pages->built(c.first) != nullptr || pages->built(c.other) != nullptr) _exit(13);

      pcmalloc::pcmalloc_internal::Span* s = pages->New(Length(2), 1, c.first);
      if (s == nullptr) _exit(14);
      // Building it wrote pages of its own that stayed untouched before.
      if (storage.resident_pages() < resident_unbuilt + 4) _exit(22);
      // The tag can be read back from the span's address, so memory of different tags lies in
      // separate address ranges.
      if (pcmalloc::pcmalloc_internal::GetMemoryTag(s->start_address()) != c.first) _exit(15);
      pcmalloc::pcmalloc_internal::PageAllocatorInterface* built = pages->built(c.first);
      // Once built, impl() must return the stored allocator and not make another.
      if (built == nullptr || built != pages->impl(c.first)) _exit(16);
      if (built == pages->built(MemoryTag::kNormal)) _exit(17);
      if (pages->built(c.other) != nullptr) _exit(18);
      // A second span comes from the same allocator, which the totals now count.
      pcmalloc::pcmalloc_internal::Span* t = pages->New(Length(1), 1, c.first);
      if (t == nullptr || pages->built(c.first) != built) _exit(19);
      // Taken only after the last New, which locks for itself; stats() and Delete need the caller
      // to hold it.
      PageHeapLockHolder h(&pageheap_lock);
      if (pages->stats().system_bytes == 0) _exit(20);
      pages->Delete(s, 1, c.first);
      pages->Delete(t, 1, c.first);
      if (pages->built(c.other) != nullptr) _exit(21);
    });
    CAPTURE(r.output);
    REQUIRE(r.exited);
    EXPECT_EQ(r.exit_status, 0);
  }
}

TEST_CASE("The back-end choice at start-up (fresh process)") {
  // This case plays two roles: the outer run sets the variable and starts the same case by name in
  // a fresh process, where this branch does the checking. The name passed below must therefore
  // match the title.
  if (testing::InFreshProcess()) {
    // Started with PCMALLOC_HPAA_CONTROL=0: the choice stays, this build's back end is built.
    EXPECT(pcmalloc::pcmalloc_internal::want_hpaa());
    REQUIRE(Static::page_allocator() != nullptr);
    EXPECT_EQ(Static::page_allocator()->algorithm(), PageAllocator::kHpaa);
    return;
  }
  struct {
    const char* value;
    bool dies;
  } const cases[] = {{"x", true}, {"", true}, {"0", false}};
  for (const auto& c : cases) {
    CAPTURE(c.value);
    // Set before the fresh process starts, because the choice is made once there and cannot be
    // changed later.
    REQUIRE_EQ(setenv("PCMALLOC_HPAA_CONTROL", c.value, 1), 0);
    const testing::ChildResult r =
        testing::RunTestCaseInFreshProcess("The back-end choice at start-up (fresh process)");
    // Removed before the checks, so that a failure does not leave the setting behind for later
    // tests.
    unsetenv("PCMALLOC_HPAA_CONTROL");
    CAPTURE(r.output);
    if (c.dies) {
      EXPECT(r.Aborted());
      EXPECT_NE(r.output.find(std::string("bad env var ") + c.value), std::string::npos);
    } else {
      EXPECT(testing::PassedInFreshProcess(r));
      // The value 0 is accepted but not followed: the process prints this message and keeps the
      // huge-page-aware back end.
      EXPECT_NE(r.output.find("Runtime opt-out from HPAA requires building with want_no_hpaa."),
                std::string::npos);
    }
  }
}

}  // namespace

namespace {

TEST_CASE("The hard heap limit parameter is the page allocator's limit") {
  const testing::ChildResult r = testing::RunInChild(
      [] {
        // This works on the process's own allocator, not a private one. 2 to the power 50 bytes is
        // far above real usage, so the limit is stored without any shrinking.
        pcmalloc::pcmalloc_internal::Parameters::set_heap_size_hard_limit(uint64_t{1} << 50);
        if (Static::page_allocator()->limit() != std::pair<size_t, bool>{size_t{1} << 50, true}) {
          _exit(10);
        }
        // Below what the allocator's own metadata takes: nothing can be released to meet it.
        pcmalloc::pcmalloc_internal::Parameters::set_heap_size_hard_limit(4096);
        // Reached only if the second limit let the process live, which leaves the parent without
        // the abort it expects.
        _exit(11);
      },
      10);
  CAPTURE(r.output);
  EXPECT(r.Aborted());
  EXPECT_NE(r.output.find("Hit hard pcmalloc heap limit"), std::string::npos);
}

}  // namespace
