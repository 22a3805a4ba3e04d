#include "core/base/internal/size_returning_new.h"

#include <cstring>
#include <initializer_list>
#include <new>

#include "pcmalloc/nallocx.h"
#include "testing/test.h"

namespace core {
namespace base_internal {
namespace {

TEST_CASE("size classes round up within a quarter of the request's power of two") {
  struct Case {
    size_t request;
    size_t want;
  };
  const Case cases[] = {
      {0, 8},         {1, 8},         {8, 8},         {9, 16},        {40, 40},
      {512, 512},     {513, 640},     {576, 640},     {1024, 1024},   {1025, 1280},
      {4096, 4096},   {4097, 5120},   {8100, 8192},   {262144, 262144}, {262145, 270336},
  };
  for (const Case& c : cases) {
    CAPTURE(c.request);
    EXPECT_EQ(RoundUpToSizeClass(c.request), c.want);
  }
  // Classes never shrink and never lose more than a quarter.
  for (size_t n = 1; n < 300000; n += 97) {
    const size_t r = RoundUpToSizeClass(n);
    REQUIRE_GE(r, n);
    REQUIRE_LE(r - n, n / 4 + 8);
  }
}

// The program's allocator decides the class (without one, the fallback's nallocx is
// RoundUpToSizeClass); nallocx reports it for either.
TEST_CASE("size-returning new hands out the whole class, usable to its end") {
  for (size_t n : {1, 33, 600, 5000}) {
    pcmalloc_sized_ptr_t block = pcmalloc_size_returning_operator_new(n);
    EXPECT_EQ(block.n, nallocx(n, 0));
    REQUIRE_GE(block.n, n);
    memset(block.p, 0xAB, block.n);
    ::operator delete(block.p, block.n);
  }
}

}  // namespace
}  // namespace base_internal
}  // namespace core
