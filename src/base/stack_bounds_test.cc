#include "base/stack_bounds.h"

#include <pthread.h>
#include <sys/auxv.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "testing/test.h"

namespace {

TEST_CASE("A C library thread's stack bounds are the C library's block above its guard") {
  REQUIRE(base::stack_bounds_internal::DescriptorLayoutConfirmed());
  VornelStackLimits limits = {7, 1, 1};
  uintptr_t low = 1, high = 1;
  uintptr_t expected_low = 0, expected_top = 0;
  std::thread([&] {
    libunwind_get_thread_stack_limits(&limits);
    libunwind_get_thread_stack_low_high(&low, &high);
    pthread_attr_t attr;
    REQUIRE_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    void* addr = nullptr;
    size_t size = 0;
    REQUIRE_EQ(pthread_attr_getstack(&attr, &addr, &size), 0);
    pthread_attr_destroy(&attr);
    expected_low = reinterpret_cast<uintptr_t>(addr);
    expected_top = expected_low + size;
  }).join();
  EXPECT_EQ(limits.is_main_thread, 0);
  EXPECT_EQ(limits.stack_low, expected_low);
  EXPECT_EQ(limits.stack_high, expected_top - 8);
  EXPECT_EQ(low, limits.stack_low);
  EXPECT_EQ(high, limits.stack_high);
}

TEST_CASE("The main thread's stack top comes from the auxiliary vector") {
  libunwind_init_main_stack_limits();
  VornelStackLimits limits = {7, 1, 1};
  libunwind_get_thread_stack_limits(&limits);
  const auto* execfn = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  REQUIRE(execfn != nullptr);
  const auto page = static_cast<uintptr_t>(getpagesize());
  const uintptr_t execfn_end = reinterpret_cast<uintptr_t>(execfn) + strlen(execfn);
  const uintptr_t top = limits.stack_high + 8;
  EXPECT_EQ(limits.is_main_thread, 1);
  EXPECT_EQ(top % page, 0u);
  EXPECT_GT(top, execfn_end);
  EXPECT_LE(top - execfn_end, page);
  struct rlimit limit;
  REQUIRE_EQ(getrlimit(RLIMIT_STACK, &limit), 0);
  if (limit.rlim_cur != RLIM_INFINITY) {
    EXPECT_EQ(limits.stack_low, top - limit.rlim_cur);
  }
  const auto here = reinterpret_cast<uintptr_t>(&limits);
  EXPECT_LE(limits.stack_low, here);
  EXPECT_LT(here, limits.stack_high);
  // The stack walker reaches the strong definition, not the core library's map-based default.
  uintptr_t low = 1, high = 1;
  libunwind_get_thread_stack_low_high(&low, &high);
  EXPECT_EQ(low, limits.stack_low);
  EXPECT_EQ(high, limits.stack_high);
}

}  // namespace
