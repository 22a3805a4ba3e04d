/*
 * Turns the processor's CPUID answers into a CpuType. GetCpuType gathers the vendor string and the
 * leaf 1 registers and hands them to CpuTypeFromCpuid, which executes no CPUID itself: it rebuilds
 * family and model from their split bit fields and passes them to a lookup for that vendor.
 * Whatever is not recognised becomes kUnknown. SupportsCrcInstructions tests feature bits alone,
 * independently of the model.
 */
#include "core/crc/internal/cpu_detect.h"

#include <cpuid.h>

#include <cstring>

namespace core {
namespace crc_internal {
namespace {

CpuType IntelType(uint32_t model, uint32_t stepping) {
  switch (model) {
    case 0x3c:
    case 0x3f:
      return CpuType::kIntelHaswell;
    case 0x55:
      // Model 0x55 covers two types, told apart by stepping alone: 4 gives Skylake, 7 gives
      // Cascade Lake.
      return stepping >= 5 ? CpuType::kIntelCascadelakeXeon : CpuType::kIntelSkylakeXeon;
    case 0x4f:
    case 0x56:
      return CpuType::kIntelBroadwell;
    case 0x5e:
      return CpuType::kIntelSkylake;
    case 0x3e:
      return CpuType::kIntelIvybridge;
    case 0x2d:
      return CpuType::kIntelSandybridge;
    case 0x2c:
      return CpuType::kIntelWestmere;
    default:
      return CpuType::kUnknown;
  }
}

CpuType AmdType(uint32_t family, uint32_t model) {
  if (family == 0x17 && (model == 0x30 || model == 0x31)) return CpuType::kAmdRome;
  if (family == 0x17 && (model == 0x00 || model == 0x01)) return CpuType::kAmdNaples;
  if (family == 0x19 && model == 0x01) return CpuType::kAmdMilan;
  return CpuType::kUnknown;
}

}  // namespace

CpuType CpuTypeFromCpuid(const char vendor[12], uint32_t eax, uint32_t ebx) {
  uint32_t family = (eax >> 8) & 0xf;
  uint32_t model = (eax >> 4) & 0xf;
  if (memcmp(vendor, "GenuineIntel", 12) == 0) {
    const uint32_t brand_index = ebx & 0xff;
    if (brand_index != 0 || family != 6) return CpuType::kUnknown;
    // The high digit of the model sits in bits 16 to 19: 3 there and 0xc below make 0x3c.
    model += ((eax >> 16) & 0xf) << 4;
    return IntelType(model, eax & 0xf);
  }
  if (memcmp(vendor, "AuthenticAMD", 12) == 0) {
    // The extended fields count only when the base family is 15: an extended family of 8 then
    // gives 0x17.
    if (family == 15) {
      family += (eax >> 20) & 0xff;
      model |= ((eax >> 16) & 0xf) << 4;
    }
    return AmdType(family, model);
  }
  return CpuType::kUnknown;
}

CpuType GetCpuType() {
  unsigned eax, ebx, ecx, edx;
  __cpuid(0, eax, ebx, ecx, edx);
  char vendor[12];
  memcpy(vendor, &ebx, 4);
  memcpy(vendor + 4, &edx, 4);
  memcpy(vendor + 8, &ecx, 4);
  __cpuid(1, eax, ebx, ecx, edx);
  return CpuTypeFromCpuid(vendor, eax, ebx);
}

bool SupportsCrcInstructions() {
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  return (ecx & bit_SSE4_2) != 0 && (ecx & bit_PCLMUL) != 0;
}

}  // namespace crc_internal
}  // namespace core
