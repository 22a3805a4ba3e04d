#include <cmath>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "core/base/internal/malloc_hook.h"
#include "pcmalloc/malloc_entry_points.h"
#include "pcmalloc/pages.h"
#include "pcmalloc/parameters.h"
#include "testing/test.h"

namespace {

using core::base_internal::MallocHook;
using pcmalloc::pcmalloc_internal::GetMemoryTag;
using pcmalloc::pcmalloc_internal::MemoryTag;
using pcmalloc::pcmalloc_internal::Parameters;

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

}  // namespace
