// SampledSpanCache: a few freed page runs of sampled small objects, kept per CPU for the next
// sample on that CPU. Every sampled object of a size class lives alone in a run of pages of the
// sampled memory tag, a power of two of them (RunPages); without this cache each sample takes
// pageheap_lock twice (its run from the page allocator, then back), and under many threads
// sampling at the default period that lock serialises them. A run taken from here keeps its span
// record and page-map entries as the page allocator set them: to the page allocator it is still
// in use.
//
// Invariants of one CPU's store (under its lock): at most kSlotsPerCpu runs of at most
// kMaxPagesPerCpu pages together, oldest first, none sampled; a run stays in one store only. Each
// slot's length is kept beside it, so that finding a run reads no span record but the one taken.
// A full store makes room by giving back its oldest runs. Flush gives every run back (the release
// to the system does before it releases pages).
//
// Thread safety: any thread; a store's lock is held only while its slots change, never while
// another lock is taken (the page allocator is called after it is dropped). The fork handlers hold
// every store's lock across fork, before pageheap_lock. Nothing here allocates.
#ifndef PCMALLOC_SAMPLED_SPAN_CACHE_H_
#define PCMALLOC_SAMPLED_SPAN_CACHE_H_

#include <cstddef>
#include <cstdint>

#include "pcmalloc/internal/cache_topology.h"
#include "pcmalloc/internal/cpu_local_lock.h"
#include "pcmalloc/pages.h"
#include "pcmalloc/span.h"

namespace pcmalloc {
namespace pcmalloc_internal {

class SampledSpanCache {
 public:
  // Runs of every length a CPU samples, two or three of the commoner ones: a sample lives until
  // its program frees it, so a few of one length are often live together. With fewer slots than
  // that mix, the store keeps giving back runs that the next samples take anew from the page
  // allocator elsewhere in the tag, and the sampled objects' pages spread over ever more of it.
  static constexpr int kSlotsPerCpu = 16;
  // 512 KiB a CPU: one run of each length up to the largest class's, 256 KiB.
  static constexpr size_t kMaxPagesPerCpu = (size_t{512} << 10) / kPageSize;

  // The length of the run of a sampled object that needs `pages` pages: the next power of two,
  // so that a few kept runs serve samples of every size class.
  static Length RunPages(size_t pages) {
    size_t run = 1;
    while (run < pages) run <<= 1;
    return Length(run);
  }

  constexpr SampledSpanCache() = default;
  SampledSpanCache(const SampledSpanCache&) = delete;
  SampledSpanCache& operator=(const SampledSpanCache&) = delete;

  // A run of exactly `pages` pages from `cpu`'s store, or null (none there, or `cpu` outside
  // 0 .. kMaxCpus - 1).
  Span* Pop(int cpu, Length pages);
  // Keeps the unsampled run `span` in `cpu`'s store. Returns how many runs the caller must give
  // back to the page allocator, written to `give_back` (kSlotsPerCpu entries): the oldest runs
  // that made room, or `span` itself when it cannot be kept.
  int Push(int cpu, Span* span, Span** give_back);
  // Empties `cpu`'s store into `give_back` (kSlotsPerCpu entries); returns the count.
  int Take(int cpu, Span** give_back);

  // Bytes of the runs kept, summed without the locks.
  uint64_t bytes() const;
  // Runs kept in `cpu`'s store (for tests).
  int count(int cpu) const;

  // Every store's lock, in CPU order, for the fork handlers; `cpus` bounds the CPUs in use.
  void LockForFork(int cpus);
  void UnlockAfterFork(int cpus);

 private:
  struct alignas(64) Store {
    CpuLocalLock lock;
    int count = 0;
    size_t pages = 0;
    uint16_t lengths[kSlotsPerCpu] = {};  // slots[i]'s pages
    Span* slots[kSlotsPerCpu] = {};
  };
  static_assert(kMaxPagesPerCpu <= UINT16_MAX);

  Store stores_[kMaxCpus];
};

// The process's cache.
SampledSpanCache& sampled_span_cache();

// Gives every kept run back to the page allocator (takes pageheap_lock, which the caller must not
// hold); returns the bytes given back.
size_t FlushSampledSpanCache();

}  // namespace pcmalloc_internal
}  // namespace pcmalloc

#endif  // PCMALLOC_SAMPLED_SPAN_CACHE_H_
