#include "pcmalloc/internal/percpu.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <limits>

#include "core/base/internal/call_once.h"
#include "core/base/internal/sysinfo.h"
#include "dunmerrick/api/base/percpu.h"
#include "dunmerrick/api/base/percpu_spinlock.h"
#include "pcmalloc/internal/logging.h"

namespace pcmalloc {
namespace pcmalloc_internal {
namespace subtle {
namespace percpu {

namespace percpu_internal {
__thread uint8_t thread_mode __attribute__((tls_model("initial-exec"))) = kThreadUndecided;
}  // namespace percpu_internal

namespace {

constexpr int kMembarrierRegisterPrivateExpeditedRseqCmd = 256;

core::once_flag init_per_cpu_once;
std::atomic<uint8_t> init_status{0};
std::atomic<bool> using_upstream_fence{false};
std::atomic<bool> force_fallback_fences{false};

void InitPerCpu() {
  if (!(core::base_internal::NumCPUs() <= std::numeric_limits<uint16_t>::max())) {
    Crash(kCrashPlain, __FILE__, __LINE__,
          "core::base_internal::NumCPUs() <= std::numeric_limits<uint16_t>::max()");
  }
  if (!base::subtle::percpu::InitThreadCpuId()) return;
  init_status.store(1, std::memory_order_release);
  // Registering again after the threads layer did is harmless and tells whether the kernel
  // offers the expedited barrier for restartable sequences.
  const long rc = syscall(SYS_membarrier, kMembarrierRegisterPrivateExpeditedRseqCmd, 0, 0);
  using_upstream_fence.store(rc == 0 && base::subtle::percpu::PerCpuState() == 2,
                             std::memory_order_relaxed);
}

// The fence used when the kernel's barrier is not: migrate the calling thread onto the CPU(s).
void FenceInterruptCpu(int cpu) {
  using base::subtle::percpu::RseqCpuId;
  if (RseqCpuId(CurrentArea()) < 0 && !IsFast()) {
    Crash(kCrashPlain, __FILE__, __LINE__, "IsFast()");
  }
  if (cpu < 0) {
    dunmerrick::api::base::RestartableSequences::SlowFence(nullptr);
    return;
  }
  const int32_t mine = RseqCpuId(CurrentArea());
  if ((mine >= 0 ? mine : sched_getcpu()) == cpu) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (cpu < CPU_SETSIZE) CPU_SET(cpu, &set);
  dunmerrick::api::base::RestartableSequences::SlowFence(&set);
}

// Whether fences go to the kernel; the process set-up decides it (a thread that the C library
// registered may reach a fence without having needed InitFastPerCpu).
bool KernelFences() {
  core::base_internal::LowLevelCallOnce(&init_per_cpu_once, InitPerCpu);
  return using_upstream_fence.load(std::memory_order_relaxed) &&
         !force_fallback_fences.load(std::memory_order_relaxed);
}

}  // namespace

bool InitFastPerCpu() {
  core::base_internal::LowLevelCallOnce(&init_per_cpu_once, InitPerCpu);
  if (init_status.load(std::memory_order_acquire) == 1) {
    if (base::subtle::percpu::RseqCpuId(CurrentArea()) >= 0) {
      percpu_internal::thread_mode = percpu_internal::kThreadFast;
      return true;
    }
    if (!base::subtle::percpu::InitThreadCpuId()) {
      Crash(kCrashPlain, __FILE__, __LINE__, "InitThreadPerCpu()");
    }
    percpu_internal::thread_mode = percpu_internal::kThreadFast;
    return true;
  }
  percpu_internal::thread_mode = percpu_internal::kThreadSlow;
  return false;
}

void RegisterFencesEarly() {
  if (dunmerrick::api::base::RestartableSequences::DisabledByEnvironment()) return;
  (void)syscall(SYS_membarrier, kMembarrierRegisterPrivateExpeditedRseqCmd, 0, 0);
}

bool ProcessIsFast() {
  core::base_internal::LowLevelCallOnce(&init_per_cpu_once, InitPerCpu);
  return init_status.load(std::memory_order_acquire) == 1;
}

bool UsingUpstreamFence() { return using_upstream_fence.load(std::memory_order_relaxed); }

bool UsingFlatVirtualCpus() { return base::subtle::percpu::UsingFlatVirtualCpus(); }

void FenceCpu(int cpu, size_t virtual_cpu_id_offset) {
  if (base::subtle::percpu::RseqCpuId(CurrentArea()) >= 0) {
    // On the target CPU itself no other thread can be inside a section there.
    if (CurrentCpu(virtual_cpu_id_offset) == cpu) return;
  }
  if (virtual_cpu_id_offset == kFlatVirtualCpuIdOffset) {
    FenceAllCpus();
    return;
  }
  if (KernelFences()) {
    base::subtle::percpu::percpu_internal::FenceCpuUnsafe(cpu);
    return;
  }
  FenceInterruptCpu(cpu);
}

void FenceAllCpus() {
  if (KernelFences()) {
    base::subtle::percpu::percpu_internal::FenceUnsafe();
    return;
  }
  FenceInterruptCpu(-1);
}

namespace percpu_internal {
void ForceFallbackFencesForTesting(bool on) {
  force_fallback_fences.store(on, std::memory_order_relaxed);
}
}  // namespace percpu_internal

}  // namespace percpu
}  // namespace subtle
}  // namespace pcmalloc_internal
}  // namespace pcmalloc
