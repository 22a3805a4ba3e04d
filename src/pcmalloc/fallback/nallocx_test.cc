#include "pcmalloc/nallocx.h"

#include <cstring>
#include <new>

#include "core/base/internal/size_returning_new.h"
#include "testing/test.h"

namespace {

// Every size class boundary region, from the smallest class to whole pages.
TEST_CASE("nallocx reports the usable size the size-returning new really gives") {
  const size_t edges[] = {0,     1,     7,      8,      9,      511,    512,    513,
                          1023,  1024,  1025,   4095,   4096,   4097,   65535,  65536,
                          65537, 262143, 262144, 262145, 270336, 270337, 1 << 20, (1 << 20) + 1};
  for (size_t size : edges) {
    CAPTURE(size);
    const pcmalloc_sized_ptr_t block = pcmalloc_size_returning_operator_new(size);
    const size_t usable = nallocx(size, 0);
    EXPECT_EQ(usable, block.n);
    REQUIRE_GE(usable, size);
    // The whole usable size belongs to the block (the sanitizer sees an overrun).
    memset(block.p, 0xa5, usable);
    ::operator delete(block.p, block.n);
  }
  size_t first_disagreement = 0;
  for (size_t size = 1; size < 300000 && first_disagreement == 0; size += 61) {
    const pcmalloc_sized_ptr_t block = pcmalloc_size_returning_operator_new(size);
    if (nallocx(size, 0) != block.n) first_disagreement = size;
    ::operator delete(block.p, block.n);
  }
  EXPECT_EQ(first_disagreement, 0u);
}

}  // namespace
