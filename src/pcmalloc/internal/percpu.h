// The allocator's per-CPU mode: whether this process, and the calling thread, may use the
// per-CPU slabs over restartable sequences, and the fences that operations on another CPU's slab
// need.
//
// The thread's restartable-sequence area is the threads layer's (CurrentRseqArea): the C
// library's own area when it registered one for every thread, else `__rseq_abi`. The allocator
// never writes a CPU id into the C library's area; a thread that cannot use the per-CPU mode is
// marked in the allocator's own thread-local flag instead (kThreadSlow).
//
// IsFast and CurrentCpu are async-signal-safe and allocate nothing. The fences block.
#ifndef PCMALLOC_INTERNAL_PERCPU_H_
#define PCMALLOC_INTERNAL_PERCPU_H_

#include <cstddef>
#include <cstdint>

#include "dunmerrick/api/base/rseq_area.h"

namespace pcmalloc {
namespace pcmalloc_internal {
namespace subtle {
namespace percpu {

// The offset, in the area, of the 16-bit CPU number the slabs index by: the low half of cpu_id.
inline constexpr size_t kCpuIdOffset = 4;
// The offset of the flat virtual CPU number, on kernels that publish one.
inline constexpr size_t kFlatVirtualCpuIdOffset = 30;

using base::subtle::percpu::RseqArea;

inline RseqArea* CurrentArea() { return base::subtle::percpu::CurrentRseqArea(); }

namespace percpu_internal {
// Per thread: 0 undecided, 1 may use the per-CPU slabs, 2 may not (slow for good).
inline constexpr uint8_t kThreadUndecided = 0;
inline constexpr uint8_t kThreadFast = 1;
inline constexpr uint8_t kThreadSlow = 2;
extern __thread uint8_t thread_mode __attribute__((tls_model("initial-exec")));
}  // namespace percpu_internal

// Runs the process set-up once, then makes sure the calling thread's area is registered; true
// when the calling thread can use the per-CPU slabs.
bool InitFastPerCpu();

// True when the calling thread's area is registered; when undecided, InitFastPerCpu decides;
// false for good once the thread was found unable.
inline bool IsFast() {
  if (__builtin_expect(base::subtle::percpu::RseqCpuId(CurrentArea()) >= 0, 1)) return true;
  if (percpu_internal::thread_mode == percpu_internal::kThreadSlow) return false;
  return InitFastPerCpu();
}

// Whether the process decided for restartable sequences (fast mode).
bool ProcessIsFast();

// Whether fences use the kernel's expedited restartable-sequence barrier.
bool UsingUpstreamFence();

bool UsingFlatVirtualCpus();

// The 16-bit CPU number at the given offset of the calling thread's area, zero-extended.
inline int CurrentCpu(size_t virtual_cpu_id_offset) {
  const auto* p = reinterpret_cast<const volatile uint16_t*>(
      reinterpret_cast<const char*>(CurrentArea()) + virtual_cpu_id_offset);
  return *p;
}

// Registers the process for the kernel's restartable-sequence fences ahead of the process
// set-up, unless restartable sequences are switched off by the environment; the set-up's own
// registration then finds it done. The kernel registers a process that has one thread at once,
// but waits for a scheduling grace period (milliseconds) when other threads run: the allocator's
// static initialiser calls this while the program is still single-threaded.
void RegisterFencesEarly();

// Returns once no restartable sequence that started before the call still runs on `cpu`.
void FenceCpu(int cpu, size_t virtual_cpu_id_offset);
// The same for every CPU.
void FenceAllCpus();

namespace percpu_internal {
// Makes the fences migrate the calling thread instead of asking the kernel (tests).
void ForceFallbackFencesForTesting(bool on);
}  // namespace percpu_internal

}  // namespace percpu
}  // namespace subtle
}  // namespace pcmalloc_internal
}  // namespace pcmalloc

#endif  // PCMALLOC_INTERNAL_PERCPU_H_
