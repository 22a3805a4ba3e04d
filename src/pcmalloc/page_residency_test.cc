/*
 * Checks that Residency and PageFlags turn per-page 64-bit entries into byte counts for an address
 * range. The first case asks about a live anonymous mapping. The others pass the path of a
 * temporary file from PageFileFixture, where chosen bits take the place of kernel state and the
 * addresses are used only as numbers. The fixture is declared before the reader, so the file
 * exists when the reader is built and is deleted after it.
 */
#include "pcmalloc/page_residency.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "testing/test.h"

namespace {

using pcmalloc::pcmalloc_internal::PageFlags;
using pcmalloc::pcmalloc_internal::Residency;

constexpr uint64_t kPresent = uint64_t{1} << 63;
constexpr uint64_t kSwapped = uint64_t{1} << 62;
constexpr uint64_t kHead = uint64_t{1} << 15;
constexpr uint64_t kTail = uint64_t{1} << 16;
constexpr uint64_t kThp = uint64_t{1} << 22;
constexpr uint64_t kStale = uint64_t{1} << 44;
constexpr uintptr_t kHugeBytes = uintptr_t{2} << 20;

// The page size is asked from the system at start-up, so offsets and expected byte counts follow
// it instead of assuming 4 KiB.
const uintptr_t kP = static_cast<uintptr_t>(getpagesize());

const void* At(uintptr_t a) { return reinterpret_cast<const void*>(a); }

// A page file written from (page address -> entry); pages not named read as 0.
class PageFileFixture {
 public:
  explicit PageFileFixture(const std::map<uintptr_t, uint64_t>& entries) {
    // mkdtemp overwrites the six X characters in place, so this has to be a writable array and not
    // a pointer to a literal.
    char dir_template[] = "/tmp/page_residency_test.XXXXXX";
    REQUIRE(mkdtemp(dir_template) != nullptr);
    dir_ = dir_template;
    path_ = dir_ + "/entries";
    const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    REQUIRE(fd >= 0);
    for (const auto& [addr, entry] : entries) {
      // An entry sits at page number times 8: with 4 KiB pages, address 134217728 is page 32768
      // and goes to byte 262144.
      const off_t offset = static_cast<off_t>(addr / kP * sizeof(uint64_t));
      REQUIRE(pwrite(fd, &entry, sizeof(entry), offset) == sizeof(entry));
    }
    close(fd);
  }
  ~PageFileFixture() {
    // The file goes first, because rmdir removes only an empty directory.
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  const char* path() const { return path_.c_str(); }

 private:
  std::string dir_;
  std::string path_;
};

TEST_CASE("Residency counts the touched pages of a live mapping") {
  void* p = mmap(nullptr, 4 * kP, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  REQUIRE(p != MAP_FAILED);
  char* bytes = static_cast<char*>(p);
  Residency residency;
  auto before = residency.Get(p, 4 * kP);
  REQUIRE(before.has_value());
  // Private anonymous memory gets no backing before its first access, so the untouched range
  // counts as zero bytes.
  EXPECT(before->bytes_resident == 0);
  bytes[0] = 1;
  bytes[2 * kP + 7] = 1;
  auto after = residency.Get(p, 4 * kP);
  REQUIRE(after.has_value());
  EXPECT(after->bytes_resident == 2 * kP);
  EXPECT(after->bytes_swapped == 0);
  // One touched page alone, and a piece of it.
  EXPECT(residency.Get(p, kP)->bytes_resident == kP);
  EXPECT(residency.Get(bytes + 10, 100)->bytes_resident == 100);
  // A range ending 25 bytes into the touched third page counts only those bytes there.
  EXPECT(residency.Get(bytes + kP + 5, kP + 20)->bytes_resident == 25);
  munmap(p, 4 * kP);
}

TEST_CASE("Residency over a fixture matches a page-by-page count across several blocks") {
  const uintptr_t base = 64 * kHugeBytes;
  const size_t pages = 1100;  // more than two blocks of entries in the middle
  std::map<uintptr_t, uint64_t> entries;
  for (size_t i = 0; i < pages; ++i) {
    // The two patterns give all four combinations: page 0 has both bits, 1 neither, 3 only
    // present, 5 only swapped.
    entries[base + i * kP] = (i % 3 == 0 ? kPresent : 0) | (i % 5 == 0 ? kSwapped : 0);
  }
  PageFileFixture file(entries);
  Residency residency(file.path());
  const uintptr_t start = base + 123;
  // The range ends 277 bytes before the end of page 1098 (123 - 400 = -277), so both of its edge
  // pages count in part and page 1099 stays out.
  const size_t size = (pages - 1) * kP - 400;
  size_t want_resident = 0;
  size_t want_swapped = 0;
  for (uintptr_t b = start; b < start + size;) {
    const uintptr_t page = b & ~(kP - 1);
    const uintptr_t stop = std::min<uintptr_t>(page + kP, start + size);
    const uint64_t e = entries[page];
    if (e & kPresent) want_resident += stop - b;
    if (e & kSwapped) want_swapped += stop - b;
    b = stop;
  }
  auto got = residency.Get(At(start), size);
  REQUIRE(got.has_value());
  EXPECT(got->bytes_resident == want_resident);
  EXPECT(got->bytes_swapped == want_swapped);
  // Past the end of the file the read comes up short.
  EXPECT_FALSE(residency.Get(At(base + (pages - 2) * kP), 10 * kP).has_value());
  // A file that cannot be opened gives no value, which a caller can tell from a count of zero.
  EXPECT_FALSE(Residency("/nonexistent/pagemap").Get(At(base), kP).has_value());
}

TEST_CASE("PageFlags reads stale bytes from fixtures") {
  const uintptr_t hp = 32 * kHugeBytes;          // a transparent huge page
  const uintptr_t plain = 40 * kHugeBytes + 8 * kP;  // ordinary pages
  const size_t pages_per_huge = kHugeBytes / kP;
  std::map<uintptr_t, uint64_t> entries;
  // Only the head carries the stale bit; the tails below leave it clear, so the expected answer
  // for them has to come from the head.
  entries[hp] = kHead | kThp | kStale;
  for (size_t i = 1; i < pages_per_huge; ++i) entries[hp + i * kP] = kTail | kThp;
  // After the huge page: one ordinary page that is not stale, one that is.
  entries[hp + kHugeBytes] = 0;
  entries[hp + kHugeBytes + kP] = kStale;
  // Ordinary pages: stale, a stale head with two tails, fresh, stale, stale.
  entries[plain] = kStale;
  entries[plain + kP] = kHead | kThp | kStale;
  entries[plain + 2 * kP] = kTail | kThp;
  entries[plain + 3 * kP] = kTail | kThp;
  entries[plain + 4 * kP] = 0;
  entries[plain + 5 * kP] = kStale;
  entries[plain + 6 * kP] = kStale;
  // A tail first in its block, no head before it.
  const uintptr_t orphan = 48 * kHugeBytes + 4 * kP;
  entries[orphan] = 0;
  entries[orphan + kP] = kTail | kThp;
  entries[orphan + 2 * kP] = 0;
  // Compound-page bits without the huge-page bit.
  const uintptr_t non_thp = 56 * kHugeBytes;
  entries[non_thp] = kHead | kStale;
  PageFileFixture file(entries);
  PageFlags flags(file.path());

  struct Case {
    const char* what;
    uintptr_t addr;
    size_t size;
    bool has_value;
    size_t stale;
  };
  // Expected sizes are in bytes, clipped at both edges. In the third case two stale tails give 2 *
  // kP - 16, the page at hp + kHugeBytes gives 0 and the next gives kP. The first two cases start
  // past the head, so its entry lies outside the range asked for.
  const Case cases[] = {
      {"inside the huge page, the stale head decides", hp + 3 * kP + 100, 5 * kP, true, 5 * kP},
      {"one tail page", hp + 9 * kP + 1, 10, true, 10},
      {"the last two pages of the huge page and two beyond", hp + (pages_per_huge - 2) * kP + 16,
       4 * kP - 16, true, 2 * kP - 16 + kP},
      {"ordinary pages with a huge page among them", plain + 100, 7 * kP - 200, true,
       (kP - 100) + kP + 2 * kP + 0 + kP + (kP - 100)},
      {"a tail with no head before it", orphan, 3 * kP, false, 0},
      {"compound bits without the huge-page bit", non_thp, kP, false, 0},
      {"nothing asked", plain, 0, true, 0},
  };
  for (const Case& c : cases) {
    CAPTURE(c.what);
    auto got = flags.Get(At(c.addr), c.size);
    REQUIRE(got.has_value() == c.has_value);
    if (c.has_value) EXPECT(*got == c.stale);
  }
  EXPECT_FALSE(PageFlags("/nonexistent/pageflags").Get(At(hp), kP).has_value());
}

}  // namespace
