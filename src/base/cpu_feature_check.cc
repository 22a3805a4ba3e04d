#include "base/cpu_feature_check.h"

#include <cpuid.h>
#include <signal.h>
#include <unistd.h>

#include "core/flags/flag.h"

namespace base_internal {
namespace {

constexpr int kMessageBytes = 144;
constexpr unsigned kCmpxchg16bBit = 1u << 13;  // leaf 1 ECX

#define VORNEL_CPU_MESSAGE(word)                                                       \
  "FATAL ERROR: This binary was compiled with " word                                   \
  " enabled, but this feature is not available on this processor" \
  " (see system requirements).\n"

// Fixed records, NUL-padded; each is written with its terminating NUL.
constexpr char kMessages[kRequiredCpuFeatureCount][kMessageBytes] = {
    VORNEL_CPU_MESSAGE("aes"),    VORNEL_CPU_MESSAGE("mmx"),    VORNEL_CPU_MESSAGE("pclmul"),
    VORNEL_CPU_MESSAGE("popcnt"), VORNEL_CPU_MESSAGE("sse"),    VORNEL_CPU_MESSAGE("sse2"),
    VORNEL_CPU_MESSAGE("sse3"),   VORNEL_CPU_MESSAGE("sse4.1"), VORNEL_CPU_MESSAGE("sse4.2"),
    VORNEL_CPU_MESSAGE("ssse3"),  VORNEL_CPU_MESSAGE("cmpxchg16b"),
};

#undef VORNEL_CPU_MESSAGE

constexpr int MessageLength(const char* m) {
  int n = 0;
  while (m[n] != '\0') ++n;
  return n;
}

static_assert(MessageLength(kMessages[10]) < kMessageBytes, "start-up message does not fit");

}  // namespace

const char* const kRequiredCpuFeatureNames[kRequiredCpuFeatureCount] = {
    "aes", "mmx", "pclmul", "popcnt", "sse", "sse2", "sse3", "sse4.1", "sse4.2", "ssse3",
    "cmpxchg16b"};

uint32_t PresentRequiredCpuFeatures() {
  // Every required feature is a bit of leaf 1; one CPUID instruction reads them all, where the
  // compiler's feature record would probe a dozen leaves (each CPUID traps to the hypervisor on a
  // virtual machine).
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return 0;
  // Entries in the order of kRequiredCpuFeatureNames: true for a bit of EDX, false for ECX.
  static constexpr struct {
    bool in_edx;
    unsigned bit;
  } kBits[kRequiredCpuFeatureCount] = {
      {false, bit_AES},    {true, bit_MMX},     {false, bit_PCLMUL}, {false, bit_POPCNT},
      {true, bit_SSE},     {true, bit_SSE2},    {false, bit_SSE3},   {false, bit_SSE4_1},
      {false, bit_SSE4_2}, {false, bit_SSSE3},  {false, kCmpxchg16bBit},
  };
  uint32_t present = 0;
  for (int i = 0; i < kRequiredCpuFeatureCount; ++i) {
    if (((kBits[i].in_edx ? edx : ecx) & kBits[i].bit) != 0) present |= 1u << i;
  }
  return present;
}

void FailOnMissingCpuFeatures(uint32_t present) {
  for (int i = 0; i < kRequiredCpuFeatureCount; ++i) {
    if ((present & (1u << i)) != 0) continue;
    const char* message = kMessages[i];
    ssize_t ignored = write(STDERR_FILENO, message, MessageLength(message) + 1);
    (void)ignored;
    raise(SIGILL);
  }
}

}  // namespace base_internal

// Kept for command lines that set it; the processor record reads CPUID the one way it has.
CORE_FLAG(bool, use_slow_cpuid, false, "Use slow CPUID instruction.");

extern "C" void cpu_feature_fail_fast() {
  base_internal::FailOnMissingCpuFeatures(base_internal::PresentRequiredCpuFeatures());
}

// Runs before every static initialiser of the program.
extern "C" __attribute__((section(".preinit_array"), used)) void (*const
    VornelRuntimeCpuFeatureCheck)() = &cpu_feature_fail_fast;
