#include "core/debugging/internal/thread_stack_bounds.h"

#include <pthread.h>

#include <cerrno>
#include <cstdint>
#include <thread>

#include "testing/test.h"

namespace {

struct Bounds {
  uintptr_t low = 1;
  uintptr_t high = 1;
};

Bounds Query() {
  Bounds b;
  libunwind_get_thread_stack_low_high(&b.low, &b.high);
  return b;
}

// The C library's answer, as [lowest address, top of the stack).
struct LibcStack {
  uintptr_t low;
  uintptr_t top;
};

LibcStack LibcBounds() {
  pthread_attr_t attr;
  REQUIRE_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
  void* addr = nullptr;
  size_t size = 0;
  REQUIRE_EQ(pthread_attr_getstack(&attr, &addr, &size), 0);
  pthread_attr_destroy(&attr);
  const auto low = reinterpret_cast<uintptr_t>(addr);
  return {low, low + size};
}

TEST_CASE("Main thread stack bounds hold the C library's stack and the current frame") {
  errno = 77;
  const Bounds b = Query();
  EXPECT_EQ(errno, 77);
  const LibcStack libc = LibcBounds();
  const auto here = reinterpret_cast<uintptr_t>(&b);
  // The stack mapping's top lies at or above the C library's top, which ends below the
  // argument and environment strings.
  EXPECT_GE(b.high, libc.top - 8);
  EXPECT_LT(b.high + 8 - libc.top, 1u << 20);
  EXPECT_LE(b.low, here);
  EXPECT_LT(here, b.high);
  const Bounds again = Query();
  EXPECT_EQ(again.low, b.low);
  EXPECT_EQ(again.high, b.high);
}

TEST_CASE("Main thread stack bounds without the memory map are those the map gives") {
  uintptr_t map_low = 0, map_high = 0;
  REQUIRE(core::debugging_internal::MainThreadBoundsFromMap(&map_low, &map_high));
  uintptr_t low = 1, high = 1;
  // The way around the map applies under a finite stack limit (the test runners' default).
  REQUIRE(core::debugging_internal::MainThreadBoundsWithoutMap(&low, &high));
  EXPECT_EQ(low, map_low);
  EXPECT_EQ(high, map_high);
  const Bounds used = Query();
  EXPECT_EQ(used.low, map_low);
  EXPECT_EQ(used.high, map_high);
}

TEST_CASE("Thread stack bounds: above the guard, below the top, as the C library reports") {
  Bounds b, again;
  LibcStack libc = {0, 0};
  uintptr_t here = 0;
  std::thread([&] {
    b = Query();
    again = Query();
    libc = LibcBounds();
    int local = 0;
    here = reinterpret_cast<uintptr_t>(&local);
  }).join();
  EXPECT_EQ(b.low, libc.low);
  // The stack block may share a mapping with a neighbour above it, never with its guard below.
  EXPECT_GE(b.high, libc.top - 8);
  EXPECT_LE(b.low, here);
  EXPECT_LT(here, b.high);
  EXPECT_EQ(again.low, b.low);
  EXPECT_EQ(again.high, b.high);
}

}  // namespace
