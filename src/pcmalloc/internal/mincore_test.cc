#include "pcmalloc/internal/mincore.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "testing/test.h"

namespace {

using pcmalloc::pcmalloc_internal::MInCore;
using pcmalloc::pcmalloc_internal::MInCoreInterface;

TEST_CASE("Residence counts only the resident pages' bytes of a real mapping") {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* map = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  REQUIRE(map != MAP_FAILED);
  char* const base = static_cast<char*>(map);
  memset(base, 1, 2 * page);
  EXPECT_EQ(MInCore::residence(base + page - 50, 100), 100u);
  REQUIRE_EQ(madvise(base, page, MADV_DONTNEED), 0);
  // 100 bytes from 50 before the page boundary: only the second page's 50 are resident.
  EXPECT_EQ(MInCore::residence(base + page - 50, 100), 50u);
  EXPECT_EQ(MInCore::residence(base + 10, 20), 0u);
  EXPECT_EQ(MInCore::residence(base + page + 10, 20), 20u);
  EXPECT_EQ(MInCore::residence(base, 0), 0u);
  REQUIRE_EQ(munmap(map, 2 * page), 0);
  // Not mapped any more: an error, which counts as nothing.
  EXPECT_EQ(MInCore::residence(base + page - 50, 100), 0u);
}

// Every third page resident; counts its calls and fails from a given call on.
class FakeMInCore : public MInCoreInterface {
 public:
  int mincore(void* addr, size_t length, unsigned char* result) override {
    ++calls;
    if (calls >= fail_from_call) return -1;
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t first = reinterpret_cast<uintptr_t>(addr) / page;
    for (size_t i = 0; i < length / page; ++i) result[i] = (first + i) % 3 == 0 ? 1 : 0;
    return 0;
  }
  int calls = 0;
  int fail_from_call = 1 << 30;
};

TEST_CASE("Residence queries large ranges in pieces of 4096 pages") {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // From 7 bytes into page 3 (resident) to 5 bytes into page 3 + 9000 (resident: 9003 % 3 == 0).
  char* const start = reinterpret_cast<char*>(3 * page + 7);
  const size_t size = 9000 * page - 2;
  size_t expected = page - 7 + 5;  // the partial first and last pages
  for (size_t p = 4; p < 3 + 9000; ++p) expected += p % 3 == 0 ? page : 0;
  FakeMInCore fake;
  EXPECT_EQ(MInCore::residence_impl(start, size, &fake), expected);
  EXPECT_EQ(fake.calls, 3);  // 9001 pages
  FakeMInCore failing;
  failing.fail_from_call = 3;
  EXPECT_EQ(MInCore::residence_impl(start, size, &failing), 0u);
}

}  // namespace
