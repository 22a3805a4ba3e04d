// The per-CPU upkeep on the process's own cache while other threads allocate and free.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "core/base/internal/sysinfo.h"
#include "pcmalloc/malloc_entry_points.h"
#include "pcmalloc/malloc_extension.h"
#include "pcmalloc/static_vars.h"
#include "testing/test.h"

namespace {

using pcmalloc::pcmalloc_internal::Static;

// Allocates, fills and frees blocks of small sizes; false when a block held anything but what its
// owner wrote, which a block handed out twice, or lost by the upkeep, would show.
bool UpkeepWorkload(int seed, const std::atomic<bool>* stop) {
  std::vector<std::pair<uint64_t*, size_t>> held;
  uint64_t x = static_cast<uint64_t>(seed) * 0x9E3779B97F4A7C15ull + 1;
  bool ok = true;
  while (!stop->load(std::memory_order_relaxed)) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    if (held.size() < 256 && (x & 3) != 0) {
      const size_t words = 1 + (x >> 8) % 64;
      auto* p = static_cast<uint64_t*>(PCMallocInternalMalloc(words * 8));
      for (size_t i = 0; i < words; ++i) p[i] = reinterpret_cast<uintptr_t>(p) ^ i;
      held.emplace_back(p, words);
    } else if (!held.empty()) {
      const size_t k = (x >> 20) % held.size();
      auto [p, words] = held[k];
      for (size_t i = 0; i < words; ++i) ok = ok && p[i] == (reinterpret_cast<uintptr_t>(p) ^ i);
      PCMallocInternalFree(p);
      held[k] = held.back();
      held.pop_back();
    }
  }
  for (auto [p, words] : held) {
    for (size_t i = 0; i < words; ++i) ok = ok && p[i] == (reinterpret_cast<uintptr_t>(p) ^ i);
    PCMallocInternalFree(p);
  }
  return ok;
}

TEST_CASE("Reclaims, shuffles and slab resizes keep every block intact under load") {
  REQUIRE(MallocExtension_Internal_GetPerCpuCachesActive());
  auto& cache = Static::cpu_cache();
  const int n = core::base_internal::NumCPUs();
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([t, &stop, &bad] {
      if (!UpkeepWorkload(t + 1, &stop)) bad.fetch_add(1);
    });
  }
  int resizes = 0;
  for (int round = 0; round < 400; ++round) {
    for (int cpu = 0; cpu < n; ++cpu) (void)MallocExtension_Internal_ReleaseCpuMemory(cpu);
    cache.ReclaimIdleCpus();
    cache.ShuffleCpuCaches();
    // Misses that ask for a larger slab, then a smaller one.
    auto* r = cache.record(0);
    const uint64_t before = cache.slab().shift();
    if (round % 2 == 0) {
      r->overflows[0].fetch_add(1000000);
    } else {
      r->underflows[0].fetch_add(1000000);
    }
    cache.ResizeSlabIfNeeded();
    resizes += cache.slab().shift() != before ? 1 : 0;
    std::this_thread::yield();
  }
  stop.store(true);
  for (std::thread& t : workers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(resizes, 0);
  // Every CPU's budget adds up again once nothing is cached.
  for (int cpu = 0; cpu < n; ++cpu) (void)cache.Reclaim(cpu);
  uint64_t capacity = 0, available = 0;
  for (int cpu = 0; cpu < n; ++cpu) {
    capacity += cache.record(cpu)->capacity.load();
    available += cache.record(cpu)->available.load();
  }
  EXPECT_EQ(available, capacity);
}

}  // namespace
