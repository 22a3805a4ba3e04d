// The calling thread's restartable-sequence area: the 32-byte block registered with the kernel,
// in which the kernel keeps the CPU the thread runs on and through which a critical section
// names its descriptor.
//
// Two areas may serve a thread. When the C library has registered its own area for every thread
// (it does unless told otherwise), per-CPU code uses that one, found at the thread pointer plus
// the library's offset; otherwise it uses `__rseq_abi`, registered by this system. The one-time
// per-CPU decision chooses (see percpu.h); before it, and in slow mode, CurrentRseqArea() is
// `__rseq_abi`, whose cpu_id then reads -1 (not registered) or -2 (slow mode).
//
// CurrentRseqArea() is one relaxed load and a thread-pointer addition: async-signal-safe, no
// allocation.
#ifndef DUNMERRICK_API_BASE_RSEQ_AREA_H_
#define DUNMERRICK_API_BASE_RSEQ_AREA_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/base/attributes.h"

namespace base {
namespace subtle {
namespace percpu {

// The kernel's layout of the area.
struct alignas(32) RseqArea {
  uint32_t cpu_id_start;
  int32_t cpu_id;        // the current CPU; kCpuIdUnregistered or kCpuIdRegistrationFailed
  uint64_t rseq_cs;      // descriptor of the critical section being entered, or 0
  uint32_t flags;
  uint8_t reserved[8];
  uint8_t vcpu_ids[4];   // the production kernel's virtual CPU ids; the flat one is bytes 2-3
};
static_assert(sizeof(RseqArea) == 32);
static_assert(offsetof(RseqArea, cpu_id) == 4);
static_assert(offsetof(RseqArea, rseq_cs) == 8);
static_assert(offsetof(RseqArea, vcpu_ids) == 28);

inline constexpr int32_t kCpuIdUnregistered = -1;
inline constexpr int32_t kCpuIdRegistrationFailed = -2;
// The signature that precedes every abort handler; the registration names it.
inline constexpr uint32_t kRseqSignature = 0x53053053;
// The registered length of an area.
inline constexpr uint32_t kRseqAreaLength = 32;

namespace percpu_internal {
// Set by the per-CPU decision: the C library's `__rseq_offset` when its area is used, else 0 (0 is
// never that offset: the thread control block sits at the thread pointer). One load of a variable
// of our own finds the area wherever the code runs; the library's variable is reached through the
// global offset table from a shared object.
extern std::atomic<ptrdiff_t> library_rseq_offset CORE_ATTRIBUTE_OBJECT_LOCAL;

// Whether the C library's area is used.
inline bool UsesLibraryRseqArea() {
  return library_rseq_offset.load(std::memory_order_relaxed) != 0;
}
}  // namespace percpu_internal

}  // namespace percpu
}  // namespace subtle
}  // namespace base

extern "C" {
// This system's own area, registered only when the C library has not registered one.
extern __thread base::subtle::percpu::RseqArea __rseq_abi
    __attribute__((tls_model("initial-exec")));
// The offset in the area of the CPU index for code that indexes by virtual CPU: 4 (cpu_id), or 30
// when threads register with flat virtual CPU ids. Read by code outside this system.
extern int64_t __rseq_virtual_flat_cpu_id_offset;
// The C library's area: its offset from the thread pointer and its registered size (0: none).
extern const ptrdiff_t __rseq_offset;
extern const unsigned int __rseq_size;
}

namespace base {
namespace subtle {
namespace percpu {

inline RseqArea* CurrentRseqArea() {
  // The library's area is the common case: the straight-line path of every inlined sequence.
  const ptrdiff_t offset = percpu_internal::library_rseq_offset.load(std::memory_order_relaxed);
  if (__builtin_expect(offset != 0, 1)) {
    return reinterpret_cast<RseqArea*>(static_cast<char*>(__builtin_thread_pointer()) + offset);
  }
  return &__rseq_abi;
}

// The calling thread's cpu_id, read as the kernel may change it at any moment.
inline int32_t RseqCpuId(const RseqArea* area) {
  return __atomic_load_n(&area->cpu_id, __ATOMIC_RELAXED);
}

}  // namespace percpu
}  // namespace subtle
}  // namespace base

#endif  // DUNMERRICK_API_BASE_RSEQ_AREA_H_
