// The machine interface the processor record reads: the CPUID instruction, the XCR0 register, a
// directory test and the processor count. The real one reads the machine; tests describe
// processors that the machine is not.
#ifndef BASE_INTERNAL_CPU_PLATFORM_H_
#define BASE_INTERNAL_CPU_PLATFORM_H_

#include <cstdint>

namespace base_internal {

struct CpuidRegs {
  uint32_t eax = 0;
  uint32_t ebx = 0;
  uint32_t ecx = 0;
  uint32_t edx = 0;
};

struct CpuPlatform {
  CpuidRegs (*cpuid)(uint32_t leaf, uint32_t subleaf);
  uint64_t (*xcr0)();
  bool (*is_directory)(const char* path);
  int (*num_cpus)();
};

const CpuPlatform& RealCpuPlatform();

}  // namespace base_internal

#endif  // BASE_INTERNAL_CPU_PLATFORM_H_
