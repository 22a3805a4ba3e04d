#include "core/crc/internal/clmul_fold.h"

#include <cpuid.h>

namespace core {
namespace crc_internal {

namespace {

// XCR0: the SSE, AVX, opmask and upper-512-bit register states that the system must save.
constexpr uint64_t kZmmStateMask = 0xE6;

}  // namespace

bool CpuHasClmul() {
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  return (ecx & bit_PCLMUL) != 0 && (ecx & bit_SSE4_1) != 0;
}

bool CpuHasWideClmul() {
  unsigned eax, ebx, ecx, edx;
  if (!CpuHasClmul() || !__get_cpuid(1, &eax, &ebx, &ecx, &edx) || (ecx & bit_OSXSAVE) == 0) {
    return false;
  }
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  if ((ebx & bit_AVX512F) == 0 || (ebx & bit_AVX2) == 0 || (ecx & bit_VPCLMULQDQ) == 0) {
    return false;
  }
  unsigned xcr0_low, xcr0_high;
  __asm__("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
  const uint64_t xcr0 = (uint64_t{xcr0_high} << 32) | xcr0_low;
  return (xcr0 & kZmmStateMask) == kZmmStateMask;
}

}  // namespace crc_internal
}  // namespace core
