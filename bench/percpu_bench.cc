// A per-CPU counter add (restartable sequence) against the C library's sched_getcpu() plus an
// atomic fetch-add on that CPU's padded slot, and against one shared std::atomic counter; at one
// thread and at one thread per CPU. The slow mode (restartable sequences disabled) runs in a
// second process and prints the same lines.
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "dunmerrick/api/base/percpu.h"
#include "bench/harness.h"
#include "core/base/internal/sysinfo.h"

namespace {

namespace percpu = ::base::subtle::percpu;

// Slow mode runs fewer adds.
constexpr int kFastAddsPerThread = 1 << 22;
constexpr int kSlowAddsPerThread = 1 << 18;
int adds_per_thread = kFastAddsPerThread;
constexpr int kMaxCpus = 1024;

struct alignas(64) PaddedCounter {
  std::atomic<int64_t> value{0};
};
PaddedCounter peer_slots[kMaxCpus];
std::atomic<int64_t> shared_counter{0};
percpu::Handle handle;

int64_t OursAdds() {
  for (int i = 0; i < adds_per_thread; ++i) percpu::AtomicFetchAdd(handle, 1);
  return *percpu::Slot(handle, 0);
}

int64_t SchedGetcpuAdds() {
  for (int i = 0; i < adds_per_thread; ++i) {
    const int cpu = sched_getcpu();
    peer_slots[cpu].value.fetch_add(1, std::memory_order_relaxed);
  }
  return peer_slots[0].value.load();
}

int64_t SharedAdds() {
  for (int i = 0; i < adds_per_thread; ++i) shared_counter.fetch_add(1, std::memory_order_relaxed);
  return shared_counter.load();
}

// Runs fn on `threads` threads at once.
template <typename Fn>
int64_t OnThreads(int threads, Fn fn) {
  if (threads == 1) return fn();
  std::vector<std::thread> pool;
  std::atomic<int64_t> sum{0};
  for (int t = 0; t < threads; ++t) pool.emplace_back([&] { sum += fn(); });
  for (auto& th : pool) th.join();
  return sum.load();
}

void Run(const char* mode) {
  handle = percpu::AllocHandle();
  percpu::AtomicFetchAdd(handle, 0);  // decides the mode and registers this thread
  printf("per-CPU state %d (%s)\n", percpu::PerCpuState(), mode);
  const int cpus = core::base_internal::NumCPUs();
  for (int threads : {1, cpus}) {
    const int64_t items = int64_t{adds_per_thread} * threads;
    char what[128];
    snprintf(what, sizeof(what), "%s per-CPU add, %d thread%s", mode, threads,
             threads == 1 ? "" : "s");
    bench::Options options{1, threads == 1 ? 11 : 5};
    bench::Compare(what, "sched_getcpu+atomic slot", items,
                   [&] { return OnThreads(threads, OursAdds); },
                   [&] { return OnThreads(threads, SchedGetcpuAdds); }, options);
    // Slow mode pays for finding its CPU, not for a system call: about a contended atomic.
    bench::Options shared_options = options;
    if (adds_per_thread == kSlowAddsPerThread) shared_options.goal = 5.0;
    bench::Compare(what, "shared std::atomic", items, [&] { return OnThreads(threads, OursAdds); },
                   [&] { return OnThreads(threads, SharedAdds); }, shared_options);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "--slow") == 0) {
    adds_per_thread = kSlowAddsPerThread;
    Run("slow mode");
    return 0;
  }
  Run("fast mode");
  fflush(stdout);
  setenv("DUNMERRICK_API_DISABLE_RESTARTABLE_SEQUENCES", "1", 1);
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return 1;
  self[n] = '\0';
  const char* args[] = {self, "--slow", nullptr};
  execv(self, const_cast<char* const*>(args));
  return 1;
}
