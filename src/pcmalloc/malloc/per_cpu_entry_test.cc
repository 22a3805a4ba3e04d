// The entry points on the per-CPU caches, which the test main switches on.
#include <sched.h>
#include <string.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "dunmerrick/api/base/rseq_area.h"
#include "pcmalloc/internal/percpu.h"
#include "pcmalloc/malloc_entry_points.h"
#include "pcmalloc/parameters.h"
#include "pcmalloc/sampler.h"
#include "pcmalloc/thread_cache.h"
#include "testing/test.h"

extern "C" {
extern char __executable_start[];
extern char etext[];
extern const uint64_t __start___rseq_cs_ptr_array[];
extern const uint64_t __stop___rseq_cs_ptr_array[];
}

namespace {

using pcmalloc::pcmalloc_internal::GetThreadSampler;
using pcmalloc::pcmalloc_internal::Parameters;
using pcmalloc::pcmalloc_internal::ThreadCache;

TEST_CASE("Per-CPU caches serve the suite: the gate opens and a freed block comes back first") {
  REQUIRE(MallocExtension_Internal_GetPerCpuCachesActive());
  // No sampling: a sampled allocation would come from a span of its own.
  const int64_t saved_rate = Parameters::profile_sampling_rate();
  PCMalloc_Internal_SetProfileSamplingRate(0);
  cpu_set_t old;
  REQUIRE_EQ(sched_getaffinity(0, sizeof(old), &old), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  REQUIRE_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  std::thread t([] {
    // A new thread's first allocations take the slow path, which registers it; the gate opens.
    for (int i = 0; i < 4; ++i) PCMallocInternalFree(PCMallocInternalMalloc(32));
    EXPECT(GetThreadSampler().fast_path_allowed());
    EXPECT(ThreadCache::GetCacheIfPresent() == nullptr);
    for (size_t size : {size_t{1}, size_t{100}, size_t{4000}, size_t{262144}}) {
      CAPTURE(size);
      void* p = PCMallocInternalMalloc(size);
      PCMallocInternalFree(p);
      void* q = PCMallocInternalMalloc(size);
      EXPECT_EQ(p, q);
      // Each block goes back through the sized free of its own family: malloc serves 16-byte
      // alignment and operator new none, so for 1 or 100 bytes their classes differ, and a block
      // of malloc's class freed as operator new's would join the free objects of a smaller class.
      PCMallocInternalFreeSized(q, size);
      void* r = PCMallocInternalNew(size);
      memset(r, 0x5a, size);
      PCMallocInternalDeleteSized(r, size);
    }
  });
  t.join();
  sched_setaffinity(0, sizeof(old), &old);
  PCMalloc_Internal_SetProfileSamplingRate(static_cast<size_t>(saved_rate));
}

// Blocks allocated on one thread and freed on another, with the threads moving between CPUs,
// keep their contents and are never handed out twice while in use.
TEST_CASE("Producer and consumer threads across CPUs keep every block intact") {
  constexpr int kPairs = 4;
  constexpr int kBlocksPerPair = 20000;
  std::atomic<int> corrupt{0};
  std::vector<std::thread> threads;
  for (int pair = 0; pair < kPairs; ++pair) {
    auto* ring = new std::atomic<uint64_t*>[256]();
    threads.emplace_back([ring, pair] {
      for (int i = 0; i < kBlocksPerPair; ++i) {
        const size_t words = 1 + static_cast<size_t>((i * 7 + pair) % 200);
        auto* block = static_cast<uint64_t*>(PCMallocInternalMalloc(words * 8));
        for (size_t w = 0; w < words; ++w) block[w] = words ^ (reinterpret_cast<uintptr_t>(block) + w);
        std::atomic<uint64_t*>& slot = ring[i % 256];
        uint64_t* expected = nullptr;
        while (!slot.compare_exchange_weak(expected, block)) {
          expected = nullptr;
          std::this_thread::yield();
        }
      }
    });
    threads.emplace_back([ring, &corrupt] {
      for (int i = 0; i < kBlocksPerPair; ++i) {
        std::atomic<uint64_t*>& slot = ring[i % 256];
        uint64_t* block;
        while ((block = slot.exchange(nullptr)) == nullptr) std::this_thread::yield();
        const size_t words = block[0] ^ reinterpret_cast<uintptr_t>(block);
        for (size_t w = 0; w < words; ++w) {
          if (block[w] != (words ^ (reinterpret_cast<uintptr_t>(block) + w))) {
            corrupt.fetch_add(1);
            break;
          }
        }
        PCMallocInternalFree(block);
      }
      delete[] ring;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(corrupt.load(), 0);
}

TEST_CASE("Every restartable-sequence descriptor names code with the signature before its handler") {
  const uintptr_t text_begin = reinterpret_cast<uintptr_t>(__executable_start);
  const uintptr_t text_end = reinterpret_cast<uintptr_t>(etext);
  size_t count = 0;
  for (const uint64_t* p = __start___rseq_cs_ptr_array; p < __stop___rseq_cs_ptr_array; ++p) {
    const auto* d = reinterpret_cast<const uint64_t*>(*p);
    ++count;
    CAPTURE(count);
    REQUIRE((*p & 31) == 0);
    const uint64_t start = d[1], post_commit = d[2], abort = d[3];
    EXPECT_EQ(d[0], 0u);  // version and flags
    EXPECT(start >= text_begin);
    EXPECT(start + post_commit <= text_end);
    EXPECT(post_commit > 0);
    EXPECT(abort >= text_begin);
    EXPECT(abort < text_end);
    uint32_t signature;
    memcpy(&signature, reinterpret_cast<const void*>(abort - 4), 4);
    EXPECT_EQ(signature, base::subtle::percpu::kRseqSignature);
    EXPECT_EQ(memcmp(reinterpret_cast<const void*>(abort - 7), "\x0f\x1f\x05", 3), 0);
  }
  // The three routines and the copies inlined into the entry points and the cache.
  EXPECT(count >= 20);
}

}  // namespace
