/*
 * Computes the resident bytes of a range by widening it to whole pages, asking for one status byte
 * per page and adding up the resident pages, less the parts of the first and last that lie outside
 * the range. The public call hands the real system call to the same routine that accepts a
 * replacement.
 */
#include "pcmalloc/internal/mincore.h"

#include <sys/mman.h>

#include <cstdint>

#include "pcmalloc/internal/util.h"

namespace pcmalloc {
namespace pcmalloc_internal {
namespace {

class OsMInCore final : public MInCoreInterface {
 public:
  int mincore(void* addr, size_t length, unsigned char* result) override {
    return ::mincore(addr, length, result);
  }
};

}  // namespace

size_t MInCore::residence_impl(void* addr, size_t size, MInCoreInterface* mincore) {
  if (size == 0) return 0;
  const uintptr_t page_size = GetPageSize();
  const uintptr_t start = reinterpret_cast<uintptr_t>(addr);
  const uintptr_t base = start & ~(page_size - 1);
  // With 4096-byte pages, start 8142 and size 100 give base 4096, end 12288 and two pages, each
  // contributing 50 bytes if resident.
  const uintptr_t end = (start + size + page_size - 1) & ~(page_size - 1);
  const size_t pages = (end - base) / page_size;

  unsigned char res = 0;
  // A lone page is both first and last, and the loop below would trim only one side of it.
  if (pages == 1) {
    if (mincore->mincore(reinterpret_cast<void*>(base), page_size, &res) != 0) return 0;
    return (res & 1) != 0 ? size : 0;
  }

  // A fixed stack buffer bounds each query to 4096 pages, with no allocation.
  constexpr size_t kChunk = 4096;
  unsigned char vec[kChunk];
  size_t resident = 0;
  for (size_t first = 0; first < pages; first += kChunk) {
    const size_t n = pages - first < kChunk ? pages - first : kChunk;
    if (mincore->mincore(reinterpret_cast<void*>(base + first * page_size), n * page_size, vec) !=
        0) {
      return 0;
    }
    for (size_t i = 0; i < n; ++i) {
      if ((vec[i] & 1) == 0) continue;
      const size_t page = first + i;
      if (page == 0) {
        resident += page_size - (start - base);
      } else if (page == pages - 1) {
        resident += page_size - (end - (start + size));
      } else {
        resident += page_size;
      }
    }
  }
  return resident;
}

size_t MInCore::residence(void* addr, size_t size) {
  OsMInCore os;
  return residence_impl(addr, size, &os);
}

}  // namespace pcmalloc_internal
}  // namespace pcmalloc
