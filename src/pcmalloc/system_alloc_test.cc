#include "pcmalloc/system_alloc.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "core/base/internal/malloc_hook.h"
#include "core/base/internal/spinlock.h"
#include "pcmalloc/internal/log_capture.h"
#include "pcmalloc/internal/memory_stats.h"
#include "pcmalloc/internal/mincore.h"
#include "pcmalloc/static_vars.h"
#include "testing/child_process.h"
#include "testing/locales.h"
#include "testing/test.h"

namespace {

using pcmalloc::AddressRegion;
using pcmalloc::AddressRegionFactory;
using pcmalloc::pcmalloc_internal::GetMemoryTag;
using pcmalloc::pcmalloc_internal::kHugePageSize;
using pcmalloc::pcmalloc_internal::kLowestHint;
using pcmalloc::pcmalloc_internal::kMinMmapAlloc;
using pcmalloc::pcmalloc_internal::kTagShift;
using pcmalloc::pcmalloc_internal::LogCapture;
using pcmalloc::pcmalloc_internal::MemoryTag;
using pcmalloc::pcmalloc_internal::MmapAligned;
using pcmalloc::pcmalloc_internal::MmapRegionFactory;
using pcmalloc::pcmalloc_internal::pageheap_lock;
using pcmalloc::pcmalloc_internal::PageHeapLockHolder;
using pcmalloc::pcmalloc_internal::RandomMmapHint;
using pcmalloc::pcmalloc_internal::RegionSizeUnderLimit;
using pcmalloc::pcmalloc_internal::ReleaseUnusedRegionSpace;
using pcmalloc::pcmalloc_internal::SystemAlloc;
using pcmalloc::pcmalloc_internal::SystemRelease;
using pcmalloc::pcmalloc_internal::SystemReleaseErrors;

constexpr size_t kGiB = size_t{1} << 30;
constexpr size_t kMiB = size_t{1} << 20;
constexpr MemoryTag kAllTags[] = {MemoryTag::kSampled, MemoryTag::kNormal, MemoryTag::kCold};

// Installed for one test: hands out regions of the built-in kind, recording each reservation,
// and unmaps them all when the test ends.
class RecordingRegionFactory final : public AddressRegionFactory {
 public:
  RecordingRegionFactory() : saved_(pcmalloc::pcmalloc_internal::GetRegionFactory()) {
    pcmalloc::pcmalloc_internal::SetRegionFactory(this);
  }
  ~RecordingRegionFactory() override {
    pcmalloc::pcmalloc_internal::SetRegionFactory(saved_);
    for (const auto& [start, size] : reserved) munmap(start, size);
  }

  AddressRegion* Create(void* start, size_t size, UsageHint hint) override {
    reserved.emplace_back(start, size);
    hints.push_back(hint);
    return inner_.Create(start, size, hint);
  }
  size_t GetStats(core::Span<char> buffer) override { return inner_.GetStats(buffer); }
  size_t GetStatsInPbtxt(core::Span<char> buffer) override {
    return inner_.GetStatsInPbtxt(buffer);
  }

  std::vector<std::pair<void*, size_t>> reserved;
  std::vector<UsageHint> hints;

 private:
  AddressRegionFactory* saved_;
  MmapRegionFactory inner_;
};

void ExpectInTagWindow(const void* p, size_t size, MemoryTag tag) {
  CAPTURE(p);
  EXPECT(p != nullptr);
  EXPECT(GetMemoryTag(p) == tag);
  EXPECT(GetMemoryTag(static_cast<const char*>(p) + size - 1) == tag);
  EXPECT_GE(reinterpret_cast<uintptr_t>(p), kLowestHint);
}

TEST_CASE("SystemAlloc carves small requests from 1 GiB regions and gives larger ones their own") {
  RecordingRegionFactory factory;
  struct Step {
    size_t bytes;
    size_t expect_actual;
    size_t expect_regions;  // regions created so far
    size_t expect_region_size;
  };
  // Region A serves 8 KiB (a 2 MiB piece); 1 GiB + 1 reserves a region of its own; the next
  // 8 KiB still comes from A; 1 GiB does not fit in A and takes a fresh 1 GiB region B whole; the
  // next 8 KiB needs region C; 1 GiB - 4 MiB leaves 2 MiB in C, so 3 MiB opens region D.
  const Step steps[] = {
      {8192, 2 * kMiB, 1, kGiB},
      {kGiB + 1, kGiB + 2 * kMiB, 2, kGiB + 2 * kMiB},
      {8192, 2 * kMiB, 2, 0},
      {kGiB, kGiB, 3, kGiB},
      {8192, 2 * kMiB, 4, kGiB},
      {kGiB - 4 * kMiB, kGiB - 4 * kMiB, 4, 0},
      {3 * kMiB, 4 * kMiB, 5, kGiB},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    CAPTURE(i);
    const std::pair<void*, size_t> r = SystemAlloc(steps[i].bytes, 8192, MemoryTag::kNormal);
    EXPECT_EQ(r.second, steps[i].expect_actual);
    ExpectInTagWindow(r.first, r.second, MemoryTag::kNormal);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(r.first) % kHugePageSize, 0u);
    REQUIRE_EQ(factory.reserved.size(), steps[i].expect_regions);
    if (steps[i].expect_region_size != 0) {
      EXPECT_EQ(factory.reserved.back().second, steps[i].expect_region_size);
    }
    // Usable at once.
    static_cast<char*>(r.first)[0] = 1;
    static_cast<char*>(r.first)[r.second - 1] = 1;
  }
  // The region hint follows the tag.
  const std::pair<void*, size_t> cold = SystemAlloc(8192, 8192, MemoryTag::kCold);
  ExpectInTagWindow(cold.first, cold.second, MemoryTag::kCold);
  EXPECT(factory.hints.back() == AddressRegionFactory::UsageHint::kInfrequentAccess);
  // A request beyond one tag's window, or one whose size and alignment overflow, fails.
  EXPECT(SystemAlloc((size_t{1} << 42) + 1, 8192, MemoryTag::kNormal).first == nullptr);
  EXPECT(SystemAlloc(~size_t{0} - 4096, 8192, MemoryTag::kNormal).first == nullptr);
}

// The bytes of address space the process has mapped now.
size_t SaMappedBytes() {
  FILE* f = fopen("/proc/self/statm", "r");
  unsigned long pages = 0;
  if (f == nullptr || fscanf(f, "%lu", &pages) != 1) pages = 0;
  if (f != nullptr) fclose(f);
  return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

TEST_CASE("Under a limit on the address space the regions shrink to what fits") {
  const testing::ChildResult r = testing::RunInChild([] {
    RecordingRegionFactory factory;
    factory.reserved.reserve(8);
    factory.hints.reserve(8);
    if (RegionSizeUnderLimit() != kMinMmapAlloc) _exit(9);
    // Room for 300 MiB more: a region takes the largest power of two up to a 64th of the limit,
    // leaving the rest to the program; where that share does not fit (a process with a large
    // mapping already, as under a sanitizer), its halves down to one that does.
    rlimit limit = {SaMappedBytes() + 300 * kMiB, RLIM_INFINITY};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(10);
    size_t share = kMinMmapAlloc;
    while (share > limit.rlim_cur / 64) share /= 2;
    if (RegionSizeUnderLimit() != share) _exit(12);
    size_t fits = share;
    while (fits > 256 * kMiB) fits /= 2;
    const std::pair<void*, size_t> first = SystemAlloc(8192, 8192, MemoryTag::kNormal);
    if (first.first == nullptr) _exit(13);
    if (factory.reserved.size() != 1 || factory.reserved[0].second != fits) _exit(14);
    static_cast<char*>(first.first)[0] = 1;
    if (share <= 64 * kMiB) {
      // A request larger than that share gets a region that holds it.
      const std::pair<void*, size_t> larger = SystemAlloc(share + 8192, 8192, MemoryTag::kCold);
      if (larger.first == nullptr) _exit(15);
      if (factory.reserved.size() != 2 || factory.reserved[1].second != 2 * share) _exit(16);
    }
    const size_t made = factory.reserved.size();
    // Room for 5 MiB more: the share and its halves fail down to 4 MiB, which fits.
    limit.rlim_cur = SaMappedBytes() + 5 * kMiB;
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(17);
    const std::pair<void*, size_t> small = SystemAlloc(8192, 8192, MemoryTag::kSampled);
    if (small.first == nullptr) _exit(18);
    if (factory.reserved.size() != made + 1 || factory.reserved[made].second != 4 * kMiB) _exit(19);
    static_cast<char*>(small.first)[0] = 1;
    // A request that no region within the limit holds fails.
    if (SystemAlloc(200 * kMiB, 8192, MemoryTag::kCold).first != nullptr) _exit(20);
    if (factory.reserved.size() != made + 1) _exit(21);
    _exit(0);
  });
  CAPTURE(r.output);
  EXPECT(r.exited);
  EXPECT_EQ(r.exit_status, 0);
  // Only the failure is reported, not the smaller tries that came before the success.
  EXPECT_EQ(r.output.find("reservation failed"), r.output.rfind("reservation failed"));
  EXPECT_NE(r.output.find("reservation failed"), std::string::npos);
}

// SaMappedBytes without the C library's stream, which allocates: an allocation between two
// readings could reserve a region of its own.
size_t MappedBytesWithoutAllocating() {
  char text[64] = {};
  const int fd = open("/proc/self/statm", O_RDONLY);
  if (fd < 0) return 0;
  const ssize_t n = read(fd, text, sizeof(text) - 1);
  close(fd);
  if (n <= 0) return 0;
  return static_cast<size_t>(strtoul(text, nullptr, 10)) *
         static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

TEST_CASE("The space regions never handed out is unmapped on request; new regions serve later") {
  const testing::ChildResult r = testing::RunInChild([] {
    if (SystemAlloc(8192, 8192, MemoryTag::kNormal).first == nullptr) _exit(10);
    const size_t before = MappedBytesWithoutAllocating();
    const size_t released = ReleaseUnusedRegionSpace();
    const size_t after = MappedBytesWithoutAllocating();
    // Most of the 1 GiB region was never handed out.
    if (released < 256 * kMiB) _exit(11);
    if (before - after != released) _exit(12);
    if (ReleaseUnusedRegionSpace() != 0) _exit(13);
    const std::pair<void*, size_t> next = SystemAlloc(8192, 8192, MemoryTag::kNormal);
    if (next.first == nullptr) _exit(14);
    static_cast<char*>(next.first)[0] = 1;
    {
      // Another factory's regions are left alone.
      RecordingRegionFactory factory;
      if (SystemAlloc(8192, 8192, MemoryTag::kNormal).first == nullptr) _exit(15);
      if (ReleaseUnusedRegionSpace() != 0) _exit(16);
    }
    _exit(0);
  });
  CAPTURE(r.output);
  EXPECT(r.exited);
  EXPECT_EQ(r.exit_status, 0);
}

TEST_CASE("Reservations lie in their tag's window and never below 64 GiB") {
  for (MemoryTag tag : kAllTags) {
    CAPTURE(static_cast<int>(tag));
    // Random hints of every size class of reservation, many draws each.
    for (size_t size : {2 * kMiB, kGiB}) {
      for (int i = 0; i < 4096; ++i) {
        const uintptr_t hint = RandomMmapHint(size, kHugePageSize, tag);
        REQUIRE_EQ((hint >> kTagShift) & 3, static_cast<uintptr_t>(tag));
        REQUIRE_EQ(((hint + size - 1) >> kTagShift) & 3, static_cast<uintptr_t>(tag));
        REQUIRE_GE(hint, kLowestHint);
        REQUIRE_EQ(hint % size, 0u);
      }
    }
    // Real reservations.
    std::vector<void*> reservations;
    {
      PageHeapLockHolder l(&pageheap_lock);
      for (int i = 0; i < 201; ++i) reservations.push_back(MmapAligned(4 * kMiB, 2 * kMiB, tag));
    }
    for (void* p : reservations) {
      ExpectInTagWindow(p, 4 * kMiB, tag);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % (2 * kMiB), 0u);
      munmap(p, 4 * kMiB);
    }
  }
}

TEST_CASE("SystemRelease gives whole pages back and leaves partial pages alone") {
  const size_t kBytes = 32 * kMiB;
  const std::pair<void*, size_t> r = SystemAlloc(kBytes, 8192, MemoryTag::kNormal);
  REQUIRE(r.first != nullptr);
  char* p = static_cast<char*>(r.first);
  memset(p, 0xAB, kBytes);
  pcmalloc::pcmalloc_internal::MemoryStats before;
  REQUIRE(pcmalloc::pcmalloc_internal::GetMemoryStats(&before));
  EXPECT_EQ(pcmalloc::pcmalloc_internal::MInCore::residence(p, kBytes), kBytes);

  const int errors = SystemReleaseErrors();
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Ranges without a whole system page: nothing happens, no error counted, errno untouched.
  errno = 1234;
  EXPECT_FALSE(SystemRelease(p + 8, 100));
  EXPECT_FALSE(SystemRelease(p + page - 100, 200));
  EXPECT_EQ(errno, 1234);
  EXPECT_EQ(static_cast<unsigned char>(p[8]), 0xABu);
  EXPECT_EQ(static_cast<unsigned char>(p[page]), 0xABu);

  // A range that does not start on a page keeps its partial first page.
  EXPECT(SystemRelease(p + 1, kBytes - 1));
  EXPECT_EQ(errno, 1234);
  EXPECT_EQ(SystemReleaseErrors(), errors);
  EXPECT_EQ(pcmalloc::pcmalloc_internal::MInCore::residence(p + page, kBytes - page), 0u);
  pcmalloc::pcmalloc_internal::MemoryStats after;
  REQUIRE(pcmalloc::pcmalloc_internal::GetMemoryStats(&after));
  EXPECT_LE(after.rss, before.rss - static_cast<int64_t>(kBytes / 2));
  EXPECT_EQ(static_cast<unsigned char>(p[0]), 0xABu);
  size_t nonzero = 0;
  for (size_t i = page; i < kBytes; ++i) nonzero += p[i] != 0;
  EXPECT_EQ(nonzero, 0u);
}

// Places every reservation of the test size elsewhere than asked.
constexpr size_t kMisplacedSize = 6 * kMiB;
int misplaced_calls = 0;
bool MisplacingReplacement(const void* start, size_t size, int protection, int flags, int fd,
                           off_t offset, void** result) {
  if (size != kMisplacedSize) return false;
  ++misplaced_calls;
  void* elsewhere = reinterpret_cast<void*>(
      syscall(SYS_mmap, nullptr, size, protection, flags & ~MAP_FIXED, fd, offset));
  if (elsewhere == start) {
    // The kernel chose the hint by itself: move away from it.
    munmap(elsewhere, size);
    elsewhere = reinterpret_cast<void*>(
        syscall(SYS_mmap, nullptr, size, protection, flags & ~MAP_FIXED, fd, offset));
  }
  *result = elsewhere;
  return true;
}

TEST_CASE("MmapAligned gives up after 1000 placements elsewhere") {
  auto& replacements = core::base_internal::malloc_hook_internal::mmap_replacement_;
  REQUIRE(replacements.Add(&MisplacingReplacement));
  misplaced_calls = 0;
  void* result;
  {
    LogCapture capture;
    {
      PageHeapLockHolder l(&pageheap_lock);
      result = MmapAligned(kMisplacedSize, 2 * kMiB, MemoryTag::kNormal);
    }
    EXPECT_NE(LogCapture::Text().find("] MmapAligned() failed - unable to allocate with tag "
                                      "(hint, size, alignment) - is something limiting address "
                                      "placement? 0x"),
              std::string::npos);
    EXPECT_NE(LogCapture::Text().find(" 6291456 2097152 @ "), std::string::npos);
  }
  EXPECT(replacements.Remove(&MisplacingReplacement));
  EXPECT(result == nullptr);
  EXPECT_EQ(misplaced_calls, 1000);
}

TEST_CASE("The built-in factory's report writes its MiB with a decimal point under any locale") {
  // The JVM sets the process's locale from the environment at start: under LC_ALL=de_DE.UTF-8
  // the statistics read "(2048,0 MiB) reserved" on this line alone, beside "22.4 MiB" on the rest.
  MmapRegionFactory factory;
  void* range = mmap(nullptr, 3 * kMiB, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  REQUIRE(range != MAP_FAILED);
  AddressRegion* region =
      factory.Create(range, 3 * kMiB / 2, AddressRegionFactory::UsageHint::kInfrequentAllocation);
  REQUIRE(region != nullptr);
  const int comma_locales =
      ::testing::UnderEachLocale(::testing::kCAndCommaLocales, [&](const char* locale) {
        CAPTURE(locale);
        char text[128];
        const std::string expected = "MmapSysAllocator: 1572864 bytes (1.5 MiB) reserved\n";
        EXPECT_EQ(factory.GetStats(core::Span<char>(text, sizeof(text))), expected.size());
        EXPECT_EQ(std::string(text), expected);
      });
  if (comma_locales == 0) MESSAGE("no locale with a decimal comma installed: checked in C only");
  munmap(range, 3 * kMiB);
}

TEST_CASE("The built-in factory reports the bytes it reserved") {
  MmapRegionFactory factory;
  char text[128];
  EXPECT_EQ(factory.GetStats(core::Span<char>(text, sizeof(text))),
            strlen("MmapSysAllocator: 0 bytes (0.0 MiB) reserved\n"));
  EXPECT_EQ(std::string(text), "MmapSysAllocator: 0 bytes (0.0 MiB) reserved\n");
  void* range = mmap(nullptr, 6 * kMiB, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  REQUIRE(range != MAP_FAILED);
  AddressRegion* region =
      factory.Create(range, 6 * kMiB, AddressRegionFactory::UsageHint::kInfrequentAllocation);
  REQUIRE(region != nullptr);
  const std::string full = "MmapSysAllocator: 6291456 bytes (6.0 MiB) reserved\n";
  // A short buffer holds the start of the text; the length is that of the whole.
  EXPECT_EQ(factory.GetStats(core::Span<char>(text, 10)), full.size());
  EXPECT_EQ(std::string(text), full.substr(0, 9));
  EXPECT_EQ(factory.GetStats(core::Span<char>(text, 0)), 0u);
  EXPECT_EQ(factory.GetStatsInPbtxt(core::Span<char>(text, sizeof(text))),
            strlen(" mmap_sys_allocator: 6291456\n"));
  EXPECT_EQ(std::string(text), " mmap_sys_allocator: 6291456\n");
  // A region serves from its top down, on 2 MiB boundaries, and refuses what it cannot hold.
  const uintptr_t top = reinterpret_cast<uintptr_t>(range) + 6 * kMiB;
  const std::pair<void*, size_t> a = region->Alloc(1, 1);
  EXPECT_EQ(a.second, 2 * kMiB);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a.first), (top - 2 * kMiB) & ~(2 * kMiB - 1));
  static_cast<char*>(a.first)[0] = 1;
  EXPECT(region->Alloc(8 * kMiB, 1).first == nullptr);
  munmap(range, 6 * kMiB);
}

}  // namespace
