// The native heap profiler under load: threads allocating and freeing through the sampling driver
// while another thread copies the profile again and again.
//
// In the builds without sanitizers this binary's calls of the malloc family and of operator new
// abort while their thread is inside a hook call of the driver: the hooks may use only the
// low-level allocator.
#include <stdlib.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "testing/child_process.h"
#include "testing/test.h"
#include "vurevured/java/agent/native_heapz_monitor.h"
#include "vurevured/java/agent/native_heapz_test_driver.h"

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define VORNEL_NATIVE_HEAPZ_GUARDED_MALLOC 1

// The link wraps the process's malloc family and the plain operator new (see CMakeLists.txt).
extern "C" {
void* __real_malloc(size_t size);
void* __real_calloc(size_t count, size_t size);
void* __real_realloc(void* block, size_t size);
void* __real_memalign(size_t alignment, size_t size);
void* __real_aligned_alloc(size_t alignment, size_t size);
int __real_posix_memalign(void** block, size_t alignment, size_t size);
void* __real__Znwm(size_t size);
void* __real__Znam(size_t size);

// A hook that allocates from the process allocator ends the test binary.
static void NativeHeapzCheckNotInHook() {
  if (vurevured_java_agent::native_heapz_testing::in_sampled_hook) abort();
}

void* __wrap_malloc(size_t size) {
  NativeHeapzCheckNotInHook();
  return __real_malloc(size);
}
void* __wrap_calloc(size_t count, size_t size) {
  NativeHeapzCheckNotInHook();
  return __real_calloc(count, size);
}
void* __wrap_realloc(void* block, size_t size) {
  NativeHeapzCheckNotInHook();
  return __real_realloc(block, size);
}
void* __wrap_memalign(size_t alignment, size_t size) {
  NativeHeapzCheckNotInHook();
  return __real_memalign(alignment, size);
}
void* __wrap_aligned_alloc(size_t alignment, size_t size) {
  NativeHeapzCheckNotInHook();
  return __real_aligned_alloc(alignment, size);
}
int __wrap_posix_memalign(void** block, size_t alignment, size_t size) {
  NativeHeapzCheckNotInHook();
  return __real_posix_memalign(block, alignment, size);
}
// operator new(size_t) and operator new[](size_t)
void* __wrap__Znwm(size_t size) {
  NativeHeapzCheckNotInHook();
  return __real__Znwm(size);
}
void* __wrap__Znam(size_t size) {
  NativeHeapzCheckNotInHook();
  return __real__Znam(size);
}
}  // extern "C"
#endif

namespace vurevured_java_agent {
namespace {

using native_heapz_testing::SampledAllocation;
using native_heapz_testing::SampledDeallocation;

#if defined(VORNEL_NATIVE_HEAPZ_GUARDED_MALLOC)
TEST_CASE("The guarded malloc aborts inside a driver's hook call (child process)") {
  // The guard itself must work, or the stress test below shows nothing.
  const testing::ChildResult r = testing::RunInChild([] {
    native_heapz_testing::in_sampled_hook = true;
    // The compiler takes malloc for one that reads none of the program's variables.
    asm volatile("" ::: "memory");
    void* volatile block = malloc(16);
    native_heapz_testing::in_sampled_hook = false;
    free(block);
  });
  EXPECT(r.Aborted());
}
#endif

TEST_CASE("Concurrency: 8 allocating threads and a copying thread agree with the driver's count") {
  constexpr int kThreads = 8;
  constexpr int kAllocationsPerThread = 4000;
  NativeHeapzJvmFunctions::InterceptMalloc();
  NativeHeapzMonitor monitor;
  monitor.StartProfiling(1);  // contexts kept: the totals cover every allocation

  std::atomic<int> running{kThreads};
  std::atomic<int64_t> copies{0};
  std::thread copier([&] {
    while (running.load() > 0) {
      AllocContextInfoVector contexts = NativeHeapzMonitor::CollectContexts();
      NativeHeapzMonitor::ReleaseContexts(&contexts);
      monitor.CollectUsage();
      copies.fetch_add(1);
    }
  });
  struct Count {
    int32_t allocs = 0, frees = 0;
    double alloc_bytes = 0, free_bytes = 0, alloc_weight = 0;
  };
  std::vector<Count> counts(kThreads);
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([t, &counts, &running] {
      Count& count = counts[t];
      for (int i = 0; i < kAllocationsPerThread; ++i) {
        const int64_t handle = (int64_t{t + 1} << 32) | (i + 1);
        const size_t size = 16 + (i % 97) * 8;
        const double weight = 1 + i % 5;
        SampledAllocation(handle, size, weight);
        ++count.allocs;
        count.alloc_bytes += size * weight;
        count.alloc_weight += weight;
        if (i % 3 != 0) {
          SampledDeallocation(handle);
          ++count.frees;
          count.free_bytes += size * weight;
        }
      }
      running.fetch_sub(1);
    });
  }
  // The copier first: a joined worker's stack may go back to the system and be mapped again for
  // the copier's records, and the thread sanitizer, which does not see that unmapping, would take
  // the copier's writes for a race with the worker's old stack reads.
  copier.join();
  for (std::thread& w : workers) w.join();

  Count total;
  for (const Count& c : counts) {
    total.allocs += c.allocs;
    total.frees += c.frees;
    total.alloc_bytes += c.alloc_bytes;
    total.free_bytes += c.free_bytes;
    total.alloc_weight += c.alloc_weight;
  }
  const NativeHeapUsage usage = monitor.CollectUsage();
  EXPECT_EQ(usage.alloc_count, total.allocs);
  EXPECT_EQ(usage.free_count, total.frees);
  EXPECT_EQ(usage.alloc_bytes, total.alloc_bytes);
  EXPECT_EQ(usage.free_bytes, total.free_bytes);
  EXPECT_EQ(usage.alloc_weight, total.alloc_weight);
  // The copied contexts hold the same live bytes.
  AllocContextInfoVector contexts = NativeHeapzMonitor::CollectContexts();
  double live = 0;
  for (const AllocContextInfo* context : contexts) live += context->alloc_bytes - context->free_bytes;
  NativeHeapzMonitor::ReleaseContexts(&contexts);
  EXPECT_EQ(live, total.alloc_bytes - total.free_bytes);
  EXPECT_GT(copies.load(), 0);
  monitor.StopProfiling();
}

}  // namespace
}  // namespace vurevured_java_agent
