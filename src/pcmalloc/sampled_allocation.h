// The record of one sampled allocation: its stack, its sizes and the weight that scales it to an
// estimate of the whole heap.
#ifndef PCMALLOC_SAMPLED_ALLOCATION_H_
#define PCMALLOC_SAMPLED_ALLOCATION_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "core/base/internal/spinlock.h"
#include "core/time/time.h"

namespace pcmalloc {
namespace pcmalloc_internal {

inline constexpr int kMaxStackDepth = 64;

struct StackTrace {
  int64_t handle;
  void* proxy_object;
  uint64_t asked_size;
  uint64_t asked_alignment;
  bool reports_capacity;
  uint64_t occupied_size;
  bool has_norvik_context;
  int32_t static_init_guards;
  uint8_t access_byte;
  bool in_cold_memory;
  uint64_t frame_count;
  void* frames[kMaxStackDepth];
  uint64_t weight;
  core::Time sampled_at;
  uint64_t span_start;
  int32_t guard_outcome;
};

static_assert(std::is_trivially_copyable_v<StackTrace> && std::is_standard_layout_v<StackTrace>);

// Copies `from` into `to` but for the frames past its frame count, which no reader looks at: a
// sample writes a few frames, not the whole array, on its way into the record.
inline void CopyStackTrace(const StackTrace& from, StackTrace* to) {
  constexpr size_t kHead = offsetof(StackTrace, frames);
  constexpr size_t kTail = offsetof(StackTrace, weight);
  std::memcpy(static_cast<void*>(to), &from, kHead);
  const uint64_t frames = from.frame_count < kMaxStackDepth ? from.frame_count : kMaxStackDepth;
  std::memcpy(to->frames, from.frames, frames * sizeof(void*));
  std::memcpy(reinterpret_cast<char*>(to) + kTail, reinterpret_cast<const char*>(&from) + kTail,
              sizeof(StackTrace) - kTail);
}

// A cache line of its own: the records of samples taken on different CPUs sit side by side, and
// each is written on every sample that reuses it.
struct alignas(64) SampledAllocation {
  core::base_internal::SpinLock lock;
  SampledAllocation* next_all;
  SampledAllocation* next_dead;
  StackTrace trace;
};

// The bytes that allocations like the sampled one occupy in total.
inline double AllocatedBytes(const StackTrace& trace) {
  return static_cast<double>(trace.weight) * static_cast<double>(trace.occupied_size) /
         (static_cast<double>(trace.asked_size) + 1);
}

}  // namespace pcmalloc_internal
}  // namespace pcmalloc

#endif  // PCMALLOC_SAMPLED_ALLOCATION_H_
