/*
 * Keeps freed spans in small per-CPU stores and hands them out again by exact page count. Push
 * files a span and returns the ones it displaced, Pop takes the newest match, and Take empties a
 * store. None of them calls the page allocator, so the caller must return whatever lands in
 * give_back, as FlushSampledSpanCache does for each CPU it empties. Counts and page totals change
 * under the store's lock but are stored atomically, because bytes and count read them without it.
 */
#include "pcmalloc/sampled_span_cache.h"

#include "pcmalloc/page_allocator.h"
#include "pcmalloc/static_vars.h"

namespace pcmalloc {
namespace pcmalloc_internal {
namespace {

constinit SampledSpanCache sampled_span_cache_;

bool ValidCpu(int cpu) { return cpu >= 0 && cpu < static_cast<int>(kMaxCpus); }

// The counts change under the store's lock and are read without it (statistics).
template <typename T>
void Publish(T* field, T value) {
  __atomic_store_n(field, value, __ATOMIC_RELAXED);
}

}  // namespace

SampledSpanCache& sampled_span_cache() { return sampled_span_cache_; }

Span* SampledSpanCache::Pop(int cpu, Length pages) {
  if (!ValidCpu(cpu)) return nullptr;
  Store& s = stores_[cpu];
  CpuLocalLockHolder h(&s.lock);
  // The newest first: its pages are the likeliest to be in the processor's caches.
  for (int i = s.count - 1; i >= 0; --i) {
    if (s.lengths[i] != pages.raw_num()) continue;
    Span* span = s.slots[i];
    // Closing the gap keeps the slots oldest first, which eviction in Push relies on: with lengths
    // 4, 2, 1, taking the 4 leaves 2, 1.
    for (int j = i + 1; j < s.count; ++j) {
      s.slots[j - 1] = s.slots[j];
      s.lengths[j - 1] = s.lengths[j];
    }
    s.slots[s.count - 1] = nullptr;
    Publish(&s.count, s.count - 1);
    Publish(&s.pages, s.pages - pages.raw_num());
    return span;
  }
  return nullptr;
}

int SampledSpanCache::Push(int cpu, Span* span, Span** give_back) {
  const size_t pages = span->num_pages().raw_num();
  // A run over the page budget must be turned away here: no amount of eviction would make it fit,
  // and the loop below would run on past an empty store.
  if (!ValidCpu(cpu) || pages > kMaxPagesPerCpu) {
    give_back[0] = span;
    return 1;
  }
  Store& s = stores_[cpu];
  CpuLocalLockHolder h(&s.lock);
  int evicted = 0;
  // Ends at the latest with an empty store, where both totals are zero and the run fits, so
  // give_back gets at most kSlotsPerCpu spans.
  while (s.count == kSlotsPerCpu || s.pages + pages > kMaxPagesPerCpu) {
    give_back[evicted++] = s.slots[0];
    Publish(&s.pages, s.pages - s.lengths[0]);
    for (int j = 1; j < s.count; ++j) {
      s.slots[j - 1] = s.slots[j];
      s.lengths[j - 1] = s.lengths[j];
    }
    s.slots[s.count - 1] = nullptr;
    Publish(&s.count, s.count - 1);
  }
  s.slots[s.count] = span;
  s.lengths[s.count] = static_cast<uint16_t>(pages);
  Publish(&s.count, s.count + 1);
  Publish(&s.pages, s.pages + pages);
  return evicted;
}

int SampledSpanCache::Take(int cpu, Span** give_back) {
  if (!ValidCpu(cpu)) return 0;
  Store& s = stores_[cpu];
  CpuLocalLockHolder h(&s.lock);
  const int n = s.count;
  for (int i = 0; i < n; ++i) {
    give_back[i] = s.slots[i];
    s.slots[i] = nullptr;
  }
  Publish(&s.count, 0);
  // The typed zero lets Publish deduce one T from both arguments; a plain 0 would be an int
  // against a size_t field.
  Publish(&s.pages, size_t{0});
  return n;
}

uint64_t SampledSpanCache::bytes() const {
  uint64_t pages = 0;
  for (const Store& s : stores_) pages += __atomic_load_n(&s.pages, __ATOMIC_RELAXED);
  return pages * kPageSize;
}

int SampledSpanCache::count(int cpu) const {
  if (!ValidCpu(cpu)) return 0;
  return __atomic_load_n(&stores_[cpu].count, __ATOMIC_RELAXED);
}

void SampledSpanCache::LockForFork(int cpus) {
  for (int c = 0; c < cpus && ValidCpu(c); ++c) stores_[c].lock.Lock();
}

void SampledSpanCache::UnlockAfterFork(int cpus) {
  // Clamped to the same stores that LockForFork locked for this `cpus`, released in reverse order.
  for (int c = (cpus < static_cast<int>(kMaxCpus) ? cpus : static_cast<int>(kMaxCpus)) - 1; c >= 0;
       --c) {
    stores_[c].lock.Unlock();
  }
}

size_t FlushSampledSpanCache() {
  if (!Static::IsInited()) return 0;
  SampledSpanCache& cache = sampled_span_cache();
  size_t bytes = 0;
  for (int cpu = 0; cpu < static_cast<int>(kMaxCpus); ++cpu) {
    if (cache.count(cpu) == 0) continue;
    Span* spans[SampledSpanCache::kSlotsPerCpu];
    const int n = cache.Take(cpu, spans);
    // Another thread may have emptied the store since the unlocked count was read.
    if (n == 0) continue;
    PageHeapLockHolder h(&pageheap_lock);
    for (int i = 0; i < n; ++i) {
      // The size is read before Delete, which gives the span up to the page allocator.
      bytes += spans[i]->bytes_in_span();
      Static::page_allocator()->Delete(spans[i], 1, MemoryTag::kSampled);
    }
  }
  return bytes;
}

}  // namespace pcmalloc_internal
}  // namespace pcmalloc
