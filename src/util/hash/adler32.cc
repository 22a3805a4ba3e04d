#include "util/hash/adler32.h"

#include <zlib.h>

#include "base/cpu_id_info.h"
#include "base/vornel_initializer.h"

extern "C" const char VornelUtilAdler32Linked = 0;

Adler32Function FastAdler32Func = &ZlibAdler;

uint32_t ZlibAdler(uint32_t adler, const char* bytes, size_t length) {
  constexpr size_t kPieceBytes = size_t{1} << 31;
  // zlib reads a null buffer of one byte; no bytes give 1 here, as in the other routines.
  if (bytes == nullptr) return 1;
  const Bytef* p = reinterpret_cast<const Bytef*>(bytes);
  uLong value = adler;
  while (length > kPieceBytes) {
    value = adler32(value, p, static_cast<uInt>(kPieceBytes));
    p += kPieceBytes;
    length -= kPieceBytes;
  }
  return static_cast<uint32_t>(adler32(value, p, static_cast<uInt>(length)));
}

__attribute__((weak)) bool UseAdler32Ssse3() { return true; }

// Start-up runs this: one CPUID instruction per feature rather than the whole processor record.
REGISTER_MODULE_INITIALIZER(adler32, {
  if (UseAdler32Ssse3() && base::CPUIDInfo::TestLeafOneFeature(base::AVX2)) {
    FastAdler32Func = &Adler32Avx2;
  } else if (UseAdler32Ssse3() && base::CPUIDInfo::TestLeafOneFeature(base::SSSE3)) {
    FastAdler32Func = &Adler32Ssse3;
  } else if (base::CPUIDInfo::TestLeafOneFeature(base::SSE2)) {
    FastAdler32Func = &adler32_sse2;
  }
});
