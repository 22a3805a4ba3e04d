/*
 * Serves random words from eight lazily built generators. A request goes through call_once, which
 * on first use seeds all eight from one block of operating system entropy, then looks up the
 * calling thread's slot and copies from that generator under its lock. After the build
 * shared_pools is only read, so lookups need no lock on it.
 */
#include "core/random/internal/pool_urbg.h"

#include <atomic>
#include <cstring>
#include <new>

#include "core/base/internal/call_once.h"
#include "core/random/internal/seed_material.h"

namespace core {
namespace random_internal {

using pool_internal::kPoolSize;

void RandenPoolEntry::Init(Span<const uint32_t> seed) {
  base_internal::SpinLockHolder l(&mu_);
  std::memcpy(state_, seed.data(), sizeof(state_));
  // Marks the state as used up, so the first Fill permutes before copying and no seed word is
  // handed out.
  next_ = kStateWords;
}

void RandenPoolEntry::Fill(uint8_t* out, size_t bytes) {
  base_internal::SpinLockHolder l(&mu_);
  while (bytes > 0) {
    if (next_ >= kStateWords) {
      next_ = kCapacityWords;
      impl_.Generate(state_);
    }
    const size_t available = sizeof(uint32_t) * (kStateWords - next_);
    const size_t copy = bytes < available ? bytes : available;
    std::memcpy(out, state_ + next_, copy);
    out += copy;
    bytes -= copy;
    // Rounds up to whole words: a 2-byte copy advances by (2 + 3) / 4 = 1, and the word's other
    // bytes are dropped.
    next_ += (copy + sizeof(uint32_t) - 1) / sizeof(uint32_t);
  }
}

namespace {

RandenPoolEntry* shared_pools[kPoolSize];
once_flag pool_once;
std::atomic<uint64_t> sequence{0};
thread_local size_t my_pool_id = kPoolSize;

constexpr size_t kSeedWords = kPoolSize * RandenPoolEntry::kStateWords;  // 512 words, 2048 bytes
constexpr size_t kEntryAlignment = 64;

void InitPoolURBG() {
  uint32_t seed_material[kSeedWords];
  if (!ReadSeedMaterialFromOSEntropy(Span<uint32_t>(seed_material, kSeedWords))) {
    ThrowSeedGenException();
  }
  for (size_t i = 0; i < kPoolSize; ++i) {
    // Separately allocated and aligned by hand; never freed.
    void* block = ::operator new(sizeof(RandenPoolEntry) + kEntryAlignment);
    // Rounds up to a multiple of 64, at most 63 bytes on, which the extra 64 allocated bytes
    // cover: 0x1010 becomes 0x1040.
    const uintptr_t aligned =
        (reinterpret_cast<uintptr_t>(block) + kEntryAlignment - 1) & ~(kEntryAlignment - 1);
    std::memset(reinterpret_cast<void*>(aligned), 0, sizeof(RandenPoolEntry));
    RandenPoolEntry* entry = new (reinterpret_cast<void*>(aligned)) RandenPoolEntry;
    shared_pools[i] = entry;
    entry->Init(Span<const uint32_t>(seed_material + i * RandenPoolEntry::kStateWords,
                                     RandenPoolEntry::kStateWords));
  }
}

RandenPoolEntry* GetPoolForCurrentThread() {
  call_once(pool_once, InitPoolURBG);
  return shared_pools[pool_internal::GetPoolID()];
}

}  // namespace

size_t pool_internal::GetPoolID() {
  if (my_pool_id == kPoolSize) {
    // Relaxed is enough: only the counter's distinct values matter, and no other data is published
    // through it.
    my_pool_id = static_cast<size_t>(sequence.fetch_add(1, std::memory_order_relaxed) % kPoolSize);
  }
  return my_pool_id;
}

template <typename T>
void RandenPool<T>::Fill(Span<T> data) {
  GetPoolForCurrentThread()->Fill(reinterpret_cast<uint8_t*>(data.data()),
                                  data.size() * sizeof(T));
}

template class RandenPool<uint32_t>;

}  // namespace random_internal
}  // namespace core
