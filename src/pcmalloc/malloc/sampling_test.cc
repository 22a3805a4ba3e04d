#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/base/internal/malloc_hook.h"
#include "pcmalloc/internal/cache_topology.h"
#include "pcmalloc/malloc_entry_points.h"
#include "pcmalloc/pages.h"
#include "pcmalloc/parameters.h"
#include "pcmalloc/sampled_span_cache.h"
#include "pcmalloc/sampler.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace {

using core::base_internal::MallocHook;
using pcmalloc::pcmalloc_internal::GetMemoryTag;
using pcmalloc::pcmalloc_internal::MemoryTag;
using pcmalloc::pcmalloc_internal::Parameters;
using pcmalloc::pcmalloc_internal::SampledSpanCache;
using pcmalloc::pcmalloc_internal::sampled_allocation_recorder;
using pcmalloc::pcmalloc_internal::sampled_span_cache;

// What the sampled hooks saw on the threads that asked to be watched.
struct SmpSeen {
  int64_t samples = 0;
  double weight_bytes = 0;
  int64_t frees = 0;
  MallocHook::SampledAlloc last{};
  MallocHook::SampledAlloc last_free{};
};
thread_local bool smp_watched = false;
thread_local SmpSeen smp_seen;

void SmpSampledNew(const MallocHook::SampledAlloc& s) {
  if (!smp_watched) return;
  ++smp_seen.samples;
  smp_seen.weight_bytes += s.weight * (static_cast<double>(s.requested_size) + 1.0);
  smp_seen.last = s;
}
void SmpSampledDelete(const MallocHook::SampledAlloc& s) {
  if (!smp_watched) return;
  ++smp_seen.frees;
  smp_seen.last_free = s;
}

// Sampled hooks cannot be removed: they are added once and count only on watched threads.
void SmpInstallHooks() {
  static const bool installed = MallocHook::AddSampledNewHook(&SmpSampledNew) &&
                                MallocHook::AddSampledDeleteHook(&SmpSampledDelete);
  REQUIRE(installed);
}

// Sets the sampling rate for the test's life.
class SmpRate {
 public:
  explicit SmpRate(int64_t rate) : saved_(Parameters::profile_sampling_rate()) {
    PCMalloc_Internal_SetProfileSamplingRate(static_cast<size_t>(rate));
  }
  ~SmpRate() { PCMalloc_Internal_SetProfileSamplingRate(static_cast<size_t>(saved_)); }

 private:
  int64_t saved_;
};

// Runs `body` on a new thread (a fresh sampler) that the hooks watch; returns what they saw.
template <typename F>
SmpSeen SmpOnFreshThread(F body) {
  SmpSeen seen;
  std::thread t([&] {
    smp_watched = true;
    body();
    smp_watched = false;
    seen = smp_seen;
  });
  t.join();
  return seen;
}

TEST_CASE("Sampling at 64 KiB: sample count and weights match the bytes allocated") {
  SmpInstallHooks();
  constexpr int64_t kRate = 64 << 10;
  constexpr uint64_t kBytesPerThread = 200u << 20;
  SmpRate rate(kRate);
  std::vector<SmpSeen> seen(4);
  std::vector<uint64_t> bytes(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      smp_watched = true;
      uint64_t total = 0;
      uint64_t i = static_cast<uint64_t>(t);
      while (total < kBytesPerThread) {
        // Sizes well below the rate, so that each allocation is sampled at most once (a larger
        // one would stand for several intervals with a single sample).
        const size_t size = (i * 2654435761u) % 2049;
        void* p = PCMallocInternalMalloc(size);
        PCMallocInternalFree(p);
        total += size + 1;
        ++i;
      }
      smp_watched = false;
      seen[t] = smp_seen;
      bytes[t] = total;
    });
  }
  for (std::thread& t : threads) t.join();
  double samples = 0, weights = 0, total = 0;
  for (int t = 0; t < 4; ++t) {
    samples += static_cast<double>(seen[t].samples);
    weights += seen[t].weight_bytes;
    total += static_cast<double>(bytes[t]);
    EXPECT_EQ(seen[t].frees, seen[t].samples);
  }
  const double expected = total / kRate;
  CAPTURE(samples);
  CAPTURE(expected);
  EXPECT_LE(std::fabs(samples - expected), 4 * std::sqrt(expected));
  CAPTURE(weights);
  CAPTURE(total);
  EXPECT_LE(std::fabs(weights - total), 0.04 * total);
}

TEST_CASE("Rate 1 samples every allocation with the weight of its size") {
  SmpInstallHooks();
  SmpRate rate(1);
  SmpOnFreshThread([] {
    struct Case {
      size_t size;
      size_t allocated;
    };
    for (const Case& c : {Case{0, 16}, Case{70, 80}, Case{5000, 5376}, Case{300000, 303104}}) {
      // The checks themselves may allocate: the hooks watch only the allocator calls.
      smp_watched = true;
      const int64_t before = smp_seen.samples;
      char* p = static_cast<char*>(PCMallocInternalMalloc(c.size));
      const int64_t after = smp_seen.samples;
      const MallocHook::SampledAlloc s = smp_seen.last;
      smp_watched = false;
      CAPTURE(c.size);
      REQUIRE(p != nullptr);
      EXPECT_EQ(after, before + 1);
      EXPECT_EQ(s.ptr, p);
      EXPECT_EQ(s.requested_size, c.size);
      EXPECT_EQ(s.requested_alignment, 16u);
      EXPECT_EQ(s.allocated_size, c.allocated);
      EXPECT_EQ(s.weight * (static_cast<double>(c.size) + 1), doctest::Approx(c.size + 1));
      EXPECT_GT(s.stack_depth, 0);
      EXPECT_EQ(PCMallocInternalMallocSize(p), c.allocated);
      // Sampled small objects move to spans of their own in the sampled memory; page-level
      // ones are sampled where they are.
      const MemoryTag tag = c.size <= 262144 ? MemoryTag::kSampled : MemoryTag::kNormal;
      EXPECT_EQ(static_cast<int>(GetMemoryTag(p)), static_cast<int>(tag));
      memset(p, 3, c.allocated);
      // realloc takes the old size from the sample.
      char* q = static_cast<char*>(PCMallocInternalRealloc(p, c.allocated));
      EXPECT_EQ(q, p);
      smp_watched = true;
      PCMallocInternalFree(q);
      const MallocHook::SampledAlloc freed = smp_seen.last_free;
      smp_watched = false;
      EXPECT_EQ(freed.handle, s.handle);
      EXPECT_EQ(freed.ptr, p);
    }
    // A sized delete of a sampled object finds it by its tag.
    void* n = PCMallocInternalNew(100);
    EXPECT_EQ(static_cast<int>(GetMemoryTag(n)), static_cast<int>(MemoryTag::kSampled));
    smp_watched = true;
    const int64_t frees = smp_seen.frees;
    PCMallocInternalDeleteSized(n, 100);
    const int64_t frees_after = smp_seen.frees;
    smp_watched = false;
    EXPECT_EQ(frees_after, frees + 1);
  });
}

TEST_CASE("A rate of 0 samples nothing") {
  SmpInstallHooks();
  SmpRate rate(0);
  const SmpSeen seen = SmpOnFreshThread([] {
    // More than two of the 128 MiB intervals drawn while sampling is off.
    for (int i = 0; i < 300; ++i) PCMallocInternalFree(PCMallocInternalMalloc(1 << 20));
    for (int i = 0; i < 10000; ++i) PCMallocInternalFree(PCMallocInternalMalloc(100));
  });
  EXPECT_EQ(seen.samples, 0);
}

// Pins the calling thread to the CPU it runs on for the object's life.
class SmpPinned {
 public:
  SmpPinned() : cpu_(sched_getcpu()) {
    REQUIRE_EQ(sched_getaffinity(0, sizeof(old_), &old_), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu_, &one);
    REQUIRE_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  }
  ~SmpPinned() { sched_setaffinity(0, sizeof(old_), &old_); }
  int cpu() const { return cpu_; }

 private:
  int cpu_;
  cpu_set_t old_;
};

TEST_CASE("A freed sampled object's run and record serve the next sample on its CPU") {
  SmpRate rate(1);
  // A fresh thread draws its first sampling point at the new rate.
  SmpOnFreshThread([] {
    SmpPinned pinned;
    REQUIRE_LT(pinned.cpu(), static_cast<int>(pcmalloc::pcmalloc_internal::kMaxCpus));
    // 40 KiB: a five-page object in an eight-page run.
    void* p = PCMallocInternalMalloc(40000);
    REQUIRE(p != nullptr);
    EXPECT_EQ(static_cast<int>(GetMemoryTag(p)), static_cast<int>(MemoryTag::kSampled));
    PCMallocInternalFree(p);
    EXPECT_GE(sampled_span_cache().count(pinned.cpu()), 1);
    EXPECT_GE(sampled_allocation_recorder().stashed(pinned.cpu()), 1);
    // Sizes of the same run length take the same run.
    void* q = PCMallocInternalMalloc(50000);
    EXPECT_EQ(q, p);
    PCMallocInternalFree(q);
  });
}

TEST_CASE("A release to the system gives back every run kept for sampled objects") {
  {
    SmpRate rate(1);
    SmpOnFreshThread([] {
      SmpPinned pinned;
      std::vector<void*> blocks;
      for (size_t size : {9000, 20000, 40000, 100000}) {
        blocks.push_back(PCMallocInternalMalloc(size));
      }
      for (void* p : blocks) PCMallocInternalFree(p);
      EXPECT_GE(sampled_span_cache().count(pinned.cpu()), 4);
    });
    EXPECT_GT(sampled_span_cache().bytes(), 0u);
  }
  (void)MallocExtension_Internal_ReleaseMemoryToSystem(SIZE_MAX);
  EXPECT_EQ(sampled_span_cache().bytes(), 0u);
}

TEST_CASE("Freeing a sampled object twice ends the process (child process)") {
  const testing::ChildResult r = testing::RunInChild([] {
    PCMalloc_Internal_SetProfileSamplingRate(1);
    std::thread([] {
      void* p = PCMallocInternalMalloc(40000);
      if (GetMemoryTag(p) != MemoryTag::kSampled) _exit(3);
      PCMallocInternalFree(p);
      PCMallocInternalFree(p);
    }).join();
  });
  CAPTURE(r.output);
  EXPECT(r.signaled);
  EXPECT_NE(r.output.find("Attempt to free a sampled object twice"), std::string::npos);
}

TEST_CASE("Forks while threads sample and free leave working children (child process)") {
  const testing::ChildResult r = testing::RunInChild([] {
    PCMalloc_Internal_SetProfileSamplingRate(1);
    // This thread's countdown was drawn at the rate of its last sample, which an earlier case may
    // have taken with sampling off, at a mean interval of 128 MiB: blocks go until one is
    // sampled, after which the thread samples every allocation, and so do the children forked
    // from it. (The children start no thread: under the address sanitizer that would allocate
    // through the sanitizer's allocator, whose locks a fork may leave held.)
    constexpr size_t kBlock = 20000;
    constexpr int kMaxBlocks = 1 << 17;  // 2.6 GB, some twenty of those intervals
    bool sampled = false;
    for (int i = 0; i < kMaxBlocks && !sampled; ++i) {
      void* p = PCMallocInternalMalloc(kBlock);
      sampled = GetMemoryTag(p) == MemoryTag::kSampled;
      PCMallocInternalFree(p);
    }
    if (!sampled) _exit(13);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&stop, t] {
        const size_t sizes[] = {3000, 9000, 20000, 40000};
        for (size_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
          PCMallocInternalFree(PCMallocInternalMalloc(sizes[(i + t) % 4]));
        }
      });
    }
    int failed = 0;
    for (int f = 0; f < 100 && failed == 0; ++f) {
      const pid_t pid = fork();
      if (pid < 0) _exit(11);
      if (pid == 0) {
        alarm(10);
        // Every store and stash of the parent is usable here, whichever CPU this runs on.
        for (int i = 0; i < 200; ++i) {
          void* p = PCMallocInternalMalloc(kBlock);
          if (GetMemoryTag(p) != MemoryTag::kSampled) _exit(4);
          PCMallocInternalFree(p);
        }
        _exit(0);
      }
      int status = 0;
      if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        failed = 1;
      }
    }
    stop.store(true);
    for (std::thread& t : threads) t.join();
    _exit(failed == 0 ? 0 : 12);
  });
  CAPTURE(r.output);
  REQUIRE(r.exited);
  EXPECT_EQ(r.exit_status, 0);
}

}  // namespace
