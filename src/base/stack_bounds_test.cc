/*
 * Checks the reported stack bounds against independent answers: the C library's thread attributes
 * for started threads, the auxiliary vector and stack size limit for the main thread. A started
 * thread records both answers in a struct on the test's stack, and the test reads it only after
 * the join, so it needs no lock. The second case has to run on the main thread itself.
 */
#include "base/stack_bounds.h"

#include <pthread.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>

#include "testing/test.h"

namespace {

struct ThreadAnswer {
  // Start values that no correct answer contains, so a call that writes nothing fails the checks.
  VornelStackLimits limits = {7, 1, 1};
  uintptr_t low = 1, high = 1;
  uintptr_t expected_low = 0, expected_top = 0;
};

void* Answer(void* arg) {
  auto* a = static_cast<ThreadAnswer*>(arg);
  libunwind_get_thread_stack_limits(&a->limits);
  libunwind_get_thread_stack_low_high(&a->low, &a->high);
  pthread_attr_t attr;
  // On failure expected_top stays 0, which the test rejects after the join.
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return nullptr;
  void* addr = nullptr;
  size_t size = 0;
  if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
    a->expected_low = reinterpret_cast<uintptr_t>(addr);
    a->expected_top = a->expected_low + size;
  }
  pthread_attr_destroy(&attr);
  return nullptr;
}

TEST_CASE("A C library thread's stack bounds are the C library's block above its guard") {
  REQUIRE(base::stack_bounds_internal::DescriptorLayoutConfirmed());
  // A stack of the caller's in the lower half of a larger mapping: the memory map alone would
  // give the whole mapping, the thread descriptor gives the block.
  constexpr size_t kStackBytes = 1 << 20;
  void* region =
      mmap(nullptr, 2 * kStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  REQUIRE(region != MAP_FAILED);
  for (const bool own_stack : {false, true}) {
    CAPTURE(own_stack);
    pthread_attr_t attr;
    REQUIRE_EQ(pthread_attr_init(&attr), 0);
    if (own_stack) REQUIRE_EQ(pthread_attr_setstack(&attr, region, kStackBytes), 0);
    ThreadAnswer a;
    pthread_t thread;
    REQUIRE_EQ(pthread_create(&thread, &attr, Answer, &a), 0);
    REQUIRE_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attr);
    REQUIRE_NE(a.expected_top, 0u);
    EXPECT_EQ(a.limits.is_main_thread, 0);
    EXPECT_EQ(a.limits.stack_low, a.expected_low);
    // The C library's top is one past the block, so the last 8-byte word starts 8 below it.
    EXPECT_EQ(a.limits.stack_high, a.expected_top - 8);
    EXPECT_EQ(a.low, a.limits.stack_low);
    EXPECT_EQ(a.high, a.limits.stack_high);
  }
  munmap(region, 2 * kStackBytes);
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
  // The top is the end of the file name string rounded up to a page: with 4096-byte pages, an end
  // at 0x7ffc1fe8 gives 0x7ffc2000, 24 bytes higher.
  EXPECT_GT(top, execfn_end);
  EXPECT_LE(top - execfn_end, page);
  struct rlimit limit;
  REQUIRE_EQ(getrlimit(RLIMIT_STACK, &limit), 0);
  // An unlimited stack gives no distance to subtract, so the low end is compared only under a
  // finite limit.
  if (limit.rlim_cur != RLIM_INFINITY) {
    EXPECT_EQ(limits.stack_low, top - limit.rlim_cur);
  }
  // A local variable lies on this stack, so correct bounds must enclose its address.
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
