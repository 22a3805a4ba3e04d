// The native heap profiler's cost per sampled record, on 1 and 8 threads: one sampled allocation
// on a thread without a JNI environment (the native stack is captured and recorded in its shard)
// and its free, handed to the hooks by the test driver as the allocator would. The peer is the
// capture alone: the C library's backtrace() taken at the same stack depth. Goal: at most 1.5
// times backtrace().
#include <execinfo.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "bench/harness.h"
#include "vurevured/java/agent/native_heapz_monitor.h"
#include "vurevured/java/agent/native_heapz_test_driver.h"

namespace {

constexpr int kRecords = 1 << 16;
// The hook's frames between the driver and the capture: the hook list's caller, the hook, the
// shard's record and its native capture.
constexpr int kHookFrames = 4;

// Per-thread handle spaces, so that no two records share a handle.
int64_t HandleOf(int thread, int i) { return (int64_t{thread + 1} << 32) | (i + 1); }

int64_t OursOnThread(int thread, int records) {
  for (int i = 0; i < records; ++i) {
    vurevured_java_agent::native_heapz_testing::SampledAllocation(HandleOf(thread, i), 64, 1);
    vurevured_java_agent::native_heapz_testing::SampledDeallocation(HandleOf(thread, i));
  }
  return records;
}

volatile int peer_levels_left = 0;

[[gnu::noinline]] int PeerCapture(int levels) {
  if (levels > 0) {
    const int depth = PeerCapture(levels - 1);
    peer_levels_left = levels;  // work after the call: each level keeps its frame
    return depth;
  }
  void* frames[vurevured_java_agent::NativeHeapzMonitor::kMaxFrames];
  return backtrace(frames, vurevured_java_agent::NativeHeapzMonitor::kMaxFrames);
}

int64_t PeerOnThread(int records) {
  int64_t depth = 0;
  for (int i = 0; i < records; ++i) depth += PeerCapture(kHookFrames);
  return depth;
}

template <typename Fn>
int64_t OnThreads(int threads, Fn fn) {
  if (threads == 1) return fn(0);
  std::vector<std::thread> workers;
  std::vector<int64_t> results(threads);
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] { results[t] = fn(t); });
  }
  for (std::thread& w : workers) w.join();
  int64_t sum = 0;
  for (int64_t r : results) sum += r;
  return sum;
}

}  // namespace

int main() {
  vurevured_java_agent::NativeHeapzJvmFunctions::InterceptMalloc();
  vurevured_java_agent::NativeHeapzMonitor monitor;
  monitor.StartProfiling(0);
  for (const int threads : {1, 8}) {
    const int per_thread = kRecords / threads;
    auto ours = [&](int t) { return OursOnThread(t, per_thread); };
    auto peer = [&](int) { return PeerOnThread(per_thread); };
    bench::Compare("sampled record + free, " + std::to_string(threads) + " thread(s)",
                   "backtrace()", kRecords / threads, [&] { return OnThreads(threads, ours); },
                   [&] { return OnThreads(threads, peer); });
  }
  monitor.StopProfiling();
  return 0;
}
