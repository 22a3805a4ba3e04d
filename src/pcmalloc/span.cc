/*
 * Tracks which objects of a span are free, in a form chosen by object size: a bitmap from
 * kBitmapMinObjectSize up, otherwise a small cache of indices plus a linked list of blocks written
 * into the free objects themselves. BuildFreelist must run before objects are popped or pushed,
 * and later calls need the same size, since freelist_ is a list head in one form and a reciprocal
 * in the other. The sampling methods attach a record to the span and adjust the sampled totals to
 * match.
 */
#include "pcmalloc/span.h"

#include <atomic>

#include "pcmalloc/internal/logging.h"
#include "pcmalloc/parameters.h"
#include "pcmalloc/static_vars.h"

namespace pcmalloc {
namespace pcmalloc_internal {
namespace {

// Counts the sampled object of `record` in or out (`delta` 1 or -1) on the current CPU.
void ChangeSampledTotals(const SampledAllocation& record, int delta) {
  Static::sampled_totals().Change(cpu_cache_internal::CpuCacheShardingCpu(), delta,
                                  static_cast<int64_t>(AllocatedBytes(record.trace)),
                                  record.trace.has_norvik_context,
                                  Parameters::profile_sampling_rate());
}

}  // namespace

void Span::Sample(SampledAllocation* sampled_allocation) {
  if (sampled() || sampled_allocation == nullptr) {
    Crash(kCrashPlain, __FILE__, __LINE__, "!sampled_ && sampled_allocation");
  }
  flags_ |= 0x40;
  sampled_allocation_ = sampled_allocation;
  ChangeSampledTotals(*sampled_allocation, 1);
}

// Hands the record back to the caller, or null when the span isn't sampled. The totals read its
// trace, so the record must still be intact here.
SampledAllocation* Span::Unsample() {
  if (!sampled()) return nullptr;
  if (sampled_allocation_ == nullptr) {
    Crash(kCrashPlain, __FILE__, __LINE__, "sampled_ && sampled_allocation_");
  }
  SampledAllocation* sampled_allocation = sampled_allocation_;
  flags_ &= static_cast<uint8_t>(~0x40);
  sampled_allocation_ = nullptr;
  ChangeSampledTotals(*sampled_allocation, -1);
  return sampled_allocation;
}

// Weights each time by its span's pages: 1 page at 100 and 3 pages at 200 give (100 + 600) / 4 =
// 175. The page counts must not both be zero.
void Span::AverageFreelistAddedTime(const Span* other) {
  const uint64_t mine = num_pages_.raw_num();
  const uint64_t theirs = other->num_pages_.raw_num();
  freelist_added_time_ =
      (freelist_added_time_ * mine + other->freelist_added_time_ * theirs) / (mine + theirs);
}

double Span::Fragmentation(size_t object_size) const {
  if (object_size == 0 || allocated_ == 0) return 0;
  const double slots = static_cast<double>(bytes_in_span() / object_size);
  return (slots - allocated_) / allocated_;
}

uint16_t Span::CalcReciprocal(size_t size) {
  return static_cast<uint16_t>(uint32_t{65536} / static_cast<uint32_t>(size >> BitmapShift(size)));
}

uint16_t Span::PtrToIdx(void* ptr, size_t size) const {
  const uintptr_t p = reinterpret_cast<uintptr_t>(ptr);
  if (size <= kMaxSmallObjectSize) return static_cast<uint16_t>((p >> 3) & 0x3FF);
  return static_cast<uint16_t>((p - start_uintptr()) >> 6);
}

void* Span::IdxToPtr(uint16_t idx, size_t size) const {
  const uintptr_t offset = size <= kMaxSmallObjectSize ? uintptr_t{idx} << 3 : uintptr_t{idx} << 6;
  return reinterpret_cast<void*>(start_uintptr() + offset);
}

// count must be 1 to 64, as a shift by 64 is undefined; 3 objects give the bits 111.
void Span::BitmapBuildFreelist(size_t size, size_t count) {
  freelist_ = CalcReciprocal(size);
  allocated_ = 0;
  bitmap_ = ~uint64_t{0} >> (64 - count);
}

int Span::BuildFreelist(size_t size, size_t count, void** batch, int N) {
  freelist_ = kListEnd;
  if (size >= kBitmapMinObjectSize) {
    BitmapBuildFreelist(size, count);
    return static_cast<int>(BitmapFreelistPopBatch(batch, static_cast<size_t>(N), size));
  }
  const size_t handed = static_cast<size_t>(N) < count ? static_cast<size_t>(N) : count;
  const uintptr_t start = start_uintptr();
  for (size_t i = 0; i < handed; ++i) batch[i] = reinterpret_cast<void*>(start + i * size);
  allocated_ = static_cast<uint16_t>(handed);

  const uint16_t step = static_cast<uint16_t>(size / 8);
  uint16_t next = static_cast<uint16_t>(handed * step);
  uint16_t end = static_cast<uint16_t>(count * step);
  cache_size_ = 0;
  while (next < end && cache_size_ < kCacheSize) {
    cache_[cache_size_++] = next;
    next = static_cast<uint16_t>(next + step);
  }
  // Blocks come from the low end of what remains, the indices they hold from the high end.
  const size_t block_capacity = size / 2 - 1;
  uint16_t* block = nullptr;
  size_t fill = 0;
  // next and end close in on each other until no object is left. With 8-byte objects a block holds
  // 3 indices, so for 10 to 18 block 10 takes 18, 17, 16, block 11 takes 15, 14, 13, and 12
  // becomes an empty head.
  while (next < end) {
    if (block == nullptr || fill == block_capacity) {
      block = static_cast<uint16_t*>(IdxToPtr(next, size));
      block[0] = freelist_;
      freelist_ = next;
      fill = 0;
      next = static_cast<uint16_t>(next + step);
    } else {
      end = static_cast<uint16_t>(end - step);
      block[fill + 1] = end;
      ++fill;
    }
  }
  // Counts the head block only. Blocks behind the head are full, which popping relies on when it
  // moves to the next one.
  embed_count_ = static_cast<uint16_t>(fill);
  return static_cast<int>(handed);
}

size_t Span::FreelistPopBatchSized(void** batch, size_t N, size_t size) {
  size_t result = 0;
  while (result < N && cache_size_ > 0) batch[result++] = IdxToPtr(cache_[--cache_size_], size);
  while (result < N && freelist_ != kListEnd) {
    uint16_t* block = static_cast<uint16_t*>(IdxToPtr(freelist_, size));
    while (result < N && embed_count_ > 0) batch[result++] = IdxToPtr(block[embed_count_--], size);
    // Without this stop the head block would be handed out beyond N, perhaps with indices still in
    // it.
    if (result == N) break;
    // The head block is empty: it goes out itself and the next (full) block becomes the head.
    batch[result++] = block;
    freelist_ = block[0];
    embed_count_ = static_cast<uint16_t>(size / 2 - 1);
  }
  allocated_ = static_cast<uint16_t>(allocated_ + result);
  return result;
}

size_t Span::BitmapFreelistPopBatch(void** batch, size_t N, size_t size) {
  size_t result = 0;
  uint64_t bits = bitmap_;
  while (bits != 0 && result < N) {
    const int i = __builtin_ctzll(bits);
    batch[result++] = BitmapIdxToPtr(static_cast<size_t>(i), size);
    bits &= bits - 1;
  }
  bitmap_ = bits;
  allocated_ = static_cast<uint16_t>(allocated_ + result);
  return result;
}

// Returns false, changing nothing, when ptr is the last allocated object: the whole span is then
// free and the caller must deal with it.
bool Span::FreelistPush(void* ptr, size_t size) {
  if (allocated_ == 1) return false;
  --allocated_;
  if (size >= kBitmapMinObjectSize) {
    const uintptr_t offset = reinterpret_cast<uintptr_t>(ptr) - start_uintptr();
    // Divides by the object size through the rounded-down reciprocal; adding 32768 rounds to
    // nearest. For a shifted size of 24 the reciprocal is 2730, and offset 240 gives 655200, which
    // alone would shift to 9 but with the addition gives 10.
    const uint64_t i = ((offset >> BitmapShift(size)) * freelist_ + 32768) >> 16;
    bitmap_ |= uint64_t{1} << i;
    return true;
  }
  const uint16_t idx = PtrToIdx(ptr, size);
  if (cache_size_ < kCacheSize) {
    cache_[cache_size_++] = idx;
    return true;
  }
  if (freelist_ != kListEnd && embed_count_ < size / 2 - 1) {
    uint16_t* block = static_cast<uint16_t*>(IdxToPtr(freelist_, size));
    block[++embed_count_] = idx;
    return true;
  }
  // The head is full or there is none, so the freed object itself becomes an empty head, which
  // keeps the blocks behind it full.
  uint16_t* block = static_cast<uint16_t*>(ptr);
  block[0] = freelist_;
  freelist_ = idx;
  embed_count_ = 0;
  return true;
}

}  // namespace pcmalloc_internal
}  // namespace pcmalloc
