// RandenPool: random words from a process-wide pool of eight Randen generators, each seeded once
// from the operating system's entropy source.
//
// A thread is dealt one of the eight generators on its first request (round robin in order of
// first use) and keeps it for its life, so concurrent callers rarely meet on one lock. Each
// generator hands out the 240 non-capacity bytes of its state and then permutes the state
// again; the 16 capacity bytes are never handed out. Thread-safe. The pool is built on first use
// and never freed; missing entropy at that point ends the process.
#ifndef CORE_RANDOM_INTERNAL_POOL_URBG_H_
#define CORE_RANDOM_INTERNAL_POOL_URBG_H_

#include <cstddef>
#include <cstdint>

#include "core/base/internal/spinlock.h"
#include "core/random/internal/randen.h"
#include "core/random/internal/randen_keys.h"
#include "core/types/span.h"

namespace core {
namespace random_internal {

template <typename T>
class RandenPool {
 public:
  static_assert(sizeof(T) == sizeof(uint32_t), "the pool hands out 32-bit words");
  // Fills `data` with random words.
  static void Fill(Span<T> data);
};

extern template class RandenPool<uint32_t>;

// One generator of the pool, 64-byte aligned so that the locks of different entries never share
// a cache line.
class alignas(64) RandenPoolEntry {
 public:
  static constexpr size_t kStateWords = kRandenStateBytes / sizeof(uint32_t);       // 64
  static constexpr size_t kCapacityWords = kRandenCapacityBytes / sizeof(uint32_t);  // 4

  RandenPoolEntry() = default;
  RandenPoolEntry(const RandenPoolEntry&) = delete;
  RandenPoolEntry& operator=(const RandenPoolEntry&) = delete;

  // Takes 64 words of seed material as the state; the next request permutes it first.
  void Init(Span<const uint32_t> seed);

  // Copies `bytes` random bytes to `out` under the entry's lock.
  void Fill(uint8_t* out, size_t bytes);

  // For tests: the state and the index of its next unused word (kStateWords: none left).
  const uint32_t* StateForTesting() const { return state_; }
  size_t NextForTesting() const { return next_; }

 private:
  alignas(16) uint32_t state_[kStateWords] = {};
  base_internal::SpinLock mu_{base_internal::kCooperativeAndKernel};
  Randen impl_;
  size_t next_ = kStateWords;
};

namespace pool_internal {
inline constexpr size_t kPoolSize = 8;
// The slot of the calling thread, assigned on its first call.
size_t GetPoolID();
}  // namespace pool_internal

}  // namespace random_internal
}  // namespace core

#endif  // CORE_RANDOM_INTERNAL_POOL_URBG_H_
