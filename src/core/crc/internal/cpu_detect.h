// Identifies the processor model, which decides how many parallel streams the CRC engine runs.
// Reads CPUID only; thread-safe, allocation-free.
#ifndef CORE_CRC_INTERNAL_CPU_DETECT_H_
#define CORE_CRC_INTERNAL_CPU_DETECT_H_

#include <cstdint>

namespace core {
namespace crc_internal {

enum class CpuType {
  kUnknown = 0,
  kIntelHaswell = 1,
  kAmdRome = 2,
  kAmdNaples = 3,
  kAmdMilan = 4,
  kIntelCascadelakeXeon = 5,
  kIntelSkylakeXeon = 6,
  kIntelBroadwell = 7,
  kIntelSkylake = 8,
  kIntelIvybridge = 9,
  kIntelSandybridge = 10,
  kIntelWestmere = 11,
  kArmNeoverseN1 = 12,
};

CpuType GetCpuType();

// The decision of GetCpuType from the CPUID values it reads: the 12-byte vendor string of leaf 0
// (EBX, EDX, ECX) and EAX and EBX of leaf 1.
CpuType CpuTypeFromCpuid(const char vendor[12], uint32_t leaf1_eax, uint32_t leaf1_ebx);

// Whether the processor has the crc32 and carry-less-multiplication instructions.
bool SupportsCrcInstructions();

}  // namespace crc_internal
}  // namespace core

#endif  // CORE_CRC_INTERNAL_CPU_DETECT_H_
