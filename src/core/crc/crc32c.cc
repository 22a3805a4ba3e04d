#include "core/crc/crc32c.h"

#include "core/crc/internal/crc.h"

namespace core {
namespace {

constexpr uint32_t kInvert = 0xFFFFFFFFu;

// Inlined: every call pays only the check that the engine exists.
__attribute__((always_inline)) inline const crc_internal::CRC* Engine() {
  static const crc_internal::CRC* const engine = crc_internal::CRC::Crc32c();
  return engine;
}

// The body of the public functions, inlined into each: a call less for short inputs.
__attribute__((always_inline)) inline crc32c_t Extend(crc32c_t initial_crc,
                                                      std::string_view data) {
  uint32_t v = static_cast<uint32_t>(initial_crc) ^ kInvert;
  Engine()->Extend(&v, data.data(), data.size());
  return crc32c_t{v ^ kInvert};
}

}  // namespace

namespace crc_internal {

crc32c_t ExtendCrc32cInternal(crc32c_t initial_crc, std::string_view data) {
  return Extend(initial_crc, data);
}

}  // namespace crc_internal

crc32c_t ComputeCrc32c(std::string_view data) { return Extend(crc32c_t{0}, data); }

crc32c_t ExtendCrc32c(crc32c_t initial_crc, std::string_view data) {
  return Extend(initial_crc, data);
}

crc32c_t ExtendCrc32cByZeroes(crc32c_t initial_crc, size_t length) {
  uint32_t v = static_cast<uint32_t>(initial_crc) ^ kInvert;
  Engine()->ExtendByZeroes(&v, length);
  return crc32c_t{v ^ kInvert};
}

crc32c_t UnextendCrc32cByZeroes(crc32c_t initial_crc, size_t length) {
  uint32_t v = static_cast<uint32_t>(initial_crc) ^ kInvert;
  Engine()->UnextendByZeroes(&v, length);
  return crc32c_t{v ^ kInvert};
}

crc32c_t ConcatCrc32c(crc32c_t crc_a, crc32c_t crc_b, size_t length_b) {
  // The inversions cancel: the CRC of A·B is that of A moved over |B| zero bytes, plus that of B.
  uint32_t a = static_cast<uint32_t>(crc_a);
  Engine()->ExtendByZeroes(&a, length_b);
  return crc32c_t{a ^ static_cast<uint32_t>(crc_b)};
}

}  // namespace core
