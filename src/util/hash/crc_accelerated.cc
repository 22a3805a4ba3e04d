// The CRC32C object that uses the processor's CRC32C instruction for short inputs and the core
// library's CRC32C engine for longer ones; its tables and other operations are those of CRC32.
// The start-up feature check guarantees the instruction (SSE4.2).
#include <nmmintrin.h>

#include <atomic>
#include <cstring>
#include <string_view>

#include "core/base/internal/call_once.h"
#include "core/crc/crc32c.h"
#include "util/hash/internal/crc_internal.h"

namespace crc_internal {
namespace {

// The bound is inclusive: 64 bytes still go through the instruction, 65 go to the core engine.
constexpr int64_t kInstructionMaxBytes = 64;
constexpr uint32_t kInvert = 0xFFFFFFFFu;

// Neither override reads a member, so both already work while InitTables fills the roll table
// through this object.
class CRC32AcceleratedX86ARMCombined : public CRC32 {
 public:
  void Extend(uint64_t* lo, uint64_t* hi, const void* bytes, int64_t length) const override;
  void ExtendByZeroes(uint64_t* lo, uint64_t* hi, int64_t length) const override;
};

// Takes 1, 2 and 4 bytes as the low bits of the length ask, which leaves a multiple of 8 for the
// loop: 15 bytes go as 1 + 2 + 4 + 8. The instruction inverts nothing, so the register passes
// through as it is.
__attribute__((target("sse4.2"))) uint32_t ExtendShort(uint32_t crc, const uint8_t* p,
                                                       int64_t length) {
  if ((length & 1) != 0) {
    crc = _mm_crc32_u8(crc, *p);
    ++p;
    --length;
  }
  if ((length & 2) != 0) {
    // The copy allows a load from any alignment.
    uint16_t v;
    std::memcpy(&v, p, sizeof(v));
    crc = _mm_crc32_u16(crc, v);
    p += 2;
    length -= 2;
  }
  if ((length & 4) != 0) {
    uint32_t v;
    std::memcpy(&v, p, sizeof(v));
    crc = _mm_crc32_u32(crc, v);
    p += 4;
    length -= 4;
  }
  // The 64-bit form keeps the CRC in the low half and clears the upper one, so the final narrowing
  // loses nothing.
  uint64_t c = crc;
  for (; length > 0; length -= 8, p += 8) {
    uint64_t v;
    std::memcpy(&v, p, sizeof(v));
    c = _mm_crc32_u64(c, v);
  }
  return static_cast<uint32_t>(c);
}

void CRC32AcceleratedX86ARMCombined::Extend(uint64_t* lo, uint64_t*, const void* bytes,
                                            int64_t length) const {
  // A negative length must stop here, because the cast to size_t below would make it huge.
  if (length <= 0) return;
  const uint32_t c = static_cast<uint32_t>(*lo);
  if (length <= kInstructionMaxBytes) {
    *lo = ExtendShort(c, static_cast<const uint8_t*>(bytes), length);
    return;
  }
  // The core engine works on the inverted form.
  const std::string_view data(static_cast<const char*>(bytes), static_cast<size_t>(length));
  *lo = static_cast<uint32_t>(core::crc_internal::ExtendCrc32cInternal(core::crc32c_t{c ^ kInvert},
                                                                       data)) ^
        kInvert;
}

void CRC32AcceleratedX86ARMCombined::ExtendByZeroes(uint64_t* lo, uint64_t*,
                                                    int64_t length) const {
  if (length <= 0) return;
  // Inverting on both sides cancels the core function's own inversion. A zero register goes in as
  // all ones, comes back as all ones and ends as zero, as zero bytes require.
  const uint32_t c = static_cast<uint32_t>(*lo);
  *lo = static_cast<uint32_t>(core::ExtendCrc32cByZeroes(core::crc32c_t{c ^ kInvert},
                                                         static_cast<size_t>(length))) ^
        kInvert;
}

// The pointer below is a plain variable. It is written once under this flag, and the acquire load
// that sees kOnceDone also makes that write visible.
std::atomic<uint32_t> crc32c_once{0};
const CRC::Poly* crc32c_poly = nullptr;

void LookupCrc32c(void* out) {
  *static_cast<const CRC::Poly**>(out) = LookupStandardPolyByName(CRC::CRC32C);
}

}  // namespace

CRCImpl* TryNewCRC32AcceleratedX86ARMCombined(uint64_t lo, uint64_t hi, int degree) {
  if (crc32c_once.load(std::memory_order_acquire) != core::base_internal::kOnceDone) {
    core::base_internal::CallOnceImpl(&crc32c_once, core::base_internal::kCooperativeAndKernel,
                                      &LookupCrc32c, static_cast<void*>(&crc32c_poly));
  }
  const CRC::Poly* p = crc32c_poly;
  // The degree has to match too, since the same low word with another degree is a different
  // polynomial. Null here means that the polynomial is not CRC32C.
  if (p == nullptr || lo != p->lo || hi != p->hi || degree != p->degree) return nullptr;
  return new CRC32AcceleratedX86ARMCombined;
}

}  // namespace crc_internal
